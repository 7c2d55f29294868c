// The serial port calls the link is written against, on POSIX termios.
//
// How it works. CreateFileA takes a device path "\\.\ComN", strips the
// prefix and resolves the name through the port map (port_map.h). It opens
// the device exclusively (flock and TIOCEXCL) and returns a handle that owns
// the descriptor together with the time-outs and the abort-on-error state of
// that open. Every other call takes that handle. Reads and writes are
// synchronous: they block the caller for at most their time-outs, which a
// poll() loop enforces to the millisecond on the monotonic clock.
//
// A port's terminal may be another program's, so the layer leaves it as it
// found it: terminals that belong to the user or the system are never
// opened as ports, a line another program holds in exclusive mode is
// refused and keeps that mode, and close puts back the line settings the
// open found.
//
// A failed CreateFileA says on the diagnostics channel (diagnostics.h)
// which step failed and why: the port, the path and where its link points,
// and the reason. Nothing is put together while no sink is installed.
//
// All calls reach the system through the backend of serial_backend.h, so a
// test can refuse any single call or raise a line error.
//
// The layer is used from one thread at a time: the calls share the table of
// open ports without a lock, so a program that runs its link on a thread of
// its own makes no port call on any other thread meanwhile (the error that
// GetLastError returns is kept for each thread).
//
// Every call that fails sets the error that GetLastError returns; a call
// that succeeds leaves it alone. The errors are errno values: EBADF for a
// handle that is not open (closed, stale, INVALID_HANDLE_VALUE, made up),
// EINVAL for an argument or setting this layer does not support, ENOENT
// for a name that is no port or a port without a device, ENOTTY for a
// device that is no terminal, EPERM for a terminal that is no port because
// it is not ours to use (/dev/tty, the console, /dev/ptmx, a virtual
// console, this program's controlling terminal), EBUSY for a port that
// another opener holds (locked, or in exclusive mode), ETIMEDOUT for a
// write whose bytes did not leave within its time-out, EINTR for a wait
// ended by the interrupt descriptor, EIO for a hang-up or a line error;
// otherwise what the system reported.
#pragma once

#include <cstddef>

#include "platform/common/wintypes.h"

// A handle names one open port in the port layer's table. It is no pointer
// to anything: a copy kept after CloseHandle, or a made-up value, only ever
// makes a call fail with EBADF.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;

// Parity
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;
// StopBits
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;
// fDtrControl / fRtsControl
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;

// Size of the raw line settings a DCB carries; checked against termios.
inline constexpr std::size_t kRawLineSettingsSize = 64;

// Line settings of a serial port. The flag word's bits are, from bit 0:
// fBinary, fParity, fOutxCtsFlow, fOutxDsrFlow, fDtrControl (2 bits),
// fDsrSensitivity, fTXContinueOnXoff, fOutX, fInX, fErrorChar, fNull,
// fRtsControl (2 bits), fAbortOnError (bit 14, mask 0x4000), 17 spare bits.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
    // The termios record GetCommState read; SetCommState starts from it, so
    // every setting the fields above do not name stays as the port had it.
    alignas(8) unsigned char rawLineSettings[kRawLineSettingsSize];
};
using LPDCB = DCB*;

// Time-outs in milliseconds. For a read of n bytes: it ends at n bytes, or
// ReadIntervalTimeout after a byte without the next (0: no such limit), or
// ReadTotalTimeoutMultiplier * n + ReadTotalTimeoutConstant after it began
// (both 0: no such limit). ReadIntervalTimeout 0xFFFFFFFF with both read
// totals 0 returns at once with what is there. A write of n bytes ends when
// all is sent or after WriteTotalTimeoutMultiplier * n +
// WriteTotalTimeoutConstant (both 0: no limit). A port starts with all five 0.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

// Opens the port named by "\\.\ComN" (N 1..16, any letter case) for reading
// and writing. Only share mode 0, OPEN_EXISTING and no template are
// supported. Returns INVALID_HANDLE_VALUE, with nothing left open and
// nothing written or set anywhere, when the name is no port, the port map
// has no terminal device for it, or the device is missing, held or
// refused. A terminal that is not ours (EPERM above) is refused from its
// device number before it is opened, and again from the opened descriptor
// in case the entry changed in between. A line already in exclusive mode
// is held by another program (EBUSY), even for root, whom the system lets
// through: its mode stays set.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPVOID securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// There are no queue sizes to set on Linux; discards whatever the input and
// output queues hold, so the open starts with empty queues.
BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue);

// Reads the present line settings: speed, data bits, parity, stop bits, the
// flow-control switches (CTS/RTS handshake, XON/XOFF) and the abort-on-error
// flag of this open. Leaves *dcb unchanged on failure. The first reading of
// an open is what CloseHandle puts back.
BOOL GetCommState(HANDLE port, LPDCB dcb);

// Writes the line settings back, starting from the record GetCommState
// read: speed, data bits, parity, stop bits, CTS/RTS handshake and XOFF as
// the DCB says, always a raw binary channel (which clears XON output flow
// control: left on, it would swallow 0x11 and 0x13). Modem lines and HUPCL
// are never touched. Fails with EINVAL, leaving the port's settings as they
// were where the system allows, if a value is not supported or the speed,
// data bits, parity or stop bits did not take (a pseudo-terminal, for one,
// takes 8 data bits and no parity only). Settings it changed are put back
// by CloseHandle, also those of a failed call.
BOOL SetCommState(HANDLE port, LPDCB dcb);

BOOL GetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);

// Synchronous write within the write time-outs. It is done when its bytes
// have left the port: the output queue has drained (TIOCOUTQ is 0), or a
// reply has begun to arrive, which only a frame that left can bring (the
// reply stays unread). It fails with ETIMEDOUT when they have not all left
// by the time-out (with the CTS/RTS handshake and CTS low they never do);
// what is still queued is then discarded, so that it never goes out late.
// Fails at once on a hang-up, and after a line error while abort-on-error
// is set (then every later read and write of this open fails too). The
// overlapped record must be null. *written is the count that left the
// port, also when the call fails.
BOOL WriteFile(HANDLE port, LPCVOID buffer, DWORD count, DWORD* written, LPVOID overlapped);

// Synchronous read within the read time-outs; a read that a time-out ends
// succeeds with the bytes that came, possibly none. Bytes that come after
// it ended stay queued for the next read. Fails like WriteFile; *read is
// the count received, also when the call fails.
BOOL ReadFile(HANDLE port, LPVOID buffer, DWORD count, DWORD* read, LPVOID overlapped);

// Puts back the line settings the open found, if this open changed them
// (where the device still takes them: one that hung up does not), releases
// the exclusive hold and closes the descriptor. The handle is gone
// afterwards whatever the result, even when the backend refuses the call
// (the call then reports the refusal). FALSE for a handle that is not open.
BOOL CloseHandle(HANDLE port);

// The errno of the port call that failed last on this thread (0 if none has).
DWORD GetLastError();

namespace serial {

// A descriptor that ends every wait of a read or write early once it is
// readable, for a program that must stop at a signal: its handler writes a
// byte into a pipe whose read end is given here. The interrupted call, and
// every later one that would wait while the descriptor stays readable,
// fails with EINTR (a write discards what it left queued); closing the
// port is not affected. -1 (the default) turns this off. The descriptor
// stays the caller's: nothing is ever read from it.
void SetInterruptDescriptor(int fd);
// The descriptor set last (-1: none), for other waits of the program that
// must end at the same signals.
int InterruptDescriptor();

} // namespace serial
