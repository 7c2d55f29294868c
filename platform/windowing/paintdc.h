// CPaintDC: the device context of a window's paint. Valid only while the
// window handles WM_PAINT; outside of that its drawing goes nowhere.
#pragma once

#include <memory>

#include "platform/windowing/dc.h"

class CWnd;

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;

private:
    std::unique_ptr<QPainter> m_ownPainter;
};
