/*
 * Serves one control connection: it cuts the input into lines, parses each as a request, passes it
 * to the station or answers it here, and writes answers and events back as lines. At most one
 * station request is open: m_serial is nonzero until its answer comes, and Answered then resumes
 * the loop in TakeLines. Output passes through Send and WriteMore; a queue above kPauseReading
 * holds back further requests, and a line that would pass kOutputLimit ends the connection. Socket
 * operations hold the session by shared pointer, station and timer callbacks by weak pointer. End
 * is the one way out, and acts once.
 */
#include "server/control/ControlSession.h"

#include "server/control/LogEvent.h"

#include <boost/asio/post.hpp>

#include <string_view>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/net/RefusalLog.h"

namespace server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An empty line counts as blank, and so does the lone "\r" left of an empty line that ended in
// "\r\n".
bool Blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Fixed texts: the refusal log counts refusals by them.
const std::string kLineTooLong =
    "request line over " + std::to_string(control::kMaxLine) + " bytes; connection closed";
const std::string kNoRequest = "a line that is no request; connection closed";

} // namespace

// The timer takes its executor from the member m_socket, the parameter having been moved from, so
// m_socket must be declared before m_stallTimer in the class.
ControlSession::ControlSession(Socket socket, StationControl& station, Client client, Ended ended,
                               std::chrono::milliseconds writeStall, LogTap* log)
    : m_socket(std::move(socket)),
      m_stallTimer(m_socket.get_executor()),
      m_station(station),
      m_client(std::move(client)),
      m_ended(std::move(ended)),
      m_writeStall(writeStall),
      m_log(log)
{
}

// Kept apart from the constructor because the first read calls shared_from_this, which needs a
// shared_ptr that already owns the session.
void ControlSession::Start()
{
    LogVerbose("control client " + m_client.address + " connected (client " + std::to_string(m_client.id) + ")");
    TakeNextRequest();
}

void ControlSession::Stop(const std::string& why)
{
    End(true, why);
}

void ControlSession::TakeNextRequest()
{
    // The station may answer inside Command, so Answered can call this while TakeLines is still on
    // the stack. Returning lets that loop take the next line, instead of nesting one level deeper
    // for each request.
    if (m_taking)
        return; // the loop in TakeLines goes on by itself
    m_taking = true;
    TakeLines();
    m_taking = false;
}

void ControlSession::TakeLines()
{
    // Take can change each of these conditions: a goodbye sets m_leaving, a pending station
    // request makes m_serial nonzero, and a failed send sets m_over. Blank lines count towards
    // taken as well.
    for (int taken = 0; !m_over && !m_leaving && m_serial == 0; ++taken) {
        // A client that sent many lines at once gives way here to other handlers on the thread.
        // The posted call goes on with what is left in m_input.
        if (taken == kMostAtOnce) {
            asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->TakeNextRequest(); });
            return;
        }
        if (Queued() > kPauseReading)
            return; // the write that takes it below goes on here
        std::string line;
        const std::size_t end = m_input.find('\n');
        // The limit leaves out the line end: kMaxLine bytes and a newline pass, one byte more does
        // not. The next branch also catches a line whose newline has not come yet, so m_input
        // cannot grow without bound.
        if (end != std::string::npos && end <= control::kMaxLine) {
            line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
        } else if (end != std::string::npos || m_input.size() > control::kMaxLine) {
            LogRefusal(m_client.address, "control", kLineTooLong);
            End(false, "line too long");
            return;
        } else if (m_inputEnded) {
            // The peer has stopped sending, its buffered lines are used up and there was no
            // goodbye, so the station hears of a disorderly end.
            if (m_input.empty()) {
                End(false, "closed without goodbye");
                return;
            }
            line = std::exchange(m_input, {}); // the last line, without its line end
        } else {
            ReadMore();
            return;
        }
        if (Blank(line))
            continue;
        // Tested first so that the text is not put together for nothing.
        if (Verbose())
            LogVerbose("control client " + m_client.address + ": " + line);
        std::string error;
        const std::optional<control::Request> request = control::ParseRequest(line, &error);
        if (!request) {
            LogRefusal(m_client.address, "control", kNoRequest, error);
            End(false, "a line that is no request");
            return;
        }
        Take(*request);
    }
}

void ControlSession::ReadMore()
{
    // One read at a time, since each read fills the same m_chunk.
    if (m_reading || m_inputEnded)
        return;
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_chunk), [self = shared_from_this()](error_code error, std::size_t n) {
        self->m_reading = false;
        // Closing the socket in End makes a pending read complete with an error; that is no second
        // end to report.
        if (self->m_over)
            return;
        self->m_input.append(self->m_chunk.data(), n);
        if (error == asio::error::eof) {
            // Not an end yet: lines received before the peer stopped sending are still in m_input,
            // and TakeLines finishes them first.
            self->m_inputEnded = true;
        } else if (error) {
            self->End(false, error.message());
            return;
        }
        self->TakeNextRequest();
    });
}

// The answer to a request that this class settles by itself, a watch or a goodbye, with the unit
// and port as the station has them now.
control::Answer ControlSession::OwnAnswer(const control::Request& request) const
{
    const control::Station now = m_station.Now();
    control::Answer answer;
    answer.request = request.kind;
    answer.id = request.id;
    answer.outcome = control::Outcome::Done;
    answer.unit = now.unit;
    answer.port = now.port;
    return answer;
}

void ControlSession::Take(const control::Request& request)
{
    switch (request.kind) {
    case control::RequestKind::Watch:
        Watch(request);
        return;
    case control::RequestKind::Goodbye: {
        // Stops TakeLines, so lines sent after a goodbye are ignored, and makes Drained close the
        // connection once the queue is empty. The watch ends too, as further events would put that
        // moment off.
        m_leaving = true;
        m_watching = false;
        m_watch.reset();
        control::Answer answer = OwnAnswer(request);
        answer.reason = "goodbye: the connection closes, what the client keyed stays keyed";
        Send(control::AnswerLine(answer)); // the end follows once it is written
        return;
    }
    // The kinds are listed without a default, so a compiler that checks switches over enums can
    // point out a kind added later.
    case control::RequestKind::Key:
    case control::RequestKind::Unkey:
    case control::RequestKind::State:
    case control::RequestKind::ForceRx:
        break;
    }
    const std::uint64_t serial = ++m_lastSerial;
    // Set before Command is called: an answer given within the call would otherwise not match
    // m_serial and be dropped.
    m_serial = serial;
    m_requestId = request.id;
    std::weak_ptr<ControlSession> weak = shared_from_this();
    m_station.Command(request, m_client, [weak, serial](control::Answer answer) {
        if (const std::shared_ptr<ControlSession> self = weak.lock())
            self->Answered(serial, std::move(answer));
    });
}

void ControlSession::Watch(const control::Request& request)
{
    m_watchLog = request.log;
    m_watching = true;
    std::weak_ptr<ControlSession> weak = shared_from_this();
    // The callback holds a weak pointer, so a registration alone does not keep an ended session
    // alive.
    m_watch = m_station.Watch([weak](const control::Event& event) {
        if (const std::shared_ptr<ControlSession> self = weak.lock())
            self->OnEvent(event);
    });
    control::Answer answer = OwnAnswer(request);
    answer.reason = "watching: the station now, then each change";
    // A failed Send has already ended the session, so nothing more may be set up or sent.
    if (!Send(control::AnswerLine(answer)))
        return;
    control::Event now;
    now.kind = control::EventKind::State;
    now.time = control::UtcText(control::UnixMillisecondsNow());
    now.station = m_station.Now();
    if (!Send(control::EventLine(now)))
        return;
    // Done once for a connection: a second watch neither listens again nor repeats the recent
    // lines. A later watch without the log silences them through m_watchLog, which OnEvent tests.
    if (m_watchLog && m_log && !m_logListen) {
        // The last lines first, then each new one, in order.
        std::vector<LoggedLine> recent;
        m_logListen = m_log->Listen(
            [weak](const LoggedLine& line) {
                if (const std::shared_ptr<ControlSession> self = weak.lock())
                    self->OnEvent(LogEvent(line));
            },
            &recent);
        for (const LoggedLine& line : recent)
            if (!Send(control::EventLine(LogEvent(line))))
                return;
    }
}

void ControlSession::Answered(std::uint64_t serial, control::Answer answer)
{
    // Drops an answer nobody waits for. If request 3 is open, its first answer sets m_serial to 0,
    // so a second answer to 3 no longer matches; End sets 0 as well.
    if (m_over || m_serial != serial)
        return;
    m_serial = 0;
    // The answer carries the id the client sent with its request, whatever the station left in
    // that field.
    answer.id = std::exchange(m_requestId, nullptr);
    // Send can end the session. With the flag set, End posts its report to the station instead of
    // calling it from within this callback.
    m_inStation = true;
    const bool sent = Send(control::AnswerLine(answer));
    m_inStation = false;
    if (sent)
        TakeNextRequest();
}

void ControlSession::OnEvent(const control::Event& event)
{
    // The token itself may hold no pointer: only the flag says.
    if (m_over || !m_watching || (event.kind == control::EventKind::Log && !m_watchLog))
        return;
    m_inStation = true;
    Send(control::EventLine(event));
    m_inStation = false;
}

bool ControlSession::Send(const std::string& line)
{
    if (m_over)
        return false;
    // The 1 is the newline: a line of 99 bytes needs room for 100. The test comes before the
    // append, so the queue never passes the limit and no line is queued in part.
    if (Queued() + line.size() + 1 > kOutputLimit) {
        Log(LogKind::Refusal, "control client " + m_client.address + " (client " + std::to_string(m_client.id) +
                                  ") fell " + std::to_string(kOutputLimit / 1024) +
                                  " KiB behind in reading; connection closed");
        End(false, "fell behind in reading");
        return false;
    }
    // Always into m_waiting: m_outgoing may be in a pending write, and appending could move its
    // bytes.
    m_waiting += line;
    m_waiting += '\n';
    WriteMore();
    return true;
}

void ControlSession::WriteMore()
{
    if (m_writing || m_over)
        return;
    // After writes of 600 and 400 bytes from a buffer of 1000, m_written goes from 600 to 1000.
    // Only then do the buffers change places, so lines leave in the order they were queued.
    if (m_written == m_outgoing.size()) {
        m_outgoing.clear();
        m_written = 0;
        if (m_waiting.empty()) {
            Drained();
            return;
        }
        std::swap(m_outgoing, m_waiting);
    }
    m_writing = true;
    ArmStallTimer();
    m_socket.async_write_some(asio::buffer(m_outgoing.data() + m_written, m_outgoing.size() - m_written),
                              [self = shared_from_this()](error_code error, std::size_t n) {
                                  self->m_writing = false;
                                  if (self->m_over)
                                      return;
                                  if (error) {
                                      self->End(false, "write failed: " + error.message());
                                      return;
                                  }
                                  self->m_written += n;
                                  if (n > 0)
                                      self->m_lastProgress = std::chrono::steady_clock::now();
                                  self->WriteMore();
                                  // Resumes the requests that TakeLines held back for a full
                                  // queue. WriteMore may just have ended the session after a
                                  // goodbye, hence the test of m_over.
                                  if (!self->m_over && self->Queued() <= kPauseReading)
                                      self->TakeNextRequest();
                              });
}

void ControlSession::ArmStallTimer()
{
    if (m_stallArmed)
        return;
    m_stallArmed = true;
    // The client is measured from the start of this write, not from its last one, which may lie a
    // long idle time back.
    m_lastProgress = std::chrono::steady_clock::now();
    WaitForStall(++m_stallGeneration);
}

// Waits again from the latest progress rather than restarting the timer at each write. With a
// limit of 10 s, armed at 0 and bytes taken at 7, it fires at 10, finds 3 s passed and waits until
// 17.
void ControlSession::WaitForStall(std::uint64_t generation)
{
    m_stallTimer.expires_at(m_lastProgress + m_writeStall);
    std::weak_ptr<ControlSession> weak = shared_from_this();
    m_stallTimer.async_wait([weak, generation](error_code error) {
        const std::shared_ptr<ControlSession> self = weak.lock();
        if (!self || error || self->m_over || !self->m_stallArmed || self->m_stallGeneration != generation)
            return;
        if (std::chrono::steady_clock::now() - self->m_lastProgress < self->m_writeStall) {
            self->WaitForStall(generation);
            return;
        }
        Log(LogKind::Refusal, "control client " + self->m_client.address + " (client " +
                                  std::to_string(self->m_client.id) + ") took nothing for " +
                                  DurationText(self->m_writeStall) + "; connection closed");
        self->End(false, "took nothing for " + DurationText(self->m_writeStall));
    });
}

void ControlSession::Drained()
{
    if (std::exchange(m_stallArmed, false)) {
        // cancel cannot recall a wait whose handler is already queued; the new generation makes
        // that handler return.
        ++m_stallGeneration;
        m_stallTimer.cancel();
    }
    if (m_leaving)
        End(true, "goodbye");
}

void ControlSession::End(bool orderly, const std::string& why)
{
    if (m_over)
        return;
    // Set before anything else, so that a handler or a nested call from here on finds the session
    // over.
    m_over = true;
    m_serial = 0;
    m_watching = false;
    m_watch.reset();
    m_stallArmed = false;
    m_stallTimer.cancel();
    error_code ignored;
    m_socket.shutdown(Socket::shutdown_both, ignored);
    m_socket.close(ignored);
    LogVerbose("control client " + m_client.address + " disconnected (client " + std::to_string(m_client.id) +
               "): " + why);
    // After its goodbye the client left in order, however the last of
    // the answer went.
    const bool gone = orderly || m_leaving;
    // Holds the session by shared pointer, because ended may drop the server's own reference while
    // this runs. The station is told first, while m_client is still whole, and moving m_ended out
    // lets go of what it captured.
    auto tell = [self = shared_from_this(), gone] {
        self->m_station.ClientGone(self->m_client, gone);
        if (Ended ended = std::move(self->m_ended))
            ended(self->m_client.id);
    };
    // Never back into the station from inside its own call to us.
    if (m_inStation)
        asio::post(m_socket.get_executor(), std::move(tell));
    else
        tell();
}

} // namespace server
