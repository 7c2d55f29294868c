#include "server/flrig/FlrigConnection.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

#include "server/app/Log.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string StallText(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The fields in the order and spelling of flrig's server, which some
// XML-RPC clients read by their exact names.
http::response<http::string_body> MakeResponse(http::status status, std::string body)
{
    http::response<http::string_body> response{status, 11};
    response.set(http::field::server, "zorvaned/" ZORVANE_VERSION);
    if (status == http::status::ok)
        response.set("Content-Type", "text/xml");
    else
        response.set(http::field::allow, "POST");
    response.set("Content-length", std::to_string(body.size()));
    response.body() = std::move(body);
    return response;
}

} // namespace

FlrigConnection::FlrigConnection(asio::ip::tcp::socket socket, Station& station, Client client,
                                 std::shared_ptr<void> token, std::chrono::milliseconds stallTimeout)
    : m_stream(std::move(socket)), m_methods(station), m_station(station), m_client(std::move(client)),
      m_token(std::move(token)), m_stallTimeout(stallTimeout)
{
}

void FlrigConnection::Start()
{
    LogVerbose(m_client.Label() + ": connected");
    WaitForRequest();
}

void FlrigConnection::Stop()
{
    End(false, "closed by the server");
}

// Idle without limit until the next request's first bytes arrive (or are
// already here, sent along with the last one).
void FlrigConnection::WaitForRequest()
{
    if (m_buffer.size() > 0)
        return ReadRequest();
    m_stream.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                 [self = shared_from_this()](const beast::error_code& error) {
                                     if (self->m_ended)
                                         return;
                                     if (error)
                                         return self->End(false, error.message());
                                     self->ReadRequest();
                                 });
}

void FlrigConnection::ReadRequest()
{
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    m_parser->body_limit(kBodyLimit);
    m_stream.expires_after(m_stallTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](const beast::error_code& error, std::size_t size) {
                                self->OnHeader(error, size);
                            });
}

// Beast limits the request line and the fields each to the header limit;
// the block as a whole is held to it here.
void FlrigConnection::OnHeader(const beast::error_code& error, std::size_t size)
{
    if (m_ended)
        return;
    if (error == http::error::header_limit || (!error && size > kHeaderLimit)) {
        Log(LogKind::Refusal, m_client.Label() + ": header block over " + std::to_string(kHeaderLimit / 1024) +
            " KiB, connection closed");
        return End(false, "header block too long");
    }
    if (error)
        return OnRead(error);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](const beast::error_code& bodyError, std::size_t) {
                         self->OnRead(bodyError);
                     });
}

void FlrigConnection::OnRead(const beast::error_code& error)
{
    if (m_ended)
        return;
    m_stream.expires_never();
    if (error == http::error::end_of_stream)
        return End(true, "closed by the client");
    if (error == http::error::body_limit) {
        Log(LogKind::Refusal, m_client.Label() + ": body over " + std::to_string(kBodyLimit / 1024) + " KiB, connection closed");
        return End(false, "body too long");
    }
    if (error == beast::error::timeout) {
        Log(LogKind::Refusal, m_client.Label() + ": request not complete within " + StallText(m_stallTimeout) +
            ", connection closed");
        return End(false, "stalled mid-request");
    }
    if (error == http::error::partial_message)
        return End(false, "closed mid-request");
    if (error.category() == make_error_code(http::error::end_of_stream).category()) {
        Log(LogKind::Refusal, m_client.Label() + ": broken HTTP request (" + error.message() + "), connection closed");
        return End(false, "broken HTTP");
    }
    if (error)
        return End(false, error.message());
    const Request request = m_parser->release();
    m_parser.reset();
    m_keepAlive = request.keep_alive();
    Serve(request);
}

void FlrigConnection::Serve(const Request& request)
{
    m_lastRequest = std::chrono::steady_clock::now();
    m_awaitingAnswer = true;
    if (request.method() != http::verb::post)
        return Answer(MakeResponse(http::status::method_not_allowed, {}));
    m_methods.CallBody(request.body(), m_client, [self = shared_from_this()](std::string body) {
        self->Answer(MakeResponse(http::status::ok, std::move(body)));
    });
}

void FlrigConnection::Answer(Response response)
{
    // One answer per request, whatever the station does.
    if (m_ended || !m_awaitingAnswer)
        return;
    m_awaitingAnswer = false;
    m_response = std::move(response);
    m_response.keep_alive(m_keepAlive);
    m_stream.expires_after(m_stallTimeout);
    http::async_write(m_stream, m_response, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->OnWritten(error);
    });
}

void FlrigConnection::OnWritten(const beast::error_code& error)
{
    if (m_ended)
        return;
    m_stream.expires_never();
    if (error == beast::error::timeout) {
        Log(LogKind::Refusal, m_client.Label() + ": response not taken within " + StallText(m_stallTimeout) + ", connection closed");
        return End(false, "stalled reading");
    }
    if (error)
        return End(false, error.message());
    if (!m_keepAlive) {
        beast::error_code ignored;
        m_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return End(true, "closed as the client asked");
    }
    WaitForRequest();
}

void FlrigConnection::End(bool orderly, std::string_view why)
{
    if (m_ended)
        return;
    m_ended = true;
    LogVerbose(m_client.Label() + ": gone, " + std::string(why));
    beast::error_code ignored;
    m_stream.socket().close(ignored);
    m_token.reset();
    m_station.ClientGone(m_client, orderly);
}

} // namespace server
