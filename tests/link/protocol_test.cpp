// Exchange and Probe against the simulated unit: what a reply, a short
// reply, no reply and a failing line leave in the frame, and which message
// the user sees.
#include "tests/link/link_fixture.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/serial/serial_backend.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/support/case_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The ASCII codes of the letters themselves. U fills bytes 2 and 3 of the frames sent through
// Exchange, so an untouched byte can be told from a cleared one: silence leaves {0xFF, T, U, U},
// while a two-byte reply leaves {0xFA, S, 0, 0}.
constexpr BYTE R = 0x52, T = 0x54, S = 0x53, U = 0x55;

// One row of the table below: how the unit behaves and which command is sent, then the frame,
// messages and byte count that must follow. The frame and the count are both needed, because a
// first byte of 0xFF can be a real reply byte as well as the no-reply mark.
struct ExchangeCase {
    const char* situation;
    sim::Behaviour behaviour;
    BYTE command;
    std::vector<int> frame;            // after Exchange
    std::vector<std::string> messages; // shown meanwhile
    DWORD received;                    // what ReplyLength says afterwards; ReplyReceived: more than 0
};

// Replaces the unit's own answer with these bytes whatever the command; the other behaviour
// settings keep their defaults.
sim::Behaviour Fixed(std::array<std::uint8_t, 4> reply)
{
    sim::Behaviour b;
    b.fixedReply = reply;
    return b;
}
// Cuts a fixed reply after the given number of bytes. The array still has four, and the unsent
// ones serve as bait: a 0x77 in the row must not turn up in the frame, where 0 is expected.
sim::Behaviour Short(int bytes, std::array<std::uint8_t, 4> reply)
{
    sim::Behaviour b = Fixed(reply);
    b.replyBytes = bytes;
    return b;
}
// The pause lies between the bytes of a reply. What matters is which side of the link's 50 ms
// interval time-out it falls on.
sim::Behaviour Gapped(int ms)
{
    sim::Behaviour b;
    b.gap = std::chrono::milliseconds(ms);
    return b;
}
// The unit still takes in frames but sends nothing back, so a test can check both what arrived and
// how the link copes without a reply.
sim::Behaviour Silent()
{
    sim::Behaviour b;
    b.silent = true;
    return b;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExchangeCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.situation; }

// LinkTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ExchangeTest : public LinkTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, LeavesTheReplyOrTheNoReplyMarkInTheFrame)
{
    const ExchangeCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(3, c.behaviour);
    // Gives the reply to S a known state byte, so that row can expect {0xFA, S, T, 0}.
    unit.SetState('T');

    CSerialLink link(CString("Com3"));
    ASSERT_TRUE(link.Open());
    BYTE frame[4] = {0xFA, c.command, U, U};
    link.Exchange(frame);
    link.Close();

    // All results are read after Close, so the link has to keep them beyond the open they came
    // from.
    EXPECT_EQ(Bytes(frame), c.frame);
    EXPECT_EQ(messages, c.messages);
    // One byte is enough to count as a reply: the 70 ms row expects TRUE with a length of 1.
    EXPECT_EQ(link.ReplyReceived(), c.received > 0 ? TRUE : FALSE);
    EXPECT_EQ(link.ReplyLength(), c.received);
}

const std::vector<std::string> kNone;
// RC=1 with no bytes is a read that ran out of time without an error. A line error or a hang-up
// gives RC=0 instead, as later tests expect.
const std::vector<std::string> kReadFailed{"Read length failed: RC=1 Bytes read=0"};

// The time-out runs between bytes and not over the whole reply: at 30 ms apart four bytes take
// about 90 ms and still count as 4, while a 70 ms gap exceeds 50 ms and leaves 1. A short reply
// shows no message and has its missing bytes set to 0. The rows with 0xFF pin down the mark: 0xFF
// alone gives {0xFF, 0, 0, 0} and length 1, silence gives {0xFF, T, U, U} and length 0.
INSTANTIATE_TEST_SUITE_P(Replies, ExchangeTest, ::testing::Values(
    ExchangeCase{"whole reply to RX", {}, R, {0xFA, R, R, 0}, kNone, 4},
    ExchangeCase{"whole reply to State", {}, S, {0xFA, S, T, 0}, kNone, 4},
    ExchangeCase{"reply of four bytes as sent", Fixed({1, 2, 3, 4}), S, {1, 2, 3, 4}, kNone, 4},
    ExchangeCase{"reply that begins with 0xFF", Fixed({0xFF, S, T, 0}), S, {0xFF, S, T, 0}, kNone, 4},
    ExchangeCase{"reply of 0xFF alone", Short(1, {0xFF, S, T, 0}), S, {0xFF, 0, 0, 0}, kNone, 1},
    ExchangeCase{"reply of two bytes", Short(2, {0xFA, S, T, 0x77}), S, {0xFA, S, 0, 0}, kNone, 2},
    ExchangeCase{"reply of one byte", Short(1, {0xFA, S, T, 0x77}), S, {0xFA, 0, 0, 0}, kNone, 1},
    ExchangeCase{"XON and XOFF inside a reply", Fixed({0x11, 0x13, 0x11, 0x13}), S, {0x11, 0x13, 0x11, 0x13}, kNone,
                 4},
    ExchangeCase{"bytes 30 ms apart count whole", Gapped(30), T, {0xFA, T, T, 0}, kNone, 4},
    ExchangeCase{"a 70 ms gap ends the reply", Gapped(70), T, {0xFA, 0, 0, 0}, kNone, 1},
    ExchangeCase{"silent unit", Silent(), T, {0xFF, T, U, U}, kReadFailed, 0}),
    testsupport::SituationName{testsupport::NameStyle::Underscored});

// Refuses writes, and has the unit answer all the same, so a test can show
// that the read still happens after a failed write.
class WriteRefusingBackend : public serial::SystemBackend {
public:
    // With a null answerer the write is refused and no reply follows. The unit is borrowed and
    // must outlive the backend.
    explicit WriteRefusingBackend(sim::SimulatedUnit* answerer) : m_answerer(answerer) {}
    int Refuse(serial::PortCall call) override
    {
        // Returning 0 lets a call go ahead; another value is the error it fails with.
        if (call != serial::PortCall::WriteFile)
            return 0;
        // The refused command does not reach the unit, so the reply is pushed from here. It has to
        // be sent after the open, since bytes from before an open are not read as a reply.
        if (m_answerer)
            m_answerer->Send({0xFA, S, R, 0});
        // EIO is 5 on Linux, the Error=5 in the expected messages.
        return EIO;
    }

private:
    sim::SimulatedUnit* m_answerer;
};

TEST_F(LinkTest, AFailedWriteIsReportedAndTheReadIsStillMade)
{
    sim::SimulatedUnit& unit = StartUnit(2);
    CSerialLink link(CString("Com2"));
    ASSERT_TRUE(link.Open());
    BYTE frame[4] = {0xFA, S, U, U};
    {
        // Installed after Open and removed before Close, so that the exchange alone runs against
        // the refusing backend.
        WriteRefusingBackend refusing(&unit);
        serial::ScopedBackend installed(refusing);
        link.Exchange(frame);
    }
    link.Close();
    EXPECT_EQ(messages, std::vector<std::string>{"Write of length query failed: RC=0, Bytes Written=0, Error=5"});
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0xFA, S, R, 0})) << "the reply read after the failed write";
    EXPECT_TRUE(link.ReplyReceived()) << "a failed write does not make the reply read after it none";
}

TEST_F(LinkTest, AFailedWriteAndNoReplyShowBothMessagesInOrder)
{
    StartUnit(2);
    CSerialLink link(CString("Com2"));
    ASSERT_TRUE(link.Open());
    BYTE frame[4] = {0xFA, R, U, U};
    {
        // No Silent() is needed here: the unit never gets the command, so it has nothing to
        // answer.
        WriteRefusingBackend refusing(nullptr);
        serial::ScopedBackend installed(refusing);
        link.Exchange(frame);
    }
    link.Close();
    EXPECT_EQ(messages, (std::vector<std::string>{"Write of length query failed: RC=0, Bytes Written=0, Error=5",
                                                  "Read length failed: RC=1 Bytes read=0"}));
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0xFF, R, U, U}));
    EXPECT_FALSE(link.ReplyReceived());
}

// A UART's driver with the handshake on and CTS held low: the frame stays
// in the output queue. (A pseudo-terminal has no such queue.)
class StuckQueueBackend : public porttest::CountingBackend {
public:
    // Reports the four bytes of a frame as still queued however often it is asked, so waiting for
    // the queue to drain cannot succeed.
    int OutputQueued(int, int* bytes) override
    {
        *bytes = 4;
        return 0;
    }
};

// The user must see the write fail, not "Read length failed" alone: the
// frame never left, and it must not leave later either.
TEST_F(LinkTest, AFrameThatCannotLeaveIsAFailedWriteAndIsDiscarded)
{
    // Silent, because a unit that got the frame all the same would answer it, and neither the
    // second message nor the 0xFF mark would appear.
    StartUnit(2, Silent());
    CSerialLink link(CString("Com2"));
    ASSERT_TRUE(link.Open());
    BYTE frame[4] = {0xFA, T, U, U};
    // Declared outside the block so that its record of flushes can still be read once it is no
    // longer installed.
    StuckQueueBackend stuck;
    {
        serial::ScopedBackend installed(stuck);
        link.Exchange(frame);
    }
    link.Close();
    // Error 110 is ETIMEDOUT on Linux: the wait for the queue to empty gave up.
    EXPECT_EQ(messages, (std::vector<std::string>{"Write of length query failed: RC=0, Bytes Written=0, Error=110",
                                                  "Read length failed: RC=1 Bytes read=0"}));
    // Exactly one flush, and of the output queue alone; flushing the input as well would fail
    // this.
    EXPECT_EQ(stuck.m_flushes, std::vector<int>{TCOFLUSH}) << "the frame was left queued";
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0xFF, T, U, U}));
}

// Reports a line error, as a rising frame-error counter, while a read waits
// for the line: armed when a read begins, raised at its first wait.
class LineErrorBackend : public serial::SystemBackend {
public:
    // A running total that does not go down, so the link has to compare it with an earlier value
    // to notice an error.
    bool LineErrorCount(int, std::uint64_t* count) override
    {
        *count = m_count;
        return true;
    }
    // Refuses nothing; it serves as the hook that tells when a read begins.
    int Refuse(serial::PortCall call) override
    {
        if (call == serial::PortCall::ReadFile && m_raiseOnRead)
            m_armed = true;
        return 0;
    }
    int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) override
    {
        // Raising the counter here, and not when the read starts, places the error inside the
        // wait. Disarming first makes it one error per read.
        if (m_armed) {
            m_armed = false;
            ++m_count;
        }
        return serial::SystemBackend::Poll(fds, count, timeoutMs);
    }
    bool m_raiseOnRead = false;

private:
    bool m_armed = false;
    std::uint64_t m_count = 0;
};

TEST_F(LinkTest, ALineErrorFailsThatReadAndEveryLaterReadAndWriteOfTheOpen)
{
    StartUnit(4);
    LineErrorBackend errors;
    // Installed before the first Open and kept to the end, so both opens see this counter.
    serial::ScopedBackend installed(errors);

    CSerialLink link(CString("Com4"));
    ASSERT_TRUE(link.Open());
    BYTE frame[4] = {0xFA, R, U, U};
    errors.m_raiseOnRead = true;
    link.Exchange(frame);
    // No new error is raised from here on; the counter stays at 1, and the failures of the next
    // exchange come from the earlier error alone.
    errors.m_raiseOnRead = false;
    EXPECT_EQ(messages, std::vector<std::string>{"Read length failed: RC=0 Bytes read=0"});

    messages.clear();
    BYTE again[4] = {0xFA, T, U, U};
    link.Exchange(again);
    // An ASSERT, since the lines below index both messages.
    ASSERT_EQ(messages.size(), 2u);
    // rfind with position 0 tests for a prefix, which leaves the error number open.
    EXPECT_EQ(messages[0].rfind("Write of length query failed: RC=0, Bytes Written=0, Error=", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "Read length failed: RC=0 Bytes read=0");
    link.Close();

    messages.clear();
    // The counter still stands at 1, so this open must take that value as its starting point and
    // not treat a count above 0 as an error.
    ASSERT_TRUE(link.Open());
    BYTE fresh[4] = {0xFA, S, U, U};
    link.Exchange(fresh);
    link.Close();
    EXPECT_TRUE(messages.empty()) << "a new open starts without the error";
    EXPECT_EQ(fresh[1], S);
}

TEST_F(LinkTest, TheDeviceVanishingMidReadEndsTheReadAtOnce)
{
    sim::SimulatedUnit& unit = StartUnit(5, Silent());
    CSerialLink link(CString("Com5"));
    ASSERT_TRUE(link.Open());
    bool frameCame = false;
    // Exchange blocks this thread, so the unplugging needs its own. Keep ASSERTs out of the
    // stretch up to the join: an early return would destroy a joinable std::thread, which ends the
    // program.
    std::thread unplug([&] {
        frameCame = unit.WaitForFrames(1, 5s);
        // Most likely the read is in its wait by now; a hang-up that comes
        // before it must end the read at once just the same.
        std::this_thread::sleep_for(100ms);
        unit.Unplug();
    });
    BYTE frame[4] = {0xFA, S, U, U};
    porttest::CountingBackend counting;
    {
        serial::ScopedBackend installed(counting);
        link.Exchange(frame);
    }
    // The join must come before frameCame is read, as the other thread writes it without a lock.
    // It ends even if no frame arrives, because the wait there gives up after 5 s.
    unplug.join();
    link.Close();

    EXPECT_TRUE(frameCame) << "the unit never saw the command";
    EXPECT_EQ(counting.WaitsRunOut(), 0) << "the read waited for its time-out instead of seeing the hang-up";
    EXPECT_EQ(messages, std::vector<std::string>{"Read length failed: RC=0 Bytes read=0"});
    EXPECT_EQ(Bytes(frame), (std::vector<int>{0xFF, S, U, U}));
    EXPECT_FALSE(link.ReplyReceived());
}

// The answer belongs to the last exchange alone: a reply before it, or the
// opens, closes and probes around it, change nothing.
TEST_F(LinkTest, ReplyReceivedTellsOfTheLastExchangeOnly)
{
    sim::SimulatedUnit& unit = StartUnit(6);
    CSerialLink link(CString("Com6"));
    EXPECT_FALSE(link.ReplyReceived()) << "before any exchange";
    EXPECT_EQ(link.ReplyLength(), 0u) << "before any exchange";

    ASSERT_TRUE(link.Open());
    BYTE answered[4] = {0xFA, S, U, U};
    link.Exchange(answered);
    link.Close();
    EXPECT_TRUE(link.ReplyReceived());
    EXPECT_EQ(link.ReplyLength(), 4u);
    // Changes the running unit, so the probe fails while the result of the answered exchange is
    // still held.
    unit.SetBehaviour(Silent());
    EXPECT_FALSE(link.Probe(6));
    EXPECT_TRUE(link.ReplyReceived()) << "a probe is no exchange";
    EXPECT_EQ(link.ReplyLength(), 4u) << "a probe is no exchange";

    ASSERT_TRUE(link.Open());
    BYTE unanswered[4] = {0xFA, S, U, U};
    link.Exchange(unanswered);
    link.Close();
    EXPECT_FALSE(link.ReplyReceived()) << "the earlier reply still counted";
    EXPECT_EQ(link.ReplyLength(), 0u) << "the earlier reply still counted";

    unit.SetBehaviour({});
    ASSERT_TRUE(link.Open());
    BYTE again[4] = {0xFA, R, U, U};
    link.Exchange(again);
    link.Close();
    EXPECT_TRUE(link.ReplyReceived());
    // Covers the whole test: the one message is from the unanswered exchange, and the failed probe
    // added none.
    EXPECT_EQ(messages, std::vector<std::string>{"Read length failed: RC=1 Bytes read=0"});
}

struct ProbeCase {
    const char* situation;
    sim::Behaviour behaviour;
    bool found;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.situation; }

class ProbeTest : public LinkTest, public ::testing::WithParamInterface<ProbeCase> {};

// Probe must send its frame exactly once, take the name of the probed port and close it again,
// whether or not the unit is found.
TEST_P(ProbeTest, FindsTheUnitOnlyWhenReplyByteOneIsX)
{
    const ProbeCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(7, c.behaviour);
    // Named differently from the port probed, so the name Com7 afterwards can only come from
    // Probe.
    CSerialLink link(CString("Com1"));
    EXPECT_EQ(link.Probe(7), c.found);
    EXPECT_EQ(link.PortName(), CString("Com7"));
    EXPECT_EQ(unit.Received(), (std::vector<std::uint8_t>{0xFA, 0x78, 0x00, 0x00}));
    EXPECT_TRUE(messages.empty()) << "a probe is silent";
    HANDLE after = CreateFileA("\\\\.\\Com7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(after, INVALID_HANDLE_VALUE) << "the probe left the port open";
    CloseHandle(after);
}

// Byte 1 decides, and it must really have arrived: {0x00, 0x78, 0xEE, 0xDD} is a find, while the
// single 0x78 arrives as byte 0 and its twin at byte 1 is never sent. The tests are named by
// index, 0 to 6, because the situations contain blanks, which GoogleTest does not accept in names;
// inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Replies, ProbeTest, ::testing::Values(
    ProbeCase{"unit", {}, true},
    ProbeCase{"x with any other bytes", Fixed({0x00, 0x78, 0xEE, 0xDD}), true},
    ProbeCase{"reply of two bytes with x", Short(2, {0xFA, 0x78, 0, 0}), true},
    ProbeCase{"reply of three bytes with x", Short(3, {0xFA, 0x78, 0, 0}), true},
    ProbeCase{"single x", Short(1, {0x78, 0x78, 0, 0}), false},
    ProbeCase{"garbage", [] { sim::Behaviour b; b.garbage = true; return b; }(), false},
    ProbeCase{"silent", Silent(), false}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(LinkTest, ProbeWithAnIndexOutsideOneToSixteenProbesTheNamedPort)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // The nearest values on either side of the valid range.
    for (int index : {0, 17}) {
        SCOPED_TRACE(index);
        CSerialLink link(CString("Com3"));
        EXPECT_TRUE(link.Probe(index));
        EXPECT_EQ(link.PortName(), CString("Com3"));
    }
    // One frame for each of the two rounds, both received by the unit on Com3.
    EXPECT_EQ(unit.FramesReceived(), 2);
}

TEST_F(LinkTest, BytesFromBeforeTheOpenAreNeverReadAsAReply)
{
    sim::SimulatedUnit& unit = StartUnit(8, Silent());
    // Byte 1 is 0x78, so these bytes would pass for a find if the open did not discard them. The
    // unit is silent, which rules out a genuine answer, and the ASSERT keeps the test from passing
    // with nothing sent.
    ASSERT_TRUE(unit.Send({0xFA, 0x78, 0x52, 0x00}));
    // The pseudo-terminal hands written bytes on to the terminal side from
    // a kernel work queue, and nothing shows when they have arrived without
    // opening that side: give them time to be there before the open.
    std::this_thread::sleep_for(50ms);
    CSerialLink link(CString("Com8"));
    EXPECT_FALSE(link.Probe(8));
}

TEST_F(LinkTest, AFloodingUnitEndsEachReadAtFourBytesAndNothingHangs)
{
    sim::Behaviour flood;
    flood.flood = true;
    StartUnit(9, flood);
    CSerialLink link(CString("Com9"));
    // Repeated so that bytes still pouring in from one round meet the next close and open.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(link.Open());
        BYTE frame[4] = {0xFA, S, U, U};
        // A new counter each round, so a wait that runs out is reported under its own round.
        porttest::CountingBackend counting;
        {
            serial::ScopedBackend installed(counting);
            link.Exchange(frame);
        }
        EXPECT_EQ(counting.WaitsRunOut(), 0) << "a read waited although the bytes kept coming";
        link.Close();
    }
    EXPECT_TRUE(messages.empty());
}

} // namespace
