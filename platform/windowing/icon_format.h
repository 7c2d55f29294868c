// The format of the icon images that the windowing layer builds icons from:
// one image of palette indices with a transparency mask. The program's icons
// are data of this format in res/.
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

}  // namespace res
