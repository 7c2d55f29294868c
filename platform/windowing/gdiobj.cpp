/*
 * Creation and deletion only set or clear the handle, so a deleted object can be created again.
 */
#include "platform/windowing/gdiobj.h"

BOOL CGdiObject::DeleteObject()
{
    if (!m_hObject)
        return FALSE;
    m_hObject = nullptr;
    return TRUE;
}

BOOL CGdiObject::MarkCreated()
{
    if (m_hObject)
        return FALSE;
    m_hObject = reinterpret_cast<HGDIOBJ>(this);
    return TRUE;
}
