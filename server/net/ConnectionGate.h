// Which client connections are admitted: those from an allowed address,
// while fewer than the limit are open. Both protocols share the count.
//
// Admit hands out a token that the connection holds for its life; the
// slot is free again once the last copy of the token is gone. A token
// keeps the count it belongs to alive, so it may outlive the gate, and it
// may be dropped on any thread. Each refusal is one log line naming the
// peer, the protocol and why.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/net/AllowedNetwork.h"

namespace server {

inline constexpr std::size_t kConnectionLimit = 64;

// The one log line of a refusal, for the gate and for a front end that
// refuses a request: "refused 127.0.0.1:41022 flrig: <why>". `peer` as
// EndpointText writes it.
void LogRefusal(std::string_view peer, std::string_view protocol, const std::string& why);

class ConnectionGate {
public:
    explicit ConnectionGate(std::vector<AllowedNetwork> allowed, std::size_t limit = kConnectionLimit);

    // The connection's token, or nullptr when it is refused. protocol
    // names it in the log ("rigctl", "flrig").
    std::shared_ptr<void> Admit(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol);

    // How many admitted connections still hold their token.
    std::size_t Open() const;

private:
    struct Count;
    class Slot;

    std::vector<AllowedNetwork> m_allowed;
    std::size_t m_limit;
    std::shared_ptr<Count> m_count;
};

} // namespace server
