/*
 * Decides whether a new peer gets one of a limited number of connection slots. Admit checks the
 * address first, then raises a shared atomic count and returns a Slot whose destructor lowers it
 * again. At the limit it calls MakeRoom, which may close the idlest connection that does not hold
 * the key, and then looks at the count once more.
 */
#include "server/net/ConnectionGate.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/net/AddressText.h"

namespace server {

struct ConnectionGate::Count {
    std::atomic<std::size_t> open{0};
};

// One admitted connection: gives its slot back when it goes.
class ConnectionGate::Slot {
public:
    // Does not raise the count: Admit has done so already, and the destructor gives back that one
    // slot. A copy would give it back twice, hence the deleted copying.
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

ConnectionGate::ConnectionGate(std::vector<AllowedNetwork> allowed, std::size_t limit, RefusalLog* refusals)
    : m_allowed(std::move(allowed))
    , m_limit(limit)
    , m_refusals(refusals ? *refusals : ServerRefusalLog())
    , m_count(std::make_shared<Count>())
{
}

std::shared_ptr<void> ConnectionGate::Admit(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol)
{
    const auto refuse = [&](const std::string& why) {
        m_refusals.Refuse(peer, protocol, why);
        return nullptr;
    };

    const boost::asio::ip::address address = peer.address();
    // With an empty list none_of is true, so every peer is refused.
    if (std::none_of(m_allowed.begin(), m_allowed.end(),
                     [&address](const AllowedNetwork& network) { return network.Contains(address); }))
        return refuse("not in the allowed addresses");

    // Taken only while below the limit, even when tokens are dropped on
    // other threads meanwhile.
    std::size_t open = m_count->open.load();
    // Limits one Admit to closing a single connection, even when another thread takes the freed
    // slot first.
    bool roomMade = false;
    // A failed exchange stores the current count in open, so each pass tests a fresh value. With a
    // limit of 64 and 63 open, two racing threads cannot both store 64: the loser reads 64 and
    // enters the branch for a full gate.
    do {
        if (open >= m_limit) {
            if (roomMade || !MakeRoom(peer, protocol))
                return refuse(std::to_string(m_limit) + " connections already");
            roomMade = true;
            open = m_count->open.load();
            if (open >= m_limit) // the closed one's token is held elsewhere still
                return refuse(std::to_string(m_limit) + " connections already");
        }
    } while (!m_count->open.compare_exchange_weak(open, open + 1));
    // The slot is already counted here, but no Slot exists yet to release it if the allocation
    // throws.
    try {
        return std::make_shared<Slot>(m_count);
    } catch (...) {
        m_count->open.fetch_sub(1);
        throw;
    }
}

bool ConnectionGate::MakeRoom(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol)
{
    // Without this callback the key's holder cannot be told from the others, so nothing is closed.
    if (!m_keyHolder)
        return false;
    // The time is compared first, so m_keyHolder is asked only about a connection that would
    // become the new choice. On equal times the earlier one stays.
    std::optional<OpenConnection> idlest;
    for (const Connections& connections : m_connections)
        for (OpenConnection& connection : connections())
            if ((!idlest || connection.lastRequest < idlest->lastRequest) && !m_keyHolder(connection.client.id))
                idlest = std::move(connection);
    if (!idlest || !idlest->close)
        return false;
    // Whole seconds, or whole milliseconds under one second.
    const auto since = std::chrono::steady_clock::now() - idlest->lastRequest;
    const std::chrono::nanoseconds idle = since >= std::chrono::seconds(1)
        ? std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::seconds>(since))
        : std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::milliseconds>(since));
    Log(LogKind::Refusal, std::to_string(m_limit) + " connections open: closing " + idlest->client.Label() + " (client " +
        std::to_string(idlest->client.id) + "), idle for " + DurationText(idle) + ", to admit " +
        EndpointText(peer) + " " + std::string(protocol));
    idlest->close();
    return true;
}

void ConnectionGate::AddConnections(Connections connections)
{
    m_connections.push_back(std::move(connections));
}

void ConnectionGate::SetKeyHolder(KeyHolder keyHolder)
{
    m_keyHolder = std::move(keyHolder);
}

std::size_t ConnectionGate::Open() const { return m_count->open.load(); }

} // namespace server
