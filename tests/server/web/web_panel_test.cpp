// The web panel of the real zorvaned on a simulated unit, with raw
// clients: what a browser may refuse to send itself (a foreign Origin or
// Host, an upgrade without the token) is refused by the server, and the
// unit does not switch; what the page sends switches it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "sim/SimulatedUnit.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/web_socket_client.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using servertest::HttpClient;
using servertest::Response;
using servertest::WebSocketClient;

std::uint16_t PortAfter(const std::string& line, const std::string& prefix)
{
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(at + prefix.size())));
}

// A file that is missing or empty gives an empty string and no error, so the tests check the
// length of the token they read before they use it.
std::string FirstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The bytes of one masked text frame, as a client sends it.
std::string ClientTextFrame(const std::string& text)
{
    std::string frame;
    // 0x80 marks the final fragment and 0x01 the text opcode, so the whole message is in this one
    // frame.
    frame += static_cast<char>(0x81);
    // The high bit says that a mask follows. The key request is 17 bytes long, which gives 0x91.
    // Lengths of 126 and 127 are markers for a longer length field, which is not written here.
    frame += static_cast<char>(0x80 | text.size()); // under 126 bytes
    // The mask travels in the frame so that the server can undo the XOR. Fixed bytes serve as well
    // as random ones here and keep the frame the same on each run.
    const char mask[4] = {0x0f, 0x1e, 0x2d, 0x3c};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
}

// An absent origin or cookie leaves the header out altogether, which is not the same as sending it
// empty. The blank line at the end closes the request, so whatever a caller appends is already
// data behind it.
std::string Upgrade(const std::string& host, const std::optional<std::string>& origin,
                    const std::optional<std::string>& cookie = std::nullopt)
{
    // The handshake is otherwise complete, so a refusal has to come from the Host, Origin or
    // Cookie under test.
    std::string request = "GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin)
        request += "Origin: " + *origin + "\r\n";
    if (cookie)
        request += "Cookie: " + *cookie + "\r\n";
    return request + "\r\n";
}

class WebPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ports.Error().empty()) << ports.Error();
        unit = std::make_unique<sim::SimulatedUnit>(ports.Ports(), 3);
        ASSERT_TRUE(unit->Start()) << unit->Error();
        // The trace is set before any test starts the server, so the server's first frames are
        // recorded too.
        unit->SetTrace([this](const std::string& line) {
            std::lock_guard lock(m_framesMutex);
            m_frames.push_back(line);
        });
    }

    void StartServer(std::vector<std::string> extraEnvironment = {}, std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick a free port for each listener, so that runs side by side do
        // not collide. The port really taken is read from the server's output below.
        std::vector<std::string> arguments{"--port", "Com3",        "--listen", "127.0.0.1:0",
                                           "--flrig", "off",        "--web",    "127.0.0.1:0", "--verbose"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        testsupport::ChildOptions options;
        options.err = testsupport::Stream::AsOutput;
        options.endsWithThisProcess = true;
        options.endGrace = 5s;
        options.extraEnvironment = std::move(extraEnvironment);
        server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
        ASSERT_TRUE(server->Failure().empty()) << server->Failure();
        // The same text is used to find the line and to cut the port out of it, so it must match
        // the server's wording exactly. Waiting for it also keeps clients from connecting before
        // the server listens.
        const std::string prefix = "listening for the web panel on 127.0.0.1:";
        port = PortAfter(server->LineContaining(prefix, 10s), prefix);
        ASSERT_NE(port, 0) << server->OutputSoFar();
        here = "127.0.0.1:" + std::to_string(port);
    }

    // Whether the unit was ever sent TX.
    bool UnitSentTx()
    {
        // The whole record is searched, not the present state, so a TX that has already ended
        // still counts.
        std::lock_guard lock(m_framesMutex);
        for (const std::string& line : m_frames)
            if (line.rfind("frame FA 54", 0) == 0)
                return true;
        return false;
    }

    // The condition is tested before the deadline, so one that already holds returns at once
    // without sleeping. After about 10 s the result is false and the caller reports the failure.
    template <typename Done>
    static bool WaitUntil(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The refused request, with a key in the same write behind it: the
    // answer is 403, the server ends the connection (so it is done with
    // all of it), and the unit was never sent TX.
    void ExpectRefusedAndNothingDone(const std::string& request)
    {
        HttpClient client(port);
        ASSERT_TRUE(client.Connected()) << client.Error();
        const std::optional<Response> answer = client.Exchange(request + ClientTextFrame(R"({"request":"key"})"));
        ASSERT_TRUE(answer) << client.Error();
        EXPECT_EQ(answer->result_int(), 403);
        // This has to come before the checks on the unit: while the connection is open, the key
        // could still be waiting to be read, and the checks would pass too early.
        EXPECT_TRUE(client.EndedByServer()) << client.Error();
        EXPECT_FALSE(UnitSentTx());
        EXPECT_EQ(unit->State(), 'R');
    }

    // Members are destroyed in reverse order: the server goes first, then the unit, then the ports
    // directory. The mutex and the frames stand before the unit because its trace callback uses
    // them.
    std::mutex m_framesMutex;
    std::vector<std::string> m_frames;
    sim::ScopedPortsDirectory ports;
    std::unique_ptr<sim::SimulatedUnit> unit;
    std::unique_ptr<testsupport::RunningProgram> server;
    std::uint16_t port = 0;
    std::string here;
};

TEST_F(WebPanelTest, ForeignOriginOrHostOnTheUpgradeIsRefusedAndTheUnitStaysInRx)
{
    StartServer();
    // The third row has a Host and Origin that agree with each other, so comparing the two is not
    // enough to refuse it; the Host itself must be checked. The last row shows that this holds
    // without an Origin too.
    for (const auto& [host, origin] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {here, "http://evil.example"},
             {here, "null"},
             {"evil.example:" + std::to_string(port), "http://evil.example:" + std::to_string(port)},
             {"evil.example:" + std::to_string(port), std::nullopt},
         }) {
        SCOPED_TRACE(host + " " + origin.value_or("(no Origin)"));
        ExpectRefusedAndNothingDone(Upgrade(host, origin));
    }
    // The status is 403 for all the rows, so the log is what shows that both reasons for refusal
    // came up.
    EXPECT_FALSE(server->LineContaining("web: request for another host", 10s).empty());
    EXPECT_FALSE(server->LineContaining("web: request from another origin", 10s).empty());

    // The same key from the panel's own origin switches the unit.
    WebSocketClient page(port, {here, "http://" + here, {}});
    ASSERT_TRUE(page.Open()) << page.Error();
    ASSERT_TRUE(page.Send(R"({"request":"key","id":1})"));
    // Other messages may arrive first and are passed over. The default value lets a message
    // without an "answer" field simply not match.
    const std::optional<json> answer = page.ReadUntil([](const json& m) { return m.value("answer", "") == "key"; });
    ASSERT_TRUE(answer) << page.Error();
    EXPECT_EQ((*answer)["outcome"], "done");
    EXPECT_EQ((*answer)["unit"], "TX");
    // Read without waiting, so the answer "done" must not come before the unit has switched.
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_FALSE(server->LineContaining(" web asked TX", 10s).empty()) << server->OutputSoFar();
}

TEST_F(WebPanelTest, ForeignOriginOnPostIsRefusedAndSetsNoCookie)
{
    const std::string tokenFile = ports.ConfigHome() + "/panel-token";
    StartServer({"ZORVANED_WEB_TREAT_AS_REMOTE=1"}, {"--web-token", tokenFile});
    const std::string token = FirstLine(tokenFile);
    ASSERT_EQ(token.size(), 64u) << token;
    for (const std::string& origin : {std::string("http://evil.example"), std::string("null")}) {
        SCOPED_TRACE(origin);
        // The token is the right one, which leaves the Origin as the reason for the 403.
        const std::string body = "token=" + token;
        HttpClient client(port);
        const std::optional<Response> answer =
            client.Exchange("POST /token HTTP/1.1\r\nHost: " + here + "\r\nOrigin: " + origin +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(answer) << client.Error();
        EXPECT_EQ(answer->result_int(), 403);
        EXPECT_EQ(answer->count(boost::beast::http::field::set_cookie), 0u);
    }
    EXPECT_EQ(server->OutputSoFar().find(token), std::string::npos) << "the token is never logged";
}

// Treated as remote, the panel gives neither state nor keying without its
// token, whatever the Host and Origin; with the cookie the form sets, it
// does both.
TEST_F(WebPanelTest, TreatedAsRemoteItNeedsTheTokenForStateAndKeying)
{
    // No --web-token is given here, so this is the path the server chooses by itself under the
    // configuration directory.
    const std::string tokenFile = ports.ConfigHome() + "/zorvane/web-token";
    StartServer({"ZORVANED_WEB_TREAT_AS_REMOTE=1"});
    EXPECT_FALSE(server->LineContaining("web panel: made a new token in " + tokenFile, 10s).empty())
        << server->OutputSoFar();
    struct stat info {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &info), 0);
    // st_mode also holds the file type, so only the permission bits are compared: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Host and Origin are the panel's own, or the Origin is left out, so only the missing or wrong
    // token can cause these refusals.
    ExpectRefusedAndNothingDone(Upgrade(here, "http://" + here));
    ExpectRefusedAndNothingDone(Upgrade(here, std::nullopt));
    ExpectRefusedAndNothingDone(Upgrade(here, "http://" + here, "zorvane-token=0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(server->LineContaining("web: WebSocket without the panel's token", 10s).empty());

    const std::string token = FirstLine(tokenFile);
    ASSERT_EQ(token.size(), 64u) << token;
    const std::string body = "token=" + token;
    HttpClient form(port);
    const std::optional<Response> answer =
        form.Exchange("POST /token HTTP/1.1\r\nHost: " + here + "\r\nOrigin: http://" + here +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(answer) << form.Error();
    EXPECT_EQ(answer->result_int(), 303);
    const std::string setCookie((*answer)[boost::beast::http::field::set_cookie]);
    // Keeps only the name and value, as a browser would send them back: "zorvane-token=abc;
    // HttpOnly" becomes "zorvane-token=abc".
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    EXPECT_EQ(cookie, "zorvane-token=" + token);
    // HttpOnly hides the cookie from scripts in the page, and SameSite=Strict keeps the browser
    // from sending it with requests that other sites start.
    EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos) << setCookie;

    WebSocketClient page(port, {here, "http://" + here, cookie});
    ASSERT_TRUE(page.Open()) << page.Error();
    ASSERT_TRUE(page.Send(R"({"request":"watch"})"));
    // The first state may come before the server's first poll has
    // answered (unknown): RX follows once it has.
    const std::optional<json> state = page.ReadUntil([](const json& m) {
        return m.value("event", "") == "state" && m.value("unit", "") == "RX";
    });
    ASSERT_TRUE(state) << page.Error();
    ASSERT_TRUE(page.Send(R"({"request":"key","id":1})"));
    ASSERT_TRUE(page.ReadUntil([](const json& m) { return m.value("answer", "") == "key"; })) << page.Error();
    EXPECT_EQ(unit->State(), 'T');
    // Checked at the end, after the token has passed through the form and the cookie, with the
    // server running under --verbose.
    EXPECT_EQ(server->OutputSoFar().find(token), std::string::npos) << "the token is never logged";
}

// The page's socket is a client of its own: its key is named by its
// address and protocol, and undone when the socket drops.
TEST_F(WebPanelTest, SocketKeysAsAClientOfItsOwnAndItsDropUnkeys)
{
    StartServer();
    WebSocketClient page(port, {"localhost:" + std::to_string(port), "http://localhost:" + std::to_string(port), {}});
    ASSERT_TRUE(page.Open()) << page.Error();
    ASSERT_TRUE(page.Send(R"({"request":"watch","log":true})"));
    // Requiring "event" keeps an answer that carries a "unit" field from being taken for a state.
    ASSERT_TRUE(page.ReadUntil([](const json& m) { return m.value("unit", "") == "RX" && m.contains("event"); }));

    ASSERT_TRUE(page.Send(R"({"request":"key","id":"k"})"));
    // Waits for the state event and not for the answer to the key, because the "keyed" details are
    // read from the event.
    const std::optional<json> tx = page.ReadUntil([](const json& m) {
        return m.value("event", "") == "state" && m.value("unit", "") == "TX";
    });
    ASSERT_TRUE(tx) << page.Error();
    EXPECT_EQ((*tx)["keyed"]["protocol"], "web");
    // The local port of the page's socket is the one the server sees as its peer, so this ties the
    // key to this very connection.
    EXPECT_EQ((*tx)["keyed"]["by"], "127.0.0.1:" + std::to_string(page.LocalPort()));
    page.Drop();
    // The page sends no request to unkey, and the server needs time to notice the drop, hence the
    // polling. TX was seen above, so an 'R' here is a real return and not the starting state.
    EXPECT_TRUE(WaitUntil([this] { return unit->State() == 'R'; })) << server->OutputSoFar();
}

} // namespace
