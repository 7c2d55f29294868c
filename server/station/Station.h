// What both front ends (rigctld protocol, flrig XML-RPC) talk to: one
// station, one PTT state and one set of transceiver values for all clients.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/rigctl/Rigctl.h"

namespace server {

// A client connection, as the log and the fail-safes name it.
struct Client {
    std::uint64_t id = 0;     // unique for the server's life
    std::string address;      // "127.0.0.1:50312" or "[::1]:50312"
    std::string protocol;     // "rigctl" or "flrig"
    std::string Label() const { return address + " " + protocol; }
};

class Station {
public:
    virtual ~Station() = default;
    using Done = std::function<void(rigctl::Answer)>;
    // Answers the request; `done` is called exactly once, on the server's
    // event thread, never from inside Handle for a request that touches the
    // unit or the upstream, and within 200 ms of the call.
    virtual void Handle(const rigctl::Request& request, const Client& client, Done done) = 0;
    // The connection has ended: orderly after q/Q, or at the clean end of
    // an flrig connection of one request (FlrigConnection.h); otherwise
    // abruptly.
    virtual void ClientGone(const Client& client, bool orderly) = 0;
};

} // namespace server
