// CGdiObject: the base of the drawing objects (pens, brushes). An object's
// handle is the object itself; it holds no resource beyond its own memory,
// so creating and deleting one costs nothing on the heap.
#pragma once

#include "platform/windowing/windef.h"

class CGdiObject {
public:
    CGdiObject() = default;
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;
    virtual ~CGdiObject() = default;

    // The handle once the object is created, null before and after DeleteObject.
    HGDIOBJ m_hObject = nullptr;
    HGDIOBJ GetSafeHandle() const { return m_hObject; }

    // Makes the object uncreated again; FALSE if it was not created.
    BOOL DeleteObject();

protected:
    // Marks the object created; FALSE (nothing changes) if it already is.
    BOOL MarkCreated();
};
