// The application icon's image: size, depth, palette and a real picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "res/icon.h"
#include "res/resource.h"

namespace {

// FindIcon hands back a pointer, null for an id it doesn't know. The null checks are ASSERT
// because the next two lines dereference the result.
TEST(IconImage, FoundForBothGroupsOnly)
{
    ASSERT_NE(res::FindIcon(IDI_PANEL), nullptr);
    ASSERT_NE(res::FindIcon(IDI_PANEL_SPARE), nullptr);
    EXPECT_EQ(res::FindIcon(IDI_PANEL)->id, IDI_PANEL);
    EXPECT_EQ(res::FindIcon(IDI_PANEL_SPARE)->id, IDI_PANEL_SPARE);
    // IDD_PANEL is the id of a dialog, so the lookup must refuse ids that belong to another kind
    // of resource as well as plain numbers.
    for (int id : {1, 0, -1, 127, 129, 131, IDD_PANEL}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(res::FindIcon(id), nullptr);
    }
}

TEST(IconImage, IsOne64By64ImageAt256Colours)
{
    const res::IconImage* icon = res::FindIcon(IDI_PANEL);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width, 64);
    EXPECT_EQ(icon->height, 64);
    EXPECT_EQ(icon->bitsPerPixel, 8);
    EXPECT_EQ(icon->palette.size(), 256u);
    // Pixels and mask both hold one element per pixel, 4096 in all, so one index reaches the same
    // pixel in either.
    EXPECT_EQ(icon->pixels.size(), 64u * 64u);
    EXPECT_EQ(icon->mask.size(), 64u * 64u);
}

TEST(IconImage, PaletteAndMaskHoldOnlyValidValues)
{
    const res::IconImage* icon = res::FindIcon(IDI_PANEL);
    ASSERT_NE(icon, nullptr);
    // This gathers every palette index in the picture, including those of pixels the mask hides.
    std::set<std::uint8_t> used(icon->pixels.begin(), icon->pixels.end());
    for (std::size_t i = 0; i < icon->palette.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(icon->palette[i] & 0xFF000000u, 0u) << "only 0x00RRGGBB";
        if (used.count(static_cast<std::uint8_t>(i)) == 0) {
            EXPECT_EQ(icon->palette[i], 0u) << "unused entries are black";
        }
    }
    for (std::uint8_t bit : icon->mask)
        ASSERT_LE(bit, 1u);
}

TEST(IconImage, IsAPictureWithRedAndGreenAccentsAndATransparentOutline)
{
    const res::IconImage* icon = res::FindIcon(IDI_PANEL);
    ASSERT_NE(icon, nullptr);
    std::set<std::uint32_t> opaqueColours;
    int transparent = 0;
    bool red = false;
    bool green = false;
    for (std::size_t i = 0; i < icon->pixels.size(); ++i) {
        // A mask value of 1 means transparent. Such pixels are skipped before their colour is
        // read, so an accent hidden under the mask does not count.
        if (icon->mask[i]) {
            ++transparent;
            continue;
        }
        const std::uint32_t rgb = icon->palette[icon->pixels[i]];
        opaqueColours.insert(rgb);
        const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
        // An accent must be at least 128 and more than twice each other channel: 200, 40, 40 is
        // red, but the orange 255, 128, 0 is not, since 255 is not above 256.
        red = red || (r >= 128 && r > 2 * g && r > 2 * b);
        green = green || (g >= 128 && g > 2 * r && g > 2 * b);
    }
    // At 64 by 64 the total is 4096, so at least 2049 pixels must be opaque, and the corners below
    // are at 0, 63, 4032 and 4095.
    const int total = icon->width * icon->height;
    EXPECT_GE(opaqueColours.size(), 4u);
    EXPECT_GT(transparent, 0);
    EXPECT_GT(total - transparent, total / 2) << "the picture fills most of the icon";
    EXPECT_TRUE(red) << "a red transmit accent";
    EXPECT_TRUE(green) << "a green receive accent";
    // Transparent round the edge: the four corners show the desktop.
    for (int at : {0, icon->width - 1, total - icon->width, total - 1})
        EXPECT_EQ(icon->mask[at], 1u) << "corner pixel " << at;
}

TEST(IconImage, SpareGroupHoldsTheSameImage)
{
    const res::IconImage* main = res::FindIcon(IDI_PANEL);
    const res::IconImage* spare = res::FindIcon(IDI_PANEL_SPARE);
    ASSERT_TRUE(main && spare);
    EXPECT_EQ(spare->width, main->width);
    EXPECT_EQ(spare->height, main->height);
    EXPECT_EQ(spare->bitsPerPixel, main->bitsPerPixel);
    // The contents are compared, not the addresses, so the two groups may share their data or hold
    // copies.
    EXPECT_TRUE(std::ranges::equal(spare->palette, main->palette));
    EXPECT_TRUE(std::ranges::equal(spare->pixels, main->pixels));
    EXPECT_TRUE(std::ranges::equal(spare->mask, main->mask));
}

}  // namespace
