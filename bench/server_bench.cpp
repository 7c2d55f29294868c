// zorvaned as a station program feels it: the real program on a simulated
// unit that answers at once, in a private ports directory, with its log in
// a file there (as the journal would take it), polling off. The clients are
// plain loopback sockets, one connection each, kept open across
// iterations, as a station program keeps its own.
//
//   BM_PttRoundTripThroughServer  "T 1" then "T 0" on a rigctld-protocol
//                         connection, each answered RPRT 0 only once the
//                         unit has replied: a whole key-unkey as a client
//                         waits for it
//   BM_PttCycleDirect     the same two commands as two open-write-read-close
//                         cycles through CSerialLink in this process: what
//                         zorvane-ctl does, without its process start
//   BM_PttThroughServerOverDirect  both in turn against the same unit; the
//                         ratio of their medians is what the server's hop
//                         (socket, event loop, worker thread) costs on top
//                         of the unit's own cycle
//   BM_GetPttThroughServer, BM_GetFreqThroughServer  "t" (answered from the
//                         state, the port untouched) and "f" (the virtual
//                         transceiver) on a rigctld-protocol connection
//   BM_GetPttRealRigctld, BM_GetFreqRealRigctld  the same requests to
//                         Hamlib's own rigctld -m 1 (its dummy transceiver):
//                         the reference server for a request that touches
//                         no device; skipped when rigctld is not installed
//   BM_GetPttThroughServerOverRigctld, BM_GetFreqThroughServerOverRigctld
//                         both servers in turn; ratio: our answer latency
//                         over the reference's
//   BM_XmlRpcGetPttThroughServer  one rig.get_ptt POST, framed as Hamlib's
//                         FLRig backend frames its calls, on a kept-alive
//                         HTTP/1.1 connection to the flrig front end, read
//                         to the end of the response
//   BM_NewConnectionRigctl  what a client that connects for each call pays:
//                         connect, one "t", then q, read until the server
//                         closes; the accept, admission and socket set-up
//                         are in it
//   BM_XmlRpcKeptAlive/bare_server, BM_XmlRpcKeptAlive/bare_server_flrig
//                         rig.get_ptt as Hamlib frames it, one exchange to
//                         each in turn per iteration, each on its own
//                         kept-alive connection: a bare responder (a loop
//                         that reads the request's bytes and writes a fixed
//                         answer: the floor of a loopback round trip),
//                         zorvaned, and Debian's flrig 1.4.7 in its test
//                         mode under Xvfb (the second only; skipped when
//                         flrig, Xvfb or xdotool is missing). Counters:
//                         each one's median, what the server and flrig
//                         add above the responder, and the ratio of the
//                         two additions (at most 1: no slower than flrig)
//   BM_XmlRpcNewConnection/...  the same with a new connection for each
//                         exchange (connect, request, answer, close)
//   BM_StateCycleThroughWorker/pty, .../paced_9600_baud  one State
//                         command through the server's unit worker, from
//                         asking to its completion on the asking thread, as
//                         a poll makes it; counter: the median of 200
//                         cycles. A pseudo-terminal keeps no line speed, so
//                         pty is the software's own cost, and paced has the
//                         whole reply come 8 ms after the frame, as on a
//                         9600-baud line the last reply byte comes 8.3 ms
//                         after the frame was written (4 bytes out and 4
//                         back, 10 bits each; the read waits for the last).
//                         A USB adapter may hold each reply back further
//                         (its latency timer)
//   BM_UnitLeavingTxUnkeysTheTransceiver  the PTT sequencer on the real
//                         worker and a simulated unit, in front of the real
//                         rigctld (-m 1 -P RIG): keyed, then the unit is put
//                         in RX behind the server's back (as another
//                         program or a dip of its supply would); the time
//                         until the transceiver has confirmed its T 0: the
//                         wait for the next poll (0 to 150 ms), its cycle,
//                         and rigctld's answer to T 0. Counters: the median
//                         in ms, and its ratio to the poll of TX (150 ms)
//   BM_ServerRssIdle/rigctl, BM_ServerRssIdle/flrig  the server's resident
//                         size (VmRSS) with no client connection (after one
//                         that came and went) and with 64 idle ones, the
//                         most it admits, each having been answered one
//                         request; counters in KiB, and the growth a
//                         connection
//
// Run with --benchmark_repetitions=N and compare medians of one run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/SerialLink.h"
#include "link/UnitProtocol.h"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server/ptt/PttSequencer.h"
#include "server/unit/UnitWorker.h"
#include "server/upstream/UpstreamRig.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using servertest::LineSocket;

constexpr int kUnitPort = 3;
constexpr std::size_t kIdleConnections = 64; // the server's connection limit
constexpr auto kPatience = 10s;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

std::uint16_t PortAfter(const std::string& text, const std::string& prefix)
{
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos)
        return 0;
    std::size_t end = at + prefix.size();
    std::uint32_t port = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        port = port * 10 + static_cast<std::uint32_t>(text[end++] - '0');
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// VmRSS of the process in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// How many sockets the process holds: its listening sockets and one a
// connection.
int SocketCount(pid_t pid)
{
    int count = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return -1;
    while (const dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        const std::string path = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:"))
            ++count;
    }
    ::closedir(dir);
    return count;
}

template <typename Done>
bool WaitUntil(Done done, Clock::duration timeout = kPatience)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One request on the connection and the first line of its answer; empty
// when none came.
std::string Ask(LineSocket& socket, const std::string& request)
{
    if (!socket.Send(request + "\n"))
        return {};
    return servertest::WithoutLineEnd(socket.ReadLine(Clock::now() + kPatience).value_or(""));
}

// The simulated unit on Com3 and zorvaned in front of it, listening for
// rigctl and flrig clients on ports the kernel picks.
class ServerOnUnit {
public:
    ServerOnUnit()
    {
        if (!ports.Error().empty()) {
            m_error = ports.Error();
            return;
        }
        if (!unit.Start()) {
            m_error = "simulated unit: " + unit.Error();
            return;
        }
        // The log goes to a file: a pipe nobody reads would fill up after
        // some hundred PTT commands (each is a line) and stall the server.
        m_logPath = ports.Root() + "/zorvaned.log";
        const int log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0) {
            m_error = "cannot create the log file";
            return;
        }
        testsupport::ChildOptions options;
        options.out = testsupport::Stream::DevNull;
        options.err = testsupport::Stream::Given;
        options.givenErr = log;
        options.endsWithThisProcess = true;
        options.endGrace = 5s;
        m_server = std::make_unique<testsupport::RunningProgram>(
            ZORVANED_PATH,
            std::vector<std::string>{"--port", "Com" + std::to_string(kUnitPort), "--listen", "127.0.0.1:0",
                                     "--flrig", "127.0.0.1:0", "--web", "off", "--poll", "0"},
            options);
        ::close(log);
        if (!m_server->Failure().empty()) {
            m_error = "zorvaned did not start: " + m_server->Failure();
            return;
        }
        const std::string rigctlPrefix = "listening for rigctl on 127.0.0.1:";
        const std::string flrigPrefix = "listening for flrig on 127.0.0.1:";
        const bool listening = WaitUntil([&] {
            const std::string text = FileText(m_logPath);
            m_rigctlPort = PortAfter(text, rigctlPrefix);
            m_flrigPort = PortAfter(text, flrigPrefix);
            return (m_rigctlPort != 0 && m_flrigPort != 0) || !m_server->Running();
        });
        if (!listening || m_rigctlPort == 0 || m_flrigPort == 0)
            m_error = "zorvaned did not listen: " + FileText(m_logPath);
    }

    const std::string& Error() const { return m_error; }
    std::uint16_t RigctlPort() const { return m_rigctlPort; }
    std::uint16_t FlrigPort() const { return m_flrigPort; }
    pid_t Pid() const { return m_server->Pid(); }

    // A rigctld-protocol connection that has had one answer ("t"), so the
    // server has taken it; none when it was not answered.
    std::optional<LineSocket> Connect() const
    {
        std::optional<LineSocket> socket = LineSocket::Connect(m_rigctlPort);
        if (socket && Ask(*socket, "t").empty())
            socket.reset();
        return socket;
    }

    // Declared first, destroyed last: the server ends (it switches the
    // unit back to RX first) before the unit and the directory go.
    sim::ScopedPortsDirectory ports{sim::Home::Whole}; // a runtime folder of its own too
    sim::SimulatedUnit unit{ports.Ports(), kUnitPort};

private:
    std::string m_error;
    std::string m_logPath;
    std::unique_ptr<testsupport::RunningProgram> m_server;
    std::uint16_t m_rigctlPort = 0;
    std::uint16_t m_flrigPort = 0;
};

// Key and unkey through the server; true when both were answered RPRT 0.
bool PttRoundTrip(LineSocket& socket)
{
    const bool keyed = Ask(socket, "T 1") == "RPRT 0";
    const bool unkeyed = Ask(socket, "T 0") == "RPRT 0";
    return keyed && unkeyed;
}

// One open-write-read-close cycle of the command; true when the unit
// reported the state asked for.
bool DirectCycle(BYTE command, BYTE expected)
{
    CSerialLink link(CString(("Com" + std::to_string(kUnitPort)).c_str()));
    if (!link.Open())
        return false;
    BYTE frame[protocol::kFrameLength] = {protocol::kLeadByte, command, protocol::kFillerByte,
                                          protocol::kFillerByte};
    link.Exchange(frame);
    link.Close();
    return link.ReplyReceived() && frame[protocol::kStateByteIndex] == expected;
}

bool PttCycleDirect()
{
    const bool keyed = DirectCycle(protocol::kCommandTransmit, protocol::kStateTransmit);
    const bool unkeyed = DirectCycle(protocol::kCommandReceive, protocol::kStateReceive);
    return keyed && unkeyed;
}

// One rigctl-protocol connection to the server that `setup` started;
// none, with the benchmark skipped and why, when there is no server or
// no connection.
std::optional<LineSocket> ConnectToServer(benchmark::State& state, ServerOnUnit& setup)
{
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return std::nullopt;
    }
    std::optional<LineSocket> socket = setup.Connect();
    if (!socket)
        state.SkipWithError("no rigctl connection");
    return socket;
}

void BM_PttRoundTripThroughServer(benchmark::State& state)
{
    ServerOnUnit setup;
    std::optional<LineSocket> socket = ConnectToServer(state, setup);
    if (!socket)
        return;
    for (auto _ : state)
        if (!PttRoundTrip(*socket)) {
            state.SkipWithError("T 1 or T 0 not answered RPRT 0");
            break;
        }
}
BENCHMARK(BM_PttRoundTripThroughServer)->Unit(benchmark::kMicrosecond);

void BM_PttCycleDirect(benchmark::State& state)
{
    sim::ScopedPortsDirectory ports;
    sim::SimulatedUnit unit{ports.Ports(), kUnitPort};
    if (!unit.Start()) {
        state.SkipWithError(unit.Error().c_str());
        return;
    }
    for (auto _ : state)
        if (!PttCycleDirect()) {
            state.SkipWithError("the unit did not report TX, then RX");
            break;
        }
}
BENCHMARK(BM_PttCycleDirect)->Unit(benchmark::kMicrosecond);

// Both in turn against the same unit, so that a busy machine slows both
// alike. The server holds the port only during its own cycles, and every
// answer comes after its cycle has closed the port, so the direct cycles
// never find it held.
void BM_PttThroughServerOverDirect(benchmark::State& state)
{
    ServerOnUnit setup;
    std::optional<LineSocket> socket = ConnectToServer(state, setup);
    if (!socket)
        return;
    std::vector<double> direct, server;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool directOk = PttCycleDirect();
        const auto t1 = Clock::now();
        const bool serverOk = PttRoundTrip(*socket);
        const auto t2 = Clock::now();
        if (!directOk || !serverOk) {
            state.SkipWithError(directOk ? "T 1 or T 0 not answered RPRT 0" : "direct cycle failed");
            break;
        }
        direct.push_back(Us(t1 - t0));
        server.push_back(Us(t2 - t1));
    }
    const double d = Median(direct), s = Median(server);
    state.counters["direct_us"] = d;
    state.counters["server_us"] = s;
    state.counters["ratio"] = d > 0 ? s / d : 0.0;
}
BENCHMARK(BM_PttThroughServerOverDirect)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A request whose answer is one line, over and over on one connection.
void AskRepeatedly(benchmark::State& state, LineSocket& socket, const std::string& request,
                   const std::string& answer)
{
    for (auto _ : state)
        if (Ask(socket, request) != answer) {
            state.SkipWithError(("\"" + request + "\" not answered \"" + answer + "\"").c_str());
            break;
        }
}

void ServerGet(benchmark::State& state, const std::string& request, const std::string& answer)
{
    ServerOnUnit setup;
    std::optional<LineSocket> socket = ConnectToServer(state, setup);
    if (!socket)
        return;
    AskRepeatedly(state, *socket, request, answer);
}

// rigctld 4.5.4 may close a later connection's descriptor when an earlier
// one ends, so each benchmark starts its own rigctld and makes one
// connection to it.
std::optional<LineSocket> ConnectToRigctld(benchmark::State& state, servertest::RigctldProcess& rigctld)
{
#ifndef ZORVANE_RIGCTLD_FOUND
    state.SkipWithError("rigctld is not installed (Debian package libhamlib-utils)");
    return std::nullopt;
#endif
    const std::string error = rigctld.Start();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return std::nullopt;
    }
    std::optional<LineSocket> socket = LineSocket::Connect(rigctld.Endpoint().port());
    if (!socket)
        state.SkipWithError("no connection to rigctld");
    return socket;
}

void RigctldGet(benchmark::State& state, const std::string& request, const std::string& answer)
{
    servertest::RigctldProcess rigctld("0");
    std::optional<LineSocket> socket = ConnectToRigctld(state, rigctld);
    if (socket)
        AskRepeatedly(state, *socket, request, answer);
}

// What each server answers on its own: our virtual transceiver starts on
// 14.074 MHz, Hamlib's dummy on 145 MHz; both in RX.
constexpr const char* kServerFreq = "14074000";
constexpr const char* kRigctldFreq = "145000000";

void BM_GetPttThroughServer(benchmark::State& state) { ServerGet(state, "t", "0"); }
BENCHMARK(BM_GetPttThroughServer)->Unit(benchmark::kMicrosecond);

void BM_GetFreqThroughServer(benchmark::State& state) { ServerGet(state, "f", kServerFreq); }
BENCHMARK(BM_GetFreqThroughServer)->Unit(benchmark::kMicrosecond);

void BM_GetPttRealRigctld(benchmark::State& state) { RigctldGet(state, "t", "0"); }
BENCHMARK(BM_GetPttRealRigctld)->Unit(benchmark::kMicrosecond);

void BM_GetFreqRealRigctld(benchmark::State& state) { RigctldGet(state, "f", kRigctldFreq); }
BENCHMARK(BM_GetFreqRealRigctld)->Unit(benchmark::kMicrosecond);

// Both servers in turn, one request each an iteration.
void ServerOverRigctld(benchmark::State& state, const std::string& request, const std::string& serverAnswer,
                       const std::string& rigctldAnswer)
{
    servertest::RigctldProcess rigctld("0");
    std::optional<LineSocket> reference = ConnectToRigctld(state, rigctld);
    if (!reference)
        return;
    ServerOnUnit setup;
    std::optional<LineSocket> ours = ConnectToServer(state, setup);
    if (!ours)
        return;
    std::vector<double> rigctldUs, serverUs;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool referenceOk = Ask(*reference, request) == rigctldAnswer;
        const auto t1 = Clock::now();
        const bool oursOk = Ask(*ours, request) == serverAnswer;
        const auto t2 = Clock::now();
        if (!referenceOk || !oursOk) {
            state.SkipWithError(oursOk ? "rigctld answered otherwise" : "zorvaned answered otherwise");
            break;
        }
        rigctldUs.push_back(Us(t1 - t0));
        serverUs.push_back(Us(t2 - t1));
    }
    const double r = Median(rigctldUs), s = Median(serverUs);
    state.counters["rigctld_us"] = r;
    state.counters["server_us"] = s;
    state.counters["ratio"] = r > 0 ? s / r : 0.0;
}

void BM_GetPttThroughServerOverRigctld(benchmark::State& state) { ServerOverRigctld(state, "t", "0", "0"); }
BENCHMARK(BM_GetPttThroughServerOverRigctld)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_GetFreqThroughServerOverRigctld(benchmark::State& state)
{
    ServerOverRigctld(state, "f", kServerFreq, kRigctldFreq);
}
BENCHMARK(BM_GetFreqThroughServerOverRigctld)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_XmlRpcGetPttThroughServer(benchmark::State& state)
{
    ServerOnUnit setup;
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return;
    }
    servertest::HttpClient client(setup.FlrigPort());
    if (!client.Connected()) {
        state.SkipWithError(client.Error().c_str());
        return;
    }
    const std::string request = servertest::Post(servertest::HamlibCall("rig.get_ptt"));
    for (auto _ : state) {
        const std::optional<servertest::Response> response = client.Exchange(request);
        if (!response || response->result_int() != 200 || !response->keep_alive() ||
            response->body().find("<value><i4>0</i4></value>") == std::string::npos) {
            state.SkipWithError(response ? "rig.get_ptt not answered 0 on a kept-alive connection"
                                         : client.Error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_XmlRpcGetPttThroughServer)->Unit(benchmark::kMicrosecond);

void BM_NewConnectionRigctl(benchmark::State& state)
{
    ServerOnUnit setup;
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return;
    }
    for (auto _ : state) {
        std::optional<LineSocket> socket = LineSocket::Connect(setup.RigctlPort());
        if (!socket || !socket->Send("t\nq\n") || socket->ReadLine(Clock::now() + kPatience) != "0\n" ||
            socket->ReadLine(Clock::now() + kPatience) != "RPRT 0\n" || !socket->ReadUntilClosed(Clock::now() + kPatience)) {
            state.SkipWithError("a new connection was not answered t and q");
            break;
        }
    }
}
BENCHMARK(BM_NewConnectionRigctl)->Unit(benchmark::kMicrosecond);

// ---- XML-RPC against a bare responder and against flrig itself

// A blocking loopback connection with as little of its own cost as can
// be: one write a request, reads until the response's Content-length is in.
class PlainHttpConnection {
public:
    explicit PlainHttpConnection(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~PlainHttpConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PlainHttpConnection(const PlainHttpConnection&) = delete;
    PlainHttpConnection& operator=(const PlainHttpConnection&) = delete;

    bool Connected() const { return m_fd >= 0; }

    // The response's body; empty when none came whole.
    std::string Exchange(const std::string& request)
    {
        if (m_fd < 0 || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size()))
            return {};
        m_in.clear();
        std::size_t headerEnd = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            if (headerEnd == std::string::npos) {
                headerEnd = m_in.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    headerEnd += 4;
                    length = ContentLength(m_in.substr(0, headerEnd));
                }
            }
            if (headerEnd != std::string::npos && m_in.size() >= headerEnd + length)
                return m_in.substr(headerEnd, length);
            char chunk[4096];
            const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return {};
            m_in.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static std::size_t ContentLength(std::string header)
    {
        std::transform(header.begin(), header.end(), header.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t at = header.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(header.substr(at + 17));
    }

private:
    int m_fd = -1;
    std::string m_in;
};

// The floor: a thread that takes one connection at a time, reads each
// request as so many bytes and writes the same fixed answer, with nothing
// parsed.
class BareResponder {
public:
    BareResponder(std::size_t requestSize, std::string answer)
        : m_requestSize(requestSize), m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~BareResponder()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    BareResponder(const BareResponder&) = delete;
    BareResponder& operator=(const BareResponder&) = delete;

    std::uint16_t Port() const { return m_port; }

private:
    void Run()
    {
        while (!m_stop) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<char> request(m_requestSize);
            for (;;) {
                std::size_t have = 0;
                while (have < m_requestSize) {
                    const ssize_t got = ::recv(fd, request.data() + have, m_requestSize - have, 0);
                    if (got <= 0)
                        break;
                    have += static_cast<std::size_t>(got);
                }
                if (have < m_requestSize ||
                    ::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_answer.size()))
                    break;
            }
            ::close(fd);
        }
    }

    std::size_t m_requestSize;
    std::string m_answer;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A port that was free a moment ago, for a program that takes its port
// only from its settings.
std::uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

#ifdef ZORVANE_FLRIG
// flrig 1.4.7 in its test mode (no transceiver) on a private X server,
// with a settings folder of its own that names its XML-RPC port. A
// "Transceiver not responding" box, should one come, is closed: flrig
// serves only once it is gone.
class FlrigOnXvfb {
public:
    explicit FlrigOnXvfb(const std::string& folder)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m_error = "pipe";
            return;
        }
        testsupport::ChildOptions xOptions;
        xOptions.out = testsupport::Stream::DevNull;
        xOptions.err = testsupport::Stream::DevNull;
        xOptions.keptDescriptors = {fds[1]};
        xOptions.endsWithThisProcess = true;
        m_x = std::make_unique<testsupport::RunningProgram>(
            ZORVANE_XVFB, std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                   "1024x768x24", "-nolisten", "tcp"},
            xOptions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            m_error = "Xvfb gave no display";
            return;
        }
        m_display = "DISPLAY=:" + number;

        m_port = FreePort();
        // flrig takes a transceiver's settings only under its own name and
        // flrig's version; the port is one of them.
        const auto header = [](const std::string& application) {
            return "; FLTK preferences file format 1.0\n; vendor: w1hkj.com\n; application: " + application +
                   "\n\n[.]\n\n";
        };
        std::ofstream(folder + "/flrig.prefs") << header("flrig") << "xcvr_name:NONE\n";
        std::ofstream(folder + "/NONE.prefs") << header("NONE") << "version:1.4.7\nxmlport:" << m_port << "\n";

        testsupport::ChildOptions options;
        options.out = testsupport::Stream::DevNull;
        options.err = testsupport::Stream::DevNull;
        options.extraEnvironment = {m_display};
        options.endsWithThisProcess = true;
        options.endGrace = 2s;
        m_flrig = std::make_unique<testsupport::RunningProgram>(
            ZORVANE_FLRIG, std::vector<std::string>{"--config-dir", folder, "--test"}, options);
        if (!m_flrig->Failure().empty()) {
            m_error = "flrig did not start: " + m_flrig->Failure();
            return;
        }
        const std::string request = servertest::Post(servertest::HamlibCall("rig.get_ptt"));
        const bool serving = WaitUntil(
            [&] {
                if (!m_flrig->Running())
                    return true;
                CloseNotRespondingBox();
                PlainHttpConnection probe(m_port);
                return probe.Connected() && !probe.Exchange(request).empty();
            },
            20s);
        if (!serving || !m_flrig->Running())
            m_error = "flrig did not serve on port " + std::to_string(m_port);
    }

    const std::string& Error() const { return m_error; }
    std::uint16_t Port() const { return m_port; }

private:
    void CloseNotRespondingBox() const
    {
        testsupport::ChildOptions options;
        options.out = testsupport::Stream::DevNull;
        options.err = testsupport::Stream::DevNull;
        options.extraEnvironment = {m_display};
        testsupport::RunningProgram xdotool(
            ZORVANE_XDOTOOL,
            std::vector<std::string>{"search", "--name", "not responding", "windowclose", "%@"}, options);
        xdotool.Finish(5s);
    }

    std::string m_error;
    std::string m_display;
    std::uint16_t m_port = 0;
    std::unique_ptr<testsupport::RunningProgram> m_x;
    std::unique_ptr<testsupport::RunningProgram> m_flrig;
};
#endif

struct Responder {
    const char* name;
    std::uint16_t port;
    std::unique_ptr<PlainHttpConnection> kept;
    std::vector<double> us;
};

// One exchange to each responder in turn an iteration, kept alive or on a
// new connection each; the medians and what the others add above the
// first (the bare responder).
void XmlRpcSideBySide(benchmark::State& state, bool keptAlive, bool withFlrig)
{
    ServerOnUnit setup;
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return;
    }
    const std::string request = servertest::Post(servertest::HamlibCall("rig.get_ptt"));
    constexpr const char* kBody = "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>\r\n"
                                  "\t<value><i4>0</i4></value>\r\n</param></params></methodResponse>\r\n";
    // The same answer as flrig's, fields and all.
    const std::string answer = "HTTP/1.1 200 OK\r\nServer: XMLRPC++ 0.8\r\nContent-Type: text/xml\r\n"
                               "Content-length: " +
                               std::to_string(std::string_view(kBody).size()) + "\r\n\r\n" + kBody;
    BareResponder bare(request.size(), answer);
    std::vector<Responder> responders;
    responders.push_back({"bare", bare.Port(), nullptr, {}});
    responders.push_back({"server", setup.FlrigPort(), nullptr, {}});
#ifdef ZORVANE_FLRIG
    std::optional<FlrigOnXvfb> flrig;
    if (withFlrig) {
        flrig.emplace(setup.ports.Root());
        if (!flrig->Error().empty()) {
            state.SkipWithError(flrig->Error().c_str());
            return;
        }
        responders.push_back({"flrig", flrig->Port(), nullptr, {}});
    }
#else
    if (withFlrig) {
        state.SkipWithError("flrig, Xvfb or xdotool is not installed (Debian packages flrig, xvfb, xdotool)");
        return;
    }
#endif
    for (Responder& responder : responders)
        if (keptAlive) {
            responder.kept = std::make_unique<PlainHttpConnection>(responder.port);
            if (!responder.kept->Connected()) {
                state.SkipWithError((std::string("no connection to ") + responder.name).c_str());
                return;
            }
        }
    for (auto _ : state) {
        for (Responder& responder : responders) {
            const auto t0 = Clock::now();
            std::string body;
            if (keptAlive) {
                body = responder.kept->Exchange(request);
            } else {
                PlainHttpConnection connection(responder.port);
                body = connection.Exchange(request);
            }
            const auto t1 = Clock::now();
            if (body.find("<i4>0</i4>") == std::string::npos) {
                state.SkipWithError((std::string(responder.name) + ": rig.get_ptt not answered 0").c_str());
                return;
            }
            responder.us.push_back(Us(t1 - t0));
        }
    }
    const double floor = Median(responders[0].us);
    for (const Responder& responder : responders) {
        const double median = Median(responder.us);
        state.counters[std::string(responder.name) + "_us"] = median;
        if (&responder != &responders[0])
            state.counters[std::string(responder.name) + "_added_us"] = median - floor;
    }
    if (responders.size() == 3) {
        const double flrigAdded = Median(responders[2].us) - floor;
        state.counters["server_over_flrig_added"] =
            flrigAdded > 0 ? (Median(responders[1].us) - floor) / flrigAdded : 0.0;
    }
}

void BM_XmlRpcKeptAlive(benchmark::State& state, bool withFlrig) { XmlRpcSideBySide(state, true, withFlrig); }
BENCHMARK_CAPTURE(BM_XmlRpcKeptAlive, bare_server, false)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_XmlRpcKeptAlive, bare_server_flrig, true)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_XmlRpcNewConnection(benchmark::State& state, bool withFlrig) { XmlRpcSideBySide(state, false, withFlrig); }
BENCHMARK_CAPTURE(BM_XmlRpcNewConnection, bare_server, false)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_XmlRpcNewConnection, bare_server_flrig, true)->Iterations(3000)->Unit(benchmark::kMicrosecond);

enum class Protocol { Rigctl, Flrig };

// One connection of the protocol that the server has answered once; the
// object holding it, or null when it was not answered.
std::shared_ptr<void> IdleConnection(const ServerOnUnit& setup, Protocol protocol)
{
    if (protocol == Protocol::Rigctl) {
        std::optional<LineSocket> socket = setup.Connect();
        return socket ? std::make_shared<LineSocket>(std::move(*socket)) : nullptr;
    }
    auto client = std::make_shared<servertest::HttpClient>(setup.FlrigPort());
    if (!client->Connected() || !client->Exchange(servertest::Post(servertest::HamlibCall("rig.get_ptt"))))
        return nullptr;
    return client;
}

// The server's resident size with no connection and with the most it
// admits, all idle. The size with none is taken after one connection of
// the protocol has come, been answered and gone, so that what the first
// client sets up once for all is not counted a connection.
void BM_ServerRssIdle(benchmark::State& state, Protocol protocol)
{
    ServerOnUnit setup;
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return;
    }
    const pid_t pid = setup.Pid();
    const int listening = SocketCount(pid);
    long none = 0, idle = 0;
    for (auto _ : state) {
        if (!IdleConnection(setup, protocol)) { // answered, and closed here
            state.SkipWithError("the first connection was not answered");
            break;
        }
        if (!WaitUntil([&] { return SocketCount(pid) == listening; })) {
            state.SkipWithError("the first connection was not let go");
            break;
        }
        none = ResidentKiB(pid);
        std::vector<std::shared_ptr<void>> connections;
        while (connections.size() < kIdleConnections)
            if (std::shared_ptr<void> connection = IdleConnection(setup, protocol))
                connections.push_back(std::move(connection));
            else
                break;
        if (connections.size() < kIdleConnections) {
            state.SkipWithError("a connection was not answered");
            break;
        }
        idle = ResidentKiB(pid);
        connections.clear();
        if (!WaitUntil([&] { return SocketCount(pid) == listening; })) {
            state.SkipWithError("the connections were not let go");
            break;
        }
    }
    state.counters["rss_none_kib"] = static_cast<double>(none);
    state.counters["rss_64_idle_kib"] = static_cast<double>(idle);
    state.counters["kib_per_connection"] =
        static_cast<double>(idle - none) / static_cast<double>(kIdleConnections);
}
BENCHMARK_CAPTURE(BM_ServerRssIdle, rigctl, Protocol::Rigctl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServerRssIdle, flrig, Protocol::Flrig)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The unit worker's own cycle

// Completions the worker posts, run on the benchmark's thread.
class CompletionQueue {
public:
    server::UnitWorker::Post Post()
    {
        return [this](std::function<void()> completion) {
            {
                std::lock_guard lock(m_mutex);
                m_waiting.push_back(std::move(completion));
            }
            m_posted.notify_one();
        };
    }

    // Runs completions as they come until done() holds; false when none
    // came within kPatience.
    bool RunUntil(const std::function<bool()>& done)
    {
        while (!done()) {
            std::function<void()> next;
            {
                std::unique_lock lock(m_mutex);
                if (!m_posted.wait_for(lock, kPatience, [this] { return !m_waiting.empty(); }))
                    return false;
                next = std::move(m_waiting.front());
                m_waiting.pop_front();
            }
            next();
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_waiting;
};

void BM_StateCycleThroughWorker(benchmark::State& state, bool pacedAt9600Baud)
{
    sim::ScopedPortsDirectory ports;
    sim::Behaviour behaviour;
    if (pacedAt9600Baud) {
        behaviour.delay = 8ms;
    }
    sim::SimulatedUnit unit{ports.Ports(), kUnitPort, behaviour};
    if (!ports.Error().empty() || !unit.Start()) {
        state.SkipWithError(("simulated unit: " + ports.Error() + unit.Error()).c_str());
        return;
    }
    CompletionQueue completions;
    server::UnitWorker worker(kUnitPort, completions.Post());
    std::vector<double> cycles;
    for (auto _ : state) {
        std::optional<server::CycleResult> result;
        const auto asked = Clock::now();
        worker.Command(server::UnitCommand::State, [&result](const server::CycleResult& r) { result = r; });
        if (!completions.RunUntil([&result] { return result.has_value(); })) {
            state.SkipWithError("no completion");
            break;
        }
        cycles.push_back(Us(Clock::now() - asked) / 1000.0);
        if (result->outcome != server::CycleResult::Outcome::Reported || result->replyBytes != 4) {
            state.SkipWithError("the unit did not answer whole");
            break;
        }
    }
    state.counters["median_ms"] = Median(cycles);
}
BENCHMARK_CAPTURE(BM_StateCycleThroughWorker, pty, false)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StateCycleThroughWorker, paced_9600_baud, true)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_UnitLeavingTxUnkeysTheTransceiver(benchmark::State& state)
{
    sim::ScopedPortsDirectory ports;
    sim::SimulatedUnit unit{ports.Ports(), kUnitPort};
    servertest::RigctldProcess rigctld;
    if (!ports.Error().empty() || !unit.Start()) {
        state.SkipWithError(("simulated unit: " + ports.Error() + unit.Error()).c_str());
        return;
    }
    if (const std::string error = rigctld.Start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    namespace asio = boost::asio;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    server::UnitWorker worker(kUnitPort, [&io](std::function<void()> f) { asio::post(io, std::move(f)); });
    server::UpstreamRig upstream(io, "127.0.0.1", rigctld.Port());
    server::SequencerSettings settings;
    settings.fixedPort = true;
    settings.txTimeout = std::chrono::milliseconds(0);
    server::PttSequencer ptt(io, worker, &upstream, settings);
    std::thread loop([&io] { io.run(); });
    // Everything the sequencer does runs on its loop; the benchmark asks
    // there and waits here.
    const auto onLoop = [&io](auto f) {
        std::promise<decltype(f())> done;
        asio::post(io, [&] { done.set_value(f()); });
        return done.get_future().get();
    };
    const auto waitFor = [&](auto condition) {
        const auto deadline = Clock::now() + kPatience;
        while (!onLoop(condition)) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    };
    upstream.Start();
    onLoop([&] { ptt.Start(); return true; });
    std::vector<double> latencies;
    bool failed = !waitFor([&] { return upstream.Connected() && ptt.Step() == server::KeySequence::Step::Idle; });
    for (auto _ : state) {
        if (failed)
            break;
        state.PauseTiming();
        onLoop([&] {
            ptt.SetPtt(1, server::Client{1, "127.0.0.1:1", "rigctl"}, [](server::rigctl::Answer) {});
            return true;
        });
        failed = !waitFor([&] { return ptt.Step() == server::KeySequence::Step::Keyed; });
        // Anywhere in the poll's period, not in step with the key's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(latencies.size() * 37 % 150));
        state.ResumeTiming();
        const auto left = Clock::now();
        unit.SetState('R');
        failed = failed || !waitFor([&] { return !ptt.TransceiverMayBeKeyed(); });
        latencies.push_back(Us(Clock::now() - left) / 1000.0);
        state.PauseTiming();
        failed = failed || !waitFor([&] { return ptt.Step() == server::KeySequence::Step::Idle; });
        state.ResumeTiming();
    }
    if (failed)
        state.SkipWithError("the sequence did not come to rest");
    bool stopped = false;
    onLoop([&] {
        ptt.Shutdown([&] { stopped = true; });
        return true;
    });
    waitFor([&] { return stopped; });
    onLoop([&] { upstream.Stop(); return true; });
    work.reset();
    io.stop();
    loop.join();
    if (!latencies.empty()) {
        state.counters["median_ms"] = Median(latencies);
        state.counters["over_tx_poll"] = Median(latencies) / static_cast<double>(settings.txPoll.count());
        state.counters["most_ms"] = *std::max_element(latencies.begin(), latencies.end());
    }
}
BENCHMARK(BM_UnitLeavingTxUnkeysTheTransceiver)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
