/*
 * Turns a picture drawn as text into palette-indexed icon data while the program is compiled. Each
 * character of kRows is looked up in kLegend: its position there becomes the pixel value, its
 * colour goes into the palette and its transparent flag into the mask. The static assertions check
 * the rows first, because the functions that build the planes use the lookup result unchecked.
 * FindIcon then hands out the finished constant records by id.
 */
#include "res/icon.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "res/resource.h"

namespace res {
namespace {

// The picture: a changeover between transmit and receive. A red arrow
// marked TX points out to the right, a green arrow marked RX points back in
// to the left, on a dark rounded tile with transparent corners.
//
// One character a pixel; the legend below gives each character its palette
// index (its place in the legend) and colour. Characters outside the legend
// and rows of the wrong length stop the build.
struct LegendEntry {
    char symbol;
    // Red is in the high byte, the reverse of COLORREF: 0xE0302A is red 224, green 48, blue 42.
    std::uint32_t rgb;
    // Goes into the mask only; the palette still gets the entry's rgb.
    bool transparent;
};

// The order sets the pixel values, from 0 for '.' to 8 for 'w'. Palette, pixels and mask all
// follow it, so moving an entry leaves the picture unchanged.
constexpr LegendEntry kLegend[] = {
    {'.', 0x000000, true},   // outside the tile
    {'#', 0x1C232B, false},  // tile rim
    {'l', 0x3D5166, false},  // tile, upper half
    {'b', 0x2F3E4E, false},  // tile, lower half
    {'R', 0xE0302A, false},  // transmit arrow
    {'r', 0x8E1B17, false},  // transmit arrow, edge
    {'G', 0x2FB44A, false},  // receive arrow
    {'g', 0x176B2A, false},  // receive arrow, edge
    {'w', 0xFFFFFF, false},  // lettering
};

// Both the number of rows and the length of each; another size needs kRows redrawn and the
// assertion's message reworded.
constexpr int kSize = 64;

constexpr std::string_view kRows[kSize] = {
    "................................................................",
    "................................................................",
    ".........##############################################.........",
    ".......##################################################.......",
    ".....####llllllllllllllllllllllllllllllllllllllllllllll####.....",
    "....###lllllllllllllllllllllllllllllllrllllllllllllllllll###....",
    "....##llllllllllllllllllllllllllllllllrrllllllllllllllllll##....",
    "...##lllllllllllllllllllllllllllllllllrRrrlllllllllllllllll##...",
    "...##lllllllllllllllllllllllllllllllllrRRRrllllllllllllllll##...",
    "..##llllllllllllllllllllllllllllllllllrRRRRrllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRRRRRrrllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRRRRRRRrlllllllllllll##..",
    "..##llllrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrRRRRRRRRRrrlllllllllll##..",
    "..##llllrRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRrllllllllll##..",
    "..##llllrRRRRRwwwwwRRwRRRwRRRRRRRRRRRRRRRRRRRRRRRRrrllllllll##..",
    "..##llllrRRRRRRRwRRRRwRRRwRRRRRRRRRRRRRRRRRRRRRRRRRRrlllllll##..",
    "..##llllrRRRRRRRwRRRRRwRwRRRRRRRRRRRRRRRRRRRRRRRRRRRRrrlllll##..",
    "..##llllrRRRRRRRwRRRRRRwRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRrllll##..",
    "..##llllrRRRRRRRwRRRRRwRwRRRRRRRRRRRRRRRRRRRRRRRRRRRRrrlllll##..",
    "..##llllrRRRRRRRwRRRRwRRRwRRRRRRRRRRRRRRRRRRRRRRRRRRrlllllll##..",
    "..##llllrRRRRRRRwRRRRwRRRwRRRRRRRRRRRRRRRRRRRRRRRRrrllllllll##..",
    "..##llllrRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRrllllllllll##..",
    "..##llllrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrRRRRRRRRRrrlllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRRRRRRRrlllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRRRRRrrllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRRRRrllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRRRrlllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrRrrllllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrrllllllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllrlllllllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllllllllllllllllllllllll##..",
    "..##llllllllllllllllllllllllllllllllllllllllllllllllllllllll##..",
    "..##bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbbbbbbgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbbbbbggbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbbbggGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbbgGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbgGGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbggGGGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbgGGGGGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbggGGGGGGGGGggggggggggggggggggggggggggggggbbbb##..",
    "..##bbbbbbbbbbgGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGgbbbb##..",
    "..##bbbbbbbbggGGGGGGGGGGGGGGGGGGGGGGGGwwwwGGGwGGGwGGGGGgbbbb##..",
    "..##bbbbbbbgGGGGGGGGGGGGGGGGGGGGGGGGGGwGGGwGGwGGGwGGGGGgbbbb##..",
    "..##bbbbbggGGGGGGGGGGGGGGGGGGGGGGGGGGGwGGGwGGGwGwGGGGGGgbbbb##..",
    "..##bbbbgGGGGGGGGGGGGGGGGGGGGGGGGGGGGGwwwwGGGGGwGGGGGGGgbbbb##..",
    "..##bbbbbggGGGGGGGGGGGGGGGGGGGGGGGGGGGwGwGGGGGwGwGGGGGGgbbbb##..",
    "..##bbbbbbbgGGGGGGGGGGGGGGGGGGGGGGGGGGwGGwGGGwGGGwGGGGGgbbbb##..",
    "..##bbbbbbbbggGGGGGGGGGGGGGGGGGGGGGGGGwGGGwGGwGGGwGGGGGgbbbb##..",
    "..##bbbbbbbbbbgGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGgbbbb##..",
    "..##bbbbbbbbbbbggGGGGGGGGGggggggggggggggggggggggggggggggbbbb##..",
    "..##bbbbbbbbbbbbbgGGGGGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbggGGGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbgGGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "..##bbbbbbbbbbbbbbbbbgGGGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##..",
    "...##bbbbbbbbbbbbbbbbbggGgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##...",
    "...##bbbbbbbbbbbbbbbbbbbggbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##...",
    "....##bbbbbbbbbbbbbbbbbbbgbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb##....",
    "....###bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb###....",
    ".....####bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb####.....",
    ".......##################################################.......",
    ".........##############################################.........",
    "................................................................",
    "................................................................",
};

// The first match wins, so a symbol entered twice would never reach its second colour. 'R' gives
// 4; a character outside the legend gives -1.
constexpr int LegendIndex(char symbol)
{
    for (std::size_t i = 0; i < std::size(kLegend); ++i) {
        if (kLegend[i].symbol == symbol)
            return static_cast<int>(i);
    }
    return -1;
}

constexpr bool RowsAreValid()
{
    for (std::string_view row : kRows) {
        // Also catches a picture with too few rows: the missing ones are empty views of size 0.
        // Too many rows do not compile at all.
        if (row.size() != kSize)
            return false;
        for (char c : row) {
            if (LegendIndex(c) < 0)
                return false;
        }
    }
    return true;
}
// MakePixels relies on this: it would store a -1 from LegendIndex as 255, an unused black palette
// entry, without any error.
static_assert(RowsAreValid(), "every row is 64 legend characters");
// A pixel is one byte and the palette has 256 entries, so 255 is the highest index a legend entry
// can have.
static_assert(std::size(kLegend) <= 256);

using Plane = std::array<std::uint8_t, kSize * kSize>;

// Entry i takes the colour of legend entry i, so a pixel value indexes the palette directly: value
// 4 finds 0xE0302A.
constexpr std::array<std::uint32_t, 256> MakePalette()
{
    std::array<std::uint32_t, 256> palette{};  // unused entries black
    for (std::size_t i = 0; i < std::size(kLegend); ++i)
        palette[i] = kLegend[i].rgb;
    return palette;
}

// Rows are stored from the top down, left to right, with no padding between them. The first 'r' of
// the red arrow's shaft, at x 8 and y 12, lands at 12 * 64 + 8 = 776 with the value 5.
constexpr Plane MakePixels()
{
    Plane pixels{};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x)
            pixels[y * kSize + x] = static_cast<std::uint8_t>(LegendIndex(kRows[y][x]));
    }
    return pixels;
}

// One byte a pixel in the same layout as the pixels, 1 where the picture is transparent and 0
// where it is drawn: element 768, the '.' that starts row 12, is 1 and element 776 is 0.
constexpr Plane MakeMask()
{
    Plane mask{};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x)
            mask[y * kSize + x] = kLegend[LegendIndex(kRows[y][x])].transparent ? 1 : 0;
    }
    return mask;
}

// Being constexpr, the three tables are worked out by the compiler, so nothing is computed at
// startup and other static initialisers can use them.
constexpr std::array<std::uint32_t, 256> kPalette = MakePalette();
constexpr Plane kPixels = MakePixels();
constexpr Plane kMask = MakeMask();

// Both ids show the same picture, built from the same three tables; a change to kRows or kLegend
// alters both.
constexpr IconImage kIcons[] = {
    {IDI_PANEL, kSize, kSize, 8, kPalette, kPixels, kMask},
    {IDI_PANEL_SPARE, kSize, kSize, 8, kPalette, kPixels, kMask},
};

}  // namespace

// The result points into constant static data: it stays valid as long as the program runs and the
// caller must not free it. An id that is not in kIcons gives null.
const IconImage* FindIcon(int id)
{
    for (const IconImage& icon : kIcons) {
        if (icon.id == id)
            return &icon;
    }
    return nullptr;
}

}  // namespace res
