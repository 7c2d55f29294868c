#include "res/dialog_template.h"

#include "platform/common/button_ids.h"
#include "platform/windowing/window_styles.h"
#include "res/resource.h"

namespace res {
namespace {

constexpr int kUsEnglish = 1033;
constexpr int kDefaultCharset = 1;

// The main window. The group box at the right frames "Auto Port" above the
// link-state and port lines; RX and TX stand side by side at the left with
// "State" below them; "OK" sits bottom right. Order here is tab order.
constexpr ControlTemplate kPanelControls[] = {
    {IDOK, ControlClass::Button, "OK", 247, 97, 50, 14, 0x50010001, 0, 0},
    {IDC_AUTO_PORT, ControlClass::Button, "Auto Port", 249, 25, 50, 14, 0x50010000, 0, 0},
    {IDC_LINK_STATE, ControlClass::Static, "------", 255, 49, 33, 8, 0x50020000, 0, 0},
    {IDC_PORT_TEXT, ControlClass::Static, "------", 255, 62, 38, 8, 0x50020000, 0, 0},
    {IDC_STATIC, ControlClass::Button, "Communication", 241, 14, 64, 73, 0x50000007, 0, 0},
    {IDC_RX, ControlClass::Button, "RX", 52, 36, 50, 14, 0x5001000B, 0, 0},
    {IDC_TX, ControlClass::Button, "TX", 129, 36, 50, 14, 0x5001000B, 0, 0},
    {IDC_STATE, ControlClass::Button, "State", 92, 70, 50, 14, 0x50010000, 0, 0},
};

// Caption with system menu and close box, a fixed dialog frame, no
// minimise or maximise box; its own taskbar button. At 0, 0 without any
// centring style, so the window opens centred on the screen.
constexpr DialogTemplate kPanel = {
    IDD_PANEL, kUsEnglish, "Zorvane", 0, 0, 320, 129,
    0x90C800C0, 0x00040000, 0,
    "MS Sans Serif", 8, 0, false, kDefaultCharset,
    kPanelControls,
};

static_assert(kPanel.style == (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                               DS_MODALFRAME | DS_SETFONT));
static_assert(kPanel.exStyle == WS_EX_APPWINDOW);

}  // namespace

const DialogTemplate* FindDialogTemplate(int id)
{
    return id == kPanel.id ? &kPanel : nullptr;
}

}  // namespace res
