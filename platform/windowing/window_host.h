// The widgets of the windowing layer that have default handling of their
// own for a message (a dialog's paint, its close request). Private to the
// layer.
#pragma once

#include "platform/windowing/windef.h"

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Sets *pResult and returns true when the widget has its own default
    // handling for the message; false to leave it to the generic one.
    virtual bool DefaultMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) = 0;
};
