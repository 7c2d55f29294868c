// The panel commands as the user meets them, in the real dialog on the
// offscreen platform:
//
// - a click on RX, TX or State against a simulated unit that answers at
//   once, from the click to the end of both indicators' repaint; every
//   timed click changes the colours;
// - a scan of the sixteen ports with no device behind any, from the click
//   on "Auto Port" to its message "Com port not found" (a recording message
//   sink that returns at once stands in for the box).
//
// Each beside a plain Qt click measured the same way in the same run: a
// button whose handler recolours two other buttons, and a button whose
// handler shows the message at once. Figures are per click, in ms.
//
// Goals (medians): a command click within 20 ms, the scan within 10 ms.
// Exits 1 when a goal is missed, 2 when a click could not be measured.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/PanelDlg.h"
#include "platform/common/msgbox.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CWinApp g_app;

constexpr double kCommandGoalMs = 20.0;
constexpr double kScanGoalMs = 10.0;
// A paint or a message that has not come by then is not coming.
constexpr auto kGiveUp = 2s;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Every sample of every repetition, by benchmark, for the summary.
struct Result {
    std::vector<double> ms;
    double goalMs = 0;        // 0: a baseline, no goal of its own
    std::string baseline;     // the benchmark this one is compared with
};
std::map<std::string, Result> g_results;
std::vector<std::string> g_order;
bool g_broken = false;

Result& ResultOf(const std::string& name, double goalMs, const std::string& baseline)
{
    auto [it, added] = g_results.try_emplace(name);
    if (added)
        g_order.push_back(name);
    it->second.goalMs = goalMs;
    it->second.baseline = baseline;
    return it->second;
}

void Fail(benchmark::State& state, const char* why)
{
    g_broken = true;
    state.SkipWithError(why);
}

// Per-repetition counters: median and worst click, and the median against
// the baseline's (all of its samples so far). The goals are judged in the
// summary, on the medians of all repetitions.
void Report(benchmark::State& state, const std::vector<double>& ms, const Result& result)
{
    if (ms.empty())
        return;
    state.counters["median_ms"] = Median(ms);
    state.counters["worst_ms"] = *std::max_element(ms.begin(), ms.end());
    if (!result.baseline.empty()) {
        const auto base = g_results.find(result.baseline);
        if (base != g_results.end() && !base->second.ms.empty())
            state.counters["x_baseline"] = Median(ms) / Median(base->second.ms);
    }
}

// Counts the paint events that reach the watched widgets.
class PaintCounter : public QObject {
public:
    void Watch(QWidget* widget)
    {
        widget->installEventFilter(this);
        m_paints[widget] = 0;
    }
    std::map<const QObject*, int> Counts() const { return m_paints; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++m_paints[watched];
        return false;
    }

private:
    std::map<const QObject*, int> m_paints;
};

// Clicks the button, then runs the event loop until every watched widget
// has been painted again: the time from the click to the end of the event
// loop run that delivered the last of those paints, or none when one did
// not come.
std::optional<double> ClickToRepaint(QWidget* button, const PaintCounter& counter)
{
    const auto before = counter.Counts();
    const auto start = Clock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    for (;;) {
        QCoreApplication::processEvents();
        const auto now = Clock::now();
        const auto after = counter.Counts();
        bool all = true;
        for (const auto& [widget, paints] : before)
            all = all && after.at(widget) > paints;
        if (all)
            return Ms(now - start);
        if (now - start > kGiveUp)
            return std::nullopt;
    }
}

// Takes the message boxes: notes their texts and the moment of the last.
class MessageRecorder {
public:
    MessageRecorder()
    {
        m_previous = SetMessageBoxSink([this](LPCTSTR text, UINT) {
            m_last = Clock::now();
            m_texts.emplace_back(text);
            return IDOK;
        });
    }
    ~MessageRecorder() { SetMessageBoxSink(std::move(m_previous)); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<std::string>& Texts() { return m_texts; }
    Clock::time_point Last() const { return m_last; }

private:
    MessageBoxSink m_previous;
    std::vector<std::string> m_texts;
    Clock::time_point m_last;
};

// The real dialog, shown, in a private ports directory.
class Panel {
public:
    bool Open()
    {
        if (m_ports.Ports().empty() || !m_dlg.Create(IDD_PANEL))
            return false;
        m_open = true;
        Window()->show();
        return QTest::qWaitForWindowExposed(Window());
    }
    ~Panel()
    {
        if (m_open)
            m_dlg.DestroyWindow();
    }

    QWidget* Window() { return WidgetFromHandle(m_dlg.GetSafeHwnd()); }
    QWidget* Control(int id) { return DialogControl(m_dlg.GetSafeHwnd(), id); }
    const std::string& Ports() const { return m_ports.Ports(); }

    // The face of an indicator as painted now, clear of frame and caption.
    QRgb Face(int id)
    {
        const QImage image = Control(id)->grab().toImage();
        return image.pixel(6, image.height() / 2);
    }

private:
    // A private runtime folder too: no zorvaned of the machine's own takes
    // the clicks.
    sim::ScopedPortsDirectory m_ports{sim::Home::Whole};
    CPanelDlg m_dlg;
    bool m_open = false;
};

const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kRed = qRgb(255, 0, 0);

// A click on RX, TX or State. Before each timed click the unit is brought
// to the other state (an untimed click on the other indicator, or for
// State a change of the unit's own state), so that the colours change.
void BM_CommandClick(benchmark::State& state, int id)
{
    const char* names[] = {"rx", "tx", "state"};
    const std::string name = std::string("command_click/") + names[id == IDC_RX ? 0 : id == IDC_TX ? 1 : 2];
    Result& result = ResultOf(name, kCommandGoalMs, "baseline_click");
    MessageRecorder messages;
    Panel panel;
    if (!panel.Open()) {
        Fail(state, "no dialog");
        return;
    }
    sim::SimulatedUnit unit(panel.Ports(), 1);
    unit.SetState('T');
    if (!unit.Start()) {
        Fail(state, unit.Error().c_str());
        return;
    }
    PaintCounter counter;
    counter.Watch(panel.Control(IDC_RX));
    counter.Watch(panel.Control(IDC_TX));

    // The scan finds the unit on Com1 and lights TX.
    if (!ClickToRepaint(panel.Control(IDC_AUTO_PORT), counter) || g_bLinkUp != 1 || !messages.Texts().empty() ||
        panel.Face(IDC_TX) != kRed) {
        Fail(state, "the scan did not find the unit");
        return;
    }

    std::vector<double> ms;
    std::uint8_t next = 'R'; // for State: the state the unit is put in before the click
    for (auto _ : state) {
        if (id == IDC_STATE) {
            unit.SetState(next);
            next = next == 'R' ? 'T' : 'R';
        } else if (!ClickToRepaint(panel.Control(id == IDC_RX ? IDC_TX : IDC_RX), counter)) {
            Fail(state, "no repaint after the other indicator's click");
            return;
        }
        const auto clicked = ClickToRepaint(panel.Control(id), counter);
        if (!clicked) {
            Fail(state, "no repaint after the click");
            return;
        }
        state.SetIterationTime(*clicked / 1000.0);
        ms.push_back(*clicked);
    }
    if (!messages.Texts().empty()) {
        Fail(state, messages.Texts().front().c_str());
        return;
    }
    // Every click went to the unit: the scan's probe and state command,
    // then one frame a click.
    const auto clicks = static_cast<int>(state.iterations()) * (id == IDC_STATE ? 1 : 2);
    if (unit.FramesReceived() != 2 + clicks) {
        Fail(state, "a click did not reach the unit");
        return;
    }
    // The last click lit the indicator it should have, in its colours.
    const bool rxLit = id == IDC_RX || (id == IDC_STATE && next == 'T');
    if ((rxLit ? panel.Face(IDC_RX) : panel.Face(IDC_TX)) != (rxLit ? kGreen : kRed)) {
        Fail(state, "the indicator is not lit");
        return;
    }
    result.ms.insert(result.ms.end(), ms.begin(), ms.end());
    Report(state, ms, result);
}

// The toolkit alone: a click whose handler recolours two other buttons of
// the indicators' size, one lit and the other plain, in turn.
void BM_BaselineClick(benchmark::State& state)
{
    Result& result = ResultOf("baseline_click", 0, "");
    QDialog dialog;
    QPushButton command("State", &dialog);
    QPushButton first("RX", &dialog);
    QPushButton second("TX", &dialog);
    first.setGeometry(10, 10, 75, 23);
    second.setGeometry(100, 10, 75, 23);
    command.setGeometry(50, 50, 75, 23);
    bool firstLit = false;
    QObject::connect(&command, &QPushButton::clicked, [&] {
        firstLit = !firstLit;
        QPalette lit = QApplication::palette();
        lit.setColor(QPalette::Button, firstLit ? Qt::green : Qt::red);
        lit.setColor(QPalette::ButtonText, Qt::white);
        (firstLit ? second : first).setPalette(QApplication::palette());
        (firstLit ? first : second).setPalette(lit);
        // As the indicators do: a repaint of both, whether a colour changed or not.
        first.update();
        second.update();
    });
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) {
        Fail(state, "no dialog");
        return;
    }
    PaintCounter counter;
    counter.Watch(&first);
    counter.Watch(&second);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto clicked = ClickToRepaint(&command, counter);
        if (!clicked) {
            Fail(state, "no repaint after the click");
            return;
        }
        state.SetIterationTime(*clicked / 1000.0);
        ms.push_back(*clicked);
    }
    result.ms.insert(result.ms.end(), ms.begin(), ms.end());
    Report(state, ms, result);
}

// A scan with an empty ports directory: all sixteen opens fail at once.
void BM_ScanWithoutDevice(benchmark::State& state)
{
    Result& result = ResultOf("scan_without_device", kScanGoalMs, "baseline_message");
    MessageRecorder messages;
    Panel panel;
    if (!panel.Open()) {
        Fail(state, "no dialog");
        return;
    }
    QWidget* autoPort = panel.Control(IDC_AUTO_PORT);
    std::vector<double> ms;
    for (auto _ : state) {
        messages.Texts().clear();
        const auto start = Clock::now();
        QTest::mouseClick(autoPort, Qt::LeftButton);
        if (messages.Texts() != std::vector<std::string>{"Com port not found"}) {
            Fail(state, messages.Texts().empty() ? "no message" : messages.Texts().front().c_str());
            return;
        }
        const double took = Ms(messages.Last() - start);
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
        // The status lines' repaints, outside the time.
        QCoreApplication::processEvents();
    }
    result.ms.insert(result.ms.end(), ms.begin(), ms.end());
    Report(state, ms, result);
}

// The toolkit and the message sink alone: a click whose handler shows the
// scan's message at once.
void BM_BaselineMessage(benchmark::State& state)
{
    Result& result = ResultOf("baseline_message", 0, "");
    MessageRecorder messages;
    QDialog dialog;
    QPushButton button("Auto Port", &dialog);
    button.setGeometry(10, 10, 75, 23);
    QObject::connect(&button, &QPushButton::clicked, [] { AfxMessageBox("Com port not found", MB_OK); });
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) {
        Fail(state, "no dialog");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        messages.Texts().clear();
        const auto start = Clock::now();
        QTest::mouseClick(&button, Qt::LeftButton);
        if (messages.Texts().size() != 1) {
            Fail(state, "no message");
            return;
        }
        const double took = Ms(messages.Last() - start);
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
        QCoreApplication::processEvents();
    }
    result.ms.insert(result.ms.end(), ms.begin(), ms.end());
    Report(state, ms, result);
}

// Baselines first: the others' ratios need their medians.
BENCHMARK(BM_BaselineClick)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandClick, rx, IDC_RX)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandClick, tx, IDC_TX)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandClick, state, IDC_STATE)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineMessage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWithoutDevice)->UseManualTime()->Unit(benchmark::kMillisecond);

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

    bool missed = false;
    std::printf("\nper click, all runs, medians (offscreen)\n");
    for (const std::string& name : g_order) {
        const Result& r = g_results[name];
        if (r.ms.empty())
            continue;
        const double median = Median(r.ms);
        const double worst = *std::max_element(r.ms.begin(), r.ms.end());
        std::printf("  %-22s %8.3f ms  worst %8.3f ms", name.c_str(), median, worst);
        const auto base = g_results.find(r.baseline);
        if (base != g_results.end() && !base->second.ms.empty())
            std::printf("  %6.2f x %s", median / Median(base->second.ms), r.baseline.c_str());
        if (r.goalMs > 0) {
            const bool met = median <= r.goalMs;
            missed = missed || !met;
            std::printf("  goal <= %.0f ms: %s", r.goalMs, met ? "met" : "MISSED");
        }
        std::printf("\n");
    }
    if (g_broken)
        return 2;
    return missed ? 1 : 0;
}
