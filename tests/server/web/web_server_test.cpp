// The web panel's HTTP and WebSocket layer with raw clients, in front of
// a station of the tests' own (the sequencer behind it is not what these
// tests look at): the checks of Host and Origin, the token and its
// cookie, the page as served, and the WebSocket as a client of the
// station.
#include "server/web/WebServer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/app/Log.h"
#include "server/net/RefusalLog.h"
#include "server/web/PanelPage.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/log_capture.h"
#include "tests/server/support/web_socket_client.h"
#include "tests/support/case_name.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using servertest::HttpClient;
using servertest::Response;
using servertest::WebSocketClient;
using tcp = asio::ip::tcp;

// A station of the tests' own: key puts it in TX, unkey in RX, the
// client that keyed last and goes abruptly puts it back in RX; every
// change is a state event to the watchers. It records what it was asked.
class TestStation final : public server::StationControl {
public:
    // The context is kept by reference: answers and events are posted to it, so it has to outlive
    // the station. The fixture declares io before station for that.
    explicit TestStation(asio::io_context& io) : m_io(io) {}

    // Copies, not references, so a test can compare the clients of several requests after those
    // calls have returned.
    struct Asked {
        control::Request request;
        server::Client client;
    };
    struct Gone {
        server::Client client;
        bool orderly;
    };

    // Records the request, applies it, posts the answer and then posts a state event, all under
    // one lock. The event is sent even if the unit did not change, as for a plain state request.
    void Command(const control::Request& request, const server::Client& client, AnswerDone done) override
    {
        std::lock_guard lock(m_mutex);
        m_asked.push_back({request, client});
        control::Answer answer;
        answer.request = request.kind;
        answer.id = request.id;
        // The same port as in m_station's initial value, so answers and state events agree.
        answer.port = 3;
        if (request.kind == control::RequestKind::Key) {
            m_station.unit = control::UnitReport::Tx;
            m_station.keyed = control::Keyer{client.address, client.protocol, control::UtcText(0), 0};
            // Remembered so that ClientGone can tell the keyer's end from that of some other
            // client.
            m_keyer = client.id;
        } else if (request.kind == control::RequestKind::Unkey) {
            // An unkey is taken from any client, not just from the one that keyed.
            Unkeyed();
        }
        // Read after the change above, so the answer to a key already says TX.
        answer.unit = m_station.unit;
        answer.reason = m_reason;
        // Posted, not called here: m_mutex is held and is not recursive, so a callback that came
        // back into the station, say through Now, would deadlock. The answer is captured by value
        // because the local one is gone by the time the handler runs.
        asio::post(m_io, [done = std::move(done), answer] { done(answer); });
        // Posted after the answer, so that a client that keyed reads its answer before the event
        // that shows TX.
        PublishLocked();
    }

    // Returns a copy taken under the lock, because tests read the station from their own thread
    // while the event thread changes it.
    control::Station Now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_station;
    }

    // The returned handle is the one owner of the sink, and the station keeps just a weak pointer.
    // Releasing the handle therefore ends the watch, with no call to undo it.
    std::shared_ptr<void> Watch(EventSink sink) override
    {
        std::lock_guard lock(m_mutex);
        auto entry = std::make_shared<EventSink>(std::move(sink));
        m_watchers.push_back(entry);
        // Counts watches ever begun and never goes down, so a test that finds 0 knows that no
        // socket got as far as watching, not even briefly.
        ++m_watches;
        return entry;
    }

    // Notes the end first, then undoes the key if the end was abrupt and this client was the last
    // to key. With an orderly end, or the end of some other client, the unit stays as it is and no
    // event is sent.
    void ClientGone(const server::Client& client, bool orderly) override
    {
        std::lock_guard lock(m_mutex);
        m_gone.push_back({client, orderly});
        if (!orderly && client.id == m_keyer) {
            Unkeyed();
            PublishLocked();
        }
    }

    // An event to every watcher, as the station sends one.
    void Publish(control::Event event)
    {
        // Taken here because PublishLocked expects the lock to be held already.
        std::lock_guard lock(m_mutex);
        PublishLocked(std::move(event));
    }
    void SetUnit(control::UnitReport unit)
    {
        std::lock_guard lock(m_mutex);
        m_station.unit = unit;
        PublishLocked();
    }

    // Hands out a copy, so the caller can walk the list without the lock while more requests come
    // in.
    std::vector<Asked> AskedSoFar() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<Gone> GoneSoFar() const
    {
        std::lock_guard lock(m_mutex);
        return m_gone;
    }
    int Watches() const
    {
        std::lock_guard lock(m_mutex);
        return m_watches;
    }
    // Goes through Now and so takes the lock; it must not be called from a method that already
    // holds it.
    control::UnitReport Unit() const { return Now().unit; }
    // What every answer gives as its reason.
    void SetReason(std::string reason)
    {
        std::lock_guard lock(m_mutex);
        m_reason = std::move(reason);
    }

private:
    // The caller holds m_mutex. This changes the state without telling the watchers; both callers
    // publish afterwards.
    void Unkeyed()
    {
        m_station.unit = control::UnitReport::Rx;
        m_station.keyed.reset();
        m_keyer = 0;
    }

    // The caller holds m_mutex. Without an event given, it builds a state event from m_station as
    // it is now, so an event shows the state at the time of the change even if the unit has
    // changed again before delivery.
    void PublishLocked(std::optional<control::Event> given = std::nullopt)
    {
        control::Event event;
        if (given) {
            event = std::move(*given);
        } else {
            event.kind = control::EventKind::State;
            event.time = control::UtcText(control::UnixMillisecondsNow());
            event.station = m_station;
        }
        // A copy of the list, so the handler can run without the mutex and a sink may call back
        // into the station. A watcher added after this point does not get this event.
        std::vector<std::weak_ptr<EventSink>> watchers = m_watchers;
        // Never from inside the call that caused it: on the event thread,
        // later.
        asio::post(m_io, [watchers, event] {
            // A watcher whose handle has been released yields null and is skipped. Otherwise the
            // locked pointer keeps the sink alive for the length of the call.
            for (const std::weak_ptr<EventSink>& weak : watchers)
                if (const std::shared_ptr<EventSink> sink = weak.lock())
                    (*sink)(event);
        });
    }

    asio::io_context& m_io;
    mutable std::mutex m_mutex;
    control::Station m_station{control::UnitReport::Rx, 3, {}, {}, {}};
    // The id of the client that keyed last, or 0 while nobody has the key. A web client's id must
    // therefore not be 0, which the key and unkey test checks.
    std::uint64_t m_keyer = 0;
    // Entries are not removed when a watch ends; they expire and are passed over when an event
    // goes out.
    std::vector<std::weak_ptr<EventSink>> m_watchers;
    std::vector<Asked> m_asked;
    std::vector<Gone> m_gone;
    int m_watches = 0;
    // Empty unless a test sets it. A long reason makes each answer large, which the test of the
    // queue limit uses to fill the connection quickly.
    std::string m_reason;
};

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The panel on 127.0.0.1 at a port the system chose, its event loop on a
// thread of its own; the tests are its clients.
class WebServerTest : public testing::Test {
protected:
    // The tests share one refusal log and come from the same loopback address, and each refused
    // upgrade waits for its own line in the log. What was remembered from an earlier test is
    // cleared first.
    void SetUp() override { server::ServerRefusalLog().Forget(); }
    // Also runs after a failed ASSERT. The thread has to be joined before the members go, because
    // destroying a joinable std::thread ends the whole process.
    void TearDown() override { Stop(); }

    // remote: as a listener not on loopback, with kToken.
    void StartPanel(bool remote = false)
    {
        server::WebAccess access;
        access.remote = remote;
        if (remote)
            access.token = kToken;
        // The last argument gives a new non-null object for each endpoint it is asked about.
        panel = std::make_unique<server::WebServer>(io, station, &tap, access,
                                                    [](const tcp::endpoint&) { return std::make_shared<int>(0); });
        std::string error;
        // Port 0 lets the system pick a free port, so test programs running side by side do not
        // collide. The ASSERT leaves just this function on failure, and the thread is then never
        // started.
        ASSERT_TRUE(panel->Listen({asio::ip::make_address("127.0.0.1"), 0}, &error)) << error;
        // Known only once Listen has bound the socket.
        port = panel->LocalEndpoints().front().port();
        // The Host value a browser would send for this panel, and the base for the Origin that
        // goes with it.
        here = "127.0.0.1:" + std::to_string(port);
        // Started last: until here no handler runs, so the panel can be set up from the test's
        // thread without posting.
        thread = std::thread([this] { io.run(); });
    }
    // May be called when the panel was never started or is already stopped: the thread is then not
    // joinable and nothing is done.
    void Stop()
    {
        if (!thread.joinable())
            return;
        // Closing is posted so that it runs on the thread that handles the panel's connections.
        // Releasing the work guard lets io.run() return once the remaining handlers are done;
        // without that, the join below would wait forever.
        asio::post(io, [this] {
            panel->Close();
            work.reset();
        });
        thread.join();
    }
    // Runs f on the event thread and blocks until its result is there, which is how tests reach
    // panel methods while the panel is running. Calling it from the event thread itself, or with
    // no thread running io, would wait forever.
    template <typename F>
    auto OnServerThread(F f)
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // The handshake of the panel's own page: Host and Origin name the listener, and there is no
    // cookie.
    WebSocketClient::Handshake Same() const { return {here, "http://" + here, std::nullopt}; }

    // A socket watching, with its first messages read: the answer and
    // the state event.
    std::unique_ptr<WebSocketClient> Watching(WebSocketClient::Handshake handshake, bool log = false)
    {
        // EXPECT is used in this helper because an ASSERT can only stand in a function that
        // returns void. A failure is reported and the client is still returned.
        auto client = std::make_unique<WebSocketClient>(port, std::move(handshake));
        EXPECT_TRUE(client->Open()) << client->Error();
        EXPECT_TRUE(client->Send(log ? R"({"request":"watch","log":true,"id":"w"})" : R"({"request":"watch","id":"w"})"));
        // Reads past the answer up to the first state event, so what a test reads next came after
        // the watch began.
        EXPECT_TRUE(client->ReadUntil([](const json& m) { return m.value("event", "") == "state"; }))
            << client->Error();
        return client;
    }

    // Ids are compared as JSON values, so the number 1 and the string "two" both work. Checking
    // for "answer" first keeps events, which may carry no id, away from the lookup.
    static bool IsAnswer(const json& message, const json& id) { return message.contains("answer") && message["id"] == id; }

    // Polls, because the server works on another thread and its effects show up some time after
    // the client's action. The condition is tried before the first sleep, and after 10 seconds the
    // result is false, leaving it to the caller to fail the test.
    bool WaitFor(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    servertest::LogCapture log; // before the tap: the lines go here, not to standard error
    asio::io_context io;
    // Keeps io.run() from returning while no connection has work pending; Stop releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Log lines may come from any thread, so the tap is given a way to move its work onto the
    // event thread.
    server::LogTap tap{[this](std::function<void()> f) { asio::post(io, std::move(f)); }};
    TestStation station{io};
    // Declared after io, tap and station, which it is built on. Members are destroyed in reverse
    // order, so the panel goes before them.
    std::unique_ptr<server::WebServer> panel;
    unsigned short port = 0;
    std::string here;
    std::thread thread;
};

// The extra fields must be whole header lines, each with its own CRLF. The last CRLF here is the
// empty line that ends the header.
std::string Get(const std::string& target, const std::string& host, const std::string& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// The bytes of one masked text frame, as a client sends it.
std::string ClientTextFrame(const std::string& text)
{
    std::string frame;
    // FIN set and opcode 1: a whole text message in one frame.
    frame += static_cast<char>(0x81);
    // The high bit says the payload is masked, as it must be from a client; the other seven bits
    // are the length. The key request is 17 bytes long, so this byte is 0x91. From 126 on, the
    // protocol uses a longer length form that is not built here.
    frame += static_cast<char>(0x80 | text.size()); // under 126 bytes
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    // Each byte is XORed with the mask byte at its index modulo 4, so byte 5 uses mask[1]. The
    // server gets the text back by the same operation.
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
}

// ---- The page

TEST_F(WebServerTest, PageIsServedWithItsOwnNonceAndNoExternalUrl)
{
    StartPanel();
    HttpClient client(port);
    ASSERT_TRUE(client.Connected()) << client.Error();
    const std::optional<Response> page = client.Exchange(Get("/", here));
    ASSERT_TRUE(page) << client.Error();
    EXPECT_EQ(page->result_int(), 200);
    EXPECT_EQ(std::string((*page)[boost::beast::http::field::content_type]), "text/html; charset=utf-8");
    const std::string body = page->body();
    // The placeholder of the template must be gone, replaced by the nonce of this response.
    EXPECT_EQ(body.find(std::string(server::kPanelNoncePlaceholder)), std::string::npos);

    // Script and style run by the response's own nonce only.
    const std::string policy((*page)["Content-Security-Policy"]);
    std::smatch nonce;
    ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([0-9a-f]{32})'"))) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    // The nonce in the header and those in the tags have to be the same, or the browser would run
    // neither the script nor the style.
    EXPECT_NE(body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
    EXPECT_NE(body.find("<style nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
    EXPECT_EQ(std::string((*page)["X-Frame-Options"]), "DENY");

    // Nothing from elsewhere: no URL with a scheme and a host, no
    // protocol-relative one, no element that loads anything.
    for (const char* pattern : {R"([a-zA-Z][a-zA-Z0-9+.-]*://[a-zA-Z0-9\[])", R"((src|href|action)\s*=\s*["']?//)",
                                R"(<(script|link|img|iframe|object|embed)[^>]*\b(src|href)\s*=)", R"(@import)",
                                R"(url\()"}) {
        std::smatch found;
        EXPECT_FALSE(std::regex_search(body, found, std::regex(pattern))) << pattern << ": " << found.str();
    }
    // A second page, a new nonce.
    const std::optional<Response> again = client.Exchange(Get("/", here));
    ASSERT_TRUE(again);
    // The nonce of the first response must not turn up in the policy of the second.
    EXPECT_EQ(std::string((*again)["Content-Security-Policy"]).find(nonce[1].str()), std::string::npos);
}

// What a client sent reaches the page's log as text: the page's code
// inserts each line with textContent, and nothing in it writes markup.
TEST_F(WebServerTest, PageInsertsLogLinesAsTextOnly)
{
    // The template is examined directly, so this test starts no panel.
    const std::string page(server::PanelPageTemplate());
    const std::size_t addLog = page.find("function addLog(");
    ASSERT_NE(addLog, std::string::npos);
    // Cuts out the function by its layout: from its name to the first closing brace indented by
    // two spaces on a line of its own. Indenting the page's script differently would move or lose
    // that end.
    const std::string body = page.substr(addLog, page.find("\n  }\n", addLog) - addLog);
    EXPECT_NE(body.find("item.textContent = "), std::string::npos) << body;
    EXPECT_NE(body.find("event.line"), std::string::npos) << body;
    // These are looked for in the whole page, not just in addLog, so a use elsewhere in the script
    // fails the test too.
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "createContextualFragment",
                             "DOMParser", "srcdoc", "eval(", "new Function"})
        EXPECT_EQ(page.find(sink), std::string::npos) << sink;
}

// ---- Host and Origin

struct RefusedCase {
    const char* name;
    const char* host;   // "@" stands for the listener's own 127.0.0.1:PORT
    const char* origin; // nullptr: none; "@" as above
    // Most cases ask for the WebSocket's path. The page and POST tests put their own path in its
    // place, but keep the foreign host where a case has one in its target.
    const char* target = "/ws";
};

// GoogleTest calls this to describe the parameter in its messages; without it a struct is shown as
// raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

std::string Fill(const char* text, const std::string& here)
{
    std::string filled(text);
    for (std::size_t at = filled.find('@'); at != std::string::npos; at = filled.find('@', at + here.size()))
        filled.replace(at, 1, here);
    return filled;
}

// In the cases with a bad Host, the Origin is either absent or names that same Host, so comparing
// the two would not refuse them: the Host itself has to be judged. The cases with "@" as Host and
// an Origin have a good Host, so there the Origin alone is the reason. The last case has a good
// Host field and a foreign one in the request line.
const RefusedCase kRefused[] = {
    {"ForeignHost", "evil.example:4540", "http://evil.example:4540"},
    {"ForeignHostWithoutOrigin", "evil.example", nullptr},
    {"NameBelowLocalhost", "x.localhost:4540", "http://x.localhost:4540"},
    {"LocalhostWithFinalDot", "localhost.:4540", "http://localhost.:4540"},
    {"BracketsFollowedByName", "[::1]evil.example", nullptr},
    {"PortThatIsNoNumber", "localhost:x", nullptr},
    {"ForeignOrigin", "@", "http://evil.example"},
    {"OriginOfOtherPort", "@", "http://127.0.0.1:1"},
    {"OriginWithOtherScheme", "@", "https://@"},
    {"NullOrigin", "@", "null"},
    {"OriginWithPath", "@", "http://@/"},
    {"AbsoluteTargetForAnotherHost", "@", nullptr, "http://evil.example/ws"},
};

// One list of cases for three kinds of request: the upgrade, the POST and the page. A case added
// to the list is tried on all three.
class WebRefusal : public WebServerTest, public testing::WithParamInterface<RefusedCase> {};

// Sent from a raw client, as a browser may refuse to send such fields
// itself. The upgrade carries a key in the same write: a server that
// upgraded anyway would hand it to the station.
TEST_P(WebRefusal, UpgradeIsAnswered403AndNothingIsDone)
{
    StartPanel();
    const RefusedCase& c = GetParam();
    // Apart from the fields under test this is a complete and valid upgrade, so a 403 comes from
    // the Host or Origin and not from a malformed handshake.
    std::string request = "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: " + Fill(c.host, here) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (c.origin)
        request += "Origin: " + Fill(c.origin, here) + "\r\n";
    // The empty line ends the header; the key's frame follows directly, without waiting for the
    // server's answer.
    request += "\r\n" + ClientTextFrame(R"({"request":"key"})");
    HttpClient client(port);
    ASSERT_TRUE(client.Connected());
    const std::optional<Response> answer = client.Exchange(request);
    ASSERT_TRUE(answer) << client.Error();
    EXPECT_EQ(answer->result_int(), 403);
    // A refused upgrade must also end the connection, not just answer on it.
    EXPECT_TRUE(client.EndedByServer()) << client.Error();
    EXPECT_TRUE(station.AskedSoFar().empty());
    EXPECT_EQ(station.Watches(), 0);
    EXPECT_EQ(station.Unit(), control::UnitReport::Rx);
    // Waited for, since the line is written on the server's side and may come after the client has
    // its answer.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("refused 127.0.0.1:"); })) << log.All();
}

// Builds the form as a browser would post it. Content-Length is taken from the body, and without
// an origin the field is left out altogether, which differs from sending it empty.
std::string TokenPost(const std::string& host, const std::optional<std::string>& origin, const std::string& body,
                      const std::string& target = "/token")
{
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (origin)
        request += "Origin: " + *origin + "\r\n";
    return request + "\r\n" + body;
}

// A POST alike: refused before its path is looked at.
TEST_P(WebRefusal, PostIsAnswered403)
{
    StartPanel();
    const RefusedCase& c = GetParam();
    // The case with an absolute target keeps its foreign host and just gets the form's path.
    const std::string target = std::string(c.target) == "/ws" ? "/token" : "http://evil.example/token";
    HttpClient client(port);
    const std::optional<Response> answer = client.Exchange(
        TokenPost(Fill(c.host, here), c.origin ? std::optional<std::string>(Fill(c.origin, here)) : std::nullopt,
                  std::string("token=") + kToken, target));
    ASSERT_TRUE(answer) << client.Error();
    // This panel is on loopback and has no token form, so a request that passed the checks would
    // get 404. The 403 shows that Host and Origin are judged first.
    EXPECT_EQ(answer->result_int(), 403);
}

TEST_P(WebRefusal, PageRequestIsAnswered403)
{
    StartPanel();
    const RefusedCase& c = GetParam();
    std::string extra = c.origin ? "Origin: " + Fill(c.origin, here) + "\r\n" : std::string();
    const std::string target = std::string(c.target) == "/ws" ? "/" : "http://evil.example/";
    HttpClient client(port);
    const std::optional<Response> answer = client.Exchange(Get(target, Fill(c.host, here), extra));
    ASSERT_TRUE(answer) << client.Error();
    EXPECT_EQ(answer->result_int(), 403);
    // The refusal carries nothing of the page.
    EXPECT_TRUE(answer->body().empty());
}

// The last argument makes each case's name part of the test's name, so the names in the list must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Web, WebRefusal, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(WebServerTest, RequestWithoutOrWithTwoHostsOrOriginsIsRefused)
{
    StartPanel();
    // No Host at all, then Host twice, then Origin twice. The repeated fields have the same,
    // correct value, so it is their number that gets the request refused.
    for (const std::string& fields :
         {std::string(), "Host: " + here + "\r\nHost: " + here + "\r\n",
          "Host: " + here + "\r\nOrigin: http://" + here + "\r\nOrigin: http://" + here + "\r\n"}) {
        SCOPED_TRACE(fields);
        HttpClient client(port);
        const std::optional<Response> answer = client.Exchange("GET / HTTP/1.1\r\n" + fields + "\r\n");
        ASSERT_TRUE(answer) << client.Error();
        EXPECT_EQ(answer->result_int(), 403);
    }
}

struct AcceptedHost {
    const char* name;
    const char* host; // "@": 127.0.0.1:PORT
    bool withOrigin;
};

const AcceptedHost kAccepted[] = {
    {"OwnAddress", "@", true},
    {"OwnAddressWithoutOrigin", "@", false},
    {"LocalhostThroughATunnel", "localhost:9999", true},
    {"LocalhostInCapitals", "LOCALHOST:4540", true},
    {"LocalhostWithoutPort", "localhost", true},
    {"OtherLoopbackAddress", "127.1.2.3:80", true},
    {"Ipv6Loopback", "[::1]:4540", true},
};

void PrintTo(const AcceptedHost& c, std::ostream* out) { *out << c.name; }

class WebAccepted : public WebServerTest, public testing::WithParamInterface<AcceptedHost> {};

TEST_P(WebAccepted, UpgradeWatchesTheStation)
{
    StartPanel();
    const AcceptedHost& c = GetParam();
    const std::string host = Fill(c.host, here);
    // The Origin is built from the Host that is sent, not from the listener's address, since the
    // two only have to agree with each other.
    auto client = Watching({host, c.withOrigin ? std::optional<std::string>("http://" + host) : std::nullopt, {}});
    EXPECT_EQ(station.Watches(), 1);
}

INSTANTIATE_TEST_SUITE_P(Web, WebAccepted, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<AcceptedHost>& info) { return info.param.name; });

// ---- The WebSocket as a client of the station

TEST_F(WebServerTest, WatchAnswersThenSendsTheStationAndEachChange)
{
    StartPanel();
    WebSocketClient client(port, Same());
    ASSERT_TRUE(client.Open()) << client.Error();
    // The id is a number here and has to come back as a number; other tests use strings.
    ASSERT_TRUE(client.Send(R"({"request":"watch","id":7})"));
    const std::optional<std::string> first = client.Read();
    ASSERT_TRUE(first) << client.Error();
    const json answer = json::parse(*first);
    EXPECT_EQ(answer["answer"], "watch");
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["outcome"], "done");
    // The current state follows the answer without any change at the station, so a page that has
    // just connected knows where it stands.
    const std::optional<std::string> second = client.Read();
    ASSERT_TRUE(second) << client.Error();
    const json state = json::parse(*second);
    EXPECT_EQ(state["event"], "state");
    EXPECT_EQ(state["unit"], "RX");
    EXPECT_EQ(state["port"], 3);

    station.SetUnit(control::UnitReport::Neither);
    const std::optional<json> change = client.ReadUntil([](const json& m) { return m.value("event", "") == "state"; });
    ASSERT_TRUE(change) << client.Error();
    EXPECT_EQ((*change)["unit"], "neither");

    // Not a state event: its reason goes out as given and is not filled in from the station.
    control::Event failSafe;
    failSafe.kind = control::EventKind::FailSafe;
    failSafe.reason = "TX time-out";
    failSafe.outcome = "unit to RX";
    station.Publish(failSafe);
    const std::optional<json> pushed = client.ReadUntil([](const json& m) { return m.value("event", "") == "fail-safe"; });
    ASSERT_TRUE(pushed) << client.Error();
    EXPECT_EQ((*pushed)["reason"], "TX time-out");
}

TEST_F(WebServerTest, KeyAndUnkeyGoToTheStationAsAWebClientOfTheirOwn)
{
    StartPanel();
    auto client = Watching(Same());
    ASSERT_TRUE(client->Send(R"({"request":"key","id":1})"));
    const std::optional<json> keyed = client->ReadUntil([](const json& m) { return IsAnswer(m, 1); });
    ASSERT_TRUE(keyed) << client->Error();
    EXPECT_EQ((*keyed)["answer"], "key");
    EXPECT_EQ((*keyed)["unit"], "TX");
    // Answers carry a unit too, so "event" is asked for as well to tell the state event from them.
    const std::optional<json> tx = client->ReadUntil([](const json& m) { return m.value("unit", "") == "TX" && m.contains("event"); });
    ASSERT_TRUE(tx) << client->Error();
    EXPECT_EQ((*tx)["keyed"]["protocol"], "web");

    ASSERT_TRUE(client->Send(R"({"request":"unkey","id":"two"})"));
    ASSERT_TRUE(client->ReadUntil([](const json& m) { return IsAnswer(m, "two"); })) << client->Error();

    const std::vector<TestStation::Asked> asked = station.AskedSoFar();
    // Just the key and the unkey: the watch request is not passed to Command.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].request.kind, control::RequestKind::Key);
    EXPECT_EQ(asked[1].request.kind, control::RequestKind::Unkey);
    EXPECT_EQ(asked[0].client.protocol, "web");
    // The address is the client's own end of the connection, which tells two browsers on one
    // machine apart.
    EXPECT_EQ(asked[0].client.address, "127.0.0.1:" + std::to_string(client->LocalPort()));
    // Both requests come from one socket and so carry one id; by it the station knows whose end
    // undoes the key.
    EXPECT_EQ(asked[0].client.id, asked[1].client.id);
    EXPECT_NE(asked[0].client.id, 0u);
}

// A browser whose socket drops (the tab closed, the phone gone) is an
// abrupt end, as a rigctl client's without q: the station undoes its key.
TEST_F(WebServerTest, SocketThatDropsIsAnAbruptEndAndGoodbyeAnOrderlyOne)
{
    StartPanel();
    for (const bool goodbye : {false, true}) {
        SCOPED_TRACE(goodbye ? "goodbye" : "dropped");
        auto client = Watching(Same());
        ASSERT_TRUE(client->Send(R"({"request":"key","id":1})"));
        ASSERT_TRUE(client->ReadUntil([](const json& m) { return IsAnswer(m, 1); }));
        // The station keeps its records across both rounds, so the new end is recognised by the
        // count going up by one.
        const std::size_t before = station.GoneSoFar().size();
        if (goodbye) {
            ASSERT_TRUE(client->Send(R"({"request":"goodbye","id":2})"));
            const std::optional<json> answer = client->ReadUntil([](const json& m) { return IsAnswer(m, 2); });
            ASSERT_TRUE(answer) << client->Error();
            EXPECT_EQ((*answer)["answer"], "goodbye");
            EXPECT_TRUE(client->EndedByServer());
            // 1000 is the WebSocket code for a normal closure.
            EXPECT_EQ(client->CloseCode(), 1000u);
        } else {
            client->Drop();
        }
        ASSERT_TRUE(WaitFor([&] { return station.GoneSoFar().size() == before + 1; }));
        const TestStation::Gone gone = station.GoneSoFar().back();
        EXPECT_EQ(gone.orderly, goodbye);
        EXPECT_EQ(gone.client.protocol, "web");
        // The end is recorded and the key undone under one lock, so once the new record is visible
        // the unit is settled: still TX after the goodbye, RX after the drop.
        EXPECT_EQ(station.Unit(), goodbye ? control::UnitReport::Tx : control::UnitReport::Rx);
    }
}

// A browser's close frame without the goodbye (a tab closed) is abrupt
// too: only the goodbye leaves the key.
TEST_F(WebServerTest, CloseFrameWithoutGoodbyeIsAnAbruptEnd)
{
    StartPanel();
    auto client = Watching(Same());
    ASSERT_TRUE(client->Send(R"({"request":"key","id":1})"));
    ASSERT_TRUE(client->ReadUntil([](const json& m) { return IsAnswer(m, 1); }));
    // Ends the WebSocket with a proper closing handshake, unlike Drop, and still counts as abrupt.
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return !station.GoneSoFar().empty(); }));
    EXPECT_FALSE(station.GoneSoFar().back().orderly);
    EXPECT_EQ(station.Unit(), control::UnitReport::Rx);
}

TEST_F(WebServerTest, MessageThatIsNoRequestEndsTheSocket)
{
    StartPanel();
    // Three ways to be wrong: text that is not JSON, JSON that is not an object, and an object
    // whose request is unknown.
    for (const char* message : {"T 1", "[]", R"({"request":"launch"})"}) {
        SCOPED_TRACE(message);
        auto client = Watching(Same());
        const std::size_t before = station.GoneSoFar().size();
        ASSERT_TRUE(client->Send(message));
        EXPECT_TRUE(client->EndedByServer()) << client->Error();
        // 1008 is the WebSocket code for a message that breaks the endpoint's policy.
        EXPECT_EQ(client->CloseCode(), 1008u);
        ASSERT_TRUE(WaitFor([&] { return station.GoneSoFar().size() == before + 1; }));
        EXPECT_FALSE(station.GoneSoFar().back().orderly);
    }
    EXPECT_TRUE(station.AskedSoFar().empty());
}

TEST_F(WebServerTest, WatchWithLogSendsTheLastLinesThenEachNewOne)
{
    // Logged before the panel starts: the fixture's tap already exists and collects them, so a
    // browser can be shown what came before it.
    for (int i = 1; i <= 25; ++i)
        server::Log(server::LogKind::Info, "before " + std::to_string(i));
    StartPanel();
    WebSocketClient client(port, Same());
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.Send(R"({"request":"watch","log":true})"));
    std::vector<std::string> lines;
    // The answer and the state event may come in between, so just the log events are counted, up
    // to the number the tap keeps.
    while (lines.size() < server::LogTap::kKept) {
        const std::optional<std::string> text = client.Read();
        ASSERT_TRUE(text) << client.Error();
        const json message = json::parse(*text);
        if (message.value("event", "") == "log")
            lines.push_back(message["line"]);
    }
    // 25 lines were logged and the last 20 are kept, so the first one sent is number 25 - 20 + 1 =
    // 6.
    EXPECT_EQ(lines.front(), "before 6");
    EXPECT_EQ(lines.back(), "before 25");

    // Client input, as text in JSON: the page shows it as text.
    server::Log(server::LogKind::Refusal, "refused 127.0.0.1:1 rigctl: <img src=x onerror=alert(1)>");
    const std::optional<json> line = client.ReadUntil([](const json& m) { return m.value("event", "") == "log"; });
    ASSERT_TRUE(line) << client.Error();
    EXPECT_EQ((*line)["line"], "refused 127.0.0.1:1 rigctl: <img src=x onerror=alert(1)>");
    // A line logged as a refusal reaches the page with the level "warning".
    EXPECT_EQ((*line)["level"], "warning");
}

// Reads on a thread of its own until the connection ends, counting what
// it read and keeping the last state event.
class Reader {
public:
    // Takes over a client that is already open. From here on it is the reading thread that reads
    // from it.
    explicit Reader(std::unique_ptr<WebSocketClient> client) : m_client(std::move(client))
    {
        m_thread = std::thread([this] {
            // Ends when a read gives nothing, either because the connection is over or because 60
            // seconds passed without a message.
            while (const std::optional<std::string> text = m_client->Read(60s)) {
                const json message = json::parse(*text, nullptr, false);
                std::lock_guard lock(m_mutex);
                ++m_read;
                if (message.value("event", "") == "state")
                    m_lastUnit = message.value("unit", "");
            }
            m_ended = true;
        });
    }
    // The drop comes first so that a read in progress returns; the join would otherwise wait until
    // that read timed out.
    ~Reader()
    {
        m_client->Drop();
        m_thread.join();
    }
    bool Ended() const { return m_ended; }
    std::string LastUnit() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastUnit;
    }
    unsigned short LocalPort() const { return m_client->LocalPort(); }

private:
    std::unique_ptr<WebSocketClient> m_client;
    mutable std::mutex m_mutex;
    int m_read = 0;
    std::string m_lastUnit;
    // Atomic because the test's thread asks for it without taking the mutex.
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// A browser that takes nothing and answers no ping (its tab frozen, its
// network gone) is let go after the idle time, abruptly; one that reads
// stays, however long it is open.
TEST_F(WebServerTest, BrowserThatAnswersNoPingIsLetGo)
{
    StartPanel();
    // Set on the event thread, and before any socket is opened, so that both sockets below get the
    // short idle time.
    OnServerThread([this] {
        panel->SetSocketIdle(400ms);
        return 0;
    });
    // Nothing reads from this client after the watch began, so the server's pings stay unanswered.
    auto stalled = Watching(Same());
    Reader reading(Watching(Same()));
    ASSERT_TRUE(WaitFor([&] { return !station.GoneSoFar().empty(); }));
    // The local port shows that it was the stalled client that was let go, and not the one that
    // reads.
    EXPECT_EQ(station.GoneSoFar().front().client.address, "127.0.0.1:" + std::to_string(stalled->LocalPort()));
    EXPECT_FALSE(station.GoneSoFar().front().orderly);
    // Several idle times more: the reader answers the pings.
    std::this_thread::sleep_for(1600ms);
    // The pause above is four idle times of 400 ms; a reader that did not count as alive would
    // have been let go by now.
    EXPECT_EQ(station.GoneSoFar().size(), 1u);
    EXPECT_FALSE(reading.Ended());
}

// A flood of log lines (a client that sends one bad request after
// another, under --verbose) never costs a browser its socket, and so a
// key: lines it is slow to take are left out, and the newest state still
// comes.
TEST_F(WebServerTest, FloodOfLogLinesLeavesTheSocketOpenAndTheStateFresh)
{
    StartPanel();
    auto stalled = Watching(Same());
    Reader reading(Watching(Same()));
    control::Event event;
    event.kind = control::EventKind::Log;
    event.level = "info";
    event.line = std::string(1000, 'x');
    // 200 batches of 100 lines make 20,000 lines of 1,000 characters, about 20 MB for each socket,
    // far more than a client that reads nothing can be sent.
    for (int batch = 0; batch < 200; ++batch) {
        for (int i = 0; i < 100; ++i)
            station.Publish(event);
        // Even batches set neither and odd ones RX, so TX does not occur during the flood. Seeing
        // it afterwards means that the newest state arrived and not an older one.
        station.SetUnit(batch % 2 ? control::UnitReport::Rx : control::UnitReport::Neither);
    }
    station.SetUnit(control::UnitReport::Tx);
    EXPECT_TRUE(WaitFor([&] { return reading.LastUnit() == "TX"; })) << reading.LastUnit();
    EXPECT_TRUE(station.GoneSoFar().empty());
    EXPECT_FALSE(reading.Ended());
    // The one that read nothing meanwhile gets the newest state, and is
    // told how many lines it missed once it has taken the rest.
    std::string lastUnit;
    // The last unit is kept from one message to the next, and the notice about missing lines
    // counts only if the newest state seen by then is TX. Both have to reach the client for the
    // read to succeed.
    const std::optional<json> after = stalled->ReadUntil([&](const json& m) {
        if (m.value("event", "") == "state")
            lastUnit = m.value("unit", "");
        const std::string line = m.value("line", "");
        return lastUnit == "TX" && line.find("log lines left out") != std::string::npos;
    });
    EXPECT_TRUE(after) << stalled->Error();
}

// Answers are never dropped: a client that asks and asks and reads none
// of them is let go at the limit, instead of the server holding ever more.
TEST_F(WebServerTest, ClientThatReadsNoAnswersIsLetGoAtTheLimit)
{
    StartPanel();
    // With 4,000 characters in each answer, the connection's buffers fill after few of them and
    // the rest has to wait in the server's queue.
    station.SetReason(std::string(4000, 'r'));
    auto stalled = Watching(Same());
    int sent = 0;
    // Stops when the station hears of the end, when sending fails, or at a bound that keeps the
    // test finite. The first two may come in either order, so the end is waited for below.
    while (sent < 100000 && station.GoneSoFar().empty() && stalled->Send(R"({"request":"state"})"))
        ++sent;
    ASSERT_TRUE(WaitFor([&] { return !station.GoneSoFar().empty(); })) << sent << " sent";
    EXPECT_FALSE(station.GoneSoFar().front().orderly);
    EXPECT_TRUE(log.Contains("browser not taking its messages")) << log.All();
    // The client must not be let go early: at least as many requests as the queue has places were
    // sent before the end.
    EXPECT_GE(sent, static_cast<int>(server::WebServer::kQueueLimit));
}

TEST_F(WebServerTest, CloseEndsEverySocketAbruptly)
{
    StartPanel();
    auto first = Watching(Same());
    auto second = Watching(Same());
    // Asked on the event thread, which is the one that changes the panel's sockets.
    EXPECT_EQ(OnServerThread([this] { return panel->Sockets(); }), 2u);
    EXPECT_EQ(OnServerThread([this] { return panel->Connections().size(); }), 2u);
    // TearDown closes the panel a second time, so Close has to bear being called again.
    OnServerThread([this] {
        panel->Close();
        return 0;
    });
    // Checked without waiting: the station must have been told of both ends by the time Close
    // returns.
    EXPECT_EQ(station.GoneSoFar().size(), 2u);
    for (const TestStation::Gone& gone : station.GoneSoFar())
        EXPECT_FALSE(gone.orderly);
    EXPECT_TRUE(first->EndedByServer());
    EXPECT_TRUE(second->EndedByServer());
}

// ---- The token, where the panel is remote

TEST_F(WebServerTest, WithoutTheTokenNoStateAndNoKeying)
{
    StartPanel(true);
    for (const std::optional<std::string>& cookie :
         {std::optional<std::string>(), std::optional<std::string>(std::string(server::kWebTokenCookie) + "=wrongwrongwrongwrong"),
          std::optional<std::string>("other=" + std::string(kToken))}) {
        SCOPED_TRACE(cookie.value_or("no cookie"));
        // Host and Origin are correct here, so the 403 can only be due to the token.
        WebSocketClient client(port, {here, "http://" + here, cookie});
        EXPECT_FALSE(client.Open());
        EXPECT_EQ(client.Status(), 403u) << client.Error();
    }
    EXPECT_EQ(station.Watches(), 0);
    EXPECT_TRUE(station.AskedSoFar().empty());

    HttpClient http(port);
    const std::optional<Response> session = http.Exchange(Get("/session", here));
    ASSERT_TRUE(session) << http.Error();
    // The page asks /session which case it is in: "needed" here, "ok" with the right cookie,
    // "none" on a loopback panel.
    EXPECT_EQ(json::parse(session->body())["token"], "needed");
    // The page itself holds no state and is served: it asks for the token.
    const std::optional<Response> page = http.Exchange(Get("/", here));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result_int(), 200);
}

TEST_F(WebServerTest, RightTokenSetsAStrictHttpOnlyCookieThatOpensTheSocket)
{
    StartPanel(true);
    const auto post = [this](const std::string& body) {
        HttpClient client(port);
        return client.Exchange(TokenPost(here, "http://" + here, body));
    };
    // The token without its first character, an empty one, the right value in a field of another
    // name, and the token with one character more. A comparison of just a part would let some of
    // these pass.
    for (const std::string& wrong : {std::string("token=") + std::string(kToken).substr(1), std::string("token="),
                                     std::string("nothing=") + kToken, std::string("token=") + kToken + "0"}) {
        SCOPED_TRACE(wrong);
        const std::optional<Response> answer = post(wrong);
        ASSERT_TRUE(answer);
        // A 303 makes the browser fetch the next page with GET, so reloading it does not post the
        // form again.
        EXPECT_EQ(answer->result_int(), 303);
        EXPECT_EQ(std::string((*answer)[boost::beast::http::field::location]), "/?token=wrong");
        EXPECT_EQ(answer->count(boost::beast::http::field::set_cookie), 0u);
    }

    const std::optional<Response> right = post(std::string("token=") + kToken);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->result_int(), 303);
    EXPECT_EQ(std::string((*right)[boost::beast::http::field::location]), "/");
    const std::string cookie((*right)[boost::beast::http::field::set_cookie]);
    // The semicolon directly after the token shows that the value is exactly the token, with
    // nothing added.
    EXPECT_TRUE(cookie.starts_with(std::string(server::kWebTokenCookie) + "=" + kToken + ";")) << cookie;
    for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " in " << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP would then drop it";
    // Two of the wrong forms above contain the whole token as well, so this covers what is logged
    // for refused posts too.
    EXPECT_FALSE(log.Contains(kToken)) << "the token is never logged";

    const std::string sent = std::string(server::kWebTokenCookie) + "=" + kToken;
    HttpClient http(port);
    // The token's cookie comes second in the field, so the server has to look through all the
    // pairs.
    const std::optional<Response> session = http.Exchange(Get("/session", here, "Cookie: a=b; " + sent + "\r\n"));
    ASSERT_TRUE(session);
    EXPECT_EQ(json::parse(session->body())["token"], "ok");

    auto client = Watching({here, "http://" + here, "a=b; " + sent});
    ASSERT_TRUE(client->Send(R"({"request":"key","id":1})"));
    ASSERT_TRUE(client->ReadUntil([](const json& m) { return IsAnswer(m, 1); }));
    EXPECT_EQ(station.Unit(), control::UnitReport::Tx);
}

// Remote, the station may be reached by any of its names, so any Host
// passes; the Origin must still name that same host.
TEST_F(WebServerTest, RemotePanelTakesAnyHostButOnlyItsOwnOrigin)
{
    StartPanel(true);
    const std::string cookie = std::string(server::kWebTokenCookie) + "=" + kToken;
    // The connection goes to the loopback listener as before; it is the Host field that carries
    // another name.
    auto client = Watching({"station.example:4540", "http://station.example:4540", cookie});
    WebSocketClient foreign(port, {"station.example:4540", "http://evil.example", cookie});
    EXPECT_FALSE(foreign.Open());
    EXPECT_EQ(foreign.Status(), 403u);
}

// The token form is the panel's one POST that does anything: from a page
// elsewhere, even with the right token, it sets no cookie.
TEST_F(WebServerTest, TokenFormFromAnotherOriginSetsNoCookie)
{
    StartPanel(true);
    // Another host, another port, another scheme, the "null" origin and an origin with a path. The
    // token is right each time, so the Origin alone decides.
    for (const std::string& origin : {std::string("http://evil.example"), std::string("http://127.0.0.1:1"), "https://" + here,
                                      std::string("null"), "http://" + here + "/"}) {
        SCOPED_TRACE(origin);
        HttpClient client(port);
        const std::optional<Response> answer = client.Exchange(TokenPost(here, origin, std::string("token=") + kToken));
        ASSERT_TRUE(answer) << client.Error();
        EXPECT_EQ(answer->result_int(), 403);
        EXPECT_EQ(answer->count(boost::beast::http::field::set_cookie), 0u);
    }
}

TEST_F(WebServerTest, LoopbackPanelHasNoTokenForm)
{
    StartPanel();
    HttpClient client(port);
    const std::optional<Response> session = client.Exchange(Get("/session", here));
    ASSERT_TRUE(session);
    EXPECT_EQ(json::parse(session->body())["token"], "none");
    // Host and Origin are right, so the request gets past those checks, and the 404 says that the
    // form does not exist here.
    const std::optional<Response> post = client.Exchange(TokenPost(here, "http://" + here, std::string("token=") + kToken));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->result_int(), 404);
}

TEST_F(WebServerTest, OtherPathsAndMethodsAreNotServed)
{
    StartPanel();
    HttpClient client(port);
    const std::optional<Response> missing = client.Exchange(Get("/etc/passwd", here));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result_int(), 404);
    // The path is one the panel serves, so it is the method that is refused.
    const std::optional<Response> put = client.Exchange("PUT / HTTP/1.1\r\nHost: " + here + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->result_int(), 405);
    // The WebSocket's path without the upgrade fields: a bad request, which starts no watch.
    const std::optional<Response> plain = client.Exchange(Get("/ws", here));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->result_int(), 400);
    EXPECT_EQ(station.Watches(), 0);
}

} // namespace
