// ListeningSocket: a TCP socket listening on 127.0.0.1, on a port the
// system picked, for a test that plays the server to a real client.
#pragma once

#include <cstdint>
#include <optional>

#include "tests/server/support/line_socket.h"

namespace servertest {

class ListeningSocket {
public:
    // Port() is 0 when no socket could be set up.
    ListeningSocket();
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    std::uint16_t Port() const { return m_port; }

    // The next client's connection; none when no client came by the
    // deadline.
    std::optional<LineSocket> Accept(Clock::time_point deadline);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace servertest
