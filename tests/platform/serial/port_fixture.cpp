/*
 * Builds and takes down the surroundings of a port test, and opens and configures the port under
 * test. SetUp links the entry for kPort to the pseudo-terminal and starts the descriptor watch
 * last, so that the descriptors the fixture itself holds are not counted as leaks. Open records
 * the handles it gets. TearDown closes them before it asks the watch, so whatever is still open
 * then was lost by the code under test.
 */
#include "tests/platform/serial/port_fixture.h"

#include <algorithm>
#include <iterator>

namespace porttest {

bool Configure(HANDLE port, bool abortOnError, const COMMTIMEOUTS& timeouts)
{
    if (!SetupComm(port, 128, 128))
        return false;
    DCB dcb{};
    if (!GetCommState(port, &dcb))
        return false;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fAbortOnError = abortOnError ? 1 : 0;
    if (!SetCommState(port, &dcb))
        return false;
    // SetCommTimeouts takes a pointer to non-const, so it is given a copy of the const argument.
    COMMTIMEOUTS wanted = timeouts;
    return SetCommTimeouts(port, &wanted) != FALSE;
}

bool SameLineSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

void PortTest::SetUp()
{
    ASSERT_FALSE(m_config.Root().empty());
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_config.Link(kPort, m_pty.TerminalPath()));
    m_watch.emplace();
}

void PortTest::TearDown()
{
    for (HANDLE handle : m_opened)
        CloseHandle(handle); // FALSE for those the test closed itself
    // TearDown also runs after a failed SetUp, and the watch is then still empty.
    if (m_watch) {
        EXPECT_EQ(m_watch->Leaked(), "") << "descriptors left open";
    }
}

HANDLE PortTest::Open(const char* path)
{
    const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        m_opened.push_back(handle);
    return handle;
}

HANDLE PortTest::OpenConfigured(bool abortOnError, const COMMTIMEOUTS& timeouts)
{
    const HANDLE handle = Open();
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    if (!Configure(handle, abortOnError, timeouts)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace porttest
