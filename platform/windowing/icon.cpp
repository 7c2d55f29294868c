/*
 * Turns palette-indexed icon records into 32-bit images and hands out the address of each stored
 * image as its icon handle. The first load of an id converts its record and keeps the result in a
 * map; later loads find it there, and IconImage casts the handle back to reach the picture.
 */
#include "platform/windowing/icon.h"

#include <QImage>

#include <map>

#include "platform/windowing/icon_format.h"
#include "platform/windowing/icon_image.h"
#include "platform/windowing/program_resources.h"

namespace {

struct LoadedIcon {
    QImage image;
};

QImage ImageOf(const res::IconImage& icon)
{
    QImage image(icon.width, icon.height, QImage::Format_ARGB32);
    const auto count = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
    // Short pixel or mask data gives a null image, which LoadIconResource reports as a null handle
    // and does not cache.
    if (icon.pixels.size() < count || icon.mask.size() < count)
        return QImage();
    for (int y = 0; y < icon.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < icon.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * icon.width + x;
            const std::uint8_t index = icon.pixels[at];
            const std::uint32_t rgb = index < icon.palette.size() ? icon.palette[index] : 0;
            // The mask wins over the colour; unmasked pixels get full alpha, so palette entry
            // 0x00FF0000 becomes 0xFFFF0000.
            line[x] = icon.mask[at] ? qRgba(0, 0, 0, 0) : (0xFF000000u | (rgb & 0x00FFFFFFu));
        }
    }
    return image;
}

} // namespace

HICON LoadIconResource(int id)
{
    // Built once and kept for the life of the program, as a shared icon is;
    // only the window's thread loads icons.
    static std::map<int, LoadedIcon> loaded;
    if (auto found = loaded.find(id); found != loaded.end())
        return reinterpret_cast<HICON>(&found->second);
    const res::IconImage* icon = FindIconResource(id);
    if (!icon)
        return nullptr;
    QImage image = ImageOf(*icon);
    if (image.isNull())
        return nullptr;
    auto inserted = loaded.emplace(id, LoadedIcon{std::move(image)});
    // Later insertions never move a map's elements, so this address stays valid as a handle.
    return reinterpret_cast<HICON>(&inserted.first->second);
}

QImage IconImage(HICON icon)
{
    if (!icon)
        return QImage();
    return reinterpret_cast<const LoadedIcon*>(icon)->image;
}
