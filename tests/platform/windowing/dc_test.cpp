// The device context's drawing calls on an image: which pixels each call
// sets, and what it returns.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include <gtest/gtest.h>

#include <string>

#include "platform/windowing/afxwin.h"

namespace {

constexpr QRgb kBackground = 0xFF102030;
// The same ink in two layouts: COLORREF keeps red in the lowest byte, which makes this 0x004080C0,
// while QRgb keeps blue there. The drawing calls take the first, the pixel checks the second.
constexpr COLORREF kInk = RGB(0xC0, 0x80, 0x40);
constexpr QRgb kInkRgb = 0xFFC08040;

// Each drawing test paints through m_dc, which uses m_painter on a 16 by 12 image, then ends the
// painter and compares pixels with the two known colours.
class DcTest : public ::testing::Test {
protected:
    DcTest() : m_image(16, 12, QImage::Format_RGB32)
    {
        m_image.fill(kBackground);
        m_painter.begin(&m_image);
        m_dc = std::make_unique<CDC>(&m_painter);
    }

    // The pixels in the ink colour, as "x,y" in row order.
    std::string Inked()
    {
        // The painter is ended before the pixels are read, so a test that draws again must call
        // begin() first.
        m_painter.end();
        std::string out;
        for (int y = 0; y < m_image.height(); ++y)
            for (int x = 0; x < m_image.width(); ++x)
                if (m_image.pixel(x, y) == kInkRgb)
                    out += std::to_string(x) + "," + std::to_string(y) + " ";
        return out;
    }

    // A small font in whole pixels, and transparent text in the ink colour.
    void PrepareInkText()
    {
        QFont font = m_painter.font();
        font.setPixelSize(10);
        // Without antialiasing a glyph pixel is either full ink or untouched, so colours can be
        // compared exactly.
        font.setStyleStrategy(QFont::NoAntialias);
        m_painter.setFont(font);
        m_dc->SetTextColor(kInk);
        m_dc->SetBkMode(TRANSPARENT);
    }

    // The order of declaration matters: members are destroyed in reverse, so the dc goes before
    // the painter it was given, and the painter before its image.
    QImage m_image;
    QPainter m_painter;
    std::unique_ptr<CDC> m_dc;
};

TEST_F(DcTest, FromHandleGivesTheSameObject)
{
    EXPECT_EQ(CDC::FromHandle(m_dc->GetSafeHdc()), m_dc.get());
    EXPECT_EQ(CDC::FromHandle(nullptr), nullptr);
}

// The rectangle spans x 2 to 4 and y 3 to 4, since 5 is excluded both ways: three columns by two
// rows, six pixels.
TEST_F(DcTest, FillRectExcludesRightColumnAndBottomRow)
{
    CBrush brush(kInk);
    const RECT rect{2, 3, 5, 5};
    EXPECT_EQ(::FillRect(m_dc->m_hDC, &rect, brush), TRUE);
    EXPECT_EQ(Inked(), "2,3 3,3 4,3 2,4 3,4 4,4 ");
}

TEST_F(DcTest, FillRectWithUncreatedBrushOrEmptyRectDrawsNothing)
{
    CBrush uncreated;
    const RECT rect{2, 3, 5, 5};
    m_dc->FillRect(&rect, &uncreated);
    CBrush brush(kInk);
    const RECT empty{4, 4, 4, 8};
    m_dc->FillRect(&empty, &brush);
    EXPECT_EQ(Inked(), "");
}

struct LineCase {
    const char* name;
    int x1, y1, x2, y2;
    const char* pixels;
};

// The start is drawn and the end is not, whichever way the line runs: from 5 back to 2 sets 5, 4
// and 3. The pixels are listed in Inked's row order, not in the order drawn.
const LineCase kLines[] = {
    {"rightwards", 2, 1, 5, 1, "2,1 3,1 4,1 "},
    {"leftwards", 5, 1, 2, 1, "3,1 4,1 5,1 "},
    {"downwards", 1, 2, 1, 5, "1,2 1,3 1,4 "},
    {"upwards", 1, 5, 1, 2, "1,3 1,4 1,5 "},
    {"to its own start", 3, 3, 3, 3, ""},
    {"one pixel", 3, 3, 4, 3, "3,3 "},
    {"diagonal", 1, 1, 4, 4, "1,1 2,2 3,3 "},
};

TEST_F(DcTest, LineToStopsBeforeItsEndPoint)
{
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.name);
        m_image.fill(kBackground);
        // Inked() ended the painter in the round before, so it has to begin again; m_dc goes on
        // using the same painter object.
        m_painter.begin(&m_image);
        CPen pen(PS_SOLID, 1, kInk);
        CPen* previous = m_dc->SelectObject(&pen);
        ASSERT_NE(previous, nullptr);
        m_dc->MoveTo(c.x1, c.y1);
        EXPECT_EQ(m_dc->LineTo(c.x2, c.y2), TRUE);
        // The pen lives for one round only, so the earlier one is selected again before it goes
        // out of scope.
        EXPECT_EQ(m_dc->SelectObject(previous), &pen);
        EXPECT_EQ(Inked(), c.pixels);
    }
}

TEST_F(DcTest, PenSelectionAndPosition)
{
    CPen pen(PS_SOLID, 1, kInk);
    CPen* stock = m_dc->SelectObject(&pen);
    ASSERT_NE(stock, nullptr);
    EXPECT_EQ(stock->Color(), RGB(0, 0, 0));
    CPen uncreated;
    EXPECT_EQ(m_dc->SelectObject(&uncreated), nullptr);
    EXPECT_EQ(m_dc->SelectObject(nullptr), nullptr);
    EXPECT_EQ(m_dc->SelectObject(stock), &pen) << "a failed selection keeps the pen";

    m_dc->MoveTo(3, 4);
    const POINT previous = m_dc->MoveTo(6, 7);
    EXPECT_EQ(previous.x, 3);
    EXPECT_EQ(previous.y, 4);
    m_dc->LineTo(8, 7);
    EXPECT_EQ(m_dc->MoveTo(0, 0).x, 8) << "LineTo moves the position to its end";
}

// A second create fails and leaves the first object as it was, so the colour stays kInk. A second
// delete fails because the object is already gone.
TEST_F(DcTest, GdiObjectsCreateOnceAndDelete)
{
    CPen pen;
    EXPECT_EQ(pen.GetSafeHandle(), nullptr);
    EXPECT_EQ(pen.CreatePen(PS_SOLID, 1, kInk), TRUE);
    EXPECT_EQ(pen.CreatePen(PS_SOLID, 1, RGB(1, 2, 3)), FALSE);
    EXPECT_EQ(pen.Color(), kInk);
    EXPECT_EQ(pen.DeleteObject(), TRUE);
    EXPECT_EQ(pen.DeleteObject(), FALSE);
    CPen dashed;
    EXPECT_EQ(dashed.CreatePen(1, 1, kInk), FALSE) << "only solid and null pens";
    CBrush brush;
    EXPECT_EQ(brush.CreateSolidBrush(kInk), TRUE);
    EXPECT_EQ(brush.CreateSolidBrush(kInk), FALSE);
    EXPECT_EQ(CBrush::FromHandle(brush), &brush);
}

TEST_F(DcTest, TextColourAndBackgroundModeReturnThePreviousValue)
{
    EXPECT_EQ(m_dc->SetTextColor(kInk), RGB(0, 0, 0));
    EXPECT_EQ(m_dc->SetTextColor(RGB(1, 2, 3)), kInk);
    EXPECT_EQ(m_dc->SetBkMode(TRANSPARENT), OPAQUE);
    EXPECT_EQ(m_dc->SetBkMode(TRANSPARENT), TRANSPARENT);
    EXPECT_EQ(m_dc->SetBkMode(99), 0);
    EXPECT_EQ(m_dc->GetBkMode(), TRANSPARENT);
}

TEST_F(DcTest, TransparentTextDrawsOnlyItsGlyphsInTheTextColour)
{
    PrepareInkText();
    RECT rect{0, 0, 16, 12};
    EXPECT_GT(m_dc->DrawText("H", -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 0);
    EXPECT_EQ(m_dc->DrawText("", 0, &rect, DT_CENTER), 0);
    m_painter.end();
    int ink = 0, other = 0;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const QRgb p = m_image.pixel(x, y);
            ink += p == kInkRgb;
            other += p != kInkRgb && p != kBackground;
        }
    // The glyph's exact shape depends on the font in use, so only a low bound is asked for.
    EXPECT_GT(ink, 4);
    EXPECT_EQ(other, 0) << "no background box, no blended pixels";
}

// Six wide letters are meant to overrun a rectangle eight pixels wide on both sides. Columns 0 to
// 3 and 12 to 15 lie outside it and must stay untouched.
TEST_F(DcTest, TextIsClippedToItsRectangle)
{
    PrepareInkText();
    RECT rect{4, 0, 12, 12};
    m_dc->DrawText("WWWWWW", -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    m_painter.end();
    for (int y = 0; y < 12; ++y)
        for (int x : {0, 1, 2, 3, 12, 13, 14, 15})
            EXPECT_EQ(m_image.pixel(x, y), kBackground) << x << "," << y;
}

TEST_F(DcTest, FocusRectInvertsEveryOtherRingPixelAndTwiceRestores)
{
    const RECT rect{2, 2, 9, 7};
    EXPECT_EQ(::DrawFocusRect(m_dc->m_hDC, &rect), TRUE);
    const QImage once = m_image.copy();
    ::DrawFocusRect(m_dc->m_hDC, &rect);
    m_painter.end();
    EXPECT_EQ(m_image.pixel(2, 2), kBackground) << "twice cancels out";

    // Only the colour bits flip: 0xFF102030 becomes 0xFFEFDFCF, with the alpha still opaque.
    const QRgb inverted = (~kBackground & 0x00FFFFFF) | 0xFF000000;
    m_painter.begin(&m_image);
    m_painter.end();
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            // The right and bottom edges are excluded, so the ring runs over x 2 to 8 and y 2 to
            // 6. Its pixels with an even x + y are dots: 2,2 is one, 3,2 is not.
            const bool onRing = x >= 2 && x <= 8 && y >= 2 && y <= 6 && (x == 2 || x == 8 || y == 2 || y == 6);
            const bool dot = onRing && (x + y) % 2 == 0;
            EXPECT_EQ(once.pixel(x, y), dot ? inverted : kBackground) << x << "," << y;
            EXPECT_EQ(m_image.pixel(x, y), kBackground) << x << "," << y;
        }
}

struct RectCase {
    const char* name;
    void (*apply)(RECT&);
    RECT expected;
};

// Each case starts from 10, 20, 30, 40. InflateRect moves opposite sides apart, so -1 takes left
// to 11 and right to 29, while OffsetRect moves both the same way.
const RectCase kRects[] = {
    {"offset", [](RECT& r) { OffsetRect(&r, -1, -1); }, {9, 19, 29, 39}},
    {"offset back", [](RECT& r) { OffsetRect(&r, 1, 1); }, {11, 21, 31, 41}},
    {"shrink", [](RECT& r) { InflateRect(&r, -1, -1); }, {11, 21, 29, 39}},
    {"grow unevenly", [](RECT& r) { InflateRect(&r, 2, 0); }, {8, 20, 32, 40}},
    {"copy", [](RECT& r) { const RECT other{1, 2, 3, 4}; CopyRect(&r, &other); }, {1, 2, 3, 4}},
};

TEST(RectTest, Arithmetic)
{
    for (const RectCase& c : kRects) {
        SCOPED_TRACE(c.name);
        RECT r{10, 20, 30, 40};
        c.apply(r);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
    }
    EXPECT_EQ(OffsetRect(nullptr, 1, 1), FALSE);
    EXPECT_EQ(CopyRect(nullptr, nullptr), FALSE);
}

// -7 * 3 / -2 is 10.5 and gives 11; 1 * 1 / 2 is 0.5 and gives 1. A zero divisor gives -1. In the
// last case the product, 6000000000, does not fit in 32 bits, so it has to be formed in a wider
// type.
TEST(MulDivTest, RoundsHalfAwayFromZero)
{
    struct Case { int a, b, c, expected; };
    const Case cases[] = {
        {247, 7, 4, 432}, {97, 13, 8, 158}, {129, 13, 8, 210}, {1, 1, 2, 1},
        {-1, 1, 2, -1}, {3, 1, 4, 1}, {5, 1, 0, -1}, {-7, 3, -2, 11}, {2000000000, 3, 4, 1500000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(ColourTest, ComponentsSitAsBlueGreenRed)
{
    constexpr COLORREF colour = RGB(0x12, 0x34, 0x56);
    EXPECT_EQ(colour, 0x00563412u);
    EXPECT_EQ(GetRValue(colour), 0x12);
    EXPECT_EQ(GetGValue(colour), 0x34);
    EXPECT_EQ(GetBValue(colour), 0x56);
    EXPECT_EQ(RGB(0, 255, 0), 0x0000FF00u);
    EXPECT_EQ(RGB(255, 0, 0), 0x000000FFu);
}

TEST(SystemColourTest, EachElementReadsItsPaletteRole)
{
    struct Case { int index; QPalette::ColorRole role; QColor colour; };
    // Each role gets a colour of its own, so an element that read another role would fail.
    const Case cases[] = {
        {COLOR_BTNTEXT, QPalette::ButtonText, QColor(1, 2, 3)},
        {COLOR_BTNFACE, QPalette::Button, QColor(4, 5, 6)},
        {COLOR_3DLIGHT, QPalette::Midlight, QColor(7, 8, 9)},
        {COLOR_BTNHIGHLIGHT, QPalette::Light, QColor(10, 11, 12)},
        {COLOR_BTNSHADOW, QPalette::Dark, QColor(13, 14, 15)},
        {COLOR_3DDKSHADOW, QPalette::Shadow, QColor(16, 17, 18)},
    };
    // The palette belongs to the whole application, so it is put back before the test ends. The
    // checks in between are EXPECT, which carry on after a failure, so the restoring call is still
    // reached.
    const QPalette saved = QApplication::palette();
    QPalette palette;
    for (const Case& c : cases)
        palette.setColor(c.role, c.colour);
    QApplication::setPalette(palette);
    for (const Case& c : cases)
        EXPECT_EQ(GetSysColor(c.index), RGB(c.colour.red(), c.colour.green(), c.colour.blue())) << c.index;
    QApplication::setPalette(saved);
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
    EXPECT_EQ(GetSystemMetrics(SM_CYICON), 32);
}

} // namespace
