// A WebSocket client for the web panel's tests and benchmark, on Beast:
// the handshake with whatever Host, Origin and Cookie a test gives (a
// browser would refuse to send some of them), then text messages, each
// wait bounded by a deadline so that a server that does not answer fails
// the test instead of hanging it. It runs its own event loop on the
// calling thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace servertest {

class WebSocketClient {
public:
    struct Handshake {
        std::string host;                  // the Host field as sent
        std::optional<std::string> origin; // none: no Origin field
        std::optional<std::string> cookie; // none: no Cookie field
        std::string target = "/ws";
    };
    static constexpr std::chrono::seconds kDeadline{10};

    // Connects to the address and port and asks for the upgrade.
    WebSocketClient(unsigned short port, Handshake handshake, const std::string& address = "127.0.0.1");

    // The upgrade was taken (101).
    bool Open() const { return m_open; }
    // The status the server answered the handshake with: 101, or 403 and
    // such when refused; 0 when no answer came.
    unsigned Status() const { return m_status; }
    const std::string& Error() const { return m_error; }
    unsigned short LocalPort() const;

    bool Send(std::string_view text);
    // The next message; none when the connection ended or the deadline
    // passed (Error() says which).
    std::optional<std::string> Read(std::chrono::milliseconds deadline = kDeadline);
    // Messages until one, as JSON, satisfies `wanted`; that one, or none
    // by the deadline. The messages read before it are gone.
    std::optional<nlohmann::json> ReadUntil(const std::function<bool(const nlohmann::json&)>& wanted,
                                            std::chrono::milliseconds deadline = kDeadline);
    // Whether the server ended the connection (a close frame, end of
    // stream, a reset) before the deadline; messages before that are
    // read and dropped. The close frame's code, when one came.
    bool EndedByServer(std::chrono::milliseconds deadline = kDeadline);
    unsigned CloseCode() const { return m_closeCode; }

    // An orderly WebSocket close (the close handshake).
    void Close();
    // The TCP connection reset, no close frame: a browser that crashed.
    void Drop();

private:
    template <typename Start>
    boost::beast::error_code Run(std::chrono::milliseconds deadline, Start start);

    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws{m_io};
    boost::beast::flat_buffer m_buffer;
    bool m_open = false;
    unsigned m_status = 0;
    unsigned m_closeCode = 0;
    std::string m_error;
};

} // namespace servertest
