// A station for the control socket's tests, standing in for the
// sequencer: it answers each command from a station it keeps (a key puts
// it in TX, keyed by the client; an unkey and a confirmed force-rx in RX;
// a force-rx without confirmation is refused), tells its watchers of each
// change, and records every command, every answer it gave and every client
// that left. It can hold its answers until released.
//
// Command, Now, Watch and ClientGone run on the server's thread, as the
// interface says; the rest may be called from the test's thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "server/control/StationControl.h"

namespace servertest {

class RecordingControl : public server::StationControl {
public:
    struct Asked {
        server::Client client;
        control::Request request;
        control::Answer answer; // as given; empty while held
    };
    struct Gone {
        server::Client client;
        bool orderly;
    };

    explicit RecordingControl(boost::asio::io_context& io);

    void Command(const control::Request& request, const server::Client& client, AnswerDone done) override;
    control::Station Now() const override;
    std::shared_ptr<void> Watch(EventSink sink) override;
    void ClientGone(const server::Client& client, bool orderly) override;

    // Sends the event to every watcher, on the server's thread.
    void Emit(control::Event event);
    // Answers are kept from now on, until ReleaseHeld sends them.
    void Hold();
    void ReleaseHeld();

    std::vector<Asked> Commands() const;
    std::vector<Gone> Left() const;
    std::size_t Watchers() const;

    // Waits until the condition (which may call the accessors) holds;
    // false when it did not within the time.
    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void Answer(std::size_t index, control::Answer answer, AnswerDone done);
    void Tell(const control::Event& event);

    boost::asio::io_context& m_io;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    control::Station m_station;
    std::vector<Asked> m_asked;
    std::vector<Gone> m_left;
    bool m_holding = false;
    std::vector<std::function<void()>> m_held;
    std::map<int, EventSink> m_watchers; // the server's thread only
    int m_lastWatcher = 0;
    std::size_t m_watcherCount = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace servertest
