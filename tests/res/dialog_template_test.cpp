// The main window's dialog template: what the windowing layer builds the
// window from.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/common/button_ids.h"
#include "platform/windowing/window_styles.h"
#include "res/dialog_template.h"
#include "res/resource.h"

namespace {

using res::ControlClass;
using res::ControlTemplate;
using res::DialogTemplate;

// Throws when the template is missing, so the calling test fails with a clear message instead of
// following a null pointer.
const DialogTemplate& Panel()
{
    const DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    if (dialog == nullptr)
        throw std::runtime_error("no template for IDD_PANEL");
    return *dialog;
}

// Returns the first control with the id, in template order, or null. The pointer refers to the
// template's own element, not a copy, which lets a caller recognise the control again by its
// address.
const ControlTemplate* FindControl(int id)
{
    for (const ControlTemplate& control : Panel().controls) {
        if (control.id == id)
            return &control;
    }
    return nullptr;
}

// Shared edges count as inside, so a control may touch the outer one's border.
bool Contains(const ControlTemplate& outer, const ControlTemplate& inner)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.cx <= outer.x + outer.cx &&
           inner.y + inner.cy <= outer.y + outer.cy;
}

// The comparisons are strict, so controls that only share an edge do not overlap: with one
// spanning x 0 to 10 and the next starting at 10, 10 < 10 is false.
bool Overlap(const ControlTemplate& a, const ControlTemplate& b)
{
    return a.x < b.x + b.cx && b.x < a.x + a.cx && a.y < b.y + b.cy && b.y < a.y + a.cy;
}

TEST(DialogTemplate, FoundOnlyForItsOwnId)
{
    ASSERT_NE(res::FindDialogTemplate(IDD_PANEL), nullptr);
    EXPECT_EQ(res::FindDialogTemplate(IDD_PANEL)->id, IDD_PANEL);
    // Ids with no dialog behind them, an icon's among them, must give null rather than some
    // default template.
    for (int id : {999, 0, -1, IDI_PANEL, 101, 103}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(res::FindDialogTemplate(id), nullptr);
    }
}

TEST(DialogTemplate, FrameCaptionAndFont)
{
    const DialogTemplate& dialog = Panel();
    EXPECT_EQ(dialog.language, 1033);
    EXPECT_STREQ(dialog.caption, "Zorvane");
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.cx, 320);
    EXPECT_EQ(dialog.cy, 129);
    EXPECT_EQ(dialog.helpId, 0u);
    EXPECT_STREQ(dialog.fontFace, "MS Sans Serif");
    EXPECT_EQ(dialog.pointSize, 8);
    EXPECT_EQ(dialog.weight, 0);
    EXPECT_FALSE(dialog.italic);
    EXPECT_EQ(dialog.charset, 1);
}

TEST(DialogTemplate, StyleIsAFixedModalFrameWithCaptionAndSystemMenu)
{
    const DialogTemplate& dialog = Panel();
    // The number and the names are checked separately, so a wrong constant in the styles header
    // shows up here. The bits add up as 80000000 + 10000000 + 00C00000 + 00080000 + 80 + 40 =
    // 90C800C0.
    EXPECT_EQ(dialog.style, 0x90C800C0u);
    // Nothing beyond these bits: no minimise, maximise or sizing frame.
    EXPECT_EQ(dialog.style,
              WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
    EXPECT_EQ(dialog.style & WS_CHILD, 0u);
    // At 0, 0 without these, the window opens centred on the screen.
    EXPECT_EQ(dialog.style & (DS_CENTER | DS_CENTERMOUSE | DS_ABSALIGN), 0u);
    EXPECT_EQ(dialog.exStyle, WS_EX_APPWINDOW);
}

TEST(DialogTemplate, ControlsInTemplateOrder)
{
    std::vector<int> ids;
    for (const ControlTemplate& control : Panel().controls)
        ids.push_back(control.id);
    // The order is part of the contract, not just the set of ids: the tab order is read from this
    // same sequence.
    const std::vector<int> expected = {IDOK,   IDC_AUTO_PORT, IDC_LINK_STATE, IDC_PORT_TEXT,
                                       IDC_STATIC, IDC_RX,    IDC_TX,         IDC_STATE};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(Panel().controls.size(), 8u);
}

TEST(DialogTemplate, IdsAreUniqueExceptTheStaticOne)
{
    std::set<int> seen;
    for (const ControlTemplate& control : Panel().controls) {
        // IDC_STATIC is the shared id for controls that aren't looked up individually, so repeats
        // of it are allowed.
        if (control.id == IDC_STATIC)
            continue;
        EXPECT_TRUE(seen.insert(control.id).second) << "id " << control.id << " twice";
    }
}

TEST(DialogTemplate, EveryControlIsAVisibleChildInsideTheDialog)
{
    const DialogTemplate& dialog = Panel();
    for (const ControlTemplate& control : dialog.controls) {
        SCOPED_TRACE(control.caption);
        // Compared with the full mask because a test for non-zero would pass with only one of the
        // two bits set.
        EXPECT_EQ(control.style & (WS_CHILD | WS_VISIBLE), WS_CHILD | WS_VISIBLE);
        EXPECT_EQ(control.style & WS_POPUP, 0u);
        EXPECT_EQ(control.exStyle, 0u);
        EXPECT_EQ(control.helpId, 0u);
        EXPECT_GT(control.cx, 0);
        EXPECT_GT(control.cy, 0);
        EXPECT_GE(control.x, 0);
        EXPECT_GE(control.y, 0);
        // A control may end exactly on the dialog's right or bottom edge but not beyond it.
        EXPECT_LE(control.x + control.cx, dialog.cx);
        EXPECT_LE(control.y + control.cy, dialog.cy);
    }
}

TEST(DialogTemplate, TabOrderRunsOkAutoPortRxTxState)
{
    std::vector<int> tabStops;
    for (const ControlTemplate& control : Panel().controls) {
        // Tab moves through the controls in template order and stops at those with this style, so
        // filtering the list gives the order the user sees.
        if (control.style & WS_TABSTOP)
            tabStops.push_back(control.id);
    }
    const std::vector<int> expected = {IDOK, IDC_AUTO_PORT, IDC_RX, IDC_TX, IDC_STATE};
    EXPECT_EQ(tabStops, expected);
}

// One expected row, matched to the template by id; `group` says whether WS_GROUP must be set.
struct ControlKind {
    int id;
    ControlClass controlClass;
    std::uint32_t kind;  // the button type, or the static's alignment
    bool group;
    const char* caption;
};

TEST(DialogTemplate, StylesDecodeToTheIntendedKinds)
{
    // In the Win32 values BS_PUSHBUTTON and SS_LEFT are both 0, so the kind alone can't tell a
    // plain button from left-aligned text; the class has to be compared as well.
    const ControlKind cases[] = {
        {IDOK, ControlClass::Button, BS_DEFPUSHBUTTON, false, "OK"},
        {IDC_AUTO_PORT, ControlClass::Button, BS_PUSHBUTTON, false, "Auto Port"},
        {IDC_LINK_STATE, ControlClass::Static, SS_LEFT, true, "------"},
        {IDC_PORT_TEXT, ControlClass::Static, SS_LEFT, true, "------"},
        {IDC_STATIC, ControlClass::Button, BS_GROUPBOX, false, "Communication"},
        {IDC_RX, ControlClass::Button, BS_OWNERDRAW, false, "RX"},
        {IDC_TX, ControlClass::Button, BS_OWNERDRAW, false, "TX"},
        {IDC_STATE, ControlClass::Button, BS_PUSHBUTTON, false, "State"},
    };
    for (const ControlKind& expected : cases) {
        SCOPED_TRACE(expected.caption);
        const ControlTemplate* control = FindControl(expected.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->controlClass, expected.controlClass);
        EXPECT_STREQ(control->caption, expected.caption);
        // The mask keeps the low type bits and drops the WS_ flags stored in the same word.
        EXPECT_EQ(control->style & BS_TYPEMASK, expected.kind);
        EXPECT_EQ((control->style & WS_GROUP) != 0, expected.group);
    }
}

TEST(DialogTemplate, OkIsTheOnlyDefaultButton)
{
    int defaults = 0;
    for (const ControlTemplate& control : Panel().controls) {
        // The class comes first because the same low bits mean something else on a static: the
        // value of BS_DEFPUSHBUTTON is SS_CENTER there.
        if (control.controlClass == ControlClass::Button &&
            (control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
            ++defaults;
            EXPECT_EQ(control.id, IDOK);
        }
    }
    EXPECT_EQ(defaults, 1);
}

TEST(DialogTemplate, GroupBoxFramesTheSearchAndNothingElse)
{
    const ControlTemplate* group = FindControl(IDC_STATIC);
    ASSERT_NE(group, nullptr);
    // These three must lie wholly inside the frame and all others wholly outside, so no control
    // may straddle its border.
    const std::set<int> framed = {IDC_AUTO_PORT, IDC_LINK_STATE, IDC_PORT_TEXT};
    for (const ControlTemplate& control : Panel().controls) {
        // Compares addresses, which works because FindControl points into this same list.
        if (&control == group)
            continue;
        SCOPED_TRACE(control.caption);
        if (framed.count(control.id) != 0) {
            EXPECT_TRUE(Contains(*group, control));
        } else {
            EXPECT_FALSE(Overlap(*group, control));
        }
    }
    // "OK" sits below the frame.
    EXPECT_GE(FindControl(IDOK)->y, group->y + group->cy);
}

TEST(DialogTemplate, NoControlsOverlapOutsideTheGroupBox)
{
    const auto controls = Panel().controls;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // Starting at i + 1 visits each pair once, which is enough because Overlap is symmetric.
        // Eight controls make 28 pairs; the seven with the group box are skipped, since it is
        // meant to surround others.
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (controls[i].id == IDC_STATIC || controls[j].id == IDC_STATIC)
                continue;
            EXPECT_FALSE(Overlap(controls[i], controls[j]))
                << controls[i].caption << " and " << controls[j].caption;
        }
    }
}

TEST(DialogTemplate, IndicatorsSideBySideWithStateBelowBetweenThem)
{
    const ControlTemplate* rx = FindControl(IDC_RX);
    const ControlTemplate* tx = FindControl(IDC_TX);
    const ControlTemplate* state = FindControl(IDC_STATE);
    // Stops the test before the pointers are used if any of the three controls is missing.
    ASSERT_TRUE(rx && tx && state);
    EXPECT_EQ(rx->y, tx->y);
    EXPECT_LE(rx->x + rx->cx, tx->x);
    EXPECT_GE(state->y, rx->y + rx->cy);
    // "Between" means within the outer edges of the pair: State starts right of RX's left edge and
    // ends left of TX's right edge. It need not be centred.
    EXPECT_GT(state->x, rx->x);
    EXPECT_LT(state->x + state->cx, tx->x + tx->cx);
}

}  // namespace
