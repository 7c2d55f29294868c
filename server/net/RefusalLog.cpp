/*
 * Writes refusal lines at a limited rate for each kind. Both LogRefusal forms go to one shared
 * instance, and the endpoint form of Refuse turns the address into text for the other. That one
 * decides under the mutex whether a line is due, then builds and writes it with the mutex
 * released, so slow logging holds up no other thread's decision.
 */
#include "server/net/RefusalLog.h"

#include "server/app/Log.h"
#include "server/net/AddressText.h"

namespace server {

RefusalLog::RefusalLog(Now now, Clock::duration interval)
    : m_now(std::move(now)), m_interval(interval)
{
}

void RefusalLog::Refuse(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol, std::string_view why,
                        std::string_view detail)
{
    Refuse(EndpointText(peer), protocol, why, detail);
}

void RefusalLog::Refuse(std::string_view peer, std::string_view protocol, std::string_view why,
                        std::string_view detail)
{
    std::uint64_t unlogged = 0;
    {
        std::lock_guard lock(m_mutex);
        // Read under the lock, so a thread that waited for it does not compare an older time. The
        // clock must not call back into this log: the mutex is not recursive.
        const Clock::time_point now = m_now();
        auto kind = m_kinds.find(std::make_pair(std::string(protocol), std::string(why)));
        if (kind == m_kinds.end()) {
            kind = m_kinds.emplace(std::make_pair(std::string(protocol), std::string(why)), Kind{now, 0}).first;
        } else if (now - kind->second.lastLine < m_interval) {
            // lastLine stays as it is, so a steady flood still gets its line. With a 1 s interval,
            // refusals at 0, 0.4, 0.9 and 1.0 s give a line, two counts, then a line with "(2 more
            // refused)".
            ++kind->second.unlogged;
            return;
        } else {
            unlogged = kind->second.unlogged;
            kind->second = Kind{now, 0};
        }
    }
    std::string line = "refused " + std::string(peer) + " " + std::string(protocol) + ": " + std::string(why);
    if (!detail.empty())
        line += " (" + std::string(detail) + ")";
    if (unlogged != 0)
        line += " (" + std::to_string(unlogged) + " more refused)";
    Log(LogKind::Refusal, line);
}

void RefusalLog::Forget()
{
    std::lock_guard lock(m_mutex);
    m_kinds.clear();
}

RefusalLog& ServerRefusalLog()
{
    static RefusalLog log;
    return log;
}

void LogRefusal(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol, std::string_view why,
                std::string_view detail)
{
    ServerRefusalLog().Refuse(peer, protocol, why, detail);
}

void LogRefusal(std::string_view peer, std::string_view protocol, std::string_view why, std::string_view detail)
{
    ServerRefusalLog().Refuse(peer, protocol, why, detail);
}

} // namespace server
