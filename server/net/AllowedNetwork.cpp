#include "server/net/AllowedNetwork.h"

#include "server/app/Text.h"

namespace server {

namespace {

namespace ip = boost::asio::ip;

constexpr unsigned kMappedPrefix = 96; // ::ffff:0:0/96 holds the IPv4-mapped addresses

// The address without its scope (a link-local peer's "%eth0"), which a
// network does not have.
ip::address_v6 Unscoped(const ip::address_v6& address) { return ip::address_v6(address.to_bytes()); }

std::optional<unsigned> ReadPrefix(std::string_view text, unsigned longest, std::string& why)
{
    // Three digits at the most, as the longest (128) is written.
    const std::optional<unsigned> value = text.size() <= 3 ? ParseInteger<unsigned>(text) : std::nullopt;
    // With an IPv4 entry "/33" fails here against a longest of 32; "/0" passes and matches the
    // whole family.
    if (!value || *value > longest) {
        why = "invalid prefix length '" + std::string(text) + "' (expected 0 ... " + std::to_string(longest) + ")";
        return std::nullopt;
    }
    return value;
}

} // namespace

AllowedNetwork::AllowedNetwork(const ip::network_v4& network)
    : m_network(network.canonical())
{
}

AllowedNetwork::AllowedNetwork(const ip::network_v6& network)
    : m_network(ip::network_v6(Unscoped(network.address()), network.prefix_length()).canonical())
{
}

std::optional<AllowedNetwork> AllowedNetwork::Parse(std::string_view text, std::string& why)
{
    const std::size_t slash = text.find('/');
    // Without a slash, find gives npos and substr takes the whole text.
    const std::string_view addressText = text.substr(0, slash);
    // A scope ("fe80::1%eth0") names an interface, not a network.
    const bool scoped = addressText.find('%') != std::string_view::npos;
    boost::system::error_code error;
    ip::address address;
    if (!scoped)
        address = ip::make_address(std::string(addressText), error);
    // error stays clear when make_address was skipped, so scoped has to be tested beside it.
    if (scoped || error) {
        why = "'" + std::string(addressText) + "' is not an IPv4 or IPv6 address";
        return std::nullopt;
    }
    const unsigned longest = address.is_v4() ? 32 : 128;
    unsigned prefix = longest;
    if (slash != std::string_view::npos) {
        const std::optional<unsigned> read = ReadPrefix(text.substr(slash + 1), longest, why);
        if (!read)
            return std::nullopt;
        prefix = *read;
    }

    // An IPv4-mapped entry stands for the IPv4 one, as a mapped peer does.
    ip::address written = address;
    unsigned length = prefix;
    if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= kMappedPrefix) {
        written = ip::make_address_v4(ip::v4_mapped, address.to_v6());
        length = prefix - kMappedPrefix;
    }
    const auto shortLength = static_cast<unsigned short>(length);
    AllowedNetwork network = written.is_v4() ? AllowedNetwork(ip::network_v4(written.to_v4(), shortLength))
                                             : AllowedNetwork(ip::network_v6(written.to_v6(), shortLength));
    const ip::address base =
        std::visit([](const auto& held) { return ip::address(held.address()); }, network.m_network);
    if (base != written) {
        why = "'" + std::string(addressText) + "' has bits set beyond the prefix length " + std::to_string(prefix) +
              " (the network is " + network.Text() + "; one address is written without '/')";
        return std::nullopt;
    }
    return network;
}

bool AllowedNetwork::Contains(const ip::address& peer) const
{
    ip::address address = peer;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());

    if (const auto* v4 = std::get_if<ip::network_v4>(&m_network)) {
        return address.is_v4() && ip::network_v4(address.to_v4(), v4->prefix_length()).network() == v4->network();
    }
    const auto& v6 = std::get<ip::network_v6>(m_network);
    // Addresses with different scopes compare unequal, so a link-local peer would miss its entry
    // if its scope stayed on.
    return address.is_v6() &&
           ip::network_v6(Unscoped(address.to_v6()), v6.prefix_length()).network() == v6.network();
}

std::string AllowedNetwork::Text() const
{
    return std::visit([](const auto& network) { return network.to_string(); }, m_network);
}

std::vector<AllowedNetwork> LoopbackNetworks()
{
    return {AllowedNetwork(ip::make_network_v4("127.0.0.0/8")), AllowedNetwork(ip::make_network_v6("::1/128"))};
}

} // namespace server
