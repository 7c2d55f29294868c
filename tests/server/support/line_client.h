// A client for the front-end tests: one TCP connection with blocking calls
// that each give up at a deadline, so that a test never hangs on a server
// that does not answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/rigctl/Rigctl.h"

namespace servertest {

// Generous: a busy machine is slow, not this slow.
inline constexpr std::chrono::seconds kPatience{10};

class LineClient {
public:
    LineClient() = default;
    ~LineClient(); // Close()
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Connects; with receiveBuffer > 0 the socket's receive buffer is set
    // that small first (a client that reads slowly fills it soon). False
    // when it could not.
    bool Connect(const boost::asio::ip::tcp::endpoint& server, int receiveBuffer = 0);

    // Sends all of it; false when the connection failed or the deadline came.
    bool Send(std::string_view bytes);
    // Sends what goes without waiting; returns how much that was.
    std::size_t SendWithoutWaiting(std::string_view bytes);

    // The next line with its "\n"; none at the deadline or at the end of
    // the stream.
    std::optional<std::string> ReadLine(std::chrono::milliseconds patience = kPatience);
    // The next answer to the request, read to its end by its shape.
    std::optional<std::string> ReadAnswer(const server::rigctl::Request& request,
                                          std::chrono::milliseconds patience = kPatience);
    // Everything until the server closes; none when it did not by the
    // deadline.
    std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds patience = kPatience);

    // Ends the connection with a FIN, or with a reset; or says that
    // nothing more will be sent, and goes on reading.
    void Close();
    void Reset();
    void ShutdownSending();

    int LocalPort() const;

private:
    // Reads more into m_buffer; false at the deadline or the end of stream.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    bool m_ended = false; // end of stream (or a reset) seen
    std::string m_buffer;
};

} // namespace servertest
