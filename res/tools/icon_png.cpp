// Writes the application icon as a PNG for the desktop: icon_png <out.png>
// The image is the icon's own data, transparent where its mask says so.
#include <QImage>

#include <cstdio>

#include "res/icon.h"
#include "res/resource.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    const res::IconImage* icon = res::FindIcon(IDI_PANEL);
    if (icon == nullptr) {
        std::fprintf(stderr, "%s: the icon has no image\n", argv[0]);
        return 1;
    }

    QImage image(icon->width, icon->height, QImage::Format_ARGB32);
    for (int y = 0; y < icon->height; ++y) {
        for (int x = 0; x < icon->width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y * icon->width + x);
            const QRgb rgb = icon->palette[icon->pixels[at]];
            image.setPixel(x, y, icon->mask[at] ? qRgba(0, 0, 0, 0) : (rgb | 0xFF000000u));
        }
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
