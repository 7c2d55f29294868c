/*
 * Runs a real FlrigServer on loopback sockets, with a FakeStation in place of the unit, and checks
 * three sides of it: what clients receive, what the station was asked and told, and what is
 * logged. The clients are the real rigctl and curl programs as child processes, and HttpClient
 * where a test needs control over the bytes sent. The fixture listens in SetUp but runs the event
 * loop only from Start, so a test prepares the station, stall time and further listeners before
 * the server's thread exists. Most cases are rows of tables fed to parameterized tests.
 * Connections end on the server's thread, so tests wait with WaitGone before they look at how one
 * ended.
 */
#include "server/flrig/FlrigServer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/flrig/FlrigConnection.h"
#include "server/app/Log.h"
#include "server/flrig/XmlRpc.h"
#include "server/net/RefusalLog.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/fake_station.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptors.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using server::XmlRpcValue;
using servertest::HamlibCall;
using servertest::HttpClient;
using servertest::Post;
using servertest::Response;
using servertest::FakeStation;

// The log lines written while it lives.
class LogLines {
public:
    // Refusals before it are forgotten: each kind has its line again.
    LogLines()
    {
        server::ServerRefusalLog().Forget();
        // SetLogSink hands back the sink it replaces, and the destructor puts that one back. The
        // new sink captures this object, so it must not stay installed after the object is gone.
        m_previous = server::SetLogSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~LogLines() { server::SetLogSink(std::move(m_previous)); }
    bool Has(const std::string& part) const
    {
        // The test searches while the server's thread may still be logging, so reading takes the
        // same lock as the sink.
        std::lock_guard lock(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    std::vector<std::string> Containing(const std::string& part) const
    {
        // The matches are copied out under the lock, in the order they were written, so the caller
        // can go through them while further lines arrive.
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        std::copy_if(m_lines.begin(), m_lines.end(), std::back_inserter(found),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
        return found;
    }

private:
    server::LogSink m_previous;
    // Mutable so that the const searches can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The server on 127.0.0.1 at a port the system chose, its event loop on a
// thread of its own; the tests are its clients.
class FlrigServerTest : public testing::Test {
protected:
    // Nothing runs the event loop yet, so the server can be called straight from the test's thread
    // here. Port 0 lets the system choose, which keeps test programs running side by side from
    // colliding; the chosen port is then read back from LocalEndpoints.
    void SetUp() override
    {
        // The callback gives a fresh, non-null pointer for whatever endpoint it is asked about.
        server = std::make_unique<server::FlrigServer>(io, station,
                                                       [](const tcp::endpoint&) { return std::make_shared<int>(0); });
        std::string error;
        ASSERT_TRUE(server->Listen({asio::ip::make_address("127.0.0.1"), 0}, &error)) << error;
        ASSERT_EQ(server->LocalEndpoints().size(), 1u);
        port = server->LocalEndpoints().front().port();
        ASSERT_NE(port, 0);
    }
    // Also runs when a failed ASSERT left the test early. Without the join in Stop, destroying a
    // thread that still runs would end the whole test program.
    void TearDown() override { Stop(); }

    void Start()
    {
        // Calling it again does nothing while the thread is there. Stop depends on that, as it
        // calls Start whether or not the test did.
        if (!thread.joinable())
            thread = std::thread([this] { io.run(); });
    }
    // Closes the server on its thread and waits for the thread to end.
    void Stop()
    {
        if (stopped)
            return;
        // Makes a later call return at once, such as TearDown's after a test that stopped the
        // server itself.
        stopped = true;
        // The close is posted because connections and listeners are in use on the server's thread.
        // Dropping the work guard in the same handler lets run() return once the handlers that
        // closing leaves behind have finished.
        asio::post(io, [this] {
            server->Close();
            work.reset();
        });
        // A test that failed or was skipped before its own Start still has the close waiting in
        // the queue; the loop has to run for it, and join needs a thread.
        Start();
        thread.join();
    }
    // Runs on the server's thread and waits for it.
    template <typename F>
    auto OnServerThread(F f)
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    std::optional<Response> CallMethod(HttpClient& client, std::string_view method)
    {
        return client.Exchange(Post(HamlibCall(method)));
    }

    // The order of these members matters. The station and the server are built on io and the
    // server on the station, and members are destroyed in reverse, so the server goes first and io
    // after both.
    asio::io_context io;
    // Keeps run() from returning when no handler is pending, until Stop resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    FakeStation station{io};
    std::unique_ptr<server::FlrigServer> server;
    unsigned short port = 0;
    std::thread thread;
    bool stopped = false;
};

// ---- Hamlib's FLRig backend, the real rigctl

struct RigctlCase {
    const char* situation;
    // The words that follow the connection arguments on the command line. One row may hold several
    // commands, as "F", "7074000", "f" does: it sets the frequency and reads it back in the same
    // run.
    std::vector<std::string> commands;
    FakeStation::Values before;
    const char* failing; // a request the station fails, "" for none
    // The code the station fails with; looked at only when failing is not empty.
    int code;
    std::string out; // what rigctl prints; for a failure, how it begins
    FakeStation::Values after;
};
TESTSUPPORT_PRINTS_SITUATION(RigctlCase)

FakeStation::Values With(void (*change)(FakeStation::Values&))
{
    // Starts from the default values, so a row states only what differs: a change that sets ptt to
    // "1" leaves frequency, mode, passband and split as they are by default. The argument is a
    // plain function pointer, so the lambdas in the tables may capture nothing.
    FakeStation::Values values;
    change(values);
    return values;
}

// Compares these five fields and no others; a field added to Values goes unchecked by the rigctl
// rows until it is listed here.
bool Same(const FakeStation::Values& a, const FakeStation::Values& b)
{
    return a.frequency == b.frequency && a.mode == b.mode && a.passband == b.passband && a.ptt == b.ptt &&
           a.split == b.split;
}

// Each run opens as Hamlib's backend does (main.get_version, rig.get_xcvr,
// rig.get_modes, ...) before its command.
class RigctlM4 : public FlrigServerTest, public testing::WithParamInterface<RigctlCase> {};

// The same command is judged twice: by what rigctl prints, and by what the station holds
// afterwards. The second catches an answer that reads well but changed nothing, or changed too
// much.
TEST_P(RigctlM4, PrintsWhatTheStationHolds)
{
    const std::string rigctl = ZORVANE_RIGCTL;
    // The path is set by the build. CMake leaves a value with NOTFOUND in it for a program it
    // could not find, and the test then fails with the package to install instead of skipping
    // unnoticed.
    ASSERT_EQ(rigctl.find("NOTFOUND"), std::string::npos) << "no rigctl: libhamlib-utils (scripts/deps test)";
    const RigctlCase& c = GetParam();
    // The station is prepared before Start, so no request can meet it half set up or use up the
    // failure meant for the command.
    station.Set(c.before);
    if (*c.failing)
        station.FailNext(c.failing, c.code);
    Start();
    // Model 4 is Hamlib's FLRig backend, and -r takes the host and port it connects to.
    std::vector<std::string> arguments{"-m", "4", "-r", "127.0.0.1:" + std::to_string(port)};
    arguments.insert(arguments.end(), c.commands.begin(), c.commands.end());
    const testsupport::ProgramResult result = testsupport::RunProgram(rigctl, arguments);
    ASSERT_TRUE(result.failure.empty()) << result.failure;
    ASSERT_FALSE(result.timedOut) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (*c.failing) {
        // rigctl 4.5.4 exits 0 on a failed command and says so on its output.
        EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
        // The rows fail with -9, -5 and -6, and the same words are expected for all three: which
        // code the station gave does not show in rigctl's output.
        EXPECT_NE(result.out.find("Feature not available"), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out) << result.err;
    }
    // Checked for failed commands too. A refused "T 1" must leave ptt at "0", and a refused "T 0"
    // must leave it at "1".
    EXPECT_TRUE(Same(station.Get(), c.after))
        << "ptt " << station.Get().ptt << " frequency " << station.Get().frequency << " mode " << station.Get().mode
        << " passband " << station.Get().passband;
    // Hamlib's backend holds one connection for its run, as fldigi does,
    // and closes it between requests; after more than one request that is
    // no orderly end: a client that crashed while keyed closes so too.
    ASSERT_TRUE(station.WaitGone(1));
    EXPECT_FALSE(station.GoneClients().front().orderly);
    EXPECT_EQ(station.GoneClients().front().client.protocol, "flrig");
}

// The rows count on these defaults: frequency 14070000, mode USB, passband 2400 and not keyed. It
// has to stand above kRigctl, which copies it while being initialized, since objects in one source
// file are initialized in the order they are written.
const FakeStation::Values kDefault;

// Rows that expect kDefault afterwards also show that reading changes nothing. The data mode row
// gives width 0 with PKTUSB and still reads 2400 back, so a width of 0 leaves the held passband
// alone.
const RigctlCase kRigctl[] = {
    {"frequency", {"f"}, kDefault, "", 0, "14070000\n", kDefault},
    // Hamlib's backend works only with VFO A in use.
    {"vfo in use", {"v"}, kDefault, "", 0, "VFOA\n", kDefault},
    // Its info is the transceiver's name, which must not be empty.
    {"transceiver info", {"_"}, kDefault, "", 0, "zorvaned\n", kDefault},
    {"keys", {"T", "1"}, kDefault, "", 0, "", With([](auto& v) { v.ptt = "1"; })},
    {"unkeys", {"T", "0"}, With([](auto& v) { v.ptt = "1"; }), "", 0, "", kDefault},
    {"ptt while keyed", {"t"}, With([](auto& v) { v.ptt = "1"; }), "", 0, "1\n", With([](auto& v) { v.ptt = "1"; })},
    {"ptt in receive", {"t"}, kDefault, "", 0, "0\n", kDefault},
    {"mode", {"m"}, kDefault, "", 0, "USB\n2400\n", kDefault},
    {"sets the frequency", {"F", "7074000", "f"}, kDefault, "", 0, "7074000\n",
     With([](auto& v) { v.frequency = "7074000"; })},
    {"data mode both ways", {"M", "PKTUSB", "0", "m"}, kDefault, "", 0, "PKTUSB\n2400\n",
     With([](auto& v) { v.mode = "PKTUSB"; })},
    {"reads data mode", {"m"}, With([](auto& v) { v.mode = "PKTLSB"; }), "", 0, "PKTLSB\n2400\n",
     With([](auto& v) { v.mode = "PKTLSB"; })},
    {"keying the unit refused", {"T", "1"}, kDefault, "set_ptt", -9, "set_ptt: error", kDefault},
    {"keying timed out", {"T", "1"}, kDefault, "set_ptt", -5, "set_ptt: error", kDefault},
    {"unkeying refused", {"T", "0"}, With([](auto& v) { v.ptt = "1"; }), "set_ptt", -9, "set_ptt: error",
     With([](auto& v) { v.ptt = "1"; })},
    // Not 0: a PTT state that could not be read is no receive.
    {"ptt unreadable", {"t"}, With([](auto& v) { v.ptt = "1"; }), "get_ptt", -6, "get_ptt: error",
     With([](auto& v) { v.ptt = "1"; })},
};
INSTANTIATE_TEST_SUITE_P(FlrigServer, RigctlM4, testing::ValuesIn(kRigctl), testsupport::SituationName{});

// ---- HTTP as flrig's clients speak it

// The body of flrig's answer to main.get_version, byte for byte
// (flrig 1.4.7's); Hamlib's request for it is HamlibCall's.
constexpr const char* kVersionAnswer = "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>\r\n"
                                       "\t<value>1.4.7</value>\r\n</param></params></methodResponse>\r\n";

// Compares the whole answer, fields and body, and not only the value in it, because Hamlib's own
// parser has to accept this form.
TEST_F(FlrigServerTest, AnswersHamlibInFlrigsForm)
{
    Start();
    HttpClient client(port);
    ASSERT_TRUE(client.Connected()) << client.Error();
    const std::string request = Post(HamlibCall("main.get_version"));
    // Guards the test's helpers: if Post or HamlibCall wrote something else, the checks below
    // would no longer be about Hamlib's request.
    ASSERT_NE(request.find("Content-length: 123\r\n"), std::string::npos); // as Hamlib 4.5.4 sends it
    const std::optional<Response> response = client.Exchange(request);
    ASSERT_TRUE(response) << client.Error();
    // Beast gives the version as ten times the major number plus the minor, so 11 is HTTP/1.1.
    EXPECT_EQ(response->version(), 11);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->reason(), "OK");
    std::vector<std::string> names;
    for (const auto& field : response->base())
        names.emplace_back(field.name_string());
    // Comparing whole vectors fixes the order and the spelling, down to the small l in
    // Content-length, and fails on an added field such as Date.
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Content-Type", "Content-length"}));
    EXPECT_EQ((*response)["Content-Type"], "text/xml");
    // The four lines of kVersionAnswer with their line ends: 23 + 33 + 23 + 36 = 115 bytes.
    EXPECT_EQ((*response)["Content-length"], "115");
    EXPECT_EQ(response->body(), kVersionAnswer);
    EXPECT_TRUE(response->keep_alive());
}

// Four calls go over one HttpClient, the second of which keys. The station must see them as one
// client that is still there at the end.
TEST_F(FlrigServerTest, KeepsTheConnectionForTheSession)
{
    Start();
    HttpClient client(port);
    ASSERT_TRUE(client.Connected()) << client.Error();
    for (const char* method : {"rig.get_vfoA", "rig.set_ptt", "rig.get_ptt", "rig.get_modeA"}) {
        // Keying needs a parameter, which HamlibCall is not given here, so that one body is
        // written out by hand.
        const std::string body = std::string(method) == "rig.set_ptt"
                                     ? "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>rig.set_ptt</methodName>\r\n"
                                       "<params><param><value><i4>1</i4></value></param></params></methodCall>\r\n"
                                     : HamlibCall(method);
        const std::optional<Response> response = client.Exchange(Post(body));
        ASSERT_TRUE(response) << method << ": " << client.Error();
        // A fault also comes with status 200, so only the body tells it from a result.
        EXPECT_EQ(response->body().find("<fault>"), std::string::npos) << response->body();
    }
    EXPECT_EQ(station.Get().ptt, "1");
    const auto requests = station.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // One id across the four requests means one connection; a reconnect between calls would show
    // as a new client.
    for (const auto& asked : requests)
        EXPECT_EQ(asked.client.id, requests.front().client.id);
    EXPECT_TRUE(station.GoneClients().empty());
}

TEST_F(FlrigServerTest, AnswersCallsSentTogetherInOrder)
{
    Start();
    HttpClient client(port);
    // All three requests are in one write, so the later ones are already there while the first is
    // being worked on. The first needs the station and the last does not, so the last could be
    // ready sooner, and still has to wait its turn. The unknown method between them must not end
    // the connection.
    ASSERT_TRUE(client.Send(Post(HamlibCall("rig.get_vfoA")) + Post(HamlibCall("rig.foo")) +
                            Post(HamlibCall("main.get_version"))))
        << client.Error();
    const std::optional<Response> first = client.Read();
    const std::optional<Response> second = client.Read();
    const std::optional<Response> third = client.Read();
    ASSERT_TRUE(first && second && third) << client.Error();
    // The frequency travels as a string, where the PTT state is an integer, as the comparison with
    // XmlRpcValue(0) further down shows.
    EXPECT_EQ(first->body(), server::FormatXmlRpcResponse(XmlRpcValue("14070000")));
    EXPECT_EQ(second->body(), server::FormatXmlRpcFault("rig.foo: unknown method name"));
    EXPECT_EQ(third->body(), kVersionAnswer);
}

TEST_F(FlrigServerTest, UnknownMethodFaultsAsFlrig)
{
    Start();
    HttpClient client(port);
    const std::optional<Response> response = CallMethod(client, "rig.set_bwB");
    ASSERT_TRUE(response) << client.Error();
    // XML-RPC reports errors in the body; the HTTP exchange itself succeeded.
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->body(), server::FormatXmlRpcFault("rig.set_bwB: unknown method name"));
}

// A body that is no call is answered; its framing was sound, so the
// connection goes on.
TEST_F(FlrigServerTest, GarbageBodyFaultsAndKeepsTheConnection)
{
    Start();
    HttpClient client(port);
    // In turn: text that is no XML, a call cut off midway, an empty body, and bytes with a NUL in
    // front. The last gives its length of 3, since a string built from the bare literal would stop
    // at the NUL and come out empty.
    for (const std::string& body : {std::string("T 1\n"), std::string("<methodCall><methodName>x"),
                                   std::string(), std::string("\x00\xff<", 3)}) {
        // The same client sends each body, so each answer also shows that the connection survived
        // the body before it.
        const std::optional<Response> response = client.Exchange(Post(body));
        ASSERT_TRUE(response) << client.Error();
        EXPECT_EQ(response->result_int(), 200);
        EXPECT_NE(response->body().find("<fault>"), std::string::npos) << response->body();
        EXPECT_NE(response->body().find("not an XML-RPC call"), std::string::npos) << response->body();
    }
    const std::optional<Response> after = CallMethod(client, "main.get_version");
    ASSERT_TRUE(after) << client.Error();
    EXPECT_EQ(after->body(), kVersionAnswer);
    // Neither the broken bodies nor main.get_version reach the station; the server answers them
    // itself.
    EXPECT_TRUE(station.Requests().empty());
}

TEST_F(FlrigServerTest, OtherMethodsThanPostAnswer405)
{
    Start();
    HttpClient client(port);
    // Host and body type would pass the checks on web pages, so the 405 can only come from the
    // method. Those checks go first: the OPTIONS row in kPages carries an Origin and gets 403.
    const std::optional<Response> response =
        client.Exchange("GET /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n\r\n");
    ASSERT_TRUE(response) << client.Error();
    EXPECT_EQ(response->result_int(), 405);
    EXPECT_EQ((*response)["Allow"], "POST");
    // A wrong method is no framing error, so the same connection goes on serving.
    const std::optional<Response> after = CallMethod(client, "main.get_version");
    ASSERT_TRUE(after) << client.Error();
    EXPECT_EQ(after->body(), kVersionAnswer);
}

// Any path: flrig's server reads none.
TEST_F(FlrigServerTest, AnyPathIsTaken)
{
    Start();
    HttpClient client(port);
    std::string request = Post(HamlibCall("main.get_version"));
    // Everything before " HTTP/1.1" is replaced, so only the path changes and the fields stay as
    // Post wrote them.
    request.replace(0, request.find(" HTTP/1.1"), "POST /");
    const std::optional<Response> response = client.Exchange(request);
    ASSERT_TRUE(response) << client.Error();
    EXPECT_EQ(response->body(), kVersionAnswer);
}

// ---- closed to web pages

// Hamlib's rig.set_ptt 1 (its clientid line and all), under these fields
// in place of the request line and fields Hamlib writes.
std::string KeyingRequest(std::string_view head)
{
    const std::string body = "<?xml version=\"1.0\"?>\r\n<?clientid=\"hamlib(32430)\"?>\r\n<methodCall>"
                             "<methodName>rig.set_ptt</methodName>\r\n<params><param><value><i4>1</i4></value>"
                             "</param></params></methodCall>\r\n";
    // Content-length is added straight after head, so head must end with a line break or the field
    // would run into the one before it. The request always asks to key, so a page that is served
    // by mistake shows in the station's ptt.
    return std::string(head) + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr const char* kPost = "POST /RPC2 HTTP/1.1\r\n";
// The port in Host is not the one the server listens on, which the system chose. The row with
// these fields is served all the same, so the port's value is not compared.
constexpr const char* kHamlibFields = "User-Agent: XMLRPC++ 0.8\r\nHost: 127.0.0.1:12345\r\nContent-type: text/xml\r\n";

struct PageCase {
    const char* situation;
    std::string head;    // request line and fields, without Content-length
    bool keys;           // served (and keys), or refused with 403
    const char* logged;  // for a refusal, a part of its log line
};
TESTSUPPORT_PRINTS_SITUATION(PageCase)

std::string Head(std::string_view fields, std::string_view line = kPost)
{
    // Most rows keep the usual request line; a row passes its own for a target in absolute form or
    // another method.
    return std::string(line) + std::string(fields);
}

// Several rows fix which check speaks first. The text/plain post that also has an Origin is logged
// as a web page, so Origin is judged before the body type. A missing Host is served, but a missing
// body type is not. For Host only localhost, in any case of letters, and loopback addresses count;
// a name below localhost, or localhost with a final dot, is another host.
const PageCase kPages[] = {
    {"hamlib's exact request", Head(kHamlibFields), true, ""},
    {"body type in capitals with a charset",
     Head("Host: 127.0.0.1:12345\r\nContent-Type: TEXT/XML ; charset=utf-8\r\n"), true, ""},
    {"localhost", Head("Host: localhost:4000\r\nContent-type: text/xml\r\n"), true, ""},
    {"localhost in capitals", Head("Host: LocalHost\r\nContent-type: text/xml\r\n"), true, ""},
    {"another loopback address", Head("Host: 127.1.2.3:80\r\nContent-type: text/xml\r\n"), true, ""},
    {"ipv6 loopback in brackets", Head("Host: [::1]:12345\r\nContent-type: text/xml\r\n"), true, ""},
    {"ipv6 loopback bare", Head("Host: ::1\r\nContent-type: text/xml\r\n"), true, ""},
    {"ipv4 loopback as ipv6", Head("Host: [::ffff:127.0.0.1]:12345\r\nContent-type: text/xml\r\n"), true, ""},
    {"no host", Head("Content-type: text/xml\r\n"), true, ""},
    {"origin of a web page", Head(std::string(kHamlibFields) + "Origin: https://example.com\r\n"), false,
     "request from a web page (Origin \"https://example.com\")"},
    {"origin null", Head(std::string(kHamlibFields) + "Origin: null\r\n"), false, "request from a web page"},
    {"a page's text/plain post",
     Head("Host: 127.0.0.1:12345\r\nOrigin: https://example.com\r\nContent-Type: text/plain;charset=UTF-8\r\n"), false,
     "request from a web page"},
    {"text/plain without origin", Head("Host: 127.0.0.1:12345\r\nContent-Type: text/plain\r\n"), false,
     "body of another type than text/xml (Content-Type \"text/plain\")"},
    {"form body", Head("Host: 127.0.0.1:12345\r\nContent-Type: application/x-www-form-urlencoded\r\n"), false,
     "body of another type than text/xml (Content-Type \"application/x-www-form-urlencoded\")"},
    {"a type that begins as text/xml", Head("Host: 127.0.0.1:12345\r\nContent-Type: text/xmlx\r\n"), false,
     "body of another type than text/xml (Content-Type \"text/xmlx\")"},
    {"no body type", Head("Host: 127.0.0.1:12345\r\n"), false, "request without a body type"},
    {"two body types", Head("Host: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Type: text/plain\r\n"), false,
     "request with more than one body type"},
    {"a page's own name pointed at loopback", Head("Host: attacker.example:12345\r\nContent-type: text/xml\r\n"),
     false, "request for another host (Host \"attacker.example:12345\")"},
    {"a name below localhost", Head("Host: a.localhost:12345\r\nContent-type: text/xml\r\n"), false,
     "request for another host"},
    {"localhost with a final dot", Head("Host: localhost.:12345\r\nContent-type: text/xml\r\n"), false,
     "request for another host"},
    {"a non-loopback address", Head("Host: 192.0.2.7:12345\r\nContent-type: text/xml\r\n"), false,
     "request for another host"},
    {"two hosts", Head("Host: 127.0.0.1\r\nHost: attacker.example\r\nContent-type: text/xml\r\n"), false,
     "request with more than one Host"},
    {"a name after ipv6 loopback", Head("Host: [::1]attacker.example\r\nContent-type: text/xml\r\n"), false,
     "request for another host (Host \"[::1]attacker.example\")"},
    {"a port that is no number", Head("Host: localhost:attacker\r\nContent-type: text/xml\r\n"), false,
     "request for another host"},
    {"loopback target in absolute form",
     Head("Host: 127.0.0.1:12345\r\nContent-type: text/xml\r\n", "POST http://127.0.0.1:12345/RPC2 HTTP/1.1\r\n"),
     true, ""},
    {"another host's target in absolute form",
     Head("Host: 127.0.0.1:12345\r\nContent-type: text/xml\r\n", "POST http://attacker.example/RPC2 HTTP/1.1\r\n"),
     false, "request for another host (target \"http://attacker.example/RPC2\")"},
    {"a browser's preflight",
     Head("Host: 127.0.0.1:12345\r\nOrigin: https://example.com\r\nAccess-Control-Request-Method: POST\r\n",
          "OPTIONS /RPC2 HTTP/1.1\r\n"),
     false, "request from a web page"},
};

class WebPages : public FlrigServerTest, public testing::WithParamInterface<PageCase> {};

// Served rows must key the station and keep the connection. Refused rows must get 403, lose the
// connection and leave the station without a single request.
TEST_P(WebPages, AreRefusedUnheard)
{
    const PageCase& c = GetParam();
    // Installed before the client connects, so the line of its refusal cannot be missed.
    LogLines log;
    Start();
    HttpClient client(port);
    ASSERT_TRUE(client.Connected()) << client.Error();
    const std::optional<Response> response = client.Exchange(KeyingRequest(c.head));
    ASSERT_TRUE(response) << client.Error();
    if (c.keys) {
        EXPECT_EQ(response->result_int(), 200);
        EXPECT_EQ(response->body().find("<fault>"), std::string::npos) << response->body();
        EXPECT_EQ(station.Get().ptt, "1");
        EXPECT_TRUE(response->keep_alive());
        return;
    }
    EXPECT_EQ(response->result_int(), 403);
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.EndedByServer()) << client.Error();
    // The answer can reach the client before the station has heard of the end, so the test waits
    // here before it reads what the station holds.
    ASSERT_TRUE(station.WaitGone(1));
    EXPECT_EQ(station.Get().ptt, "0");
    // Stronger than the ptt check alone: a request that reached the station and failed there would
    // also leave ptt at "0".
    EXPECT_TRUE(station.Requests().empty());
    // One request was made and answered, yet the end is not orderly: a 403 does not count as the
    // one served request that an orderly end needs.
    EXPECT_FALSE(station.GoneClients().front().orderly);
    // One line, in the gate's words.
    EXPECT_TRUE(log.Has("refused 127.0.0.1:" + std::to_string(client.LocalPort()) + " flrig: " + c.logged))
        << c.logged;
}

INSTANTIATE_TEST_SUITE_P(FlrigServer, WebPages, testing::ValuesIn(kPages), testsupport::SituationName{});

// The address of this machine that its default route leaves from, when
// that is no loopback address.
std::optional<asio::ip::address> NonLoopbackAddress()
{
    asio::io_context io;
    // Connecting a UDP socket makes the system choose a route and with it a local address, which
    // local_endpoint then tells. The target is from a range reserved for documentation.
    asio::ip::udp::socket probe(io);
    boost::system::error_code error;
    probe.open(asio::ip::udp::v4(), error);
    if (!error)
        probe.connect({asio::ip::make_address("192.0.2.1"), 9}, error); // sends nothing
    // Without a route, as on a machine that is offline, there is no address to give, and the
    // caller skips its test.
    if (error)
        return std::nullopt;
    const asio::ip::address address = probe.local_endpoint(error).address();
    // The error is looked at again because local_endpoint sets it too, and gives an empty endpoint
    // when it fails.
    if (error || address.is_loopback() || address.is_unspecified())
        return std::nullopt;
    return address;
}

// Reached on another address, the client names that address (or any
// name); the allowed addresses decide, and web pages are still known by
// their Origin.
TEST_F(FlrigServerTest, OnOtherAddressesHostIsNotAsked)
{
    const std::optional<asio::ip::address> address = NonLoopbackAddress();
    if (!address)
        GTEST_SKIP() << "no address here but loopback";
    std::string error;
    // A second listener beside the one from SetUp, added before Start while no other thread uses
    // the server. Its endpoint is the last in LocalEndpoints, which is where the next line takes
    // the port from.
    ASSERT_TRUE(server->Listen({*address, 0}, &error)) << error;
    const unsigned short lanPort = server->LocalEndpoints().back().port();
    Start();
    HttpClient named(lanPort, address->to_string());
    ASSERT_TRUE(named.Connected()) << named.Error();
    // On loopback this Host would be refused as another host; here it is served, and it keys.
    const std::optional<Response> keyed =
        named.Exchange(KeyingRequest(Head("Host: shack-pc.example:12345\r\nContent-type: text/xml\r\n")));
    ASSERT_TRUE(keyed) << named.Error();
    EXPECT_EQ(keyed->result_int(), 200);
    EXPECT_EQ(station.Get().ptt, "1");

    // Unkeys again. The request above left ptt at "1", and the "0" expected below would otherwise
    // say nothing about the refused request.
    station.Set({});
    HttpClient page(lanPort, address->to_string());
    // The Origin names the same host as Host does and is still refused: that there is an Origin at
    // all marks a web page, whatever it says.
    const std::optional<Response> refused = page.Exchange(
        KeyingRequest(Head("Host: shack-pc.example:12345\r\nOrigin: http://shack-pc.example\r\nContent-type: "
                           "text/xml\r\n")));
    ASSERT_TRUE(refused) << page.Error();
    EXPECT_EQ(refused->result_int(), 403);
    EXPECT_EQ(station.Get().ptt, "0");
}

// ---- Expect: 100-continue, with the real curl

struct ContinueCase {
    const char* situation;
    std::vector<std::string> fields; // curl -H arguments besides Expect
    const char* status;              // the final answer's status line
    bool bodySent;                   // whether curl sent the body at all
    const char* ptt;                 // the unit's state after
};
TESTSUPPORT_PRINTS_SITUATION(ContinueCase)

class ExpectContinue : public FlrigServerTest, public testing::WithParamInterface<ContinueCase> {};

// curl asks first and sends the body on 100 Continue (or, unanswered,
// after a second). Its trace shows which came first.
TEST_P(ExpectContinue, IsAnsweredBeforeTheBodyOnlyWhenServed)
{
    const std::string curl = ZORVANE_CURL;
    ASSERT_EQ(curl.find("NOTFOUND"), std::string::npos) << "no curl: curl (scripts/deps test)";
    const ContinueCase& c = GetParam();
    Start();
    const std::string body = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>rig.set_ptt</methodName>\r\n"
                             "<params><param><value><i4>1</i4></value></param></params></methodCall>\r\n";
    // The trace goes to standard output and the answer's body to /dev/null, so the captured output
    // is the trace alone. The Expect field is given by hand because curl would not send it by
    // itself for a body this small.
    std::vector<std::string> arguments{"-sS", "--trace-ascii", "-", "-o", "/dev/null", "-H", "Expect: 100-continue"};
    for (const std::string& field : c.fields) {
        arguments.push_back("-H");
        arguments.push_back(field);
    }
    // With --data-binary curl sends a POST and names the type application/x-www-form-urlencoded
    // unless a row's field replaces it. That is why the row without fields is refused.
    arguments.insert(arguments.end(), {"--data-binary", body, "http://127.0.0.1:" + std::to_string(port) + "/RPC2"});
    const testsupport::ProgramResult result = testsupport::RunProgram(curl, arguments);
    ASSERT_TRUE(result.failure.empty()) << result.failure;
    ASSERT_FALSE(result.timedOut) << result.err;
    // Holds for the 403 rows too: without its fail option curl counts an HTTP error status as a
    // finished transfer.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string& trace = result.out;
    // curl writes its trace as things happen, so a smaller offset means earlier. "=> Send data"
    // marks the body; the request's fields are traced as "=> Send header".
    const std::size_t asked = trace.find("Expect: 100-continue");
    const std::size_t goOn = trace.find("HTTP/1.1 100 Continue");
    const std::size_t sent = trace.find("=> Send data");
    const std::size_t answer = trace.find(c.status);
    ASSERT_NE(asked, std::string::npos) << trace;
    ASSERT_NE(answer, std::string::npos) << trace;
    // The order must be 100 Continue, then the body, then the final status. A server that ignored
    // the field would still get the body after curl's second of waiting, but goOn would then be
    // missing from the trace.
    if (c.bodySent) {
        ASSERT_NE(goOn, std::string::npos) << trace;
        ASSERT_NE(sent, std::string::npos) << trace;
        EXPECT_LT(goOn, sent) << trace;
        EXPECT_LT(sent, answer) << trace;
    } else {
        // A refusal has to come in place of 100 Continue and within curl's wait, or the body would
        // be on its way after all.
        EXPECT_EQ(goOn, std::string::npos) << trace;
        EXPECT_EQ(sent, std::string::npos) << trace;
    }
    EXPECT_EQ(station.Get().ptt, c.ptt);
}

const ContinueCase kContinues[] = {
    {"text/xml is served", {"Content-Type: text/xml"}, "HTTP/1.1 200 OK", true, "1"},
    {"a refused request is answered at once",
     {"Content-Type: text/xml", "Origin: https://example.com"},
     "HTTP/1.1 403 Forbidden",
     false,
     "0"},
    {"curl's own body type is refused at once", {}, "HTTP/1.1 403 Forbidden", false, "0"},
};
INSTANTIATE_TEST_SUITE_P(FlrigServer, ExpectContinue, testing::ValuesIn(kContinues), testsupport::SituationName{});

// A client that sends the body without waiting gets the answer alone.
TEST_F(FlrigServerTest, ExpectWithTheBodyAlongIsAnsweredOnce)
{
    Start();
    HttpClient client(port);
    // Post puts the field into a request that already holds its body, so there is nothing left to
    // ask the client for.
    const std::optional<Response> response =
        client.Exchange(Post(HamlibCall("main.get_version"), "Expect: 100-continue\r\n"));
    ASSERT_TRUE(response) << client.Error();
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->body(), kVersionAnswer);
}

// ---- limits and broken framing end the connection

// A request whose header block (up to and including its blank line) has
// exactly this size.
std::string WithHeaderSize(std::size_t size, std::string_view body)
{
    const std::string plain = Post(body);
    // Counts the blank line that ends the header block.
    const std::size_t header = plain.size() - body.size();
    const std::string pad = "X-Pad: ";
    // The 2 is the line end of the padding field; the blank line is already in header. With a
    // header of 130 bytes and a size of 8192 the filler is 8192 - 130 - 7 - 2 = 8053, and the
    // result is 128 + 7 + 8053 + 4 = 8192. The size must be at least header + 9, since the
    // subtraction is unsigned and would wrap.
    const std::size_t filler = size - header - pad.size() - 2;
    // Cuts off the blank line but keeps the last field's line end, so the padding becomes one more
    // field before a new blank line.
    std::string request = plain.substr(0, header - 2) + pad + std::string(filler, 'a') + "\r\n\r\n";
    return request + std::string(body);
}

// A methodCall of exactly this size.
std::string CallOfSize(std::size_t size)
{
    const std::string call = HamlibCall("main.get_version");
    // Spaces after the closing tag lengthen the body and leave the call valid. For 64 KiB that is
    // 65536 - 123 = 65413 spaces. The size must not be below the call's own length.
    return call + std::string(size - call.size(), ' ');
}

struct EndCase {
    const char* situation;
    std::string request;
    bool answered;
    const char* logged; // for a refused request, a part of the log line
};
TESTSUPPORT_PRINTS_SITUATION(EndCase)

class Limits : public FlrigServerTest, public testing::WithParamInterface<EndCase> {};

// Rows exactly at a limit must be answered and keep their connection. The others must end without
// an answer, with a line that gives the reason.
TEST_P(Limits, EndTheConnectionWithALogLine)
{
    const EndCase& c = GetParam();
    LogLines log;
    Start();
    HttpClient client(port);
    // The server may close before it has read all of a request it ends.
    ASSERT_TRUE(c.answered ? client.Send(c.request) : client.SendUnlessEnded(c.request)) << client.Error();
    if (c.answered) {
        const std::optional<Response> response = client.Read();
        ASSERT_TRUE(response) << client.Error();
        EXPECT_EQ(response->body(), kVersionAnswer);
        EXPECT_TRUE(station.GoneClients().empty());
        return;
    }
    EXPECT_TRUE(client.EndedByServer()) << client.Error();
    ASSERT_TRUE(station.WaitGone(1));
    EXPECT_FALSE(station.GoneClients().front().orderly);
    EXPECT_TRUE(log.Has(c.logged)) << c.logged;
    // The line must also name the client as the station knew it, so that a log can be matched to
    // one connection.
    EXPECT_TRUE(log.Has(station.GoneClients().front().client.Label()));
}

// Taken from the server's class, so the rows stay right at the limits if these change. The sizes
// in the situations and log texts are written out and would have to be changed by hand.
const std::size_t kHeaderLimit = server::FlrigConnection::kHeaderLimit;
const std::size_t kBodyLimit = server::FlrigConnection::kBodyLimit;

// Each limit is tried at its exact size and one byte above. The chunked row announces no length:
// two chunks of 0x8000 make 65536 bytes, still allowed, and the single byte of the third makes
// 65537, so the limit has to be kept while the body is being read.
const EndCase kEnds[] = {
    {"header block of 8 KiB", WithHeaderSize(kHeaderLimit, HamlibCall("main.get_version")), true, ""},
    {"header block over 8 KiB", WithHeaderSize(kHeaderLimit + 1, HamlibCall("main.get_version")), false,
     "header block over 8 KiB"},
    {"body of 64 KiB", Post(CallOfSize(kBodyLimit)), true, ""},
    {"body over 64 KiB", Post(CallOfSize(kBodyLimit + 1)), false, "body over 64 KiB"},
    // More than the system's buffers hold: the close always comes mid-send.
    {"body of 16 MiB", Post(CallOfSize(16 * 1024 * 1024)), false, "body over 64 KiB"},
    {"body over 64 KiB in chunks",
     "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
     "8000\r\n" +
         std::string(0x8000, ' ') + "\r\n8000\r\n" + std::string(0x8000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
     false, "body over 64 KiB"},
    {"no http at all", "T 1\r\n\r\n", false, "broken HTTP request"},
    {"content length not a number", "POST /RPC2 HTTP/1.1\r\nContent-length: 12x\r\n\r\n", false,
     "broken HTTP request"},
    {"two content lengths", "POST /RPC2 HTTP/1.1\r\nContent-length: 1\r\nContent-length: 2\r\n\r\nab", false,
     "broken HTTP request"},
};
INSTANTIATE_TEST_SUITE_P(FlrigServer, Limits, testing::ValuesIn(kEnds), testsupport::SituationName{});

// A client that repeats a request the server ends the connection for gets
// no line a request: each kind has a line a second, and the next one says
// how many were left out.
struct FloodCase {
    const char* situation;
    std::string request;
    const char* logged; // the kind's fixed text
};
TESTSUPPORT_PRINTS_SITUATION(FloodCase)

class Flood : public FlrigServerTest, public testing::WithParamInterface<FloodCase> {};

// Refuses clients of one kind until a line carries a count, then checks that the lines together
// account for each refused client, though far fewer lines than clients were written.
TEST_P(Flood, IsLoggedAtARateWithACount)
{
    const FloodCase& c = GetParam();
    LogLines log;
    // Set before Start, and needed by the row with the unfinished request, whose clients end only
    // when this time has passed. Its expected text names the 300 ms, so the two change together.
    server->SetStallTimeout(std::chrono::milliseconds(300));
    Start();
    const std::string line = std::string("flrig: ") + c.logged;
    // Fits only lines that end in a count, as "... (28 more refused)", and captures the number. A
    // line with nothing left out before it has no such ending.
    const std::regex counted(".*\\((\\d+) more refused\\)$");
    const auto countTold = [&] {
        const std::vector<std::string> lines = log.Containing(line);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, counted); });
    };
    // Counts clients over all rounds, because WaitGone is given the total since the server began
    // and not the number of one round.
    std::size_t sent = 0;
    // Returns nothing, as the ASSERT macros need; a failed one leaves only this lambda.
    const auto refuse = [&](std::size_t clients) {
        // All clients of a round are opened before the first is waited for, so their refusals fall
        // close together. With the stall time of 300 ms a round of 20 then takes about that long,
        // and not 20 times as long.
        std::vector<std::unique_ptr<HttpClient>> open;
        for (std::size_t i = 0; i < clients; ++i) {
            open.push_back(std::make_unique<HttpClient>(port));
            ASSERT_TRUE(open.back()->SendUnlessEnded(c.request)) << open.back()->Error();
        }
        for (const std::unique_ptr<HttpClient>& client : open)
            ASSERT_TRUE(client->EndedByServer()) << client->Error();
        sent += clients;
        ASSERT_TRUE(station.WaitGone(sent));
    };
    // 20 at once, then one now and then until a line says how many were
    // left out.
    refuse(20);
    // Bounds the loop if no line ever tells a count; the checks below then fail instead of the
    // test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!countTold() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // pacing, not waiting for an event
        refuse(1);
    }
    const std::vector<std::string> lines = log.Containing(line);
    ASSERT_GE(lines.size(), 2u) << sent;
    EXPECT_EQ(lines.front().rfind("refused 127.0.0.1:", 0), 0u) << lines.front();
    std::size_t told = 0;
    for (const std::string& l : lines) {
        std::smatch match;
        // A line stands for its own client and for those it says were left out. Take 20 clients at
        // once and 10 single ones after: the first line counts 1, and if the thirtieth client gets
        // the next line it says 28 more, so 1 + 1 + 28 = 30, which is what was sent.
        told += 1 + (std::regex_match(l, match, counted) ? std::stoul(match[1]) : 0);
    }
    // Exact only because the loop stops as soon as a count is told, before further refusals could
    // be left out and still wait for their line.
    EXPECT_EQ(told, sent);
    EXPECT_LT(lines.size(), sent / 2) << sent;
}

// The broken HTTP row stops at the opening bracket, so what the server writes inside it is not
// checked here.
const FloodCase kFloods[] = {
    {"body over 64 KiB", Post(std::string(server::FlrigConnection::kBodyLimit + 1, ' ')),
     "body over 64 KiB; connection closed"},
    {"header block over 8 KiB",
     "POST /RPC2 HTTP/1.1\r\nX-Filler: " + std::string(server::FlrigConnection::kHeaderLimit, 'x') + "\r\n\r\n",
     "header block over 8 KiB; connection closed"},
    {"broken http", "T 1\r\n\r\n", "broken HTTP request; connection closed ("},
    {"request not complete", "POST /RPC2 HTTP/1.1\r\nContent-len", "request not complete within 300 ms; connection closed"},
};
INSTANTIATE_TEST_SUITE_P(FlrigServer, Flood, testing::ValuesIn(kFloods), testsupport::SituationName{});

// ---- how a connection ends, as the station hears it

// fldigi and Hamlib's FLRig backend keep one connection for their run: one
// that made more than one request and then ends may be a client that
// crashed while keyed, and is abrupt however it ends. Only a connection of
// one request (a script's curl that keys and goes) ends orderly, and only
// when it ends cleanly after that request's answer.
struct GoneCase {
    const char* situation;
    int requestsBefore; // answered before the way of leaving
    // A plain function pointer, which is why the short ways of leaving are lambdas without
    // captures and the longer ones functions of their own.
    void (*leave)(HttpClient& client);
    bool orderly;
};
TESTSUPPORT_PRINTS_SITUATION(GoneCase)

class Leaving : public FlrigServerTest, public testing::WithParamInterface<GoneCase> {};

TEST_P(Leaving, IsOrderlyOnlyAfterOneRequest)
{
    Start();
    HttpClient client(port);
    ASSERT_TRUE(client.Connected()) << client.Error();
    // Each call must be answered before the next step, so the number of finished requests is known
    // when the client leaves.
    for (int i = 0; i < GetParam().requestsBefore; ++i)
        ASSERT_TRUE(CallMethod(client, "rig.get_vfoA")) << client.Error();
    GetParam().leave(client);
    ASSERT_TRUE(station.WaitGone(1));
    const auto gone = station.GoneClients();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone.front().orderly, GetParam().orderly);
    ASSERT_FALSE(station.Requests().empty());
    // Ties the end to the client that made the requests, by its id.
    EXPECT_EQ(gone.front().client.id, station.Requests().front().client.id);
}

void Close(HttpClient& c)
{
    c.Close();
}

// A last request that asks the server to close, and is answered.
void AskToClose(HttpClient& c)
{
    const std::optional<Response> response = c.Exchange(Post(HamlibCall("rig.get_ptt"), "Connection: close\r\n"));
    // The answer itself must announce the close, and then the server, not the client, ends the
    // connection.
    EXPECT_TRUE(response && !response->keep_alive()) << c.Error();
    EXPECT_TRUE(c.EndedByServer()) << c.Error();
}

void AskInHttp10(HttpClient& c)
{
    std::string request = Post(HamlibCall("rig.get_ptt"));
    // The first match is in the request line. An HTTP/1.0 client that does not ask for keep alive
    // expects the connection to end after the answer, with no Connection field needed.
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    const std::optional<Response> response = c.Exchange(request);
    EXPECT_TRUE(response) << c.Error();
    EXPECT_TRUE(c.EndedByServer()) << c.Error();
}

// requestsBefore does not count a request made while leaving: 0 with AskToClose is one request and
// orderly, 1 with AskToClose is two and abrupt. A connection with one answered request is abrupt
// as well when it is reset or when a second request has begun, even if that never completes.
const GoneCase kGone[] = {
    {"closed after one request", 1, Close, true},
    {"closed after two requests", 2, Close, false},
    {"closed after many requests", 5, Close, false},
    {"asked to close on the first request", 0, AskToClose, true},
    {"asked to close on the second request", 1, AskToClose, false},
    {"http 1.0 without keep alive on the first request", 0, AskInHttp10, true},
    {"http 1.0 without keep alive on the second request", 1, AskInHttp10, false},
    {"reset after one request", 1, [](HttpClient& c) { c.Reset(); }, false},
    {"closed in the header of the second request", 1,
     [](HttpClient& c) {
         c.Send("POST /RPC2 HTTP/1.1\r\nContent-len");
         c.Close();
     },
     false},
    {"closed in the body of the second request", 1,
     [](HttpClient& c) {
         // The 200 bytes must reach past the header block and stop short of the body's end, or the
         // row would test something else than it says; keep this in mind when changing what Post
         // writes.
         c.Send(Post(HamlibCall("rig.get_ptt")).substr(0, 200));
         c.Close();
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(FlrigServer, Leaving, testing::ValuesIn(kGone), testsupport::SituationName{});

// ---- clients apart

TEST_F(FlrigServerTest, StalledClientDelaysNoOther)
{
    Start();
    HttpClient stalled(port);
    const std::string request = Post(HamlibCall("rig.get_vfoA"));
    // The first 40 bytes do not complete the header block, so the server is left waiting in the
    // middle of a request.
    ASSERT_TRUE(stalled.Send(request.substr(0, 40))) << stalled.Error();
    HttpClient other(port);
    // Had the stalled client blocked the server's one thread, these calls would get no answer. The
    // stall time stays at its default here and must outlast them, since the stalled client is to
    // be served afterwards.
    for (int i = 0; i < 3; ++i) {
        const std::optional<Response> response = CallMethod(other, "rig.get_vfoA");
        ASSERT_TRUE(response) << other.Error();
        EXPECT_EQ(response->body(), server::FormatXmlRpcResponse(XmlRpcValue("14070000")));
    }
    // The stalled one is served once it goes on.
    ASSERT_TRUE(stalled.Send(request.substr(40))) << stalled.Error();
    const std::optional<Response> late = stalled.Read();
    ASSERT_TRUE(late) << stalled.Error();
    EXPECT_EQ(late->body(), server::FormatXmlRpcResponse(XmlRpcValue("14070000")));
}

TEST_F(FlrigServerTest, RequestStalledMidwayEndsAfterTheStallTime)
{
    LogLines log;
    server->SetStallTimeout(std::chrono::milliseconds(300));
    Start();
    HttpClient client(port);
    // Part of a request has arrived, so the stall time runs; a connection between requests is not
    // held to it, as IdleConnectionOutlivesTheStallTime shows.
    ASSERT_TRUE(client.Send(Post(HamlibCall("rig.get_ptt")).substr(0, 60))) << client.Error();
    EXPECT_TRUE(client.EndedByServer()) << client.Error();
    ASSERT_TRUE(station.WaitGone(1));
    EXPECT_FALSE(station.GoneClients().front().orderly);
    EXPECT_TRUE(log.Has(" flrig: request not complete within 300 ms; connection closed"));
}

// A client that sends and never reads is let go once an answer has waited
// the stall time for it to make room.
TEST_F(FlrigServerTest, AnswerNotTakenEndsAfterTheStallTime)
{
    LogLines log;
    server->SetStallTimeout(std::chrono::milliseconds(300));
    Start();
    HttpClient client(port);
    const std::string call = Post(HamlibCall("system.listMethods"));
    std::string calls;
    while (calls.size() < 4 * 1024 * 1024) // answers far beyond what the system buffers hold
        calls += call;
    // The server may close while the client is still sending, so a send cut short by that is no
    // failure here.
    ASSERT_TRUE(client.SendUnlessEnded(calls)) << client.Error();
    ASSERT_TRUE(station.WaitGone(1));
    // Abrupt, like the other ends that the server forces.
    EXPECT_FALSE(station.GoneClients().front().orderly);
    EXPECT_TRUE(log.Has("refused 127.0.0.1:")); // the client's port follows
    EXPECT_TRUE(log.Has(" flrig: response not taken within 300 ms; connection closed"));
}

// Between requests a connection waits as long as the client likes.
TEST_F(FlrigServerTest, IdleConnectionOutlivesTheStallTime)
{
    server->SetStallTimeout(std::chrono::milliseconds(200));
    Start();
    HttpClient client(port);
    ASSERT_TRUE(CallMethod(client, "rig.get_ptt")) << client.Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // five stall times idle
    const std::optional<Response> response = CallMethod(client, "rig.get_ptt");
    ASSERT_TRUE(response) << client.Error();
    // The PTT state comes back as an integer, 0 for receive.
    EXPECT_EQ(response->body(), server::FormatXmlRpcResponse(XmlRpcValue(0)));
    EXPECT_TRUE(station.GoneClients().empty());
}

// ---- the station's answer and the connection's end

TEST_F(FlrigServerTest, AnswerAfterTheClientLeftIsDropped)
{
    // Held keeps the station's answer back until ReleaseHeld, so the client can leave while its
    // request is surely still open.
    station.SetTiming(FakeStation::Timing::Held);
    Start();
    HttpClient client(port);
    ASSERT_TRUE(client.Send(Post(HamlibCall("rig.get_ptt")))) << client.Error();
    // The reset must come after the station has the request; sent too early, it could end the
    // connection before there was an answer to drop.
    ASSERT_TRUE(station.WaitRequests(1));
    client.Reset();
    // Not reading while the station works, the server learns of the reset
    // when it answers.
    station.SetTiming(FakeStation::Timing::Later);
    // The timing was changed just before, so that the next client's request is not held in its
    // turn.
    station.ReleaseHeld();
    ASSERT_TRUE(station.WaitGone(1));
    // A new client must still be served, which shows that the dropped answer did no harm to the
    // server or the station.
    HttpClient next(port);
    const std::optional<Response> response = CallMethod(next, "rig.get_ptt");
    ASSERT_TRUE(response) << next.Error();
    // Only the client that was reset has gone; the new one is still connected.
    EXPECT_EQ(station.GoneClients().size(), 1u);
    EXPECT_FALSE(station.GoneClients().front().orderly);
}

// Everything the server opened is closed once it has gone, whatever its
// clients did.
TEST(FlrigServerDescriptors, NoneLeftAfterTheServer)
{
    // Taken before anything is opened. The inner block then ends the clients, the station and the
    // event loop as well, so what is still open at the check was left behind.
    const testsupport::DescriptorWatch watch;
    {
        // Builds its own server instead of using the fixture, whose event loop and station live on
        // past the test's body and would still hold descriptors at the check.
        asio::io_context io;
        FakeStation station(io);
        auto server = std::make_unique<server::FlrigServer>(
            io, station, [](const tcp::endpoint&) { return std::make_shared<int>(0); });
        std::string error;
        ASSERT_TRUE(server->Listen({asio::ip::make_address("127.0.0.1"), 0}, &error)) << error;
        const unsigned short port = server->LocalEndpoints().front().port();
        // There is no work guard here: the open listener keeps run() going, and run() returns
        // after the server has been destroyed.
        std::thread thread([&io] { io.run(); });
        {
            HttpClient closing(port);
            HttpClient resetting(port);
            HttpClient staying(port);
            HttpClient garbage(port);
            // The three answered calls make sure these connections were accepted and are known to
            // the station before they end in different ways.
            EXPECT_TRUE(closing.Exchange(Post(HamlibCall("rig.get_ptt"))));
            EXPECT_TRUE(resetting.Exchange(Post(HamlibCall("rig.get_vfoA"))));
            EXPECT_TRUE(staying.Exchange(Post(HamlibCall("rig.get_modeA"))));
            garbage.Send("T 1\r\n\r\n");
            EXPECT_TRUE(garbage.EndedByServer());
            closing.Close();
            resetting.Reset();
            // The three are the closed, the reset and the garbage client. The one named staying is
            // still connected until this block ends.
            EXPECT_TRUE(station.WaitGone(3));
        }
        // Destroyed on the thread that runs its handlers, with no Close before it: the destructor
        // alone has to end what is open, or join would never return.
        asio::post(io, [&server] { server.reset(); });
        thread.join();
        // The fourth is staying, whose end is reported whether its own closing or the server's
        // destruction came first.
        EXPECT_EQ(station.GoneClients().size(), 4u);
    }
    EXPECT_EQ(watch.Leaked(), "");
}

} // namespace
