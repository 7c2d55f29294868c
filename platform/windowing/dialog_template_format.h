// The format of the dialog templates that CDialog builds windows from, in
// the shape of an extended dialog template: the dialog's caption, frame,
// style words and font, then its controls in creation order, which is also
// their tab order. Positions and sizes are in dialog units; the style words
// decode with platform/windowing/window_styles.h. Templates have no menu and
// no window class of their own, and controls carry no creation data.
//
// The records are the platform's; the program's templates are data of this
// format in res/. The namespace res names the kind of record (a resource),
// not the folder that holds it.
#pragma once

#include <cstdint>
#include <span>

namespace res {

// The platform's predefined control classes that templates use.
enum class ControlClass { Button, Static };

struct ControlTemplate {
    int id;  // IDC_STATIC (-1) for a control nothing refers to
    ControlClass controlClass;
    const char* caption;
    int x, y, cx, cy;
    std::uint32_t style;
    std::uint32_t exStyle;
    std::uint32_t helpId;
};

struct DialogTemplate {
    int id;
    int language;  // 1033: US English
    const char* caption;
    int x, y, cx, cy;
    std::uint32_t style, exStyle, helpId;
    const char* fontFace;
    int pointSize;
    int weight;  // 0: the face's normal weight
    bool italic;
    int charset;  // 1: the default character set
    std::span<const ControlTemplate> controls;
};

}  // namespace res
