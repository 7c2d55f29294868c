// The window following the station: the real dialog on the offscreen
// platform, watching the built zorvaned on a simulated unit after Auto
// Port, and a rigctl client of the server that keys and unkeys.
//
// Each iteration sends "T 1" on the rigctl connection and runs the window's
// message loop until both have happened: the client has read the server's
// "RPRT 0" (the server's change is done), and the window has repainted its
// TX indicator in red. Figures, per key, in ms:
//
// - rigctl_round_trip: from "T 1" sent to "RPRT 0" read, the baseline;
// - key_to_repaint: from "T 1" sent to the TX indicator's repaint, with
//   x_baseline its median over the baseline's, and after_answer_ms the
//   median of the repaint's lag behind "RPRT 0" (negative: the window
//   showed the key before the client had read its answer).
//
// The unkey ("T 0" until RX green) between two keys is not timed. Exits 2
// when a key could not be measured.
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "panel/PanelDlg.h"
#include "platform/common/msgbox.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/station_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CWinApp g_app;

// What has not come by then is not coming.
constexpr auto kGiveUp = 10s;

const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kRed = qRgb(255, 0, 0);

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool g_broken = false;
std::vector<double> g_roundTrips, g_toRepaint, g_afterAnswer;

void Fail(benchmark::State& state, const std::string& why)
{
    g_broken = true;
    state.SkipWithError(why.c_str());
}

// The time of the latest paint event that reached the widget.
class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget* widget) { widget->installEventFilter(this); }
    int Paints() const { return m_paints; }
    Clock::time_point Last() const { return m_last; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++m_paints;
            m_last = Clock::now();
        }
        return false;
    }

private:
    int m_paints = 0;
    Clock::time_point m_last;
};

// A rigctl client of the server on a plain TCP connection, read through
// the message loop as the window reads its own socket.
class RigctlClient {
public:
    explicit RigctlClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return;
        }
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Read(); });
    }
    ~RigctlClient() { Close(); }

    bool Connected() const { return m_fd >= 0; }
    bool Send(const std::string& line)
    {
        return m_fd >= 0 && ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }
    // The lines read so far, and when the latest came.
    std::vector<std::string>& Lines() { return m_lines; }
    Clock::time_point LastLine() const { return m_lastLine; }

private:
    void Read()
    {
        char buffer[512];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0)
                m_notifier->setEnabled(false);
            return;
        }
        m_input.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = m_input.find('\n'); end != std::string::npos; end = m_input.find('\n')) {
            m_lines.push_back(m_input.substr(0, end));
            m_input.erase(0, end + 1);
            m_lastLine = Clock::now();
        }
    }
    void Close()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::string m_input;
    std::vector<std::string> m_lines;
    Clock::time_point m_lastLine;
};

// Runs the message loop until the condition holds; false at the give-up.
template <typename Condition>
bool RunUntil(Condition condition)
{
    const auto deadline = Clock::now() + kGiveUp;
    QTimer wake; // the loop looks again at least this often
    wake.start(50);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

class Window {
public:
    bool Open()
    {
        if (!m_dlg.Create(IDD_PANEL))
            return false;
        m_open = true;
        AfxGetApp()->m_pMainWnd = &m_dlg;
        WidgetFromHandle(m_dlg.GetSafeHwnd())->show();
        return QTest::qWaitForWindowExposed(WidgetFromHandle(m_dlg.GetSafeHwnd()));
    }
    ~Window()
    {
        if (m_open) {
            AfxGetApp()->m_pMainWnd = nullptr;
            m_dlg.DestroyWindow();
        }
    }
    QWidget* Control(int id) { return DialogControl(m_dlg.GetSafeHwnd(), id); }
    QRgb Face(int id)
    {
        const QImage image = Control(id)->grab().toImage();
        return image.pixel(6, image.height() / 2);
    }

private:
    CPanelDlg m_dlg;
    bool m_open = false;
};

bool Busy()
{
    return QGuiApplication::overrideCursor() != nullptr;
}

void BM_KeyToRepaint(benchmark::State& state)
{
    std::vector<std::string> boxes;
    const MessageBoxSink previous = SetMessageBoxSink([&](LPCTSTR text, UINT) {
        boxes.emplace_back(text);
        return IDOK;
    });
    struct Restore {
        const MessageBoxSink& sink;
        ~Restore() { SetMessageBoxSink(sink); }
    } restore{previous};

    sim::ScopedPortsDirectory home(sim::Home::Whole); // the server's socket in a private runtime folder
    sim::SimulatedUnit unit(home.Ports(), 3);
    unit.SetState('R');
    if (!unit.Start())
        return Fail(state, unit.Error());
    testsupport::StationServer server(ZORVANED_PATH, {"--port", "Com3", "--poll", "0"});
    if (!server.Ready())
        return Fail(state, server.Error());
    Window window;
    if (!window.Open())
        return Fail(state, "no dialog");
    QTest::mouseClick(window.Control(IDC_AUTO_PORT), Qt::LeftButton);
    if (!RunUntil([] { return !Busy(); }) || g_bLinkUp != 1 || window.Face(IDC_RX) != kGreen || !boxes.empty())
        return Fail(state, "Auto Port through the server did not find the unit");

    RigctlClient rigctl(server.RigctlPort());
    if (!rigctl.Connected())
        return Fail(state, "no rigctl connection");
    PaintClock tx(window.Control(IDC_TX));
    PaintClock rx(window.Control(IDC_RX));

    // One command and its answer; with `painted` the indicator's repaint in
    // that colour too. The times of the send, the answer and the repaint.
    struct Times {
        Clock::time_point sent, answered, painted;
    };
    const auto command = [&](const std::string& line, PaintClock& clock, int id, QRgb colour) -> std::optional<Times> {
        rigctl.Lines().clear();
        int paints = clock.Paints();
        Times times;
        times.sent = Clock::now();
        if (!rigctl.Send(line))
            return std::nullopt;
        bool shown = false;
        const bool done = RunUntil([&] {
            if (!shown && clock.Paints() > paints) {
                const Clock::time_point paintedAt = clock.Last();
                shown = window.Face(id) == colour; // the look paints again: not counted
                paints = clock.Paints();
                if (shown)
                    times.painted = paintedAt;
            }
            return shown && !rigctl.Lines().empty();
        });
        if (!done || rigctl.Lines().front() != "RPRT 0")
            return std::nullopt;
        times.answered = rigctl.LastLine();
        return times;
    };

    std::vector<double> roundTrips, toRepaint, afterAnswer;
    for (auto _ : state) {
        const std::optional<Times> key = command("T 1\n", tx, IDC_TX, kRed);
        if (!key)
            return Fail(state, "a key was not answered, or not shown");
        state.SetIterationTime(Ms(key->painted - key->sent) / 1000.0);
        roundTrips.push_back(Ms(key->answered - key->sent));
        toRepaint.push_back(Ms(key->painted - key->sent));
        afterAnswer.push_back(Ms(key->painted - key->answered));
        if (!command("T 0\n", rx, IDC_RX, kGreen))
            return Fail(state, "an unkey was not answered, or not shown");
    }
    if (!boxes.empty())
        return Fail(state, boxes.front());
    state.counters["rigctl_round_trip_ms"] = Median(roundTrips);
    state.counters["key_to_repaint_ms"] = Median(toRepaint);
    state.counters["after_answer_ms"] = Median(afterAnswer);
    state.counters["x_baseline"] = Median(toRepaint) / Median(roundTrips);
    g_roundTrips.insert(g_roundTrips.end(), roundTrips.begin(), roundTrips.end());
    g_toRepaint.insert(g_toRepaint.end(), toRepaint.begin(), toRepaint.end());
    g_afterAnswer.insert(g_afterAnswer.end(), afterAnswer.begin(), afterAnswer.end());
}

BENCHMARK(BM_KeyToRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int qtArgc = 1;
    QApplication application(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!g_roundTrips.empty()) {
        std::printf("\nper key, all runs, medians (offscreen)\n");
        std::printf("  %-20s %8.3f ms\n", "rigctl_round_trip", Median(g_roundTrips));
        std::printf("  %-20s %8.3f ms  x%.2f of the round trip\n", "key_to_repaint", Median(g_toRepaint),
                    Median(g_toRepaint) / Median(g_roundTrips));
        std::printf("  %-20s %8.3f ms\n", "after_answer", Median(g_afterAnswer));
    }
    return g_broken ? 2 : 0;
}
