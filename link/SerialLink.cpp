/*
 * Drives the serial line with blocking calls, one 4-byte frame out and one reply in. Open stores
 * the handle in g_hPort, and Exchange, Probe and Close work on whatever it holds. Exchange
 * therefore needs a successful Open before it and a Close after it, while Probe runs the whole
 * open, write, read, close sequence itself. Open sends configuration failures to the diagnostics
 * channel; Exchange shows its failures in message boxes.
 */
#include "link/SerialLink.h"

#include <cstring>

#include "link/UnitProtocol.h"
#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"

HANDLE g_hPort = INVALID_HANDLE_VALUE;

namespace {

using protocol::kFrameLength;

constexpr DWORD kQueueSize = 128;
constexpr DWORD kBaudRate = 9600;
constexpr BYTE kByteSize = 8;

// Says which configuration step failed, on the diagnostics channel only.
void ReportStep(const char* format, const CString& port, DWORD error)
{
    CString text;
    text.Format(format, port.GetString(), static_cast<int>(error));
    Diagnostic(text);
}

} // namespace

CSerialLink::CSerialLink(const CString& port)
    : m_bOk(FALSE), m_bReplyReceived(FALSE), m_dwReplyLength(0), m_strPort(port)
{
}

CSerialLink::~CSerialLink() = default;

BOOL CSerialLink::Open()
{
    // Win32 device naming needs this prefix for Com10 and above: "Com12" becomes \\.\Com12.
    CString path = CString("\\\\.\\") + m_strPort;
    m_bOk = TRUE;

    g_hPort = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Kept apart from m_bOk, which later steps overwrite, so that the cleanup at the end closes
    // the device only if it was really opened.
    const bool opened = g_hPort != INVALID_HANDLE_VALUE;
    if (!opened)
        m_bOk = FALSE;

    if (m_bOk) {
        m_bOk = SetupComm(g_hPort, kQueueSize, kQueueSize);
        if (!m_bOk)
            ReportStep("SetupComm failed: Port=%s Error=%d", m_strPort, GetLastError());
    }

    if (m_bOk) {
        // The current settings are read first so that the fields not assigned below keep their
        // values.
        m_bOk = GetCommState(g_hPort, &m_dcb);
        if (!m_bOk) {
            ReportStep("GetCommState failed: Port=%s Error=%d", m_strPort, GetLastError());
        } else {
            m_dcb.BaudRate = kBaudRate;
            m_dcb.ByteSize = kByteSize;
            m_dcb.Parity = NOPARITY;
            m_dcb.StopBits = ONESTOPBIT;
            m_dcb.fAbortOnError = 1;
            m_bOk = SetCommState(g_hPort, &m_dcb);
            if (!m_bOk)
                ReportStep("SetCommState failed: Port=%s Error = %d", m_strPort, GetLastError());
        }
    }

    if (m_bOk) {
        m_bOk = GetCommTimeouts(g_hPort, &m_timeouts);
        if (!m_bOk) {
            ReportStep("GetCommTimeouts failed: Port=%s Error = %d", m_strPort, GetLastError());
        } else {
            // For a 4-byte frame a read ends after at most 4 * 10 + 950 = 990 ms, or sooner once
            // 50 ms pass between two bytes; a write gets 4 * 10 + 50 = 90 ms.
            m_timeouts.ReadIntervalTimeout = 50;
            m_timeouts.ReadTotalTimeoutMultiplier = 10;
            m_timeouts.ReadTotalTimeoutConstant = 950;
            m_timeouts.WriteTotalTimeoutMultiplier = 10;
            m_timeouts.WriteTotalTimeoutConstant = 50;
            m_bOk = SetCommTimeouts(g_hPort, &m_timeouts);
            if (!m_bOk)
                ReportStep("SetCommTimeouts failed: Port=%s Error = %d", m_strPort, GetLastError());
        }
    }

    if (opened && !m_bOk)
        Close();

    return m_bOk;
}

void CSerialLink::Close()
{
    CloseHandle(g_hPort);
}

void CSerialLink::Exchange(BYTE* frame)
{
    m_bReplyReceived = FALSE;
    m_dwReplyLength = 0;
    DWORD written = 0;
    const BOOL wrote = WriteFile(g_hPort, frame, kFrameLength, &written, nullptr);
    if (!wrote || written == 0) {
        // Taken before the text is formatted, since later calls may change the last error.
        const DWORD error = GetLastError();
        CString text;
        text.Format("Write of length query failed: RC=%d, Bytes Written=%d, Error=%d",
                    wrote ? 1 : 0, static_cast<int>(written), static_cast<int>(error));
        AfxMessageBox(text, MB_OK);
    }

    BYTE reply[kFrameLength] = {};
    DWORD received = 0;
    const BOOL read = ReadFile(g_hPort, reply, kFrameLength, &received, nullptr);
    // A read that times out still succeeds, with zero bytes, so the count must be checked too.
    if (read && received > 0) {
        std::memcpy(frame, reply, kFrameLength);
        m_bReplyReceived = TRUE;
        m_dwReplyLength = received;
        return;
    }

    // Only byte 0 changes: FA 53 55 55 becomes FF 53 55 55, and its byte 2 matches neither unit
    // state.
    frame[0] = protocol::kNoReplyMark;
    CString text;
    text.Format("Read length failed: RC=%d Bytes read=%d", read ? 1 : 0, static_cast<int>(received));
    AfxMessageBox(text, MB_OK);
}

BOOL CSerialLink::Probe(int index)
{
    if (index >= 1 && index <= 16)
        m_strPort.Format("Com%d", index);

    if (!Open())
        return FALSE;

    BYTE frame[kFrameLength] = {};
    frame[0] = protocol::kLeadByte;
    frame[1] = protocol::kProbeByte;

    DWORD written = 0;
    if (!WriteFile(g_hPort, frame, kFrameLength, &written, nullptr) || written == 0) {
        Close();
        return FALSE;
    }

    // Byte 1 still holds the 'x' just sent; uncleared, a one-byte reply would pass for a found
    // unit.
    std::memset(frame, 0, sizeof frame);
    DWORD received = 0;
    if (!ReadFile(g_hPort, frame, kFrameLength, &received, nullptr) || received == 0) {
        Close();
        return FALSE;
    }

    const BOOL found = frame[protocol::kProbeAnswerIndex] == protocol::kProbeByte;
    Close();
    return found;
}
