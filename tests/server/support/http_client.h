// A client for the server's HTTP tests that writes whatever bytes a test
// gives (well-formed requests or not) and reads responses with Beast, each
// wait bounded by a deadline so that a server that does not answer fails
// the test instead of hanging it. It runs its own event loop on the
// test's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace servertest {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::chrono::seconds kDeadline{10};

class HttpClient {
public:
    // Connects to 127.0.0.1 (or the address given); Error() says why not.
    explicit HttpClient(unsigned short port, const std::string& address = "127.0.0.1");

    bool Connected() const { return m_connected; }
    const std::string& Error() const { return m_error; }
    // The client's own port, as the server names the client.
    unsigned short LocalPort() const;

    bool Send(std::string_view bytes);
    // Sends as Send does, where the server may end the connection before
    // it has read all (a limit, a refusal): a send cut short by the
    // server's close or reset is then no failure.
    bool SendUnlessEnded(std::string_view bytes);
    // One response; none when the connection ended or the deadline passed
    // first (Error() says which).
    std::optional<Response> Read(std::chrono::milliseconds deadline = kDeadline);
    // Sends the request and reads its response.
    std::optional<Response> Exchange(std::string_view request);
    // Whether the server ended the connection (end of stream or reset)
    // before the deadline, with no byte of a response before that.
    bool EndedByServer(std::chrono::milliseconds deadline = kDeadline);

    // Closes cleanly (a FIN after all that was sent).
    void Close();
    // Closes with a reset.
    void Reset();

private:
    template <typename Start>
    boost::beast::error_code Run(std::chrono::milliseconds deadline, Start start);

    boost::asio::io_context m_io;
    boost::beast::tcp_stream m_stream{m_io};
    boost::beast::flat_buffer m_buffer;
    bool m_connected = false;
    std::string m_error;
};

// A POST as Hamlib writes it, with this body.
std::string Post(std::string_view body, std::string_view extraFields = {});
// The methodCall Hamlib sends for a method without parameters, clientid
// line included.
std::string HamlibCall(std::string_view method);

} // namespace servertest
