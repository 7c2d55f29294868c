// UpstreamRig: the one connection to the transceiver's own rigctld (the
// "upstream"), shared by every client of the server.
//
// Requests of all callers go one after another over that connection: a
// request's line goes out (unchanged, with "\n") only once the answer to
// the one before has been read to its end, or that one has been given up
// at its deadline. rigctld answers the requests of one connection strictly
// in order, so every answer is matched to its own request by that order.
// The end of an answer is given by the request's AnswerShape
// (AnswerReader).
//
// The connection is made at Start and, while it is down, tried again every
// retry interval (Timing), without blocking (a connection lost after it had lasted
// that long is made again at once). Each new connection is first checked,
// with the link's own requests, before any caller's goes out:
// - "\chk_vfo", as Hamlib's clients ask at open: the other end must answer
//   it (within the time-out of the attempt) and answer that it does not
//   want a VFO on every command: a rigctld started with --vfo ignores a
//   bare "T 1" or "f" (it waits for the VFO), and the server passes its
//   clients' lines through unchanged, so such an upstream is closed and
//   tried again at the retry interval (the operator may restart it without
//   --vfo);
// - then "f" and "\dump_state", each within Timing's checkTimeout: rigctld
//   answers \chk_vfo itself, but these from the transceiver (or from what
//   it read from it), so a rigctld whose radio says nothing (a wrong device
//   or speed, the radio off, its cable) is told apart from one that works.
//   The "f" must answer a frequency, the "\dump_state" a block read to its
//   "done"; an "RPRT -N", no answer in time, or the connection closed fails
//   the check. So does no answer to "\chk_vfo" on a connection made: a
//   rigctld busy with a silent radio answers nothing at all.
// The link counts as connected (Connected(), OnConnected, the log line)
// only once the check is passed. A failed check closes the connection and
// tries again after a back-off: the retry interval, doubled at each failed
// check in a row up to Timing's retryIntervalMax, counted from the failure;
// any other outcome of an attempt puts it back to the retry interval. The
// log says "upstream HOST:PORT connected", "... lost: why", "...
// unreachable: why", "... runs rigctld with --vfo: ..." and "...: rigctld
// runs but the transceiver does not answer (what: why); likely ..." once
// per change, not once per attempt (with --verbose, each attempt too).
//
// A request whose answer has not come by its deadline fails, and the
// connection stays: the request stays in the order as given up, its answer
// is read by its shape when it comes and dropped (with --verbose, a log
// line says so), and the next request goes out at once. The connection is
// out of step with the requests, and is closed and made again, when an
// answer given up has not come within Timing's lateAnswerLimit of its
// request's sending, when more than kMaxLateAnswers answers given up are
// outstanding, when kMaxLateInARow requests in a row are given up while
// late answers keep coming (an upstream that skipped one answer hands each
// request the answer of the one after it: only a new connection puts that
// right), or when more bytes come than the answers awaited. A lost
// connection fails the request being answered and all those queued behind
// it.
//
// Every request is answered exactly once, always from the io_context, never
// from inside the call that caused it (Send, Stop, the destructor). All
// calls on the io_context's thread. The object may be destroyed while the
// io_context still holds its handlers; it must be destroyed before the
// io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/rigctl/Rigctl.h"

namespace server {

struct UpstreamTiming {
    // How long after the start of one attempt the next is made while the
    // connection is down.
    std::chrono::milliseconds retryInterval{std::chrono::seconds(2)};
    // How long one attempt (name look-up, connect, the answer to
    // \chk_vfo) may take.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
    // How long after its request was sent an answer given up at the
    // request's deadline may still come before the connection counts as
    // out of step.
    std::chrono::milliseconds lateAnswerLimit{std::chrono::seconds(10)};
    // How long the check's "f" and then its "\dump_state" may each take to
    // be answered (a rigctld whose radio is silent gives "f" up after some
    // 12 s and resets the connection).
    std::chrono::milliseconds checkTimeout{std::chrono::seconds(5)};
    // The longest wait between attempts while the check keeps failing.
    std::chrono::milliseconds retryIntervalMax{std::chrono::seconds(30)};
};

class UpstreamRig {
public:
    using Timing = UpstreamTiming;
    // The longest answer taken (a rigctld's \dump_state is some 4 KiB).
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
    // The most answers given up at their deadlines that may be outstanding
    // at once; one more and the connection is out of step.
    static constexpr int kMaxLateAnswers = 8;
    static constexpr int kMaxLateInARow = 3;

    struct Result {
        bool ok = false;     // the whole answer was read; it may still be an "RPRT -N" error of the upstream
        std::string answer;  // the answer's exact bytes, line ends included
        std::string error;   // when not ok: why (not connected, timed out, connection lost, stopped)
        // No answer in time (every such error begins "timed out"): the
        // client hears RPRT -5 for it, and RPRT -6 for the others.
        bool TimedOut() const { return !ok && error.rfind("timed out", 0) == 0; }
    };
    using Done = std::function<void(Result)>;

    // Connects to nothing yet. `host` a name or address, `port` a number or
    // service name.
    UpstreamRig(boost::asio::io_context& io, std::string host, std::string port, Timing timing = {});
    // Stop.
    ~UpstreamRig();

    UpstreamRig(const UpstreamRig&) = delete;
    UpstreamRig& operator=(const UpstreamRig&) = delete;

    // Connects now and keeps connecting while the connection is down.
    // Nothing when already started.
    void Start();
    // Closes the connection and stops connecting; every request not yet
    // answered fails. Start may follow.
    void Stop();
    bool Connected() const;

    // `callback` runs each time the link becomes connected (its check
    // passed), posted on the io_context and never from inside a call,
    // while the link is still connected then. It replaces the callback set
    // before; an empty one sets none.
    void OnConnected(std::function<void()> callback);

    // "HOST:PORT" ("[::1]:4532" for an IPv6 address), as the log names it.
    const std::string& Label() const;

    // Points the link at another port of the same host (a rigctld run by
    // the server moved): a connection to the old one is closed, its
    // requests fail, and when started it connects to the new one at once.
    void SetPort(std::string port);
    // How many times the link has become connected so far.
    std::uint64_t Connections() const;

    // Queues the request; `done` gets its answer, read to its end by
    // `shape`. Fails (posted) at once when not connected, or when `line`
    // holds a line end (it would be two requests). It fails as timed out
    // when its answer is not complete `deadline` after this call: without
    // being sent when it is still queued then; when it was sent, its answer
    // is given up (see above) and the connection stays. `deadline` is the
    // link's own wait, some seconds; a caller that owes its client an
    // answer sooner keeps that time itself.
    void Send(std::string line, rigctl::AnswerShape shape, std::chrono::milliseconds deadline, Done done);

private:
    class Link;
    std::shared_ptr<Link> m_link;
};

} // namespace server
