/*
 * Finds the handler for a message by searching an object's maps from its most derived class to the
 * root, and runs command handlers found so.
 */
#include "platform/windowing/cmdtarget.h"

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, AfxSig::end, nullptr, nullptr, nullptr}};
    // The null base function ends every walk up the maps.
    static const AFX_MSGMAP messageMap = {nullptr, entries};
    return &messageMap;
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->nSig != AfxSig::end; ++entry) {
            if (entry->nMessage != nMessage)
                continue;
            // Other messages match on nMessage alone; their entries hold zero here.
            if (nMessage == WM_COMMAND && (entry->nCode != nCode || entry->nID != nID))
                continue;
            return entry;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode)
{
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_COMMAND, static_cast<UINT>(nCode), nID);
    // Only vv entries set pfn; calling it for another signature would go through null.
    if (!entry || entry->nSig != AfxSig::vv)
        return FALSE;
    (this->*entry->pfn)();
    return TRUE;
}
