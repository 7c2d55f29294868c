// CDC: a device context, the drawing calls of one paint.
//
// It draws with a QPainter that the paint owns, in whole pixels: no
// antialiasing, right and bottom edges of rectangles excluded, lines that
// stop one pixel short of their end point. Its handle (m_hDC) is the object
// itself, so CDC::FromHandle of a draw record's hDC is the CDC of that paint.
#pragma once

#include "platform/common/afxstring.h"
#include "platform/windowing/windef.h"
#include "platform/windowing/wingdi.h"

class QPainter;
class CBrush;
class CPen;

class CDC {
public:
    // Draws with the painter, which must stay active while this object
    // lives; the painter's antialiasing is switched off. Text is drawn in
    // the painter's font as it is (the dialog font draws in whole pixels).
    explicit CDC(QPainter* painter);
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;
    virtual ~CDC() = default;

    HDC m_hDC;
    HDC GetSafeHdc() const { return m_hDC; }

    // The CDC whose handle this is; null for null.
    static CDC* FromHandle(HDC dc) { return reinterpret_cast<CDC*>(dc); }

    // Fills the rectangle (right column, bottom row excluded) with the
    // brush's colour; nothing for an uncreated brush or an empty rectangle.
    void FillRect(LPCRECT rect, CBrush* brush);

    // Selects the pen for LineTo and returns the one selected before (at
    // first the stock black pen, solid, 1 pixel). Null or an uncreated pen
    // returns null and leaves the selection as it was. The pen must outlive
    // its selection.
    CPen* SelectObject(CPen* pen);

    // Sets the current position and returns the previous one.
    POINT MoveTo(int x, int y);

    // A line in the selected pen from the current position to (x, y),
    // excluding (x, y) itself; the current position becomes (x, y).
    // Horizontal and vertical lines fill exactly the pixels between; a
    // pen wider than 1 is drawn by the painter at that width.
    BOOL LineTo(int x, int y);

    // Each returns the previous value.
    COLORREF SetTextColor(COLORREF color);
    // TRANSPARENT or OPAQUE (text on a box of the background colour, white);
    // any other mode returns 0 and changes nothing.
    int SetBkMode(int mode);
    int GetBkMode() const { return m_bkMode; }

    // Draws count bytes of UTF-8 text (count -1: up to the terminator) in
    // the rectangle with the painter's font and the text colour, aligned as
    // the DT_ flags say, clipped to the rectangle. Returns
    // the height of the text drawn; 0 (nothing drawn) for empty text.
    int DrawText(LPCTSTR text, int count, LPRECT rect, UINT format);
    int DrawText(const CString& text, LPRECT rect, UINT format)
    {
        return DrawText(text.GetString(), text.GetLength(), rect, format);
    }

    // The dotted focus mark: every other pixel of the rectangle's outermost
    // ring inverted (XOR), counted from the device's origin.
    void DrawFocusRect(LPCRECT rect);

    // Draws the icon scaled to the system icon size (SM_CXICON by
    // SM_CYICON) with its top-left corner at (x, y); FALSE for a null icon.
    BOOL DrawIcon(int x, int y, HICON icon);

    QPainter* Painter() const { return m_painter; }

protected:
    // For CPaintDC, which sets the painter once it has begun painting.
    CDC();
    void SetPainter(QPainter* painter);

private:
    QPainter* m_painter = nullptr;
    CPen* m_pen;
    POINT m_position{0, 0};
    COLORREF m_textColor = RGB(0, 0, 0);
    int m_bkMode = OPAQUE;
};
