// Which connections the gate admits: by the allowed addresses, and no more
// than the limit at a time over both protocols.
#include "server/net/ConnectionGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/AllowedNetwork.h"
#include "tests/server/support/log_capture.h"
#include "tests/support/case_name.h"

namespace {

namespace ip = boost::asio::ip;
using server::AllowedNetwork;
using server::ConnectionGate;
using servertest::LogCapture;

// The default port is the 50312 in the expected log lines. make_address throws on text that is no
// address.
ip::tcp::endpoint Peer(const std::string& address, unsigned short port = 50312)
{
    return {ip::make_address(address), port};
}

// Reports a text that does not parse and goes on, because ASSERT cannot be used in a function that
// returns a value. The bad entry is left out, so later checks run against a shorter list.
std::vector<AllowedNetwork> Networks(const std::vector<std::string>& texts)
{
    std::vector<AllowedNetwork> networks;
    for (const std::string& text : texts) {
        std::string why;
        const std::optional<AllowedNetwork> network = AllowedNetwork::Parse(text, why);
        if (!network)
            ADD_FAILURE() << text << ": " << why;
        else
            networks.push_back(*network);
    }
    return networks;
}

// One peer tried against one list. As an empty list stands for the default here, a truly empty one
// is tested in AnEmptyListAdmitsNobody.
struct AddressCase {
    const char* situation;
    std::vector<std::string> allow; // empty: the default, LoopbackNetworks()
    std::string peer;
    bool admitted;
};
TESTSUPPORT_PRINTS_SITUATION(AddressCase)

class GateAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(GateAddressTest, AdmitsOnlyAllowedPeersAndLogsEachRefusal)
{
    const AddressCase& c = GetParam();
    // A log of the case's own, so that refusals of the same kind in earlier cases cannot hold back
    // the line expected here. It is declared before the gate, which gets its address, and so is
    // destroyed after it.
    server::RefusalLog refusals;
    ConnectionGate gate(c.allow.empty() ? server::LoopbackNetworks() : Networks(c.allow), server::kConnectionLimit,
                        &refusals);
    const ip::tcp::endpoint peer = Peer(c.peer);
    LogCapture capture;

    // Kept in a variable because the token holds the slot: dropped at once, it would bring Open()
    // back to 0 before the check.
    const std::shared_ptr<void> token = gate.Admit(peer, "rigctl");

    EXPECT_EQ(token != nullptr, c.admitted);
    EXPECT_EQ(gate.Open(), c.admitted ? 1u : 0u);
    if (c.admitted) {
        EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
    } else {
        // A mapped IPv4 peer is named by its IPv4 address.
        const std::string mapped = "::ffff:";
        const bool isMapped = c.peer.rfind(mapped, 0) == 0;
        const std::string shown = isMapped                  ? c.peer.substr(mapped.size()) + ":50312"
                                  : peer.address().is_v6() ? "[" + c.peer + "]:50312"
                                                           : c.peer + ":50312";
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"refused " + shown + " rigctl: not in the allowed addresses"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    DefaultLoopback, GateAddressTest,
    ::testing::Values(AddressCase{"IPv4 loopback", {}, "127.0.0.1", true},
                      AddressCase{"anywhere in 127/8", {}, "127.255.0.9", true},
                      AddressCase{"IPv6 loopback", {}, "::1", true},
                      AddressCase{"IPv4 loopback mapped", {}, "::ffff:127.0.0.1", true},
                      AddressCase{"a home network address", {}, "192.168.1.5", false},
                      AddressCase{"a home network address mapped", {}, "::ffff:192.168.1.5", false},
                      AddressCase{"the unspecified IPv4 address", {}, "0.0.0.0", false},
                      AddressCase{"next to IPv6 loopback", {}, "::2", false},
                      AddressCase{"IPv4-compatible loopback is no loopback", {}, "::127.0.0.1", false},
                      AddressCase{"link-local IPv6", {}, "fe80::1", false}),
    testsupport::SituationName{});

INSTANTIATE_TEST_SUITE_P(
    Given, GateAddressTest,
    ::testing::Values(
        AddressCase{"first address of a /24", {"192.168.1.0/24"}, "192.168.1.0", true},
        AddressCase{"last address of a /24", {"192.168.1.0/24"}, "192.168.1.255", true},
        AddressCase{"next network to a /24", {"192.168.1.0/24"}, "192.168.2.1", false},
        AddressCase{"a /24 member mapped", {"192.168.1.0/24"}, "::ffff:192.168.1.7", true},
        AddressCase{"a list replaces the loopback default", {"192.168.1.0/24"}, "127.0.0.1", false},
        AddressCase{"one address", {"10.0.0.5"}, "10.0.0.5", true},
        AddressCase{"next to one address", {"10.0.0.5"}, "10.0.0.6", false},
        AddressCase{"one address mapped", {"10.0.0.5"}, "::ffff:10.0.0.5", true},
        AddressCase{"a unique local IPv6 network", {"fd00::/8"}, "fd12:3456::1", true},
        AddressCase{"outside a unique local IPv6 network", {"fd00::/8"}, "fe00::1", false},
        AddressCase{"IPv6 loopback only, IPv4 loopback comes", {"::1/128"}, "127.0.0.1", false},
        AddressCase{"IPv4 loopback only, IPv6 loopback comes", {"127.0.0.1"}, "::1", false},
        AddressCase{"a mapped entry admits the IPv4 peer", {"::ffff:10.0.0.0/104"}, "10.1.2.3", true},
        AddressCase{"a mapped entry admits the mapped peer", {"::ffff:10.0.0.0/104"}, "::ffff:10.1.2.3", true},
        AddressCase{"all of IPv6 admits no IPv4 peer", {"::/0"}, "::ffff:192.0.2.1", false},
        AddressCase{"all of IPv6", {"::/0"}, "2001:db8::1", true},
        AddressCase{"all of IPv4 admits a mapped peer", {"0.0.0.0/0"}, "::ffff:203.0.113.5", true},
        AddressCase{"all of IPv4 admits no IPv6 peer", {"0.0.0.0/0"}, "2001:db8::1", false},
        AddressCase{"a link-local peer with its scope", {"fe80::/10"}, "fe80::1%1", true},
        AddressCase{"the second entry of several", {"10.0.0.0/8", "fd00::/8", "192.168.0.0/16"}, "192.168.7.7", true},
        AddressCase{"none of several entries", {"10.0.0.0/8", "fd00::/8"}, "172.16.0.1", false}),
    testsupport::SituationName{});

TEST(ConnectionGate, AnEmptyListAdmitsNobody)
{
    server::RefusalLog refusals;
    ConnectionGate gate({}, server::kConnectionLimit, &refusals);
    LogCapture capture;
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1"), "rigctl"), nullptr);
    // The other protocol makes this a refusal of another kind. Two for rigctl within a second
    // would share a line, and the count below would be 1.
    EXPECT_EQ(gate.Admit(Peer("::1"), "flrig"), nullptr);
    EXPECT_EQ(capture.Lines().size(), 2u);
}

TEST(ConnectionGate, The65thConnectionOverBothProtocolsIsRefusedUntilOneEnds)
{
    server::RefusalLog refusals;
    ConnectionGate gate(server::LoopbackNetworks(), server::kConnectionLimit, &refusals);
    std::vector<std::shared_ptr<void>> tokens;
    // The 64 is written out instead of using kConnectionLimit, so a changed constant shows up
    // here. The protocols alternate to show that they draw on the same slots.
    for (unsigned short i = 0; i < 64; ++i) {
        tokens.push_back(gate.Admit(Peer("127.0.0.1", static_cast<unsigned short>(40000 + i)),
                                    i % 2 == 0 ? "rigctl" : "flrig"));
        ASSERT_NE(tokens.back(), nullptr) << "connection " << i + 1;
    }
    EXPECT_EQ(gate.Open(), 64u);

    LogCapture capture;
    EXPECT_EQ(gate.Admit(Peer("::1", 40064), "flrig"), nullptr);
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40065), "rigctl"), nullptr);
    // An address that is not allowed is refused for that, full or not.
    EXPECT_EQ(gate.Admit(Peer("192.0.2.1", 40066), "rigctl"), nullptr);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "refused [::1]:40064 flrig: 64 connections already",
                                 "refused 127.0.0.1:40065 rigctl: 64 connections already",
                                 "refused 192.0.2.1:40066 rigctl: not in the allowed addresses",
                             }));

    // A copy of a token holds the slot as the token does.
    std::shared_ptr<void> copy = tokens[10];
    // The slot comes back when the last owner lets go, so Open() stays at 64 here and drops to 63
    // at copy.reset().
    tokens[10].reset();
    EXPECT_EQ(gate.Open(), 64u);
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40067), "rigctl"), nullptr);
    copy.reset();
    EXPECT_EQ(gate.Open(), 63u);

    tokens[10] = gate.Admit(Peer("127.0.0.1", 40068), "flrig");
    EXPECT_NE(tokens[10], nullptr);
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40069), "flrig"), nullptr);
    tokens.clear();
    EXPECT_EQ(gate.Open(), 0u);
}

TEST(ConnectionGate, TheLimitIsTheGatesOwn)
{
    server::RefusalLog refusals;
    ConnectionGate small(server::LoopbackNetworks(), 2, &refusals);
    ConnectionGate other(server::LoopbackNetworks(), 2, &refusals);
    const std::shared_ptr<void> a = small.Admit(Peer("127.0.0.1"), "rigctl");
    // The same address and port as the first: the gate counts tokens, not distinct peers.
    const std::shared_ptr<void> b = small.Admit(Peer("127.0.0.1"), "rigctl");
    LogCapture capture;
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(small.Admit(Peer("127.0.0.1"), "rigctl"), nullptr);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"refused 127.0.0.1:50312 rigctl: 2 connections already"});
    EXPECT_NE(other.Admit(Peer("127.0.0.1"), "rigctl"), nullptr);
}

TEST(ConnectionGate, TokensMayOutliveTheGate)
{
    // Declared outside the block, so the tokens are still held when the gate is destroyed.
    std::vector<std::shared_ptr<void>> tokens;
    {
        ConnectionGate gate(server::LoopbackNetworks(), 3);
        for (int i = 0; i < 3; ++i)
            tokens.push_back(gate.Admit(Peer("127.0.0.1"), "rigctl"));
    }
    // Under the sanitizers a token that reached into the gone gate fails
    // here; without them the tokens must still go quietly.
    ASSERT_EQ(tokens.size(), 3u);
    for (const std::shared_ptr<void>& token : tokens)
        EXPECT_NE(token, nullptr);
    // Gives the slots back after the gate is gone, so whatever a token updates must still exist by
    // then.
    tokens.clear();
}

// At the limit the gate closes the connection idle longest that holds no
// key, over every front end, to admit the newcomer; it says so in the log.
// When every connection holds a key, the newcomer is refused.
TEST(ConnectionGate, AtTheLimitClosesTheLongestIdleWithoutAKey)
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    // A connection as a front end would keep it. The entry owns the token, so erasing the entry is
    // what frees the slot.
    struct Held {
        server::Client client;
        Clock::time_point lastRequest;
        std::shared_ptr<void> token;
    };
    server::RefusalLog refusals;
    ConnectionGate gate(server::LoopbackNetworks(), 3, &refusals);
    // An hour back, so that the offsets below, up to 50 minutes, lie in the past. A smaller offset
    // means a longer idle time: client 1 at 0 min has idled 60 minutes, client 3 at 10 min has
    // idled 50, and client 2 at 20 min has idled 40.
    const Clock::time_point start = Clock::now() - 1h;
    // One list a front end; client 1 is idle longest, and keyed.
    std::vector<Held> rigctl, flrig;
    // The key holder set below reads this by reference, so a later assignment changes who holds a
    // key without another call to the gate.
    std::vector<std::uint64_t> keyers{1};
    const auto admit = [&](std::vector<Held>& list, std::uint64_t id, std::string protocol, Clock::duration idleSince) {
        // The gate is asked before the list is touched, because Admit may close a connection and
        // so erase from these same lists. The port is 40000 + id, which ties the log lines to the
        // clients.
        std::shared_ptr<void> token = gate.Admit(Peer("127.0.0.1", static_cast<unsigned short>(40000 + id)), protocol);
        if (!token)
            return false;
        list.push_back({server::Client{id, "127.0.0.1:" + std::to_string(40000 + id), protocol}, start + idleSince,
                        std::move(token)});
        return true;
    };
    // Makes a function that takes a fresh snapshot of one list whenever it is called, so clients
    // admitted after AddConnections are seen. The closer copies the id and searches by it, since
    // erasing moves the entries behind the erased one.
    const auto listed = [](std::vector<Held>& list) {
        return [&list] {
            std::vector<server::OpenConnection> open;
            for (Held& held : list)
                open.push_back({held.client, held.lastRequest, [&list, id = held.client.id] {
                                    std::erase_if(list, [id](const Held& h) { return h.client.id == id; });
                                }});
            return open;
        };
    };
    gate.AddConnections(listed(rigctl));
    gate.AddConnections(listed(flrig));
    ASSERT_TRUE(admit(rigctl, 1, "rigctl", 0min));
    ASSERT_TRUE(admit(rigctl, 2, "rigctl", 20min));
    ASSERT_TRUE(admit(flrig, 3, "flrig", 10min));

    LogCapture capture;
    // Without a key holder, no connection is known to hold none.
    EXPECT_FALSE(admit(rigctl, 4, "rigctl", 30min));
    gate.SetKeyHolder([&keyers](std::uint64_t id) { return std::count(keyers.begin(), keyers.end(), id) != 0; });
    // Client 1 idles longest but holds a key; client 3, on the other port,
    // comes next.
    EXPECT_TRUE(admit(rigctl, 5, "rigctl", 40min));
    // Client 3 is gone and client 5 has its slot, which leaves 1, 2 and 5 on the rigctl list.
    EXPECT_EQ(flrig.size(), 0u);
    EXPECT_EQ(rigctl.size(), 3u);
    EXPECT_EQ(gate.Open(), 3u);
    keyers = {1, 2, 5};
    EXPECT_FALSE(admit(flrig, 6, "flrig", 50min));
    EXPECT_EQ(rigctl.size(), 3u);
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u) << capture.All();
    EXPECT_EQ(lines[0], "refused 127.0.0.1:40004 rigctl: 3 connections already");
    // Compared up to the number, which comes from the real clock: about 3000 s, the 60 minutes
    // less 10.
    EXPECT_EQ(lines[1].rfind("3 connections open: closing 127.0.0.1:40003 flrig (client 3), idle for ", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find(" s, to admit 127.0.0.1:40005 rigctl"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "refused 127.0.0.1:40006 flrig: 3 connections already");
}

// A connection idle less than a second is not said to be idle for 0 s.
TEST(ConnectionGate, SaysHowLongTheClosedConnectionWasIdleBelowASecond)
{
    server::RefusalLog refusals;
    ConnectionGate gate(server::LoopbackNetworks(), 1, &refusals);
    const std::shared_ptr<void> held = gate.Admit(Peer("127.0.0.1", 40001), "rigctl");
    ASSERT_NE(held, nullptr);
    const auto since = std::chrono::steady_clock::now() - std::chrono::milliseconds(900);
    gate.AddConnections([&] {
        // The closer leaves held alone, so the gate logs the closing and still finds no free slot.
        return std::vector<server::OpenConnection>{
            {server::Client{1, "127.0.0.1:40001", "rigctl"}, since, [] {}}};
    });
    gate.SetKeyHolder([](std::uint64_t) { return false; });
    LogCapture capture;
    // Its slot is held here still: the newcomer is refused after the line.
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40002), "flrig"), nullptr);
    // Kept in a variable because the match points into the searched string, which must live until
    // match[1] is read.
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines.front(), match, std::regex("idle for (\\d+) ms, to admit")))
        << lines.front();
    EXPECT_GE(std::stoi(match[1]), 900) << lines.front();
}

// A flood of refusals of one kind (protocol and reason) is one line a
// second; the next line allowed says how many were left out. Other kinds
// have lines of their own meanwhile.
TEST(ConnectionGate, RefusalsOfOneKindAreOneLineASecondWithACount)
{
    using namespace std::chrono_literals;
    // A clock moved by hand: the log asks the function for the time, so the test sets each moment
    // exactly and does not sleep.
    server::RefusalLog::Clock::time_point now{};
    server::RefusalLog refusals([&now] { return now; });
    ConnectionGate gate(server::LoopbackNetworks(), 1, &refusals);
    const std::shared_ptr<void> held = gate.Admit(Peer("127.0.0.1", 1), "rigctl");
    ASSERT_NE(held, nullptr);
    LogCapture capture;
    // Refusals at 0, 90, 180 and so on to 810 ms: the first gets a line and nine are left out. The
    // last step leaves the clock at 900 ms.
    for (unsigned short i = 0; i < 10; ++i, now += 90ms)
        EXPECT_EQ(gate.Admit(Peer("127.0.0.1", static_cast<unsigned short>(40000 + i)), "rigctl"), nullptr);
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 41000), "flrig"), nullptr);
    EXPECT_EQ(gate.Admit(Peer("192.0.2.1", 42000), "rigctl"), nullptr);
    // Still within a second of the line at 0 ms, so this is the tenth left out.
    now = server::RefusalLog::Clock::time_point{} + 999ms;
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40010), "rigctl"), nullptr);
    // Exactly 1000 ms after the first line is enough for the next, which reports the 9 + 1 = 10
    // left out.
    now += 1ms;
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40011), "rigctl"), nullptr);
    // Nothing left out since the last line: no count.
    now += 5s;
    EXPECT_EQ(gate.Admit(Peer("127.0.0.1", 40012), "rigctl"), nullptr);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "refused 127.0.0.1:40000 rigctl: 1 connections already",
                                   "refused 127.0.0.1:41000 flrig: 1 connections already",
                                   "refused 192.0.2.1:42000 rigctl: not in the allowed addresses",
                                   "refused 127.0.0.1:40011 rigctl: 1 connections already (10 more refused)",
                                   "refused 127.0.0.1:40012 rigctl: 1 connections already",
                               }));
}

// The front ends' own refusals (a request they turn away) take the same
// path, under the same limit.
TEST(ConnectionGate, FrontEndsRefuseThroughTheSameLog)
{
    // LogRefusal takes no log of the test's own, so refusals from tests run earlier could
    // otherwise hold back the first line.
    server::ServerRefusalLog().Forget();
    LogCapture capture;
    server::LogRefusal(Peer("127.0.0.1", 40000), "rigctl", "a test's own reason");
    server::LogRefusal(Peer("127.0.0.1", 40001), "rigctl", "a test's own reason");
    // Forgotten, the next one has a line again.
    server::ServerRefusalLog().Forget();
    server::LogRefusal(Peer("127.0.0.1", 40002), "rigctl", "a test's own reason");
    // The second refusal is of the same kind within the second and has no line. The last line does
    // not count it either: Forget drops the number left out too.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"refused 127.0.0.1:40000 rigctl: a test's own reason",
                                                         "refused 127.0.0.1:40002 rigctl: a test's own reason"}));
}

// Connections come and go on more threads than the limit admits: the
// count never passes the limit, and every slot comes back.
TEST(ConnectionGate, NeverAdmitsMoreThanTheLimitAcrossThreads)
{
    constexpr std::size_t kLimit = 3;
    server::RefusalLog refusals;
    ConnectionGate gate(server::LoopbackNetworks(), kLimit, &refusals);
    LogCapture capture; // the refusals, kept off standard error
    // The test's own count of tokens held, so the gate is not checked against its own Open().
    std::atomic<std::size_t> holding{0};
    std::atomic<std::size_t> most{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::shared_ptr<void> token = gate.Admit(Peer("127.0.0.1"), "rigctl");
                if (!token)
                    continue;
                ++admitted;
                const std::size_t now = ++holding;
                std::size_t seen = most.load();
                // Raises most to now unless it is already as high. A failed exchange loads the
                // current value into seen, so the loop ends once now is stored or another thread
                // has stored as much.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Counted down before the token goes: with the slot freed first, another thread
                // could be admitted while this one still counted, and 4 would be seen under a
                // limit of 3.
                --holding;
                token.reset();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // At most, not exactly, as the threads need not overlap enough to fill all three slots. The
    // next check rules out a run that admitted nobody, which would pass here too.
    EXPECT_LE(most.load(), kLimit);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(gate.Open(), 0u);
    EXPECT_NE(gate.Admit(Peer("127.0.0.1"), "rigctl"), nullptr);
}

} // namespace
