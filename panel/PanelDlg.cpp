#include "panel/PanelDlg.h"

BEGIN_MESSAGE_MAP(CPanelDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_AUTO_PORT, OnAutoPort)
    ON_BN_CLICKED(IDC_RX, OnRx)
    ON_BN_CLICKED(IDC_TX, OnTx)
    ON_BN_CLICKED(IDC_STATE, OnState)
END_MESSAGE_MAP()

CPanelDlg::CPanelDlg(CWnd* pParent) : CDialog(IDD_PANEL, pParent)
{
    m_strLinkState = "";
    m_strPortText = "";
    m_hIcon = AfxGetApp()->LoadIcon(IDI_PANEL);
}

CPanelDlg::~CPanelDlg() = default;

int CPanelDlg::CentredIconOrigin(int clientExtent, int iconExtent)
{
    return (clientExtent - iconExtent + 1) / 2;
}

void CPanelDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_LINK_STATE, m_strLinkState);
    DDX_Text(pDX, IDC_PORT_TEXT, m_strPortText);
}

BOOL CPanelDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_btnRx.SubclassDlgItem(IDC_RX, this);
    m_btnTx.SubclassDlgItem(IDC_TX, this);

    return TRUE;
}

void CPanelDlg::OnPaint()
{
    if (!IsIconic()) {
        Default();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = CentredIconOrigin(rect.right - rect.left, cxIcon);
    const int y = CentredIconOrigin(rect.bottom - rect.top, cyIcon);

    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CPanelDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

// The four command handlers are wired to their buttons but do not act yet.
void CPanelDlg::OnAutoPort() {}

void CPanelDlg::OnRx() {}

void CPanelDlg::OnTx() {}

void CPanelDlg::OnState() {}
