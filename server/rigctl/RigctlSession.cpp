#include "server/rigctl/RigctlSession.h"

#include <boost/asio/write.hpp>
#include <string_view>
#include <utility>

#include "server/app/Log.h"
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

bool IsQuit(const rigctl::Request& request)
{
    const rigctl::Command* command = request.known ? rigctl::CommandNamed(request.name) : nullptr;
    return command && command->layout == rigctl::Layout::Quit;
}

} // namespace

RigctlSession::RigctlSession(asio::ip::tcp::socket socket, Station& station, Client client,
                             std::shared_ptr<void> admission, Ended ended)
    : m_socket(std::move(socket)),
      m_deadline(m_socket.get_executor()),
      m_station(station),
      m_client(std::move(client)),
      m_admission(std::move(admission)),
      m_ended(std::move(ended))
{
}

void RigctlSession::Start()
{
    LogVerbose("rigctl client " + m_client.address + " connected (client " + std::to_string(m_client.id) + ")");
    TakeNextRequest();
}

void RigctlSession::Stop()
{
    End(true, "server shutting down");
}

void RigctlSession::TakeNextRequest()
{
    while (!m_over && !m_busy) {
        std::string line;
        const std::size_t end = m_input.find('\n');
        if (end != std::string::npos) {
            line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
        } else if (m_input.size() > kMaxLineBytes + 1) {
            // Even if a "\r\n" came next, the line would be too long.
            Log("rigctl client " + m_client.address + ": request line over " + std::to_string(kMaxLineBytes) +
                " bytes; connection closed");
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

        m_lastRequest = std::chrono::steady_clock::now();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxLineBytes) {
            Log("rigctl client " + m_client.address + ": request line of " + std::to_string(line.size()) +
                " bytes, over " + std::to_string(kMaxLineBytes) + "; connection closed");
            End(false, "line too long");
            return;
        }
        if (Ignored(line))
            continue;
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
    m_deadline.expires_after(kAnswerDeadline);
    m_deadline.async_wait([self = shared_from_this(), serial](error_code error) {
        if (error || self->m_over || self->m_serial != serial)
            return;
        Log("rigctl client " + self->m_client.address + ": no answer to \"" + self->m_request.line + "\" in " +
            std::to_string(kAnswerDeadline.count()) + " ms; answered RPRT " +
            std::to_string(rigctl::rprt::kTimeout));
        self->Answered(serial, rigctl::Rprt(rigctl::rprt::kTimeout));
    });
    // The station may answer from inside Handle: m_serial is set before.
    m_station.Handle(m_request, m_client, [self = shared_from_this(), serial](rigctl::Answer answer) {
        self->Answered(serial, std::move(answer));
    });
}

void RigctlSession::Answered(std::uint64_t serial, rigctl::Answer answer)
{
    if (m_over || m_serial != serial)
        return; // after the deadline, or after the connection ended
    m_serial = 0;
    m_deadline.cancel();
    const bool close = answer.close;
    Reply(answer, close);
}

void RigctlSession::Reply(const rigctl::Answer& answer, bool closeAfter)
{
    m_output = rigctl::FormatAnswer(m_request, answer);
    // A client that stops reading its answers would hold its slot for
    // ever: one that takes none of an answer for this long is let go.
    const std::uint64_t write = ++m_lastWrite;
    m_deadline.expires_after(kWriteStall);
    m_deadline.async_wait([self = shared_from_this(), write](error_code error) {
        if (error || self->m_over || self->m_lastWrite != write || !self->m_writing)
            return;
        self->End(false, "it took no answer for " + std::to_string(kWriteStall.count()) + " s");
    });
    m_writing = true;
    asio::async_write(m_socket, asio::buffer(m_output),
                      [self = shared_from_this(), closeAfter](error_code error, std::size_t) {
                          self->m_writing = false;
                          if (self->m_over)
                              return;
                          self->m_deadline.cancel();
                          if (error) {
                              self->End(false, "write failed: " + error.message());
                              return;
                          }
                          if (closeAfter) {
                              self->End(true, "closed after \"" + self->m_request.line + "\"");
                              return;
                          }
                          self->m_busy = false;
                          self->TakeNextRequest();
                      });
}

void RigctlSession::End(bool orderly, const std::string& why)
{
    if (m_over)
        return;
    m_over = true;
    m_serial = 0;
    m_deadline.cancel();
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
