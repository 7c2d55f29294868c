// The indicator's painting on the real drawing path: DrawItem with a CDC
// over a painter on an image, for every state the draw record can carry,
// and the real widget's own paint for the states a Qt button can take.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "panel/IndicatorButton.h"
#include "platform/windowing/qt_handles.h"
#include "res/resource.h"
#include "tests/support/qt/qt_environment.h"

namespace {

QRgb Rgb(const QColor& color) { return color.rgb(); }
// A COLORREF keeps red in its lowest byte and a QRgb keeps blue there, so the channels are taken
// apart and put together again: RGB(255, 0, 0) is 0x000000FF and becomes 0xFFFF0000. qRgb sets the
// alpha to 0xFF, which is also what an RGB32 image gives for its pixels.
QRgb Rgb(COLORREF color) { return qRgb(GetRValue(color), GetGValue(color), GetBValue(color)); }

constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kGray = 0xFF808080;
constexpr COLORREF kLitText = RGB(255, 255, 255);
constexpr COLORREF kLitFace = RGB(0, 255, 0);

// Expected colours as opaque QRgb values, ready to compare with image pixels. The order of the
// fields matters, because ColoursOf fills them by position.
struct Colours {
    QRgb face, text, light, highlight, shadow, darkShadow;
};

Colours ColoursOf(const QPalette& palette)
{
    // The names do not match the palette roles one to one: light is Midlight, highlight is Light,
    // shadow is Dark and darkShadow is Shadow.
    return {Rgb(palette.color(QPalette::Button)), Rgb(palette.color(QPalette::ButtonText)),
            Rgb(palette.color(QPalette::Midlight)), Rgb(palette.color(QPalette::Light)),
            Rgb(palette.color(QPalette::Dark)), Rgb(palette.color(QPalette::Shadow))};
}

// A dialog from the real template with an indicator bound to the RX control.
class IndicatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The palette must be in place before the button is constructed, since the button takes
        // its frame colours then and keeps them until ResetColors.
        QApplication::setPalette(testsupport::DistinctPalette(0));
        m_button = std::make_unique<CIndicatorButton>();
        ASSERT_TRUE(m_dialog.Create(IDD_PANEL));
        ASSERT_TRUE(m_button->SubclassDlgItem(IDC_RX, &m_dialog));
        m_widget = static_cast<QPushButton*>(WidgetFromHandle(m_button->GetSafeHwnd()));
        ASSERT_NE(m_widget, nullptr);
        // The tests use the widget's logical width and height as pixel coordinates, which holds
        // only at a ratio of 1.
        ASSERT_EQ(m_widget->devicePixelRatioF(), 1.0);
        m_plain = ColoursOf(testsupport::DistinctPalette(0));
    }

    void TearDown() override
    {
        m_dialog.DestroyWindow();
        // Some tests install another palette for the whole application, so the first one is put
        // back for whatever runs next.
        QApplication::setPalette(testsupport::DistinctPalette(0));
    }

    // DrawItem on an image the button's size, with the button's font.
    QImage Draw(UINT state, UINT action = ODA_DRAWENTIRE)
    {
        QImage image(m_widget->size(), QImage::Format_RGB32);
        // Magenta marks what DrawItem leaves unpainted. A missed pixel then fails the comparisons
        // with face and frame colours instead of passing by chance.
        image.fill(Qt::magenta);
        EXPECT_EQ(image.devicePixelRatio(), 1.0);
        QPainter painter(&image);
        // A new painter on an image does not have the widget's font, and with another font the
        // caption would differ from the one in Grab.
        painter.setFont(m_widget->font());
        CDC dc(&painter);
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.CtlID = IDC_RX;
        item.itemAction = action;
        item.itemState = state;
        item.hwndItem = m_button->GetSafeHwnd();
        item.hDC = dc.GetSafeHdc();
        item.rcItem = RECT{0, 0, image.width(), image.height()};
        m_button->DrawItem(&item);
        return image;
    }

    // The widget's own paint, through the dialog's owner-draw routing.
    QImage Grab()
    {
        const QPixmap pixmap = m_widget->grab();
        EXPECT_EQ(pixmap.devicePixelRatio(), 1.0);
        // Draw gives RGB32 images, so the grabbed one is brought to the same format before the two
        // are compared.
        return pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    }

    int W() const { return m_widget->width(); }
    int H() const { return m_widget->height(); }

    CDialog m_dialog{IDD_PANEL};
    std::unique_ptr<CIndicatorButton> m_button;
    QPushButton* m_widget = nullptr;
    Colours m_plain{};
};

// Raised and Sunken frames are two pixels thick. OutlineRaised is three, a black ring with the two
// raised rings moved one pixel inwards.
enum class Frame { Raised, OutlineRaised, Sunken };

// The colours of the rings, outermost first, at the middle of each edge and
// at the four corners of each ring.
void ExpectFrame(const QImage& image, Frame frame, const Colours& c)
{
    // Two colours describe a ring: one for its top and left lines, one for its bottom and right
    // lines. The bottom and right lines own the two corners they share with the others.
    struct Ring { QRgb topLeft, bottomRight; };
    std::vector<Ring> rings;
    switch (frame) {
    case Frame::OutlineRaised:
        rings.push_back({kBlack, kBlack});
        // The black ring is already in the list, so the raised rings that follow become rings 1
        // and 2 and are expected one pixel further in.
        [[fallthrough]];
    case Frame::Raised:
        rings.push_back({c.highlight, c.darkShadow});
        rings.push_back({c.light, c.shadow});
        break;
    case Frame::Sunken:
        rings.push_back({c.darkShadow, c.darkShadow});
        rings.push_back({c.shadow, c.shadow});
        break;
    }
    const int w = image.width();
    const int h = image.height();
    for (int i = 0; i < static_cast<int>(rings.size()); ++i) {
        SCOPED_TRACE("ring " + std::to_string(i));
        // Ring i lies i pixels inside the image on each side. In an image 80 wide, ring 1 has its
        // left line at 1 and its right line at 80 - 1 - 1 = 78.
        const int l = i, t = i, r = w - 1 - i, b = h - 1 - i;
        EXPECT_EQ(image.pixel(w / 2, t), rings[i].topLeft) << "top";
        EXPECT_EQ(image.pixel(l, h / 2), rings[i].topLeft) << "left";
        EXPECT_EQ(image.pixel(w / 2, b), rings[i].bottomRight) << "bottom";
        EXPECT_EQ(image.pixel(r, h / 2), rings[i].bottomRight) << "right";
        EXPECT_EQ(image.pixel(l, t), rings[i].topLeft) << "top-left corner";
        EXPECT_EQ(image.pixel(r, t), rings[i].bottomRight) << "top-right corner: the right line";
        EXPECT_EQ(image.pixel(l, b), rings[i].bottomRight) << "bottom-left corner: the bottom line";
        EXPECT_EQ(image.pixel(r, b), rings[i].bottomRight) << "bottom-right corner";
    }
}

// Whether the caption area (inside the focus rectangle's ring, shifted by
// dx, dy in the second image) is the same in both images.
bool SameInterior(const QImage& a, const QImage& b, int dx, int dy)
{
    // The focus ring lies 4 pixels in, at x = 4 and x = width - 5. The last x compared is width -
    // 7, so with a shift of 1 the second image is read up to width - 6, still inside its ring. The
    // same holds for y.
    for (int y = 5; y < a.height() - 6; ++y)
        for (int x = 5; x < a.width() - 6; ++x)
            if (a.pixel(x, y) != b.pixel(x + dx, y + dy))
                return false;
    return true;
}

int CountColour(const QImage& image, QRgb colour)
{
    // A comparison adds 1 or 0. The match is exact, so pixels where the text is blended with the
    // face are not counted.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour;
    return n;
}

struct StateCase {
    const char* name;
    bool lit;
    UINT state;
    Frame frame;
    bool focusMark;
    bool disabledCaption;
};

// Focus and default both bring the black outline, but only focus brings the mark. Pressed wins
// over the outline: pressed and focused is Sunken and still carries the mark.
const StateCase kStates[] = {
    {"plain", false, 0, Frame::Raised, false, false},
    {"lit", true, 0, Frame::Raised, false, false},
    {"focused", false, ODS_FOCUS, Frame::OutlineRaised, true, false},
    {"default", false, ODS_DEFAULT, Frame::OutlineRaised, false, false},
    {"pressed", false, ODS_SELECTED, Frame::Sunken, false, false},
    {"pressed and focused", false, ODS_SELECTED | ODS_FOCUS, Frame::Sunken, true, false},
    {"lit, pressed and focused", true, ODS_SELECTED | ODS_FOCUS, Frame::Sunken, true, false},
    {"disabled", false, ODS_DISABLED, Frame::Raised, false, true},
    {"disabled and pressed", false, ODS_DISABLED | ODS_SELECTED, Frame::Sunken, false, true},
    {"lit and disabled", true, ODS_DISABLED, Frame::Raised, false, true},
};

TEST_F(IndicatorTest, EachStatePaintsFaceFrameCaptionAndFocusMark)
{
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        // One button serves the whole table, so each case sets or resets the colours itself.
        // Without the reset, a plain case after a lit one would still be lit.
        if (c.lit)
            m_button->SetColors(kLitText, kLitFace);
        else
            m_button->ResetColors();
        const QImage image = Draw(c.state);

        const bool disabled = c.state & ODS_DISABLED;
        // Disabled overrides the lit face, so "lit and disabled" expects the system face.
        const QRgb face = disabled || !c.lit ? m_plain.face : Rgb(kLitFace);
        // Inside the focus rectangle, left of the caption.
        EXPECT_EQ(image.pixel(6, H() / 2), face) << "face";
        ExpectFrame(image, c.frame, m_plain);

        // The focus ring: every other pixel inverted, counted from the origin.
        const QRgb inverted = (~face & 0x00FFFFFF) | 0xFF000000;
        // A dot falls where x + y is even: 4 + 4 = 8 is inverted, 5 + 4 = 9 is left alone, and 6 +
        // 4 = 10 is inverted again.
        EXPECT_EQ(image.pixel(4, 4), c.focusMark ? inverted : face) << "focus dot";
        EXPECT_EQ(image.pixel(5, 4), face) << "between focus dots";
        EXPECT_EQ(image.pixel(6, 4), c.focusMark ? inverted : face) << "focus dot";

        const QRgb text = c.lit ? Rgb(kLitText) : m_plain.text;
        if (c.disabledCaption) {
            EXPECT_GT(CountColour(image, kGray), 0) << "gray caption";
            EXPECT_GT(CountColour(image, kWhite), 0) << "white caption";
            // The lit text is white, and so is half of the disabled caption, so for "lit and
            // disabled" the absence of the text colour cannot be tested.
            if (text != kWhite) {
                EXPECT_EQ(CountColour(image, text), 0) << "no caption in the text colour";
            }
        } else {
            EXPECT_GT(CountColour(image, text), 0) << "caption in the text colour";
            EXPECT_EQ(CountColour(image, kGray), 0);
        }
    }
}

TEST_F(IndicatorTest, EnabledCaptionMovesDownRightWhilePressed)
{
    const QImage plain = Draw(0);
    const QImage pressed = Draw(ODS_SELECTED);
    // This guards the next check. If no caption showed in the compared area, two plain faces would
    // match under any shift.
    ASSERT_FALSE(SameInterior(plain, pressed, 0, 0)) << "the caption must show in the interior";
    EXPECT_TRUE(SameInterior(plain, pressed, 1, 1));

    // With the focus mark as well, away from its ring.
    const QImage pressedFocused = Draw(ODS_SELECTED | ODS_FOCUS);
    EXPECT_TRUE(SameInterior(plain, pressedFocused, 1, 1));
}

TEST_F(IndicatorTest, DisabledCaptionIsEngravedAndDoesNotMoveWhenPressed)
{
    const QImage disabled = Draw(ODS_DISABLED);
    EXPECT_TRUE(SameInterior(disabled, Draw(ODS_DISABLED | ODS_SELECTED), 0, 0));

    // The white caption shows one pixel right of and below the gray one.
    int grayThenWhite = 0;
    // The loops stop one short of each edge because the pixel diagonally below and to the right is
    // read as well.
    for (int y = 0; y + 1 < disabled.height(); ++y)
        for (int x = 0; x + 1 < disabled.width(); ++x)
            grayThenWhite += disabled.pixel(x, y) == kGray && disabled.pixel(x + 1, y + 1) == kWhite;
    EXPECT_GT(grayThenWhite, 0);
    int whiteThenGray = 0;
    for (int y = 0; y + 1 < disabled.height(); ++y)
        for (int x = 0; x + 1 < disabled.width(); ++x)
            whiteThenGray += disabled.pixel(x, y) == kWhite && disabled.pixel(x + 1, y + 1) == kGray;
    // Glyph shapes can put a few pairs the other way round, so the two directions are weighed
    // against each other instead of expecting none.
    EXPECT_LT(whiteThenGray, grayThenWhite);
}

// Inverting a pixel twice gives back the face, so a part of the ring drawn a second time would
// lose its dots. Walking the ring finds that.
TEST_F(IndicatorTest, FocusMarkIsDrawnOnceOverTheWholeRing)
{
    const QImage image = Draw(ODS_FOCUS);
    const QRgb face = m_plain.face;
    // The colour bits are flipped and the alpha is set back to opaque: a face of 0xFF00FF00 gives
    // 0xFFFF00FF.
    const QRgb inverted = (~face & 0x00FFFFFF) | 0xFF000000;
    const int l = 4, t = 4, r = W() - 5, b = H() - 5;
    int dots = 0;
    for (int x = l; x <= r; ++x)
        for (int y : {t, b}) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            // A pixel that is neither face nor inverted face is taken as part of the caption and
            // skipped. This is allowed on the top and bottom edges but not on the sides.
            if (image.pixel(x, y) != inverted && image.pixel(x, y) != face)
                continue;  // under the caption
            EXPECT_EQ(image.pixel(x, y), ((x + y) % 2 == 0) ? inverted : face);
            dots += (x + y) % 2 == 0;
        }
    // The corners belong to the horizontal edges checked above, so this loop leaves out both t and
    // b.
    for (int y = t + 1; y < b; ++y)
        for (int x : {l, r}) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(image.pixel(x, y), ((x + y) % 2 == 0) ? inverted : face);
        }
    // Keeps the skipping above from hiding a missing ring. With l = 4 and r = 84 the bound is 40,
    // and the top edge alone has 41 dots when none is covered.
    EXPECT_GT(dots, (r - l) / 2);
    // Just inside and outside the ring nothing is inverted.
    EXPECT_EQ(image.pixel(l + 1, t + 1), face);
    EXPECT_EQ(image.pixel(l - 1, t), face);
}

TEST_F(IndicatorTest, EmptyCaptionDrawsFaceFrameAndFocusMarkOnly)
{
    m_button->SetWindowText("");
    const QImage image = Draw(ODS_FOCUS);
    ExpectFrame(image, Frame::OutlineRaised, m_plain);
    const QRgb face = m_plain.face;
    const QRgb inverted = (~face & 0x00FFFFFF) | 0xFF000000;
    // The area runs up to the pixel before the ring at W() - 5 and H() - 5. ASSERT ends the test
    // at the first wrong pixel, so a stray caption does not report each of its pixels.
    for (int y = 5; y < H() - 5; ++y)
        for (int x = 5; x < W() - 5; ++x)
            ASSERT_EQ(image.pixel(x, y), face) << x << "," << y;
    EXPECT_EQ(image.pixel(4, 4), inverted);
}

TEST_F(IndicatorTest, CaptionIsCutTo511Characters)
{
    // Letters in an order that never repeats within the caption's visible
    // middle, so a caption centred on another length shows other letters.
    std::string caption;
    // Steps of 7 pass through all 26 letters before one returns, and i / 26 moves each further run
    // on by one. The caption starts A, H, O, V, C, and letter 26 is (182 + 1) % 26 = 1, a B
    // instead of another A.
    for (int i = 0; i < 600; ++i)
        caption += static_cast<char>('A' + (i * 7 + i / 26) % 26);
    const auto drawn = [&](std::size_t length) {
        m_button->SetWindowText(caption.substr(0, length).c_str());
        return Draw(0);
    };
    const QImage full = drawn(600);
    const QImage cut = drawn(511);
    const QImage shorter = drawn(510);
    // Equal images show that 600 characters are drawn as 511. The next check shows that the 511th
    // still counts: with a limit of 510 or less, the last two images would be the same.
    EXPECT_EQ(full, cut);
    EXPECT_NE(shorter, cut);
}

TEST_F(IndicatorTest, SetColorsOnDisabledButtonKeepsSystemFaceUntilEnabled)
{
    const QPalette changed = testsupport::DistinctPalette(1);
    // The palette changes after the button was constructed, so a colour from the new one can only
    // have been read later.
    QApplication::setPalette(changed);
    m_button->SetColors(kLitText, kLitFace);

    const QImage disabled = Draw(ODS_DISABLED);
    // A disabled button does not show the lit face, which makes visible the system face that
    // SetColors read afresh.
    EXPECT_EQ(disabled.pixel(6, H() / 2), Rgb(changed.color(QPalette::Button))) << "face read at SetColors";
    ExpectFrame(disabled, Frame::Raised, m_plain);  // frame colours kept from construction

    const QImage enabled = Draw(0);
    EXPECT_EQ(enabled.pixel(6, H() / 2), Rgb(kLitFace));
    EXPECT_GT(CountColour(enabled, Rgb(kLitText)), 0);
}

TEST_F(IndicatorTest, SystemColourChangeReachesButtonOnlyThroughResetColors)
{
    const QPalette changed = testsupport::DistinctPalette(2);
    const Colours next = ColoursOf(changed);
    QApplication::setPalette(changed);

    // Nothing has told the button to read its colours again, so even a new paint must show the old
    // ones.
    const QImage before = Draw(0);
    EXPECT_EQ(before.pixel(6, H() / 2), m_plain.face);
    ExpectFrame(before, Frame::Raised, m_plain);
    EXPECT_GT(CountColour(before, m_plain.text), 0);

    m_button->ResetColors();
    const QImage after = Draw(0);
    EXPECT_EQ(after.pixel(6, H() / 2), next.face);
    ExpectFrame(after, Frame::Raised, next);
    EXPECT_GT(CountColour(after, next.text), 0);
}

// The widget's own paint carries the Qt button's state in the draw record.
struct WidgetStateCase {
    const char* name;
    void (*apply)(QPushButton*);
    UINT state;
};

const WidgetStateCase kWidgetStates[] = {
    {"plain", [](QPushButton*) {}, 0},
    {"down", [](QPushButton* b) { b->setDown(true); }, ODS_SELECTED},
    {"default", [](QPushButton* b) { b->setDefault(true); }, ODS_DEFAULT},
    {"disabled", [](QPushButton* b) { b->setEnabled(false); }, ODS_DISABLED},
    {"disabled and down", [](QPushButton* b) { b->setEnabled(false); b->setDown(true); }, ODS_DISABLED | ODS_SELECTED},
};

TEST_F(IndicatorTest, WidgetPaintPassesItsStateToDrawItem)
{
    for (const WidgetStateCase& c : kWidgetStates) {
        SCOPED_TRACE(c.name);
        c.apply(m_widget);
        // Neither image is checked against fixed colours here. They agree if the widget's paint
        // hands DrawItem a state that draws the same picture as the listed flags.
        EXPECT_EQ(Grab(), Draw(c.state));
        // The widget is shared by the cases, so each change is undone before the next one is
        // applied.
        m_widget->setDown(false);
        m_widget->setDefault(false);
        m_widget->setEnabled(true);
    }
}

// A request for a change of focus or pressed state alone: the same whole
// button, face, frame, caption and focus mark, on a canvas that held
// something else before.
TEST_F(IndicatorTest, FocusOrSelectRequestRepaintsTheWholeButton)
{
    struct Case { const char* name; UINT action; UINT state; };
    const Case cases[] = {
        {"focus gained", ODA_FOCUS, ODS_FOCUS},
        {"focus lost", ODA_FOCUS, 0},
        {"pressed", ODA_SELECT, ODS_SELECTED | ODS_FOCUS},
        {"released", ODA_SELECT, ODS_FOCUS},
        {"pressed without focus", ODA_SELECT, ODS_SELECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Draw starts from a magenta canvas, so painting just the part named by the action would
        // leave magenta behind and the images would differ.
        EXPECT_EQ(Draw(c.state, c.action), Draw(c.state, ODA_DRAWENTIRE));
    }
}

TEST_F(IndicatorTest, WidgetPaintPassesFocus)
{
    QWidget* dialog = WidgetFromHandle(m_dialog.GetSafeHwnd());
    // A widget has focus only while its window is the active one, so the dialog is activated
    // before the focus is set. The assertion below stops the test if that did not work.
    dialog->activateWindow();
    QApplication::setActiveWindow(dialog);
    m_widget->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(m_widget->hasFocus());
    EXPECT_EQ(Grab(), Draw(ODS_FOCUS));
}

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returning false lets the event go on to the widget, so counting does not suppress the paint.
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

TEST_F(IndicatorTest, SetColorsAndResetColorsAskForARepaint)
{
    PaintCounter counter;
    m_widget->installEventFilter(&counter);
    // Paints still pending from the setup are handled first, so they are not mistaken for the ones
    // asked for below.
    QApplication::processEvents();
    for (const char* step : {"SetColors", "ResetColors"}) {
        SCOPED_TRACE(step);
        const int before = counter.paints;
        if (std::string(step) == "SetColors")
            m_button->SetColors(kLitText, kLitFace);
        else
            m_button->ResetColors();
        // The count may not move until events are processed, so a paint made directly inside the
        // call would fail here. The wait below then runs the event loop for up to two seconds.
        EXPECT_EQ(counter.paints, before) << "stored now, painted later";
        EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > before; }, 2000));
    }
    m_widget->removeEventFilter(&counter);
}

TEST_F(IndicatorTest, RepaintRequestsAreForTheBoundWidget)
{
    // Without a window the requests go nowhere and nothing breaks.
    CIndicatorButton unbound;
    unbound.SetColors(kLitText, kLitFace);
    unbound.ResetColors();

    m_button->SetColors(kLitText, kLitFace);
    EXPECT_EQ(Grab().pixel(6, H() / 2), Rgb(kLitFace));
}

} // namespace
