/*
 * Turns Beast's asynchronous WebSocket calls into blocking ones with a deadline. Run starts one
 * operation, drives m_io on the calling thread until the handler ran or time is up, and hands back
 * the error. The constructor connects and then asks for the upgrade, and only when both succeed
 * does it mark the connection open; sending, reading and Close need that. Read and EndedByServer
 * share m_buffer, leave it empty after a message and record the close code.
 */
#include "tests/server/support/web_socket_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

namespace servertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <typename Start>
beast::error_code WebSocketClient::Run(std::chrono::milliseconds deadline, Start start)
{
    beast::error_code result = asio::error::would_block;
    bool done = false;
    // The byte count has a default so that one handler serves connect and handshake, which pass
    // only an error, and reads and writes, which pass a size too.
    start([&result, &done](const beast::error_code& error, std::size_t = 0) {
        result = error;
        done = true;
    });
    // A context that ran out of work is stopped, and a stopped one returns from run_for at once,
    // so it is restarted before each operation.
    m_io.restart();
    m_io.run_for(deadline);
    if (!done) {
        // The operation is cancelled with the connection: nothing waits
        // for a server that does not answer.
        beast::get_lowest_layer(m_ws).cancel();
        m_io.restart();
        // The cancelled handler still refers to result and done on this stack, so it has to run
        // before the return.
        m_io.run();
        return beast::error::timeout;
    }
    return result;
}

WebSocketClient::WebSocketClient(unsigned short port, Handshake handshake, const std::string& address)
{
    beast::error_code error;
    const tcp::endpoint where(asio::ip::make_address(address, error), port);
    if (!error)
        error = Run(kDeadline, [&](auto done) { beast::get_lowest_layer(m_ws).async_connect(where, done); });
    if (error) {
        m_error = "connect: " + error.message();
        return;
    }
    // The stream keeps this decorator beyond the constructor, hence the copy of handshake. It must
    // be set before async_handshake builds the request.
    m_ws.set_option(websocket::stream_base::decorator([handshake](websocket::request_type& request) {
        if (handshake.origin)
            request.set(http::field::origin, *handshake.origin);
        if (handshake.cookie)
            request.set(http::field::cookie, *handshake.cookie);
    }));
    websocket::response_type response;
    error = Run(kDeadline, [&](auto done) {
        m_ws.async_handshake(response, handshake.host, handshake.target, done);
    });
    // Taken before the error is looked at, because a refusal such as 403 is an error here too and
    // its status must not be lost.
    m_status = response.result_int();
    if (error) {
        m_error = "handshake: " + error.message() + " (status " + std::to_string(m_status) + ")";
        return;
    }
    m_open = true;
}

unsigned short WebSocketClient::LocalPort() const
{
    beast::error_code ignored;
    return beast::get_lowest_layer(m_ws).socket().local_endpoint(ignored).port();
}

bool WebSocketClient::Send(std::string_view text)
{
    m_ws.text(true);
    const beast::error_code error =
        Run(kDeadline, [&](auto done) { m_ws.async_write(asio::buffer(text.data(), text.size()), done); });
    if (error)
        m_error = "send: " + error.message();
    return !error;
}

std::optional<std::string> WebSocketClient::Read(std::chrono::milliseconds deadline)
{
    const beast::error_code error = Run(deadline, [&](auto done) { m_ws.async_read(m_buffer, done); });
    if (error) {
        if (error == websocket::error::closed)
            m_closeCode = m_ws.reason().code;
        m_error = "read: " + error.message();
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(m_buffer.data());
    // async_read appends to the buffer; without this the next message would come back with this
    // one in front.
    m_buffer.consume(m_buffer.size());
    return text;
}

std::optional<nlohmann::json> WebSocketClient::ReadUntil(const std::function<bool(const nlohmann::json&)>& wanted,
                                                         std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // One deadline covers all the messages: with 10 s given and 4 s gone, the next Read gets 6
        // s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "no such message in time";
            return std::nullopt;
        }
        const std::optional<std::string> text = Read(left);
        if (!text)
            return std::nullopt;
        // With exceptions off, text that is not JSON parses to a discarded value and is passed
        // over.
        nlohmann::json message = nlohmann::json::parse(*text, nullptr, false);
        if (!message.is_discarded() && wanted(message))
            return message;
    }
}

bool WebSocketClient::EndedByServer(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const beast::error_code error = Run(left, [&](auto done) { m_ws.async_read(m_buffer, done); });
        m_buffer.consume(m_buffer.size());
        if (error == websocket::error::closed) {
            m_closeCode = m_ws.reason().code;
            return true;
        }
        // Of these four only the time-out means that the server has not ended the connection.
        if (error == asio::error::eof || error == asio::error::connection_reset || error == beast::error::timeout ||
            error == asio::error::operation_aborted)
            return error != beast::error::timeout;
        if (error) {
            m_error = "waiting for the end: " + error.message();
            return true;
        }
    }
}

void WebSocketClient::Close()
{
    Run(kDeadline, [&](auto done) {
        m_ws.async_close(websocket::close_code::normal, [done](const beast::error_code& error) { done(error); });
    });
}

void WebSocketClient::Drop()
{
    beast::error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(m_ws).socket();
    // With a linger time of zero, close sends a reset and drops unsent data; the option has to be
    // set while the socket is still open.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

} // namespace servertest
