// CWaitCursor: the busy cursor for as long as the object lives, so that a
// click whose handler waits on the unit (a scan over silent ports can take
// sixteen seconds) shows that the program is working. Nests; a message box
// shown meanwhile has the normal cursor.
#pragma once

class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};
