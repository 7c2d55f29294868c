/*
 * Turns the device-context calls of one paint into QPainter calls. The selected pen, current
 * position, text colour and background mode live in the object, not in the painter, so they can be
 * set while no painter is attached, and the drawing calls read them when they run. Fills,
 * one-pixel lines and focus dots pass their colour straight to fillRect and leave the painter's
 * pen alone; wide lines and text set that pen and do not restore it. Without a painter nothing is
 * drawn, but LineTo still moves the position.
 */
#include "platform/windowing/dc.h"

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QString>

#include <cstdlib>
#include <cstring>

#include "platform/windowing/brush.h"
#include "platform/windowing/icon_image.h"
#include "platform/windowing/pen.h"
#include "platform/windowing/qt_text.h"
#include "platform/windowing/winuser.h"

namespace {

QColor ToQColor(COLORREF color)
{
    return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

CPen* StockBlackPen()
{
    // Built on first use and shared by every CDC. Since SelectObject refuses null, m_pen always
    // points at some pen and LineTo uses it unchecked.
    static CPen pen(PS_SOLID, 1, RGB(0, 0, 0));
    return &pen;
}

// Captions are short; converting them on the stack keeps a paint free of
// heap allocations of our own.
constexpr int kStackTextUnits = 512;

int AlignmentFlags(UINT format)
{
    // Left and top are what remains when the centring bits are absent; bits other than the three
    // tested here are dropped.
    int flags = 0;
    flags |= format & DT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
    flags |= format & DT_VCENTER ? Qt::AlignVCenter : Qt::AlignTop;
    if (format & DT_SINGLELINE)
        flags |= Qt::TextSingleLine;
    return flags;
}

QRect ToQRect(const RECT& rect)
{
    // QRect takes a width and a height, which keeps the right and bottom edges excluded: left 2,
    // right 5 gives width 3, columns 2 to 4.
    return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

} // namespace

CDC::CDC(QPainter* painter) : m_hDC(reinterpret_cast<HDC>(this)), m_pen(StockBlackPen())
{
    SetPainter(painter);
}

CDC::CDC() : m_hDC(reinterpret_cast<HDC>(this)), m_pen(StockBlackPen()) {}

void CDC::SetPainter(QPainter* painter)
{
    m_painter = painter;
    if (m_painter)
        m_painter->setRenderHint(QPainter::Antialiasing, false);
}

void CDC::FillRect(LPCRECT rect, CBrush* brush)
{
    if (!m_painter || !rect || !brush || !brush->GetSafeHandle())
        return;
    if (rect->right <= rect->left || rect->bottom <= rect->top)
        return;
    m_painter->fillRect(ToQRect(*rect), ToQColor(brush->Color()));
}

CPen* CDC::SelectObject(CPen* pen)
{
    if (!pen || !pen->GetSafeHandle())
        return nullptr;
    CPen* previous = m_pen;
    m_pen = pen;
    return previous;
}

POINT CDC::MoveTo(int x, int y)
{
    const POINT previous = m_position;
    m_position = {x, y};
    return previous;
}

BOOL CDC::LineTo(int x, int y)
{
    // The position moves before the painter is checked, so a chain of calls keeps its place even
    // when nothing is drawn.
    const POINT from = m_position;
    m_position = {x, y};
    if (!m_painter)
        return FALSE;

    const QColor color = ToQColor(m_pen->Color());
    if (m_pen->Width() > 1) {
        QPen wide(color, m_pen->Width());
        m_painter->setPen(wide);
        m_painter->drawLine(from.x, from.y, x, y);
        return TRUE;
    }
    // Qt's pen caps differ from the end-point-exclusive lines the drawing
    // code relies on, so straight lines are filled as spans.
    if (from.y == y) {
        // The start pixel is filled and the end pixel is not, in either direction: 2 to 5 fills 2,
        // 3, 4, while 5 to 2 starts at x + 1 and fills 3, 4, 5. Equal ends fill nothing.
        if (x > from.x)
            m_painter->fillRect(QRect(from.x, y, x - from.x, 1), color);
        else if (x < from.x)
            m_painter->fillRect(QRect(x + 1, y, from.x - x, 1), color);
        return TRUE;
    }
    if (from.x == x) {
        if (y > from.y)
            m_painter->fillRect(QRect(x, from.y, 1, y - from.y), color);
        else
            m_painter->fillRect(QRect(x, y + 1, 1, from.y - y), color);
        return TRUE;
    }
    // Any other slope: Bresenham, end point excluded.
    const int dx = std::abs(x - from.x);
    // dy is kept negative so that one error term serves both axes. From (0, 0) to (3, 1), dx is 3,
    // dy is -1 and error starts at 2; the loop fills (0, 0), (1, 0) and (2, 1), then stops on
    // reaching (3, 1).
    const int dy = -std::abs(y - from.y);
    const int sx = from.x < x ? 1 : -1;
    const int sy = from.y < y ? 1 : -1;
    int error = dx + dy;
    int px = from.x;
    int py = from.y;
    while (px != x || py != y) {
        m_painter->fillRect(QRect(px, py, 1, 1), color);
        // Taken once for both tests, because the first one changes error. When both pass, the step
        // is diagonal.
        const int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            px += sx;
        }
        if (twice <= dx) {
            error += dx;
            py += sy;
        }
    }
    return TRUE;
}

COLORREF CDC::SetTextColor(COLORREF color)
{
    const COLORREF previous = m_textColor;
    m_textColor = color;
    return previous;
}

int CDC::SetBkMode(int mode)
{
    if (mode != TRANSPARENT && mode != OPAQUE)
        return 0;
    const int previous = m_bkMode;
    m_bkMode = mode;
    return previous;
}

int CDC::DrawText(LPCTSTR text, int count, LPRECT rect, UINT format)
{
    if (!m_painter || !text || !rect)
        return 0;
    if (count < 0)
        count = static_cast<int>(std::strlen(text));
    if (count == 0)
        return 0;

    char16_t units[kStackTextUnits];
    // fromRawData does not copy, so string refers to units and must not outlive this call. A
    // negative length selects the conversion that allocates instead.
    const int length = Utf8ToUtf16(text, count, units, kStackTextUnits);
    const QString string = length >= 0
        ? QString::fromRawData(reinterpret_cast<const QChar*>(units), length)
        : QString::fromUtf8(text, count);

    m_painter->setPen(ToQColor(m_textColor));
    // Both branches set the mode because the painter keeps it between calls; an opaque draw would
    // otherwise affect a later transparent one.
    if (m_bkMode == OPAQUE) {
        m_painter->setBackgroundMode(Qt::OpaqueMode);
        m_painter->setBackground(QColor(Qt::white));
    } else {
        m_painter->setBackgroundMode(Qt::TransparentMode);
    }
    QRect drawn;
    m_painter->drawText(ToQRect(*rect), AlignmentFlags(format), string, &drawn);
    return drawn.height();
}

void CDC::DrawFocusRect(LPCRECT rect)
{
    if (!m_painter || !rect || rect->right <= rect->left || rect->bottom <= rect->top)
        return;
    // XOR with white inverts the colour below, so drawing the same rectangle again removes the
    // mark. The old mode has to come back at the end, or later drawing would be combined by XOR
    // too.
    const QPainter::CompositionMode previous = m_painter->compositionMode();
    m_painter->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    const QColor invert(Qt::white);
    const auto dot = [&](int x, int y) {
        if (((x + y) & 1) == 0)
            m_painter->fillRect(QRect(x, y, 1, 1), invert);
    };
    // Each pixel of the ring once: inverting a corner twice would clear it.
    for (int x = rect->left; x < rect->right; ++x) {
        dot(x, rect->top);
        if (rect->bottom - 1 > rect->top)
            dot(x, rect->bottom - 1);
    }
    // The rows above already hold the corners, so the columns run strictly between them; with a
    // height of 2 or less this loop does nothing.
    for (int y = rect->top + 1; y < rect->bottom - 1; ++y) {
        dot(rect->left, y);
        if (rect->right - 1 > rect->left)
            dot(rect->right - 1, y);
    }
    m_painter->setCompositionMode(previous);
}

BOOL CDC::DrawIcon(int x, int y, HICON icon)
{
    if (!m_painter || !icon)
        return FALSE;
    const QImage image = IconImage(icon);
    m_painter->drawImage(QRect(x, y, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)), image);
    return TRUE;
}
