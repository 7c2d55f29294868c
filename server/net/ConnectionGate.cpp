#include "server/net/ConnectionGate.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "server/net/AddressText.h"
#include "server/app/Log.h"

namespace server {

void LogRefusal(std::string_view peer, std::string_view protocol, const std::string& why)
{
    Log("refused " + std::string(peer) + " " + std::string(protocol) + ": " + why);
}

struct ConnectionGate::Count {
    std::atomic<std::size_t> open{0};
};

// One admitted connection: gives its slot back when it goes.
class ConnectionGate::Slot {
public:
    explicit Slot(std::shared_ptr<Count> count)
        : m_count(std::move(count))
    {
    }
    ~Slot() { m_count->open.fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<Count> m_count;
};

ConnectionGate::ConnectionGate(std::vector<AllowedNetwork> allowed, std::size_t limit)
    : m_allowed(std::move(allowed))
    , m_limit(limit)
    , m_count(std::make_shared<Count>())
{
}

std::shared_ptr<void> ConnectionGate::Admit(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol)
{
    const auto refuse = [&](const std::string& why) {
        LogRefusal(EndpointText(peer), protocol, why);
        return nullptr;
    };

    const boost::asio::ip::address address = peer.address();
    if (std::none_of(m_allowed.begin(), m_allowed.end(),
                     [&address](const AllowedNetwork& network) { return network.Contains(address); }))
        return refuse("not in the allowed addresses");

    // Taken only while below the limit, even when tokens are dropped on
    // other threads meanwhile.
    std::size_t open = m_count->open.load();
    do {
        if (open >= m_limit)
            return refuse(std::to_string(m_limit) + " connections already");
    } while (!m_count->open.compare_exchange_weak(open, open + 1));
    try {
        return std::make_shared<Slot>(m_count);
    } catch (...) {
        m_count->open.fetch_sub(1);
        throw;
    }
}

std::size_t ConnectionGate::Open() const { return m_count->open.load(); }

} // namespace server
