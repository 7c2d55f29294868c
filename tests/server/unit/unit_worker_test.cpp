// The unit's worker thread against simulated units on pseudo-terminals:
// what each command reports, a held port, scanning, the order of jobs, how
// completions come back, and how the worker shuts down.
#include "tests/server/unit/unit_worker_fixture.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/common/msgbox.h"
#include "server/app/Text.h"
#include "tests/support/case_name.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using server::CycleResult;
using server::UnitCommand;
using Outcome = CycleResult::Outcome;

// The link reads a reply of 4 bytes for at most 10 ms a byte plus 950 ms.
constexpr auto kReadTimeout = 990ms;

// Joins the frames in the order given with nothing between them, as Received gives them: State and
// Receive make eight bytes, FA 53 55 55 FA 52 55 55.
std::vector<int> Concatenated(const std::vector<UnitCommand>& commands)
{
    std::vector<int> bytes;
    for (UnitCommand command : commands) {
        const std::vector<int> frame = FrameOf(command);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

sim::Behaviour Silent()
{
    // Silent stops only the replies: the frame still counts as received, and a TX or RX still
    // changes the unit's state.
    sim::Behaviour behaviour;
    behaviour.silent = true;
    return behaviour;
}

// What the worker logs as cycles on Com3 begin to wait for the line to
// settle, after a cycle that got `what`, and as they stop waiting.
std::string SettlingBegins(const std::string& what)
{
    return "Com3: " + what + "; a cycle after one without a whole reply now waits " +
           server::DurationText(server::kLineSettle) + " for the line to settle, so that a late reply is discarded";
}
const std::string kSettlingEnds = "Com3: whole replies in time again; cycles no longer wait for the line to settle";
// The verbose line of each wait.
const std::string kSettleWait = "letting the line settle for ";

// The steps share one unit and one worker and depend on their order, because each State after a TX
// or RX reports what that left behind. The last step's fixed reply shows that a state byte other
// than T or R is handed through as it came and still counts as Reported.
TEST_F(UnitWorkerTest, CommandsReportTheStateTheUnitGives)
{
    const struct {
        const char* name;
        UnitCommand command;
        std::optional<sim::Reply> fixedReply;
        unsigned char state;
    } steps[] = {
        {"TX", UnitCommand::Transmit, std::nullopt, 'T'},
        {"State after TX", UnitCommand::State, std::nullopt, 'T'},
        {"RX", UnitCommand::Receive, std::nullopt, 'R'},
        {"State after RX", UnitCommand::State, std::nullopt, 'R'},
        {"a state byte that is neither", UnitCommand::State, sim::Reply{0xFA, 0x53, 0x3F, 0x00}, 0x3F},
    };
    sim::SimulatedUnit& unit = StartUnit(3);
    auto worker = MakeWorker(3);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sim::Behaviour behaviour;
        behaviour.fixedReply = step.fixedReply;
        unit.SetBehaviour(behaviour);
        // Received grows over the whole test, so only the tail beyond this copy belongs to the
        // step. Before the third step it holds 8 bytes, and those from index 8 on must be the RX
        // frame.
        const std::vector<std::uint8_t> before = unit.Received();

        const CycleResult result = Command(*worker, step.command);
        EXPECT_EQ(result.outcome, Outcome::Reported);
        EXPECT_EQ(result.state, step.state);
        EXPECT_EQ(result.port, 3);
        EXPECT_EQ(result.error, "");
        EXPECT_GT(result.took.count(), 0);
        const std::vector<std::uint8_t> after = unit.Received();
        EXPECT_EQ(Ints({after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()}),
                  FrameOf(step.command));
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "a cycle that reported logs nothing";
}

// NoAnswer tells only that no reply came within the read. The frame went out and the unit now
// transmits, so this outcome does not mean that the command had no effect.
TEST_F(UnitWorkerTest, ASilentUnitIsNoAnswerAfterTheReadTimeOut)
{
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    auto worker = MakeWorker(3);
    const CycleResult result = Command(*worker, UnitCommand::Transmit);
    EXPECT_EQ(result.outcome, Outcome::NoAnswer);
    EXPECT_EQ(result.port, 3);
    EXPECT_GE(result.took, kReadTimeout);
    EXPECT_EQ(result.error, "Com3: no reply from the unit");
    EXPECT_EQ(Ints(unit.Received()), FrameOf(UnitCommand::Transmit));
    EXPECT_EQ(unit.State(), 'T') << "a silent unit still obeys";
}

TEST_F(UnitWorkerTest, LinkMessagesAreLogLinesOnlyWhileTheWorkerLives)
{
    std::vector<std::string> boxes;
    // The sink refers to boxes, a local, so the one before it has to be put back before the test
    // returns.
    const MessageBoxSink previous = SetMessageBoxSink([&boxes](LPCTSTR text, UINT) {
        boxes.emplace_back(text);
        return IDOK;
    });
    StartUnit(3, Silent());
    {
        auto worker = MakeWorker(3);
        EXPECT_EQ(Command(*worker, UnitCommand::State).outcome, Outcome::NoAnswer);
    }
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Com3: Read length failed: RC=1 Bytes read=0",
                                                    SettlingBegins("no reply in time")}));
    EXPECT_EQ(boxes, std::vector<std::string>{}) << "the link showed a box";

    // With the worker gone a message must reach the test's sink again, which shows that the worker
    // put back what it found.
    AfxMessageBox("after the worker", MB_OK);
    EXPECT_EQ(boxes, std::vector<std::string>{"after the worker"}) << "the sink before the worker is back";
    SetMessageBoxSink(previous);
}

// Each case must fail with NoUnit after the given number of opens and leave one log line, the same
// text as the result's error. None is retried, and the case without a port never gets as far as an
// open.
TEST_F(UnitWorkerTest, APortThatCannotBeOpenedIsNoUnitAtOnce)
{
    const std::string notATerminal = std::string("Com6 could not be opened: ") + std::strerror(ENOTTY);
    const std::string notSetUp = std::string("Com7 could not be set up: ") + std::strerror(EIO);
    const struct {
        const char* name;
        std::optional<int> port;
        bool settingsRefused;
        int expectedPort;
        std::string error;
        int opens;
    } cases[] = {
        {"no device behind the port", 4, false, 4, "Com4 could not be opened: no device", 1},
        {"an entry that is no terminal", 6, false, 6, notATerminal, 1},
        {"a line that takes no settings", 7, true, 7, notSetUp, 1},
        {"no port known", std::nullopt, false, 0, "no port known for the unit: no scan has found it", 0},
    };
    // Com6 leads to something that exists but is no terminal, so the error is ENOTTY, where Com4,
    // with nothing behind it, gives no device.
    ASSERT_TRUE(ports->Link(6, ports->ConfigHome()));
    sim::SimulatedUnit& unit = StartUnit(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        CountingBackend counting;
        if (c.settingsRefused)
            counting.RefuseLineSettings();
        // Declared after counting and before the worker: locals go in reverse order, so the worker
        // is gone before the backend it opens ports through.
        serial::ScopedBackend installed(counting);
        auto worker = MakeWorker(c.port);
        const CycleResult result = Command(*worker, UnitCommand::Transmit);
        EXPECT_EQ(result.outcome, Outcome::NoUnit);
        EXPECT_EQ(result.port, c.expectedPort);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(counting.Opens(), c.opens) << "only a held port is tried again";
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(unit.FramesReceived(), 0);
    // Taking the lock fails while another descriptor has it, so a hold that succeeds shows that
    // the failed set-up let go of the port.
    PortHold after(unit.LinkPath(), Hold::Lock);
    EXPECT_TRUE(after.Held()) << "the port that could not be set up is still held: " << after.Error();
}

// Two cases let go as the second open begins and must succeed there; the other two never let go,
// and the worker has to give up once kHeldPortPatience has passed, with nothing sent. Either kind
// of hold must be reported as another program's.
TEST_F(UnitWorkerTest, AHeldPortIsTriedAgainUntilThePatienceIsSpent)
{
    const struct {
        const char* name;
        Hold hold;
        bool releasedAtSecondOpen;
    } cases[] = {
        {"locked, then let go", Hold::Lock, true},
        {"in exclusive mode, then let go", Hold::ExclusiveMode, true},
        {"locked throughout", Hold::Lock, false},
        {"in exclusive mode throughout", Hold::ExclusiveMode, false},
    };
    server::SetVerbose(true); // the port layer's diagnostics are logged too
    sim::SimulatedUnit& unit = StartUnit(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        const int framesBefore = unit.FramesReceived();
        PortHold hold(unit.LinkPath(), c.hold);
        ASSERT_TRUE(hold.Held()) << hold.Error();
        // The callback runs on the worker's thread inside the open, so letting go at number 2
        // makes the first open fail and the second succeed whatever the timing, and Opens must be
        // exactly 2.
        CountingBackend counting([&hold, &c](int n) {
            if (c.releasedAtSecondOpen && n == 2)
                hold.Release();
        });
        serial::ScopedBackend installed(counting);
        auto worker = MakeWorker(3);

        const CycleResult result = Command(*worker, UnitCommand::Transmit);
        const std::vector<std::string> refusals = LogLinesWith("CreateFileA failed: Port=Com3");
        ASSERT_EQ(refusals.size(), 1u) << "one line for all refused opens";
        EXPECT_NE(refusals[0].find("held by another program"), std::string::npos) << refusals[0];
        if (c.releasedAtSecondOpen) {
            EXPECT_EQ(result.outcome, Outcome::Reported);
            EXPECT_EQ(result.state, 'T');
            EXPECT_EQ(counting.Opens(), 2);
            EXPECT_EQ(unit.FramesReceived(), framesBefore + 1);
            EXPECT_EQ(LogLinesWith("could not be opened"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(result.outcome, Outcome::NoUnit);
        EXPECT_EQ(result.port, 3);
        EXPECT_GE(result.took, server::kHeldPortPatience);
        // How many tries fit into the patience varies, so the count is taken from the backend and
        // put into the expected texts.
        const int opens = counting.Opens();
        EXPECT_GE(opens, 2);
        // rfind from position 0 gives 0 only if the text starts with this prefix; the time that
        // follows varies and is not compared.
        EXPECT_EQ(result.error.rfind("Com3 could not be opened: held by another program (" + std::to_string(opens) +
                                         " attempts in ",
                                     0),
                  0u)
            << result.error;
        EXPECT_EQ(unit.FramesReceived(), framesBefore) << "nothing reached the unit";
        EXPECT_EQ(LogLinesWith("could not be opened"), std::vector<std::string>{result.error});
        // The first refusal is logged in full and the others are only counted: five opens give the
        // line once and then 4 more times, two opens 1 more time, without the s.
        EXPECT_EQ(LogLinesWith("(the diagnostic above came"),
                  std::vector<std::string>{"(the diagnostic above came " + std::to_string(opens - 1) + " more time" +
                                           (opens == 2 ? ")" : "s)")});
    }
}

// All four are asked before any completion can run, since completions run only inside RunUntil.
// The states T, T, R, R come out only if the unit got the commands in this order; with RX ahead of
// the first State, the State would report R.
TEST_F(UnitWorkerTest, CommandsRunInTheOrderAsked)
{
    const std::vector<UnitCommand> commands = {UnitCommand::Transmit, UnitCommand::State, UnitCommand::Receive,
                                               UnitCommand::State};
    const std::vector<unsigned char> states = {'T', 'T', 'R', 'R'};
    sim::SimulatedUnit& unit = StartUnit(3);
    auto worker = MakeWorker(3);
    std::vector<std::pair<std::size_t, unsigned char>> done;
    for (std::size_t i = 0; i < commands.size(); ++i)
        worker->Command(commands[i], [&done, i](const CycleResult& result) { done.emplace_back(i, result.state); });
    ASSERT_TRUE(posted.RunUntil([&] { return done.size() == commands.size(); }));

    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(done[i].first, i);
        EXPECT_EQ(done[i].second, states[i]) << i;
    }
    EXPECT_EQ(Ints(unit.Received()), Concatenated(commands));
    // Idle is waited for, not asked once: having the last completion does not show that the worker
    // is done with the job.
    EXPECT_TRUE(WaitUntilIdle(*worker));
}

// A worker made without a port learns it by scanning. Com2 is probed first and answers garbage,
// which must not pass for a unit, so the scan goes on to Com5; commands then go there until Forget
// or a scan without success clears the port.
TEST_F(UnitWorkerTest, AScanFindsTheUnitAndLaterCommandsGoThere)
{
    sim::Behaviour garbage;
    garbage.garbage = true;
    sim::SimulatedUnit& other = StartUnit(2, garbage); // answers, but not as a unit
    sim::SimulatedUnit& unit = StartUnit(5);
    auto worker = MakeWorker(std::nullopt);
    EXPECT_EQ(worker->Port(), std::nullopt);
    EXPECT_EQ(Command(*worker, UnitCommand::State).outcome, Outcome::NoUnit);

    EXPECT_EQ(Scan(*worker), 5);
    EXPECT_EQ(other.FramesReceived(), 1) << "Com2 was probed on the way";
    EXPECT_EQ(worker->Port(), 5);
    const CycleResult result = Command(*worker, UnitCommand::Transmit);
    EXPECT_EQ(result.outcome, Outcome::Reported);
    EXPECT_EQ(result.port, 5);
    EXPECT_EQ(unit.State(), 'T');

    worker->Forget();
    EXPECT_EQ(worker->Port(), std::nullopt);
    const CycleResult forgotten = Command(*worker, UnitCommand::State);
    EXPECT_EQ(forgotten.outcome, Outcome::NoUnit);
    EXPECT_EQ(forgotten.port, 0);

    // This scan finds Com5 again and logs nothing, although Forget came between. Of the four scans
    // only the first and the third bring a new result, hence two lines below.
    EXPECT_EQ(Scan(*worker), 5);
    unit.Stop();
    EXPECT_EQ(Scan(*worker), std::nullopt);
    EXPECT_EQ(worker->Port(), std::nullopt);
    EXPECT_EQ(Scan(*worker), std::nullopt);
    // A scan that finds what the one before it found logs nothing.
    EXPECT_EQ(LogLinesWith("unit found"),
              (std::vector<std::string>{"unit found on Com5", "no unit found on Com1 ... Com16"}));
}

// A port given at construction survives Forget and a failed scan. A scan of all ports would reach
// the unit on Com5 before Com6, so its frame count of 0 shows that the scan keeps to the fixed
// port.
TEST_F(UnitWorkerTest, AFixedPortStaysAndIsTheOnlyOneScanned)
{
    sim::SimulatedUnit& elsewhere = StartUnit(5);
    sim::SimulatedUnit& unit = StartUnit(6);
    auto worker = MakeWorker(6);
    worker->Forget();
    EXPECT_EQ(worker->Port(), 6);
    EXPECT_EQ(Command(*worker, UnitCommand::State).port, 6);
    EXPECT_EQ(Scan(*worker), 6);

    unit.Stop();
    EXPECT_EQ(Scan(*worker), std::nullopt);
    EXPECT_EQ(worker->Port(), 6);
    EXPECT_EQ(elsewhere.FramesReceived(), 0) << "a port other than the fixed one was probed";
    EXPECT_EQ(LogLinesWith("no unit answers on"), std::vector<std::string>{"no unit answers on Com6"});
}

// A completion must run neither inside the call that asks for the job nor on the worker's thread,
// only from the queue. Without a port the Command fails before it touches a device, and even that
// result has to go through Post.
TEST_F(UnitWorkerTest, CompletionsComeOnlyThroughPost)
{
    const struct {
        const char* name;
        std::optional<int> port; // none: the command fails before any port call
    } cases[] = {{"a unit", 3}, {"no port known", std::nullopt}};
    StartUnit(3);
    const std::thread::id testThread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = MakeWorker(c.port);
        std::vector<std::thread::id> calledOn;
        worker->Command(UnitCommand::State, [&calledOn](const CycleResult&) { calledOn.push_back(std::this_thread::get_id()); });
        worker->Scan([&calledOn](std::optional<int>) { calledOn.push_back(std::this_thread::get_id()); });
        EXPECT_TRUE(calledOn.empty()) << "called from inside Command or Scan";

        // Waits without running the queue, so both jobs have ended and their completions can only
        // be waiting in posted.
        ASSERT_TRUE(WaitUntilIdle(*worker));
        EXPECT_TRUE(calledOn.empty()) << "called on the worker's thread";
        EXPECT_EQ(posted.Pending(), 2u);

        ASSERT_TRUE(posted.RunUntil([&calledOn] { return calledOn.size() == 2; }));
        EXPECT_EQ(calledOn, (std::vector<std::thread::id>{testThread, testThread}));
    }
    const std::set<std::thread::id> posting = posted.PostingThreads();
    EXPECT_EQ(posting.count(testThread), 0u) << "posted from the owner's thread";
}

// A unit that answers after the cycle's read has given up: its reply comes
// while the next cycle could already be reading.
constexpr auto kLateReply = 1200ms;
// The late reply comes 1200 - 990 = 210 ms after the read's time-out. Were it not later than the
// read, the tests below would see an ordinary answer.
static_assert(kLateReply > kReadTimeout);

// A reply that says nothing of the command it answers: AA BB <state> CC.
sim::Behaviour StateOnly(std::chrono::milliseconds delay = 0ms)
{
    sim::Behaviour behaviour;
    // The unit puts its state between the second and third byte given here. Nothing in such a
    // reply shows which command it answers, so its content cannot tell a late one from the right
    // one.
    behaviour.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC};
    behaviour.delay = delay;
    return behaviour;
}

sim::Behaviour Late(sim::Behaviour behaviour)
{
    behaviour.delay = kLateReply;
    return behaviour;
}

struct LateReplyCase {
    const char* situation;
    sim::Behaviour inTime; // how the unit answers once it answers in time again; late before
    bool scan;             // what follows TX: a scan of the fixed port, else RX
};

// GoogleTest finds this by argument lookup and prints the situation when a case fails, in place of
// the struct's bytes.
void PrintTo(const LateReplyCase& c, std::ostream* out) { *out << c.situation; }

class LateReplyTest : public UnitWorkerTest, public ::testing::WithParamInterface<LateReplyCase> {};

// TX gets no reply in time, though the unit obeys it; the job queued behind
// it begins as soon as TX's cycle ends, and the unit answers it at once,
// behind the late reply to TX. What the job reports must be the unit's
// answer to it.
TEST_P(LateReplyTest, IsNeverTakenForTheNextJobsReply)
{
    const LateReplyCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(3, Late(c.inTime));
    auto worker = MakeWorker(3);
    std::optional<CycleResult> tx, rx;
    std::optional<std::optional<int>> found;
    worker->Command(UnitCommand::Transmit, [&tx](const CycleResult& result) { tx = result; });
    // The change of behaviour waits for the TX frame; made earlier, TX itself could be answered in
    // time and there would be no late reply to confuse.
    ASSERT_TRUE(unit.WaitForFrames(1, kDeadline));
    unit.SetBehaviour(c.inTime);
    if (c.scan)
        worker->Scan([&found](std::optional<int> port) { found = port; });
    else
        worker->Command(UnitCommand::Receive, [&rx](const CycleResult& result) { rx = result; });
    ASSERT_TRUE(posted.RunUntil([&] { return tx && (rx || found); }));

    EXPECT_EQ(tx->outcome, Outcome::NoAnswer);
    if (c.scan) {
        EXPECT_EQ(*found, 3) << "the late reply to TX was taken for the probe's";
        EXPECT_EQ(unit.State(), 'T');
    } else {
        EXPECT_EQ(rx->outcome, Outcome::Reported);
        EXPECT_EQ(rx->state, 'R') << "the late reply to TX was taken for RX's";
        EXPECT_EQ(unit.State(), 'R');
    }
    // One more cycle shows that the line is back in step: its report has to agree with the unit
    // itself.
    const CycleResult state = Command(*worker, UnitCommand::State);
    EXPECT_EQ(state.outcome, Outcome::Reported);
    EXPECT_EQ(state.state, unit.State());
    // Verbose logging is off, so the search finds only the lines for the change into waiting and
    // out of it, not one for each wait.
    EXPECT_EQ(LogLinesWith("settle"), (std::vector<std::string>{SettlingBegins("no reply in time"), kSettlingEnds}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LateReplyTest,
    ::testing::Values(LateReplyCase{"RX after a late reply that tells no command", StateOnly(), false},
                      LateReplyCase{"a scan after a late reply", {}, true}),
    testsupport::SituationName{testsupport::NameStyle::Underscored});

struct ReplyTimingCase {
    const char* situation;
    sim::Behaviour behaviour;
    int replyBytes;      // what each State reports of them
    const char* settles; // what the log says the cycles got, when they wait for the line to settle; null: never
};

void PrintTo(const ReplyTimingCase& c, std::ostream* out) { *out << c.situation; }

// Takes a plain function pointer, to which a lambda without captures converts, so a case can state
// just the field that differs from the default.
sim::Behaviour With(void (*change)(sim::Behaviour&))
{
    sim::Behaviour behaviour;
    change(behaviour);
    return behaviour;
}

class ReplyTimingTest : public UnitWorkerTest, public ::testing::WithParamInterface<ReplyTimingCase> {};

// Three State commands asked at once, so that each cycle could begin as
// soon as the one before ended; then, for a unit that did not answer whole
// in time, one more once it does.
TEST_P(ReplyTimingTest, OnlyACycleWithoutAWholeReplyLetsTheLineSettle)
{
    const ReplyTimingCase& c = GetParam();
    server::SetVerbose(true);
    sim::SimulatedUnit& unit = StartUnit(3, c.behaviour);
    auto worker = MakeWorker(3);
    std::vector<CycleResult> results;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        worker->Command(UnitCommand::State, [&results](const CycleResult& result) { results.push_back(result); });
    ASSERT_TRUE(posted.RunUntil([&results] { return results.size() == 3; }));
    const auto elapsed = std::chrono::steady_clock::now() - began;

    std::chrono::steady_clock::duration cycles{};
    for (const CycleResult& result : results) {
        // Two of four bytes still count as Reported: the outcome alone does not say that the reply
        // was whole, replyBytes does.
        EXPECT_EQ(result.outcome, c.replyBytes > 0 ? Outcome::Reported : Outcome::NoAnswer);
        EXPECT_EQ(result.replyBytes, c.replyBytes);
        cycles += result.took;
    }
    EXPECT_EQ(unit.FramesReceived(), 3);
    if (!c.settles) {
        EXPECT_EQ(LogLinesWith("settle"), std::vector<std::string>{}) << "a unit that answers in time waited";
        return;
    }
    // The first cycle has none before it to wait for, so three cycles hold two waits. took leaves
    // the wait out, which is why the waits are added to the sum.
    EXPECT_GE(elapsed, cycles + 2 * server::kLineSettle) << "the second and third cycle did not wait";
    EXPECT_EQ(LogLinesWith("settle, so that"), std::vector<std::string>{SettlingBegins(c.settles)})
        << "one line, not one a cycle";

    unit.SetBehaviour({});
    // This cycle follows one without a whole reply and may still wait; its own whole reply is what
    // ends the waiting for the next.
    const CycleResult answered = Command(*worker, UnitCommand::State);
    EXPECT_EQ(answered.outcome, Outcome::Reported);
    EXPECT_EQ(answered.replyBytes, 4);
    const std::size_t waits = LogLinesWith(kSettleWait).size();
    EXPECT_EQ(Command(*worker, UnitCommand::State).outcome, Outcome::Reported);
    EXPECT_EQ(LogLinesWith(kSettleWait).size(), waits) << "a cycle after a whole reply waited";
    EXPECT_EQ(LogLinesWith("settle, so that").size(), 1u);
    EXPECT_EQ(LogLinesWith("in time again"), std::vector<std::string>{kSettlingEnds});
}

// Partial replies depend on the pause between bytes, not on the total time. Bytes 30 ms apart all
// arrive, and so do those after a delay of 600 ms, but 70 ms apart the read ends after the first,
// although the three gaps make only 210 ms of the 990.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTimingTest,
    ::testing::Values(
        ReplyTimingCase{"whole reply at once", {}, 4, nullptr},
        ReplyTimingCase{"whole reply late in the read", With([](sim::Behaviour& b) { b.delay = 600ms; }), 4, nullptr},
        ReplyTimingCase{"reply bytes 30 ms apart", With([](sim::Behaviour& b) { b.gap = 30ms; }), 4, nullptr},
        ReplyTimingCase{"a reply that tells no command", StateOnly(), 4, nullptr},
        ReplyTimingCase{"no reply", Silent(), 0, "no reply in time"},
        ReplyTimingCase{"two of four bytes", With([](sim::Behaviour& b) { b.replyBytes = 2; }), 2,
                        "2 of 4 reply bytes in time"},
        ReplyTimingCase{"the rest after the read ended", With([](sim::Behaviour& b) { b.gap = 70ms; }), 1,
                        "1 of 4 reply bytes in time"}),
    testsupport::SituationName{testsupport::NameStyle::Underscored});

struct StopDuringSettleCase {
    const char* situation;
    std::vector<UnitCommand> asked;   // after the cycle without a reply; the first waits for the line
    std::vector<UnitCommand> reached; // what reaches the unit after that cycle's State
    std::vector<std::string> logged;  // as the worker stopped
};

void PrintTo(const StopDuringSettleCase& c, std::ostream* out) { *out << c.situation; }

class StopDuringSettleTest : public UnitWorkerTest, public ::testing::WithParamInterface<StopDuringSettleCase> {};

// The wait is made far longer than the test waits for anything, so that
// only the stop can end it in time.
TEST_P(StopDuringSettleTest, EndsTheWaitAtOnceAndStillSendsTheReceive)
{
    const StopDuringSettleCase& c = GetParam();
    server::SetVerbose(true);
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    int called = 0;
    auto stopped = std::chrono::steady_clock::now();
    {
        // Six times 10 s makes a settle time of 60 s, while the check below allows the stop less
        // than 10 s.
        auto worker = MakeWorker(3, 6 * kDeadline);
        ASSERT_EQ(Command(*worker, UnitCommand::State).outcome, Outcome::NoAnswer);
        unit.SetBehaviour({});
        for (UnitCommand command : c.asked)
            worker->Command(command, [&called](const CycleResult&) { ++called; });
        // The verbose line that announces a wait names the command and the port. Once it is there
        // the worker has come to the wait, so the block does not end during the cycle before.
        ASSERT_TRUE(WaitForLogLine(std::string(" before ") + server::CommandName(c.asked.front()) + " to Com3"));
        stopped = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, kDeadline) << "the stop did not end the wait";
    // RX is carried out during the stop but its completion is not delivered, so both the calls and
    // the queue stay at 0.
    EXPECT_EQ(called, 0);
    EXPECT_EQ(posted.Pending(), 0u);
    std::vector<UnitCommand> sent{UnitCommand::State};
    sent.insert(sent.end(), c.reached.begin(), c.reached.end());
    EXPECT_EQ(Ints(unit.Received()), Concatenated(sent));
    EXPECT_EQ(unit.State(), 'R');
    EXPECT_EQ(LogLinesWith("worker stopped"), c.logged);
}

// When TX waits, it is dropped and the RX queued behind it is sent as part of the stop, which is
// logged. When RX itself is waiting it is sent too, but no line about the stop appears.
INSTANTIATE_TEST_SUITE_P(
    Jobs, StopDuringSettleTest,
    ::testing::Values(
        StopDuringSettleCase{"TX waiting and RX queued",
                             {UnitCommand::Transmit, UnitCommand::Receive},
                             {UnitCommand::Receive},
                             {"Com3: receive sent as the worker stopped; the unit reports receive"}},
        StopDuringSettleCase{"RX waiting", {UnitCommand::Receive}, {UnitCommand::Receive}, {}}),
    testsupport::SituationName{testsupport::NameStyle::Underscored});

// A silent unit makes the cycle in progress last about a second after its
// frame arrived: the destructor begins well within it.
TEST_F(UnitWorkerTest, DestructionFinishesTheCycleAndDropsTheQueue)
{
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    int called = 0;
    {
        auto worker = MakeWorker(3);
        worker->Command(UnitCommand::State, [&called](const CycleResult&) { ++called; });
        worker->Command(UnitCommand::Transmit, [&called](const CycleResult&) { ++called; });
        worker->Scan([&called](std::optional<int>) { ++called; });
        // Once the frame is there the State cycle has begun, and the silent unit keeps it in its
        // read; the other two jobs are still queued when the block ends.
        ASSERT_TRUE(unit.WaitForFrames(1, kDeadline));
    }
    // Even the State cycle that ran to its end posts nothing, since the worker was stopping by
    // then.
    EXPECT_EQ(posted.Pending(), 0u);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(Ints(unit.Received()), FrameOf(UnitCommand::State)) << "a dropped job reached the unit";
    EXPECT_EQ(unit.State(), 'R');
    PortHold after(unit.LinkPath(), Hold::Lock);
    EXPECT_TRUE(after.Held()) << "the port is still held: " << after.Error();
}

// Of the jobs behind the cycle in progress only the RX survives the stop, which leaves the unit
// receiving although it was transmitting; the TX and the second State are dropped.
TEST_F(UnitWorkerTest, DestructionStillSendsAQueuedReceive)
{
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    // Starting from T, the final R can come only from the RX frame; from R it would prove nothing.
    unit.SetState('T');
    int called = 0;
    {
        auto worker = MakeWorker(3);
        for (UnitCommand command : {UnitCommand::State, UnitCommand::Transmit, UnitCommand::Receive, UnitCommand::State})
            worker->Command(command, [&called](const CycleResult&) { ++called; });
        ASSERT_TRUE(unit.WaitForFrames(1, kDeadline));
    }
    EXPECT_EQ(called, 0);
    EXPECT_EQ(posted.Pending(), 0u);
    EXPECT_EQ(Ints(unit.Received()), Concatenated({UnitCommand::State, UnitCommand::Receive}));
    EXPECT_EQ(unit.State(), 'R');
    // The unit obeyed but stayed silent, so the log reports a missing reply where an answering
    // unit's state would stand.
    EXPECT_EQ(LogLinesWith("worker stopped"),
              std::vector<std::string>{"Com3: no reply from the unit to the receive sent as the worker stopped"});
}

// The probe of Com1 lasts until its read times out, which leaves time for the destructor to begin.
// The scan must then end without going on to Com2 and without calling back.
TEST_F(UnitWorkerTest, DestructionStopsAScanAfterTheProbeInProgress)
{
    sim::SimulatedUnit& first = StartUnit(1, Silent());
    sim::SimulatedUnit& second = StartUnit(2, Silent());
    bool called = false;
    {
        auto worker = MakeWorker(std::nullopt);
        worker->Scan([&called](std::optional<int>) { called = true; });
        ASSERT_TRUE(first.WaitForFrames(1, kDeadline));
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(posted.Pending(), 0u);
    EXPECT_EQ(second.FramesReceived(), 0);
    EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "a scan cut short reports nothing";
}

TEST_F(UnitWorkerTest, OneWorkerAtATimeOnAPortThatExists)
{
    {
        auto worker = MakeWorker(3);
        // The claim is on being the worker, not on a port: the second one names no port at all and
        // is still refused while the first lives.
        EXPECT_THROW(MakeWorker(std::nullopt), std::logic_error);
    }
    for (int port : {0, 17, -1}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(MakeWorker(port), std::invalid_argument);
    }
    // Construction is the check: had a refused worker kept its claim, this would throw. With 17
    // refused above, 16 is also the highest port allowed.
    EXPECT_NE(MakeWorker(16), nullptr) << "a refused worker kept the claim";
}

} // namespace
} // namespace servertest
