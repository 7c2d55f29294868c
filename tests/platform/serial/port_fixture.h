// The fixture of the port-layer tests: a private ports directory whose
// entry com3 leads to a pseudo-terminal that the test drives from the far
// end, and a check that no test leaves a descriptor open.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <termios.h>
#include <vector>

#include "platform/serial/serial.h"
#include "tests/platform/serial/pseudo_terminal.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/descriptors.h"

namespace porttest {

// The time-outs the link sets: 50 ms between bytes, 10 ms a byte plus
// 950 ms for a read, 10 ms a byte plus 50 ms for a write.
inline constexpr COMMTIMEOUTS kLinkTimeouts{50, 10, 950, 10, 50};

inline constexpr int kPort = 3;
inline constexpr const char* kPortPath = "\\\\.\\Com3";

// Gives an open port the link's settings: empty queues, 9600 8N1 with
// abort-on-error as asked, the given time-outs. False at the first step
// that fails.
bool Configure(HANDLE port, bool abortOnError = true, const COMMTIMEOUTS& timeouts = kLinkTimeouts);

// The same flags, special characters and speeds (termios has padding, so
// no memcmp).
bool SameLineSettings(const termios& a, const termios& b);

class PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override; // closes what Open opened, then looks for leaks

    // CreateFileA as the link calls it; the handle is closed at the end of
    // the test if the test has not closed it.
    HANDLE Open(const char* path = kPortPath);
    // Open and Configure; INVALID_HANDLE_VALUE (nothing left open) on failure.
    HANDLE OpenConfigured(bool abortOnError = true, const COMMTIMEOUTS& timeouts = kLinkTimeouts);

    sim::ScopedPortsDirectory m_config;
    PseudoTerminal m_pty;

private:
    std::optional<testsupport::DescriptorWatch> m_watch;
    std::vector<HANDLE> m_opened;
};

} // namespace porttest
