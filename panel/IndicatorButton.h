// CIndicatorButton: an owner-drawn push button that paints its own face,
// frame, caption and focus mark in colours the program sets. Plain, it
// looks like an ordinary button in the system's button colours; lit
// (SetColors), it shows the chosen text and face colours.
//
// System colours are read only at construction, in ResetColors (all seven)
// and in SetColors (the disabled face alone); painting reads the members.
// The control must be BS_OWNERDRAW, or DrawItem is never called.
#pragma once

#include "platform/windowing/afxwin.h"

class CIndicatorButton : public CButton {
public:
    // Flags of DrawFrame's style.
    static constexpr int FRAME_SUNKEN = 1;
    static constexpr int FRAME_RAISED = 2;
    static constexpr int FRAME_OUTLINE = 4;

    // Reads all seven colours from the system; no window yet.
    CIndicatorButton();
    ~CIndicatorButton() override;

    // Lights the button: the text and face colours as given, the disabled
    // face the system button face of now, the frame colours unchanged; then
    // asks for a repaint of the whole button without erasing it.
    void SetColors(COLORREF text, COLORREF face);

    // Back to plain: all seven colours read from the system again, then the
    // same repaint request.
    void ResetColors();

    // Paints the whole button from the draw record's itemState, hDC and
    // rcItem: face, frame, caption, focus mark, each over the one before.
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

protected:
    void DrawFilledRect(CDC* pDC, RECT rect, COLORREF color);
    // Rings of the frame on the rectangle's edge, per the style flags;
    // shrinks its own copy of the rectangle only.
    void DrawFrame(CDC* pDC, RECT rect, int nStyle);
    // A solid 1-pixel line from (x1, y1) up to, not including, (x2, y2).
    void DrawLine(CDC* pDC, int x1, int y1, int x2, int y2, COLORREF color);
    // The whole text in one line, centred both ways in the rectangle.
    void DrawButtonText(CDC* pDC, RECT rect, const char* text, COLORREF color);

    DECLARE_MESSAGE_MAP()

    COLORREF m_clrText;          // caption of an enabled button
    COLORREF m_clrFace;          // face of an enabled button
    COLORREF m_clrFaceDisabled;  // face of a disabled button
    COLORREF m_clrLight;         // raised frame, inner ring, top and left
    COLORREF m_clrHighlight;     // raised frame, outer ring, top and left
    COLORREF m_clrShadow;        // raised inner ring bottom and right; sunken inner ring
    COLORREF m_clrDarkShadow;    // raised outer ring bottom and right; sunken outer ring

private:
    void ReadSystemColors();
};
