// The station as the control socket and the web panel see it: their
// commands go through the PTT sequencer as a client's, with the unit's
// cycle in the answer; its state goes to watchers as it changes.
//
// A key switches the unit only (the sequencer's unit-only key); an unkey
// is a client's T 0, so a transceiver that a station program keyed is
// unkeyed and confirmed first; a forced RX needs the operator's word.
//
// What a watcher gets: a state event whenever what the station reports
// changes (the unit's state and port, who keyed and since when, the
// transceiver's PTT, link and frequency, the TX time-out's deadline; the
// running times forMs and inMs alone are no change), "lost" and "found"
// as the unit stops and starts answering, and one "fail-safe" for each of
// the server's own commands as it ends. Events go out from the event loop
// (posted), in order, never from inside a sequencer's step.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "server/control/StationControl.h"
#include "server/ptt/PttQueue.h"

namespace server {

class PttSequencer;
class UpstreamRig;

class SequencerControl : public StationControl {
public:
    // Takes over the sequencer's OnChanged and OnFailSafe. Both must
    // outlive this; upstream may be null (no transceiver).
    SequencerControl(boost::asio::io_context& io, PttSequencer& ptt, UpstreamRig* upstream);
    ~SequencerControl() override;
    SequencerControl(const SequencerControl&) = delete;
    SequencerControl& operator=(const SequencerControl&) = delete;

    void Command(const control::Request& request, const Client& client, AnswerDone done) override;
    control::Station Now() const override;
    std::shared_ptr<void> Watch(EventSink sink) override;
    void ClientGone(const Client& client, bool orderly) override;

    // The transceiver's frequency as its rigctld last answered it (the
    // router notes each answer to f that passes through).
    void NoteFrequency(std::int64_t hertz);

    // Watchers now, for tests.
    std::size_t Watchers() const { return m_watchers.size(); }

private:
    struct Watcher {
        EventSink sink;
        bool removed = false;
    };

    void Changed();
    void Check();
    void Publish(const control::Event& event);
    // An answer to the request with the station's unit and port now.
    control::Answer StationAnswer(const control::Request& request) const;
    control::Answer Answered(const control::Request& request, int rprt, const JobReport& report) const;

    boost::asio::io_context& m_io;
    PttSequencer& m_ptt;
    UpstreamRig* m_upstream;
    std::optional<std::int64_t> m_frequency;
    // The TX time-out's deadline, and its wall-clock time in Unix
    // milliseconds as first worked out.
    mutable std::optional<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> m_deadline;
    std::list<std::shared_ptr<Watcher>> m_watchers;
    std::optional<control::Station> m_last;
    bool m_present = false;
    int m_presentPort = 0;
    bool m_checkPosted = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
