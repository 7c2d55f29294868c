// What the control socket and the web panel ask of the station: the
// unit's commands through the sequencer, the station's state, and its
// events for watchers.
#pragma once

#include <functional>
#include <memory>

#include "control/Protocol.h"
#include "server/station/Station.h"

namespace server {

class StationControl {
public:
    virtual ~StationControl() = default;
    using AnswerDone = std::function<void(control::Answer)>;
    using EventSink = std::function<void(const control::Event&)>;

    // Key, unkey, state or force-rx (watch and goodbye are the front
    // end's own). `done` is called exactly once, on the server's event
    // thread, never from inside Command; the answer carries the request's
    // id. A key switches the unit only; an unkey keeps the sequencer's
    // order; a force-rx without `confirmed` is refused.
    virtual void Command(const control::Request& request, const Client& client, AnswerDone done) = 0;

    // The station now (for a watch's first event).
    virtual control::Station Now() const = 0;

    // Adds a watcher: `sink` gets every event from now on, in order, on
    // the event thread (never from inside Watch). Destroying the returned
    // token removes it; a sink may destroy its own token.
    virtual std::shared_ptr<void> Watch(EventSink sink) = 0;

    // The client's connection has ended (orderly: after its goodbye). An
    // abrupt end of the client that keyed last unkeys, in order.
    virtual void ClientGone(const Client& client, bool orderly) = 0;
};

} // namespace server
