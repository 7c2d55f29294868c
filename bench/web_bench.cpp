// The web panel as a browser feels it: the real zorvaned on a simulated
// unit that answers at once, in a private ports directory, its log in a
// file there, polling off; the clients are the tests' raw ones (a plain
// rigctl-protocol socket, Beast's WebSocket client).
//
//   BM_WebSocketMessageAfterChange  "T 1", then "T 0", on a rigctl
//                         connection, while a WebSocket watches the
//                         station as the page does and a control client
//                         watches it on the control socket as the window
//                         does. For each command: its round trip to RPRT 0
//                         (the baseline: what a station program waits
//                         for), and the time from sending it to the state
//                         event's arrival on the WebSocket and on the
//                         control socket, each stamped by a thread that
//                         does nothing but read it. Counters: the medians,
//                         the ratio of each event's to the round trip, and
//                         the median of how much later than RPRT 0 each
//                         event comes (negative: it came first)
//   BM_ServerRssWithBrowsers  the server's resident size (VmRSS) with no
//                         browser (after one that came and went) and with
//                         4 browsers' worth of connections: each the kept
//                         HTTP connection that fetched the page and the
//                         WebSocket watching with the log, as the page
//                         does; then with 16 control watchers as well (the
//                         window's and zorvane-ctl watch's kind). Counters
//                         in KiB, the growth a browser and a watcher, and
//                         the ratios to the figure without them
//
// Run with --benchmark_repetitions=N and compare medians of one run.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/ControlClient.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/web_socket_client.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;
using servertest::LineSocket;
using servertest::WebSocketClient;

constexpr int kUnitPort = 3;
constexpr int kBrowsers = 4;
constexpr int kWatchers = 16;
constexpr auto kPatience = 10s;
constexpr std::chrono::milliseconds kPatienceMs = kPatience;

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

std::string Ask(LineSocket& socket, const std::string& request)
{
    if (!socket.Send(request + "\n"))
        return {};
    return servertest::WithoutLineEnd(socket.ReadLine(Clock::now() + kPatience).value_or(""));
}

// The simulated unit on Com3 and zorvaned in front of it, with its rigctl
// port and its web panel on ports the kernel picks.
class ServerWithPanel {
public:
    ServerWithPanel()
    {
        if (!ports.Error().empty()) {
            m_error = ports.Error();
            return;
        }
        if (!unit.Start()) {
            m_error = "simulated unit: " + unit.Error();
            return;
        }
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
                                     "--flrig", "off", "--web", "127.0.0.1:0", "--poll", "0", "--control",
                                     ControlPath()},
            options);
        ::close(log);
        if (!m_server->Failure().empty()) {
            m_error = "zorvaned did not start: " + m_server->Failure();
            return;
        }
        const bool listening = WaitUntil([&] {
            const std::string text = FileText(m_logPath);
            m_rigctlPort = PortAfter(text, "listening for rigctl on 127.0.0.1:");
            m_webPort = PortAfter(text, "listening for the web panel on 127.0.0.1:");
            return (m_rigctlPort != 0 && m_webPort != 0) || !m_server->Running();
        });
        if (!listening || m_rigctlPort == 0 || m_webPort == 0)
            m_error = "zorvaned did not listen: " + FileText(m_logPath);
    }

    const std::string& Error() const { return m_error; }
    std::uint16_t RigctlPort() const { return m_rigctlPort; }
    std::uint16_t WebPort() const { return m_webPort; }
    std::string Here() const { return "127.0.0.1:" + std::to_string(m_webPort); }
    pid_t Pid() const { return m_server->Pid(); }
    std::string ControlPath() const { return ports.Root() + "/control/zorvaned.socket"; }

    // A control client watching, as the window does after Auto Port (its
    // first state event read); none when it was not taken.
    std::unique_ptr<control::ControlClient> WatchControl() const
    {
        auto client = std::make_unique<control::ControlClient>();
        std::string error;
        control::Request watch;
        watch.kind = control::RequestKind::Watch;
        if (!client->Connect(ControlPath(), &error) || !client->Send(watch, &error))
            return nullptr;
        for (;;) {
            const std::optional<control::ServerLine> line = client->NextLine(kPatienceMs, &error);
            if (!line)
                return nullptr;
            if (line->event && line->event->kind == control::EventKind::State)
                return client;
        }
    }

    // A WebSocket as the page opens it, watching (its first state event
    // read); none when it was not taken.
    std::unique_ptr<WebSocketClient> Watch(bool log) const
    {
        auto client = std::make_unique<WebSocketClient>(m_webPort, WebSocketClient::Handshake{Here(), "http://" + Here(), {}});
        if (!client->Open() || !client->Send(log ? R"({"request":"watch","log":true})" : R"({"request":"watch"})") ||
            !client->ReadUntil([](const json& m) { return m.value("event", "") == "state"; }))
            return nullptr;
        return client;
    }

    sim::ScopedPortsDirectory ports;
    sim::SimulatedUnit unit{ports.Ports(), kUnitPort};

private:
    std::string m_error;
    std::string m_logPath;
    std::unique_ptr<testsupport::RunningProgram> m_server;
    std::uint16_t m_rigctlPort = 0;
    std::uint16_t m_webPort = 0;
};

// Reads a watcher's events on a thread of its own, stamping each state
// event's unit as it arrives.
class StampedReader {
public:
    explicit StampedReader(std::unique_ptr<WebSocketClient> client) : m_client(std::move(client))
    {
        m_thread = std::thread([this] {
            while (const std::optional<std::string> text = m_client->Read(60s)) {
                const auto at = Clock::now();
                const json message = json::parse(*text, nullptr, false);
                if (message.is_discarded() || message.value("event", "") != "state")
                    continue;
                Stamp(at, message.value("unit", ""));
            }
        });
    }
    explicit StampedReader(std::unique_ptr<control::ControlClient> client) : m_control(std::move(client))
    {
        // Shut down from the destructor: a read of the socket then ends.
        m_controlFd = m_control->Descriptor();
        m_thread = std::thread([this] {
            std::string error;
            while (const std::optional<control::ServerLine> line = m_control->NextLine(60s, &error)) {
                const auto at = Clock::now();
                if (line->event && line->event->kind == control::EventKind::State)
                    Stamp(at, control::UnitText(line->event->station.unit));
            }
        });
    }
    ~StampedReader()
    {
        if (m_client)
            m_client->Drop();
        if (m_control)
            ::shutdown(m_controlFd, SHUT_RDWR);
        m_thread.join();
    }

    // When the next state event of that unit came, the ones before it
    // dropped; none within kPatience.
    std::optional<Clock::time_point> Next(const std::string& unit)
    {
        std::unique_lock lock(m_mutex);
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            while (!m_states.empty()) {
                const auto [at, state] = m_states.front();
                m_states.pop_front();
                if (state == unit)
                    return at;
            }
            if (m_arrived.wait_until(lock, deadline) == std::cv_status::timeout && m_states.empty())
                return std::nullopt;
        }
    }

private:
    void Stamp(Clock::time_point at, std::string unit)
    {
        {
            std::lock_guard lock(m_mutex);
            m_states.push_back({at, std::move(unit)});
        }
        m_arrived.notify_all();
    }

    std::unique_ptr<WebSocketClient> m_client;
    std::unique_ptr<control::ControlClient> m_control;
    int m_controlFd = -1;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<std::pair<Clock::time_point, std::string>> m_states;
    std::thread m_thread;
};

void BM_WebSocketMessageAfterChange(benchmark::State& state)
{
    ServerWithPanel setup;
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return;
    }
    std::optional<LineSocket> rigctl = LineSocket::Connect(setup.RigctlPort());
    std::unique_ptr<WebSocketClient> page = setup.Watch(false);
    std::unique_ptr<control::ControlClient> window = setup.WatchControl();
    if (!rigctl || !page || !window) {
        state.SkipWithError("no rigctl connection, no WebSocket or no control watch");
        return;
    }
    StampedReader reader(std::move(page));
    StampedReader controlReader(std::move(window));
    std::vector<double> answered, pushed, later, controlPushed, controlLater;
    for (auto _ : state) {
        for (const auto& [command, unit] : {std::pair<const char*, const char*>{"T 1", "TX"}, {"T 0", "RX"}}) {
            const auto sent = Clock::now();
            const bool done = Ask(*rigctl, command) == "RPRT 0";
            const auto answer = Clock::now();
            const std::optional<Clock::time_point> event = reader.Next(unit);
            const std::optional<Clock::time_point> controlEvent = controlReader.Next(unit);
            if (!done || !event || !controlEvent) {
                state.SkipWithError(!done    ? "not answered RPRT 0"
                                    : !event ? "no state event on the WebSocket"
                                             : "no state event on the control socket");
                return;
            }
            answered.push_back(Us(answer - sent));
            pushed.push_back(Us(*event - sent));
            later.push_back(Us(*event - answer));
            controlPushed.push_back(Us(*controlEvent - sent));
            controlLater.push_back(Us(*controlEvent - answer));
        }
    }
    const double a = Median(answered), p = Median(pushed);
    state.counters["rigctl_answer_us"] = a;
    state.counters["websocket_event_us"] = p;
    state.counters["ratio"] = a > 0 ? p / a : 0.0;
    state.counters["event_after_answer_us"] = Median(later);
    const double c = Median(controlPushed);
    state.counters["control_event_us"] = c;
    state.counters["control_ratio"] = a > 0 ? c / a : 0.0;
    state.counters["control_after_answer_us"] = Median(controlLater);
}
BENCHMARK(BM_WebSocketMessageAfterChange)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// What a browser holds while the page is open: the kept-alive HTTP
// connection that fetched the page, and the page's WebSocket.
struct Browser {
    std::unique_ptr<servertest::HttpClient> page;
    std::unique_ptr<WebSocketClient> socket;
};

std::optional<Browser> OpenBrowser(const ServerWithPanel& setup)
{
    Browser browser;
    browser.page = std::make_unique<servertest::HttpClient>(setup.WebPort());
    const std::optional<servertest::Response> page =
        browser.page->Exchange("GET / HTTP/1.1\r\nHost: " + setup.Here() + "\r\n\r\n");
    if (!page || page->result_int() != 200)
        return std::nullopt;
    browser.socket = setup.Watch(true);
    if (!browser.socket)
        return std::nullopt;
    return browser;
}

void BM_ServerRssWithBrowsers(benchmark::State& state)
{
    ServerWithPanel setup;
    if (!setup.Error().empty()) {
        state.SkipWithError(setup.Error().c_str());
        return;
    }
    const pid_t pid = setup.Pid();
    const int listening = SocketCount(pid);
    long none = 0, open = 0, withWatchers = 0;
    for (auto _ : state) {
        {
            // One that comes and goes: what the first browser sets up once
            // for all is no browser's.
            std::optional<Browser> first = OpenBrowser(setup);
            if (!first) {
                state.SkipWithError("the first browser was not served");
                return;
            }
        }
        if (!WaitUntil([&] { return SocketCount(pid) == listening; })) {
            state.SkipWithError("the first browser was not let go");
            return;
        }
        none = ResidentKiB(pid);
        std::vector<Browser> browsers;
        for (int i = 0; i < kBrowsers; ++i) {
            std::optional<Browser> browser = OpenBrowser(setup);
            if (!browser) {
                state.SkipWithError("a browser was not served");
                return;
            }
            browsers.push_back(std::move(*browser));
        }
        open = ResidentKiB(pid);
        std::vector<std::unique_ptr<control::ControlClient>> watchers;
        for (int i = 0; i < kWatchers; ++i) {
            watchers.push_back(setup.WatchControl());
            if (!watchers.back()) {
                state.SkipWithError("a control watcher was not served");
                return;
            }
        }
        withWatchers = ResidentKiB(pid);
    }
    state.counters["rss_none_kib"] = static_cast<double>(none);
    state.counters["rss_4_browsers_kib"] = static_cast<double>(open);
    state.counters["kib_per_browser"] = static_cast<double>(open - none) / kBrowsers;
    state.counters["ratio"] = none > 0 ? static_cast<double>(open) / static_cast<double>(none) : 0.0;
    state.counters["rss_4_browsers_16_watchers_kib"] = static_cast<double>(withWatchers);
    state.counters["kib_per_watcher"] = static_cast<double>(withWatchers - open) / kWatchers;
    state.counters["ratio_with_watchers"] =
        none > 0 ? static_cast<double>(withWatchers) / static_cast<double>(none) : 0.0;
}
BENCHMARK(BM_ServerRssWithBrowsers)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
