/*
 * Each blocking call starts one asynchronous operation through Run, which drives the private
 * io_context until that operation completes or its deadline passes. Bytes read beyond one response
 * stay in m_buffer for the next Read. A failure leaves its text in m_error, which a later success
 * does not clear, so the return value is what tells the outcome.
 */
#include "tests/server/support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

namespace servertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// start must launch exactly one operation on m_stream with the handler it is given. When the
// deadline passes, Beast closes the socket and the operation completes with a timeout error, so
// run() returns either way, but the connection cannot be used after a timeout.
template <typename Start>
beast::error_code HttpClient::Run(std::chrono::milliseconds deadline, Start start)
{
    beast::error_code result = asio::error::would_block;
    m_stream.expires_after(deadline);
    start([&result](const beast::error_code& error, std::size_t = 0) { result = error; });
    // A run() that ran out of work leaves the context stopped; without the restart the next run()
    // would return at once.
    m_io.restart();
    m_io.run();
    m_stream.expires_never();
    return result;
}

HttpClient::HttpClient(unsigned short port, const std::string& address)
{
    beast::error_code error;
    const tcp::endpoint where(asio::ip::make_address(address, error), port);
    // Skipped when the address did not parse, so that error is the one reported.
    if (!error)
        error = Run(kDeadline, [&](auto done) { m_stream.async_connect(where, done); });
    m_connected = !error;
    if (error)
        m_error = "connect: " + error.message();
}

unsigned short HttpClient::LocalPort() const
{
    beast::error_code ignored;
    return m_stream.socket().local_endpoint(ignored).port();
}

bool HttpClient::Send(std::string_view bytes)
{
    const beast::error_code error =
        Run(kDeadline, [&](auto done) { asio::async_write(m_stream, asio::buffer(bytes), done); });
    if (error)
        m_error = "send: " + error.message();
    return !error;
}

bool HttpClient::SendUnlessEnded(std::string_view bytes)
{
    const beast::error_code error =
        Run(kDeadline, [&](auto done) { asio::async_write(m_stream, asio::buffer(bytes), done); });
    // Only these two errors pass as an early end by the server; a timeout still fails.
    if (error == asio::error::broken_pipe || error == asio::error::connection_reset)
        return true;
    if (error)
        m_error = "send: " + error.message();
    return !error;
}

std::optional<Response> HttpClient::Read(std::chrono::milliseconds deadline)
{
    Response response;
    const beast::error_code error =
        Run(deadline, [&](auto done) { http::async_read(m_stream, m_buffer, response, done); });
    if (error) {
        m_error = "read: " + error.message();
        return std::nullopt;
    }
    return response;
}

std::optional<Response> HttpClient::Exchange(std::string_view request)
{
    if (!Send(request))
        return std::nullopt;
    return Read();
}

bool HttpClient::EndedByServer(std::chrono::milliseconds deadline)
{
    // An earlier Read may have taken in bytes past its own response, and the socket would not show
    // them again.
    if (m_buffer.size() > 0) {
        m_error = "a response came";
        return false;
    }
    char byte;
    const beast::error_code error =
        Run(deadline, [&](auto done) { m_stream.async_read_some(asio::buffer(&byte, 1), done); });
    if (error == asio::error::eof || error == asio::error::connection_reset)
        return true;
    m_error = error ? "waiting for the end: " + error.message() : "a byte came";
    return false;
}

void HttpClient::Close()
{
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.socket().close(ignored);
}

void HttpClient::Reset()
{
    beast::error_code ignored;
    // Lingering for zero seconds makes close discard unsent data and send a reset in place of a
    // FIN.
    m_stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    m_stream.socket().close(ignored);
}

// Each extra field must bring its own "\r\n", as in "Connection: close\r\n", because the one added
// after them is the blank line that ends the header.
std::string Post(std::string_view body, std::string_view extraFields)
{
    return "POST /RPC2 HTTP/1.1\r\nUser-Agent: XMLRPC++ 0.8\r\nHost: 127.0.0.1:12345\r\n"
           "Content-type: text/xml\r\nContent-length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extraFields) + "\r\n" + std::string(body);
}

// The method name goes in without XML escaping.
std::string HamlibCall(std::string_view method)
{
    return "<?xml version=\"1.0\"?>\r\n<?clientid=\"hamlib(32430)\"?>\r\n<methodCall><methodName>" +
           std::string(method) + "</methodName>\r\n</methodCall>\r\n";
}

} // namespace servertest
