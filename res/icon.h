// The application icon (IDI_PANEL, and the unused group IDI_PANEL_SPARE
// holding the same image): one 64 x 64 image at 256 colours, as the
// windowing layer needs it to build a platform icon.
#pragma once

#include <cstdint>
#include <span>

namespace res {

struct IconImage {
    int id;
    int width, height, bitsPerPixel;
    std::span<const std::uint32_t> palette;  // 0x00RRGGBB, 256 entries
    std::span<const std::uint8_t> pixels;    // width * height palette indices, row-major, top row first
    std::span<const std::uint8_t> mask;      // width * height, 1 = transparent, 0 = opaque
};

// The image of icon resource 128 or 130; null for any other id. The data is
// constant and lives as long as the program.
const IconImage* FindIcon(int id);

}  // namespace res
