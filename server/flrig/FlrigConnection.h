// One client connection of the flrig front end: HTTP/1.1 requests read one
// at a time with Beast, each XML-RPC body answered through FlrigMethods,
// the connection kept for the next request unless the client asks to close.
//
// Any path is taken (flrig's server looks at none; clients send /RPC2);
// a method other than POST answers 405. A body that is no methodCall
// answers a fault and the connection stays, as its framing is intact; a
// header block over kHeaderLimit, a body over kBodyLimit, broken framing,
// or a request begun and not complete within the stall time ends it (one
// log line each). So does a response the client does not take in that
// time. Waiting between requests has no limit: clients hold one
// connection for their whole session.
//
// How it ends, as Station::ClientGone hears it: orderly when the client
// closed between requests (flrig has no quit command; closing is how its
// clients leave) or asked to close ("Connection: close"); abruptly on a
// reset, a close in the middle of a request, a limit, a stall, or when the
// server closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/flrig/FlrigMethods.h"
#include "server/station/Station.h"

namespace server {

class FlrigConnection : public std::enable_shared_from_this<FlrigConnection> {
public:
    static constexpr std::size_t kHeaderLimit = 8 * 1024;
    static constexpr std::size_t kBodyLimit = 64 * 1024;

    // `token` is the gate's, held until the connection ends.
    FlrigConnection(boost::asio::ip::tcp::socket socket, Station& station, Client client,
                    std::shared_ptr<void> token, std::chrono::milliseconds stallTimeout);
    FlrigConnection(const FlrigConnection&) = delete;
    FlrigConnection& operator=(const FlrigConnection&) = delete;

    void Start();
    // Ends the connection now; the station hears of it at once, as abrupt.
    void Stop();
    bool Ended() const { return m_ended; }
    // When the last request came whole (the connect, before the first).
    std::chrono::steady_clock::time_point LastRequest() const { return m_lastRequest; }

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void WaitForRequest();
    void ReadRequest();
    void OnHeader(const boost::beast::error_code& error, std::size_t size);
    void OnRead(const boost::beast::error_code& error);
    void Serve(const Request& request);
    void Answer(Response response);
    void OnWritten(const boost::beast::error_code& error);
    void End(bool orderly, std::string_view why);

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    Response m_response;
    FlrigMethods m_methods;
    Station& m_station;
    Client m_client;
    std::shared_ptr<void> m_token;
    std::chrono::milliseconds m_stallTimeout;
    bool m_keepAlive = true;
    bool m_awaitingAnswer = false;
    bool m_ended = false;
    std::chrono::steady_clock::time_point m_lastRequest = std::chrono::steady_clock::now();
};

} // namespace server
