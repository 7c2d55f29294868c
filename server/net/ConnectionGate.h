// Which client connections are admitted: those from an allowed address,
// while fewer than the limit are open. Both protocols share the count.
//
// At the limit, a newcomer is not simply turned away: idle connections
// would otherwise lock every station program out. The gate closes the
// longest-idle connection that holds no key (see SetKeyHolder), logs it,
// and admits the newcomer in its place; only when every open connection
// holds a key is the newcomer refused. "Idle" is the time since the
// connection's last request (or its connect, before the first).
//
// Admit hands out a token that the connection holds for its life; the
// slot is free again once the last copy of the token is gone. A token
// keeps the count it belongs to alive, so it may outlive the gate, and it
// may be dropped on any thread. Each refusal goes to the refusal log
// (RefusalLog), naming the peer, the protocol and why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/net/AllowedNetwork.h"
#include "server/net/RefusalLog.h"
#include "server/station/Station.h"

namespace server {

inline constexpr std::size_t kConnectionLimit = 64;

// An admitted connection as its front end shows it to the gate.
struct OpenConnection {
    Client client;
    std::chrono::steady_clock::time_point lastRequest; // or the connect, before the first
    // Ends the connection now; its token is let go before it returns.
    std::function<void()> close;
};

class ConnectionGate {
public:
    // A front end's open connections, as they are now.
    using Connections = std::function<std::vector<OpenConnection>()>;
    // Whether the client holds a key: it keyed last, or has a key queued
    // or running.
    using KeyHolder = std::function<bool(std::uint64_t clientId)>;

    // refusals: where refusals are logged; null for the server's one log.
    explicit ConnectionGate(std::vector<AllowedNetwork> allowed, std::size_t limit = kConnectionLimit,
                            RefusalLog* refusals = nullptr);

    // The connection's token, or nullptr when it is refused. protocol
    // names it in the log ("rigctl", "flrig").
    std::shared_ptr<void> Admit(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol);

    // Where the gate finds the connections it may close to make room: one
    // call for each front end. Without a key holder, no connection is
    // closed (each might hold a key). Once either is given, Admit and
    // the calls run on the front ends' thread.
    void AddConnections(Connections connections);
    void SetKeyHolder(KeyHolder keyHolder);

    // How many admitted connections still hold their token.
    std::size_t Open() const;

private:
    struct Count;
    class Slot;

    // Closes the longest-idle connection that holds no key; false when
    // there is none.
    bool MakeRoom(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol);

    std::vector<AllowedNetwork> m_allowed;
    std::size_t m_limit;
    RefusalLog& m_refusals;
    std::shared_ptr<Count> m_count;
    std::vector<Connections> m_connections;
    KeyHolder m_keyHolder;
};

} // namespace server
