#include "server/rigctl/RigctlSession.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/net/ConnectionGate.h"
#include "server/rigctl/RigctlCommands.h"

namespace server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// rigctld answers nothing to an empty or blank line, nor to a comment.
bool Ignored(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

bool IsTokenChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "POST / HTTP/1.1": what a browser sends first, also for a page's fetch()
// to 127.0.0.1. Its method, or empty when the line is not one.
std::string_view HttpMethod(std::string_view line)
{
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == 0 || methodEnd == std::string_view::npos)
        return {};
    const std::string_view method = line.substr(0, methodEnd);
    for (const char c : method)
        if (!IsTokenChar(c))
            return {};
    const std::size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos || targetEnd == methodEnd + 1)
        return {};
    for (const char c : line.substr(methodEnd + 1, targetEnd - methodEnd - 1))
        if (c <= ' ' || c > '~')
            return {};
    const std::string_view version = line.substr(targetEnd + 1);
    if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9')
        return {};
    return method;
}

// A fixed text: the refusal log counts refusals by it.
const std::string kLineTooLong =
    "request line over " + std::to_string(RigctlSession::kMaxLineBytes) + " bytes; connection closed";

bool IsQuit(const rigctl::Request& request)
{
    const rigctl::Command* command = request.known ? rigctl::CommandNamed(request.name) : nullptr;
    return command && command->layout == rigctl::Layout::Quit;
}

asio::ip::tcp::endpoint PeerOf(const asio::ip::tcp::socket& socket)
{
    error_code ignored;
    return socket.remote_endpoint(ignored);
}

} // namespace

RigctlSession::RigctlSession(asio::ip::tcp::socket socket, Station& station, Client client,
                             std::shared_ptr<void> admission, Ended ended, Timing timing)
    : m_socket(std::move(socket)),
      m_peer(PeerOf(m_socket)),
      m_deadline(m_socket.get_executor()),
      m_station(station),
      m_client(std::move(client)),
      m_admission(std::move(admission)),
      m_ended(std::move(ended)),
      m_timing(timing)
{
}

void RigctlSession::Start()
{
    // Answers are written at once where the socket takes them (most of the
    // time); only a write that has to wait goes through the event loop.
    error_code ignored;
    m_socket.non_blocking(true, ignored);
    LogVerbose("rigctl client " + m_client.address + " connected (client " + std::to_string(m_client.id) + ")");
    TakeNextRequest();
}

void RigctlSession::Stop(const std::string& why)
{
    End(true, why);
}

void RigctlSession::TakeNextRequest()
{
    if (m_taking)
        return; // the loop in TakeLines goes on once the answer in hand is written
    m_taking = true;
    TakeLines();
    m_taking = false;
}

void RigctlSession::TakeLines()
{
    for (int taken = 0; !m_over && !m_busy; ++taken) {
        if (taken == kMostAtOnce) {
            asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->TakeNextRequest(); });
            return;
        }
        std::string line;
        // rigctld ends a line at either: "\r\n" is a line and an empty one.
        const std::size_t end = m_input.find_first_of("\r\n");
        if (end != std::string::npos) {
            line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
        } else if (m_input.size() > kMaxLineBytes) {
            LogRefusal(m_peer, "rigctl", kLineTooLong);
            End(false, "line too long");
            return;
        } else if (m_inputEnded) {
            if (m_input.empty()) {
                End(false, "closed without q");
                return;
            }
            line = std::exchange(m_input, {}); // the last line, without its line end
        } else {
            ReadMore();
            return;
        }

        if (line.size() > kMaxLineBytes) {
            LogRefusal(m_peer, "rigctl", kLineTooLong, std::to_string(line.size()) + " bytes");
            End(false, "line too long");
            return;
        }
        if (Ignored(line))
            continue;
        // A web page can reach 127.0.0.1 too: its request's headers and
        // body must never run as commands.
        if (!std::exchange(m_tookALine, true)) {
            if (!HttpMethod(line).empty()) {
                // A fixed text: the refusal log counts refusals by it.
                LogRefusal(m_peer, "rigctl", "an HTTP request, not the rigctld protocol; connection closed");
                End(false, "an HTTP request");
                return;
            }
        }
        // Only a line taken as a command is activity: blank and comment
        // lines keep no connection from being closed to make room.
        m_lastRequest = std::chrono::steady_clock::now();
        if (Verbose())
            LogVerbose("rigctl client " + m_client.address + ": " + line);
        Dispatch(rigctl::ParseRequest(line));
    }
}

void RigctlSession::ReadMore()
{
    if (m_reading)
        return;
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_chunk), [self = shared_from_this()](error_code error, std::size_t n) {
        self->m_reading = false;
        if (self->m_over)
            return;
        self->m_input.append(self->m_chunk.data(), n);
        if (error == asio::error::eof) {
            self->m_inputEnded = true;
        } else if (error) {
            self->End(false, error.message());
            return;
        }
        self->TakeNextRequest();
    });
}

void RigctlSession::Dispatch(rigctl::Request request)
{
    m_busy = true;
    m_request = std::move(request);
    if (!m_request.known) {
        Reply(rigctl::Rprt(rigctl::rprt::kNotAvailable), false);
        return;
    }
    if (IsQuit(m_request)) {
        Reply(rigctl::Answer{}, true);
        return;
    }
    if (!rigctl::ArgumentsFit(m_request)) {
        Reply(rigctl::Rprt(rigctl::rprt::kInvalid), false);
        return;
    }

    const std::uint64_t serial = ++m_lastSerial;
    m_serial = serial;
    // The station may answer from inside Handle (the virtual transceiver
    // does): m_serial is set before, and the deadline is armed only for an
    // answer still to come.
    m_station.Handle(m_request, m_client, [self = shared_from_this(), serial](rigctl::Answer answer) {
        self->Answered(serial, std::move(answer));
    });
    if (m_over || m_serial != serial)
        return;
    m_deadlineArmed = true;
    m_deadline.expires_after(m_timing.answerDeadline);
    m_deadline.async_wait([self = shared_from_this(), serial](error_code error) {
        if (error || self->m_over || self->m_serial != serial)
            return;
        self->m_deadlineArmed = false;
        Log(LogKind::Error, "rigctl client " + self->m_client.address + ": no answer to \"" + self->m_request.line + "\" in " +
            DurationText(self->m_timing.answerDeadline) + "; answered RPRT " + std::to_string(rigctl::rprt::kTimeout));
        self->Answered(serial, rigctl::Rprt(rigctl::rprt::kTimeout));
    });
}

void RigctlSession::Answered(std::uint64_t serial, rigctl::Answer answer)
{
    if (m_over || m_serial != serial)
        return; // after the deadline, or after the connection ended
    m_serial = 0;
    CancelDeadline();
    const bool close = answer.close;
    Reply(answer, close);
}

void RigctlSession::CancelDeadline()
{
    if (std::exchange(m_deadlineArmed, false))
        m_deadline.cancel();
}

void RigctlSession::Reply(const rigctl::Answer& answer, bool closeAfter)
{
    m_output = rigctl::FormatAnswer(m_request, answer);
    // Most answers fit the socket's buffer: written here, with no timer.
    // The last one (q) always goes through the loop, so that the
    // connection never ends from inside the station's Handle.
    std::size_t written = 0;
    if (!closeAfter) {
        error_code error;
        written = m_socket.write_some(asio::buffer(m_output), error);
        if (error)
            written = 0; // would block, or failed: the asynchronous write says which
        if (written == m_output.size()) {
            Written(false);
            return;
        }
    }
    // A client that stops reading its answers would hold its slot for
    // ever: one that takes none of an answer for this long is let go.
    const std::uint64_t write = ++m_lastWrite;
    m_deadlineArmed = true;
    m_deadline.expires_after(m_timing.writeStall);
    m_deadline.async_wait([self = shared_from_this(), write](error_code error) {
        if (error || self->m_over || self->m_lastWrite != write || !self->m_writing)
            return;
        self->m_deadlineArmed = false;
        self->End(false, "it took no answer for " + DurationText(self->m_timing.writeStall));
    });
    m_writing = true;
    asio::async_write(m_socket, asio::buffer(m_output.data() + written, m_output.size() - written),
                      [self = shared_from_this(), closeAfter](error_code error, std::size_t) {
                          self->m_writing = false;
                          if (self->m_over)
                              return;
                          self->CancelDeadline();
                          if (error) {
                              self->End(false, "write failed: " + error.message());
                              return;
                          }
                          self->Written(closeAfter);
                      });
}

void RigctlSession::Written(bool closeAfter)
{
    if (closeAfter) {
        End(true, "closed after \"" + m_request.line + "\"");
        return;
    }
    m_busy = false;
    TakeNextRequest();
}

void RigctlSession::End(bool orderly, const std::string& why)
{
    if (m_over)
        return;
    m_over = true;
    m_serial = 0;
    CancelDeadline();
    error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    LogVerbose("rigctl client " + m_client.address + " disconnected (client " + std::to_string(m_client.id) +
               "): " + why);
    m_station.ClientGone(m_client, orderly);
    m_admission.reset();
    if (Ended ended = std::move(m_ended))
        ended(m_client.id);
}

} // namespace server
