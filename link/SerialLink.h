// CSerialLink: the program's only access to the serial line of the unit.
//
// A link carries a port name ("Com1" ... "Com16"). Open opens that port for
// exclusive use with the unit's line settings (9600 baud, 8 data bits, no
// parity, one stop bit, abort-on-error) and time-outs; Close closes it. The
// handle of the open port is not the link's own but the process-wide
// g_hPort, which every link object shares: at most one port is open at a
// time, and destroying a link does not close it.
//
// The unit's protocol (UnitProtocol.h): one 4-byte frame out (0xFA first),
// one reply of up to 4 bytes back into the same buffer. Exchange sends a
// command frame on the open port; Probe opens port N, sends FA 78 00 00 and
// checks for 'x' in reply byte 1.
#pragma once

#include "platform/common/afxstring.h"
#include "platform/serial/serial.h"
#include "platform/common/wintypes.h"

// The handle of the open port; INVALID_HANDLE_VALUE or stale when none is.
extern HANDLE g_hPort;

class CSerialLink {
public:
    // Copies the name; opens nothing.
    explicit CSerialLink(const CString& port);
    virtual ~CSerialLink();

    CSerialLink(const CSerialLink&) = delete;
    CSerialLink& operator=(const CSerialLink&) = delete;

    // Opens and configures the port: device, queues, line settings,
    // time-outs, in that order, each step only if all before it succeeded.
    // True when the port is open and fully configured. On false no port is
    // open; a failed configuration step closed the device again.
    BOOL Open();

    // Closes the port held in g_hPort. Reports nothing.
    void Close();

    // Writes the 4-byte frame to the open port and reads the reply into it.
    // A reply overwrites all 4 bytes, missing ones as 0x00; no reply leaves
    // 0xFF in byte 0 and bytes 1-3 as sent. A failed write and a failed or
    // empty read each show their message box; the read is made even after a
    // failed write.
    void Exchange(BYTE* frame);

    // TRUE when the last Exchange of this link read a reply of at least one
    // byte, whatever its bytes (a reply may begin with 0xFF, the no-reply
    // mark), and whether or not its write failed. FALSE before the first
    // Exchange and after one that read nothing. Open, Close and Probe leave
    // it as it was.
    BOOL ReplyReceived() const { return m_bReplyReceived; }

    // How many bytes of a reply the last Exchange of this link read: 1 to
    // 4 when ReplyReceived, else 0. Fewer than 4 when the read's time-outs
    // ended it first; the rest may still come. Open, Close and Probe leave
    // it as it was.
    DWORD ReplyLength() const { return m_dwReplyLength; }

    // For index 1..16 renames the link "Com<index>"; any other index keeps
    // the name. Opens the port, sends the probe frame, closes the port.
    // True when reply byte 1 is 'x'. Silent on every path.
    BOOL Probe(int index);

    const CString& PortName() const { return m_strPort; }

private:
    COMMTIMEOUTS m_timeouts;
    DCB m_dcb;
    BOOL m_bOk;
    BOOL m_bReplyReceived;
    DWORD m_dwReplyLength;
    CString m_strPort;
};
