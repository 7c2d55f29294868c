// The simulated unit, driven from the terminal side with plain POSIX calls.

#include "sim/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "tests/sim/terminal.h"
#include "tests/sim/unit_frames.h"
#include "tests/support/descriptors.h"
#include "tests/support/scoped_ports_directory.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for an answer that comes at once to have come, even on a
// busy machine; short enough to keep the "nothing came" cases quick.
constexpr auto kQuiet = 250ms;
// How long to wait for something that comes within milliseconds: the wait
// ends as soon as it has come, so only a fault ever waits this long.
constexpr auto kAnswerLimit = 5000ms;
// Only a hang takes this long.
constexpr auto kHangLimit = 10s;
// What a pseudo-terminal's queues can hold between the unit and a reader
// that does not read (about 68 KiB on Linux), with room to spare.
constexpr std::size_t kLineHoldsAtMost = 512 * 1024;

class SimulatedUnitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_ports.Error().empty()) << m_ports.Error(); }

    sim::SimulatedUnit& StartUnit(sim::Behaviour behaviour = {}, int port = 3)
    {
        m_unit = std::make_unique<sim::SimulatedUnit>(m_ports.Ports(), port, behaviour);
        EXPECT_TRUE(m_unit->Start()) << m_unit->Error();
        return *m_unit;
    }

    std::unique_ptr<Terminal> OpenTerminal()
    {
        auto terminal = std::make_unique<Terminal>(m_unit->LinkPath());
        EXPECT_TRUE(terminal->IsOpen()) << terminal->Error();
        return terminal;
    }

    std::string PortPath(int port) const { return m_ports.Ports() + "/com" + std::to_string(port); }
    std::string LockPath(int port) const { return m_ports.Ports() + "/.com" + std::to_string(port) + ".lock"; }

    sim::ScopedPortsDirectory m_ports;
    std::unique_ptr<sim::SimulatedUnit> m_unit;
};

TEST_F(SimulatedUnitTest, LinksComNToItsTerminalAndRemovesTheLinkAtStop)
{
    sim::SimulatedUnit& unit = StartUnit({}, 7);
    EXPECT_EQ(unit.LinkPath(), PortPath(7));
    EXPECT_EQ(unit.DevicePath().rfind("/dev/pts/", 0), 0u) << unit.DevicePath();
    struct stat info{};
    ASSERT_EQ(::lstat(unit.LinkPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(LinkTarget(unit.LinkPath()), unit.DevicePath());
    ASSERT_EQ(::stat(unit.LinkPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_TRUE(Exists(LockPath(7)));

    unit.Stop();
    EXPECT_FALSE(Exists(PortPath(7)));
    EXPECT_FALSE(Exists(LockPath(7)));
    EXPECT_EQ(unit.MasterFd(), -1);
    unit.Stop(); // twice is harmless
    EXPECT_FALSE(Exists(PortPath(7)));
}

TEST_F(SimulatedUnitTest, CanBeStartedAgainAfterStop)
{
    sim::SimulatedUnit& unit = StartUnit();
    unit.SetState('T');
    unit.Stop();
    ASSERT_TRUE(unit.Start()) << unit.Error();
    auto terminal = OpenTerminal();
    EXPECT_EQ(terminal->Exchange(kProbe), (Bytes{0xFA, 0x78, 'T', 0x00}));
}

TEST_F(SimulatedUnitTest, CreatesAMissingPortsDirectoryForItsOwnerOnly)
{
    const std::string top = m_ports.ConfigHome() + "/made";
    const std::string directory = top + "/here/ports/";
    sim::SimulatedUnit unit(directory, 2);
    ASSERT_TRUE(unit.Start()) << unit.Error();
    EXPECT_EQ(unit.LinkPath(), top + "/here/ports/com2");
    for (const std::string& path : {top, top + "/here", top + "/here/ports"}) {
        SCOPED_TRACE(path);
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    unit.Stop();
    EXPECT_FALSE(Exists(top + "/here/ports/com2"));
}

TEST_F(SimulatedUnitTest, ProbeIsAnsweredWithTheStateInOnePiece)
{
    struct Case {
        const char* name;
        std::uint8_t state;
        Bytes probe;
    };
    const Case cases[] = {
        {"receive", 'R', kProbe},
        {"transmit", 'T', kProbe},
        {"bytes 2 and 3 are not checked", 'T', {0xFA, 0x78, 0x12, 0xFF}},
        {"any state byte is reported", 0x41, kProbe},
    };
    sim::SimulatedUnit& unit = StartUnit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit.SetState(c.state);
        auto terminal = OpenTerminal();
        ASSERT_TRUE(terminal->Write(c.probe));
        const auto arrivals = terminal->ReadTimed(4, kAnswerLimit);
        ASSERT_EQ(arrivals.size(), 4u);
        EXPECT_EQ((Bytes{arrivals[0].byte, arrivals[1].byte, arrivals[2].byte, arrivals[3].byte}),
                  (Bytes{0xFA, 0x78, c.state, 0x00}));
        // One write of all four bytes: they are read together.
        EXPECT_EQ(arrivals[0].at, arrivals[3].at);
    }
    EXPECT_EQ(unit.FramesReceived(), 4);
}

TEST_F(SimulatedUnitTest, CommandsSwitchTheStateAndItStaysAcrossOpens)
{
    struct Step {
        const char* name;
        Bytes frame;
        Bytes reply;
        std::uint8_t stateAfter;
    };
    const Step steps[] = {
        {"TX", kTx, {0xFA, 'T', 'T', 0x00}, 'T'},
        {"State after TX", kState, {0xFA, 'S', 'T', 0x00}, 'T'},
        {"probe after TX", kProbe, {0xFA, 0x78, 'T', 0x00}, 'T'},
        {"TX again", kTx, {0xFA, 'T', 'T', 0x00}, 'T'},
        {"RX", kRx, {0xFA, 'R', 'R', 0x00}, 'R'},
        {"State after RX", kState, {0xFA, 'S', 'R', 0x00}, 'R'},
    };
    sim::SimulatedUnit& unit = StartUnit();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto terminal = OpenTerminal(); // one open-write-read-close cycle each, as the link does
        EXPECT_EQ(terminal->Exchange(step.frame), step.reply);
        EXPECT_EQ(unit.State(), step.stateAfter);
    }
}

TEST_F(SimulatedUnitTest, AnswersCycleAfterCycleOfExclusiveOpens)
{
    // The link opens the port locked (flock and TIOCEXCL) and releases the
    // exclusive flag before it closes; the unit must hold no lock of its own.
    sim::SimulatedUnit& unit = StartUnit();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        Terminal terminal(unit.LinkPath());
        ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
        ASSERT_EQ(::flock(terminal.Fd(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        ASSERT_EQ(::ioctl(terminal.Fd(), TIOCEXCL), 0) << std::strerror(errno);
        EXPECT_EQ(terminal.Exchange(kProbe), kAnswerR);
        EXPECT_EQ(::ioctl(terminal.Fd(), TIOCNXCL), 0);
    }
    EXPECT_EQ(unit.FramesReceived(), 3);
}

TEST_F(SimulatedUnitTest, FramesItDoesNotUnderstandGetNoAnswerAndChangeNothing)
{
    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case cases[] = {
        {"unknown command", {0xFA, 0x41, 0x55, 0x55}},
        {"RX without its fill bytes", {0xFA, 0x52, 0x00, 0x00}},
        {"TX with one fill byte wrong", {0xFA, 0x54, 0x55, 0x54}},
        {"all zero after the lead", {0xFA, 0x00, 0x00, 0x00}},
    };
    sim::SimulatedUnit& unit = StartUnit();
    unit.SetState('R');
    auto terminal = OpenTerminal();
    int frames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal->Exchange(c.frame, kQuiet), Bytes{});
        EXPECT_EQ(unit.FramesReceived(), ++frames);
        EXPECT_EQ(unit.State(), 'R');
    }
    // Still in step with the line: the next frame is answered.
    EXPECT_EQ(terminal->Exchange(kProbe), kAnswerR);
}

struct Misbehaviour {
    const char* name;
    sim::Behaviour behaviour;
    Bytes frame;
    Bytes reply;
    std::uint8_t stateAfter;
};

sim::Behaviour With(void (*change)(sim::Behaviour&))
{
    sim::Behaviour behaviour;
    change(behaviour);
    return behaviour;
}

const Misbehaviour kMisbehaviours[] = {
    {"silent_probe", With([](sim::Behaviour& b) { b.silent = true; }), kProbe, {}, 'R'},
    {"silent_TX_still_switches", With([](sim::Behaviour& b) { b.silent = true; }), kTx, {}, 'T'},
    {"reply_bytes_0", With([](sim::Behaviour& b) { b.replyBytes = 0; }), kProbe, {}, 'R'},
    {"reply_bytes_1", With([](sim::Behaviour& b) { b.replyBytes = 1; }), kProbe, {0xFA}, 'R'},
    {"reply_bytes_2", With([](sim::Behaviour& b) { b.replyBytes = 2; }), kProbe, {0xFA, 0x78}, 'R'},
    {"reply_bytes_3", With([](sim::Behaviour& b) { b.replyBytes = 3; }), kTx, {0xFA, 'T', 'T'}, 'T'},
    {"garbage_probe", With([](sim::Behaviour& b) { b.garbage = true; }), kProbe, {0x00, 0x13, 0x11, 0xAA}, 'R'},
    {"garbage_TX_still_switches", With([](sim::Behaviour& b) { b.garbage = true; }), kTx,
     {0x00, 0x13, 0x11, 0xAA}, 'T'},
    {"fixed_reply_to_probe", With([](sim::Behaviour& b) { b.fixedReply = {{0x11, 0x78, 0x33, 0x44}}; }), kProbe,
     {0x11, 0x78, 0x33, 0x44}, 'R'},
    {"fixed_reply_to_unknown_frame", With([](sim::Behaviour& b) { b.fixedReply = {{0x01, 0x02, 0x03, 0x04}}; }),
     {0xFA, 0x41, 0x41, 0x41}, {0x01, 0x02, 0x03, 0x04}, 'R'},
    {"fixed_reply_wins_over_garbage",
     With([](sim::Behaviour& b) {
         b.garbage = true;
         b.fixedReply = {{0xFA, 0x53, 0x54, 0x00}};
     }),
     kState, {0xFA, 0x53, 0x54, 0x00}, 'R'},
    {"fixed_reply_cut_to_2_bytes",
     With([](sim::Behaviour& b) {
         b.replyBytes = 2;
         b.fixedReply = {{0x01, 0x02, 0x03, 0x04}};
     }),
     kProbe, {0x01, 0x02}, 'R'},
    {"silent_wins_over_fixed_reply",
     With([](sim::Behaviour& b) {
         b.silent = true;
         b.fixedReply = {{0x01, 0x02, 0x03, 0x04}};
     }),
     kProbe, {}, 'R'},
};

void PrintTo(const Misbehaviour& c, std::ostream* os)
{
    *os << c.name;
}

class MisbehaviourTest : public SimulatedUnitTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehaviourTest, AnswersAsTold)
{
    const Misbehaviour& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(c.behaviour);
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(c.frame));
    ASSERT_TRUE(unit.WaitForFrames(1, kAnswerLimit));
    EXPECT_EQ(terminal->Read(c.reply.size(), kAnswerLimit), c.reply);
    EXPECT_EQ(terminal->Read(1, kQuiet), Bytes{}); // and nothing beyond it
    EXPECT_EQ(unit.State(), c.stateAfter);
    EXPECT_EQ(unit.FramesReceived(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MisbehaviourTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedUnitTest, DelayHoldsTheWholeReplyBack)
{
    sim::Behaviour behaviour;
    behaviour.delay = 300ms;
    sim::SimulatedUnit& unit = StartUnit(behaviour);
    auto terminal = OpenTerminal();
    const auto sent = Clock::now();
    ASSERT_TRUE(terminal->Write(kProbe));
    const auto arrivals = terminal->ReadTimed(4, kAnswerLimit);
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_GE(arrivals.front().at - sent, 300ms);
    EXPECT_EQ(arrivals.front().at, arrivals.back().at); // then all at once
    EXPECT_EQ(unit.FramesReceived(), 1);
}

struct GapCase {
    const char* name;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds gap;
    int replyBytes;
};

const GapCase kGapCases[] = {
    {"gap_alone", 0ms, 120ms, 4},
    {"gap_after_a_delay", 150ms, 100ms, 4},
    {"gap_in_a_two_byte_reply", 0ms, 120ms, 2},
};

void PrintTo(const GapCase& c, std::ostream* os)
{
    *os << c.name;
}

class GapTest : public SimulatedUnitTest, public ::testing::WithParamInterface<GapCase> {};

// The unit promises at least the gap between writing one byte and the
// next. Arrivals are seen by a reader that may itself wake late for a byte,
// which can make the gap it sees shorter than the one on the line; the
// margin covers that and nothing else. A unit that schedules all bytes from
// the frame's arrival shortens the gap after any byte it wrote late.
constexpr auto kReaderMargin = 30ms;

TEST_P(GapTest, EachByteWaitsAtLeastTheGapAfterTheOneBefore)
{
    const GapCase& c = GetParam();
    sim::Behaviour behaviour;
    behaviour.delay = c.delay;
    behaviour.gap = c.gap;
    behaviour.replyBytes = c.replyBytes;
    StartUnit(behaviour);
    auto terminal = OpenTerminal();
    const auto sent = Clock::now();
    ASSERT_TRUE(terminal->Write(kProbe));
    const auto arrivals = terminal->ReadTimed(static_cast<std::size_t>(c.replyBytes), kAnswerLimit);
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(c.replyBytes));
    EXPECT_GE(arrivals[0].at - sent, c.delay);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arrivals[i].byte, kAnswerR[i]);
        if (i == 0)
            continue;
        // Needs no margin: a late reader only makes arrivals later.
        EXPECT_GE(arrivals[i].at - sent, c.delay + c.gap * static_cast<int>(i));
        EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, c.gap - kReaderMargin);
    }
    EXPECT_EQ(terminal->Read(1, kQuiet), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Gaps, GapTest, ::testing::ValuesIn(kGapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedUnitTest, StopDoesNotWaitForADelayedReply)
{
    sim::Behaviour behaviour;
    behaviour.delay = 60s;
    sim::SimulatedUnit& unit = StartUnit(behaviour);
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(kProbe));
    ASSERT_TRUE(unit.WaitForFrames(1, kAnswerLimit));
    const auto before = Clock::now();
    unit.Stop();
    // Waiting out the delay would take the whole minute.
    EXPECT_LT(Clock::now() - before, kHangLimit);
    EXPECT_EQ(terminal->Read(4, kQuiet), Bytes{}); // the reply never went out
    EXPECT_TRUE(terminal->HungUp());
}

TEST_F(SimulatedUnitTest, FloodRepeatsTheReplyUntilSwitchedOff)
{
    sim::Behaviour behaviour;
    behaviour.flood = true;
    sim::SimulatedUnit& unit = StartUnit(behaviour);
    unit.SetState('T');
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(kProbe));
    const Bytes flood = terminal->Read(16384, kAnswerLimit);
    ASSERT_EQ(flood.size(), 16384u);
    const Bytes reply{0xFA, 0x78, 'T', 0x00};
    for (std::size_t i = 0; i < flood.size(); ++i)
        ASSERT_EQ(flood[i], reply[i % 4]) << "at byte " << i;

    behaviour.flood = false;
    unit.SetBehaviour(behaviour);
    // What the line held already still comes; then it goes quiet. A flood
    // that went on would never let a read come back empty.
    std::size_t drained = 0;
    for (Bytes more; !(more = terminal->Read(65536, kQuiet)).empty() && drained <= kLineHoldsAtMost;)
        drained += more.size();
    EXPECT_LE(drained, kLineHoldsAtMost);
    EXPECT_EQ(terminal->Read(1, kQuiet), Bytes{});
    EXPECT_EQ(unit.FramesReceived(), 1);
}

TEST_F(SimulatedUnitTest, FloodGoesOnWithTheLatestReply)
{
    sim::Behaviour behaviour;
    behaviour.flood = true;
    sim::SimulatedUnit& unit = StartUnit(behaviour);
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(kProbe));
    ASSERT_EQ(terminal->Read(4096, kAnswerLimit).size(), 4096u);
    ASSERT_TRUE(terminal->Write(kTx));
    ASSERT_TRUE(unit.WaitForFrames(2, kAnswerLimit));

    // Older flood bytes may still be queued ahead of the new reply, but no
    // more than the line holds.
    const Bytes reply{0xFA, 'T', 'T', 0x00};
    Bytes stream;
    std::size_t start = std::string::npos;
    while (stream.size() < kLineHoldsAtMost) {
        const Bytes more = terminal->Read(65536, kAnswerLimit);
        if (more.empty())
            break;
        stream.insert(stream.end(), more.begin(), more.end());
        const auto found = std::search(stream.begin(), stream.end(), reply.begin(), reply.end());
        if (found != stream.end() && stream.end() - found >= 4096) {
            start = static_cast<std::size_t>(found - stream.begin());
            break;
        }
    }
    ASSERT_NE(start, std::string::npos) << "the reply to TX never came";
    for (std::size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(stream[start + i], reply[i % 4]) << "at byte " << i;
}

TEST_F(SimulatedUnitTest, FloodThatNobodyReadsNeitherSpinsNorHoldsUpStop)
{
    sim::Behaviour behaviour;
    behaviour.flood = true;
    sim::SimulatedUnit& unit = StartUnit(behaviour);
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(kProbe));
    ASSERT_TRUE(unit.WaitForFrames(1, kAnswerLimit));

    // Filling the line takes a wake-up per chunk written; once it is full
    // the loop sleeps until the line takes more. A loop that spins on the
    // full line never comes to rest.
    // Resting means four quiet looks in a row: on a busy machine one quiet
    // look may only mean that the unit's thread did not get to run.
    const auto until = Clock::now() + kHangLimit;
    std::uint64_t before = unit.WakeUps();
    int quietLooks = 0;
    bool resting = false;
    while (!resting && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        const std::uint64_t now = unit.WakeUps();
        quietLooks = now == before ? quietLooks + 1 : 0;
        resting = quietLooks >= 4;
        before = now;
    }
    ASSERT_TRUE(resting) << unit.WakeUps() << " wake-ups and counting";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(unit.WakeUps(), before);

    const auto stopping = Clock::now();
    unit.Stop();
    EXPECT_LT(Clock::now() - stopping, kHangLimit);
    EXPECT_FALSE(Exists(PortPath(3)));
}

TEST_F(SimulatedUnitTest, NoiseBeforeALeadByteIsRecordedButIsNoFrame)
{
    sim::SimulatedUnit& unit = StartUnit();
    auto terminal = OpenTerminal();
    EXPECT_EQ(terminal->Exchange({0x78, 0x00, 0x00, 0x11}, kQuiet), Bytes{});
    EXPECT_EQ(unit.FramesReceived(), 0);

    const Bytes noisy{0x00, 0x11, 0x22, 0xFA, 0x78, 0x00, 0x00};
    ASSERT_TRUE(terminal->Write(noisy));
    EXPECT_EQ(terminal->Read(4, kAnswerLimit), kAnswerR);
    EXPECT_EQ(terminal->Read(1, kQuiet), Bytes{});
    EXPECT_EQ(unit.FramesReceived(), 1);
    EXPECT_EQ(unit.Received(), (Bytes{0x78, 0x00, 0x00, 0x11, 0x00, 0x11, 0x22, 0xFA, 0x78, 0x00, 0x00}));
}

TEST_F(SimulatedUnitTest, ReceivedKeepsTheLatestBytesUpToItsBound)
{
    // Sixteen times the bound, in blocks of noise that each end in a frame
    // (one not understood, so that no reply needs reading).
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kBlocks = 16 * sim::SimulatedUnit::kReceivedKeptBytes / kBlock;
    const Bytes frame{0xFA, 0x41, 0x55, 0x55};
    Bytes sent;
    sent.reserve(kBlocks * kBlock);
    for (std::size_t block = 0; block < kBlocks; ++block) {
        for (std::size_t i = 0; i < kBlock - frame.size(); ++i)
            sent.push_back(static_cast<std::uint8_t>((block * 31 + i * 7) % 0xF0)); // never the lead byte
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    sim::SimulatedUnit& unit = StartUnit();
    auto terminal = OpenTerminal();
    for (std::size_t at = 0; at < sent.size(); at += kBlock)
        ASSERT_TRUE(terminal->Write(Bytes(sent.begin() + at, sent.begin() + at + kBlock))) << "at byte " << at;
    ASSERT_TRUE(unit.WaitForFrames(static_cast<int>(kBlocks), kHangLimit)) << unit.FramesReceived();

    EXPECT_EQ(unit.FramesReceived(), static_cast<int>(kBlocks));
    EXPECT_EQ(unit.BytesReceived(), sent.size());
    const Bytes kept = unit.Received();
    ASSERT_EQ(kept.size(), sim::SimulatedUnit::kReceivedKeptBytes);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.end() - static_cast<std::ptrdiff_t>(kept.size())))
        << "Received() does not hold the latest bytes";
}

TEST_F(SimulatedUnitTest, APartialFrameIsDroppedOnceItIsOld)
{
    sim::SimulatedUnit& unit = StartUnit();
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write({0xFA, 0x78}));
    // Counted from when the unit has the piece, the rest comes well after
    // the 200 ms a partial frame lives, however late the unit read it.
    ASSERT_TRUE(unit.WaitForBytes(2, kAnswerLimit));
    std::this_thread::sleep_for(350ms);
    ASSERT_TRUE(terminal->Write(kTx));
    EXPECT_EQ(terminal->Read(4, kAnswerLimit), (Bytes{0xFA, 'T', 'T', 0x00}));
    EXPECT_EQ(terminal->Read(1, kQuiet), Bytes{});
    EXPECT_EQ(unit.FramesReceived(), 1);
    EXPECT_EQ(unit.Received().size(), 6u);
}

TEST_F(SimulatedUnitTest, AFrameInTwoPiecesCloseTogetherIsOneFrame)
{
    sim::SimulatedUnit& unit = StartUnit();
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write({0xFA, 0x54}));
    // The unit has read the first piece on its own before the second is
    // written, which then follows at once.
    ASSERT_TRUE(unit.WaitForBytes(2, kAnswerLimit));
    ASSERT_TRUE(terminal->Write({0x55, 0x55}));
    EXPECT_EQ(terminal->Read(4, kAnswerLimit), (Bytes{0xFA, 'T', 'T', 0x00}));
    EXPECT_EQ(terminal->Read(1, kQuiet), Bytes{});
    EXPECT_EQ(unit.FramesReceived(), 1);
}

TEST_F(SimulatedUnitTest, UnplugHangsUpAReadInProgressAndLeavesTheLinkDangling)
{
    sim::SimulatedUnit& unit = StartUnit(With([](sim::Behaviour& b) { b.silent = true; }));
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(kProbe));
    ASSERT_TRUE(unit.WaitForFrames(1, kAnswerLimit));

    Bytes read;
    std::thread reader([&] { read = terminal->Read(4, kHangLimit); });
    std::this_thread::sleep_for(100ms); // most likely in its wait by now; if not, it finds the hang-up at once
    unit.Unplug();
    reader.join();
    // HungUp tells that the read ended at the hang-up, not at its time-out.
    EXPECT_TRUE(terminal->HungUp());
    EXPECT_EQ(read, Bytes{});
    EXPECT_EQ(unit.MasterFd(), -1);

    terminal->Close();
    EXPECT_TRUE(Exists(PortPath(3)));
    EXPECT_EQ(LinkTarget(PortPath(3)), unit.DevicePath());
    Terminal again(PortPath(3));
    EXPECT_FALSE(again.IsOpen());
    EXPECT_FALSE(unit.Send({0x01}));

    unit.Stop();
    EXPECT_FALSE(Exists(PortPath(3)));
}

// The dangling link of an unplugged unit must not come to name another
// unit's terminal: a program that keeps polling that port (a server whose
// unit went away) would switch a unit that is not its own.
TEST_F(SimulatedUnitTest, AnUnpluggedUnitsDeviceIsTakenByNoUnitStartedAfterIt)
{
    sim::SimulatedUnit& unplugged = StartUnit();
    const std::string device = unplugged.DevicePath();
    unplugged.Unplug();
    std::vector<std::unique_ptr<sim::SimulatedUnit>> later;
    for (int port = 5; port <= 8; ++port) {
        later.push_back(std::make_unique<sim::SimulatedUnit>(m_ports.Ports(), port));
        ASSERT_TRUE(later.back()->Start()) << later.back()->Error();
        EXPECT_NE(later.back()->DevicePath(), device);
    }
    Terminal again(PortPath(3));
    EXPECT_FALSE(again.IsOpen());
}

TEST_F(SimulatedUnitTest, UnplugBeforeAnyClientStillStopsCleanly)
{
    testsupport::DescriptorWatch watch;
    {
        sim::SimulatedUnit unit(m_ports.Ports(), 4);
        ASSERT_TRUE(unit.Start()) << unit.Error();
        unit.Unplug();
        unit.Unplug();
    }
    EXPECT_FALSE(Exists(PortPath(4)));
    EXPECT_EQ(watch.Leaked(), "");
}

TEST_F(SimulatedUnitTest, SendPutsBytesOnTheLineAtOnce)
{
    sim::SimulatedUnit& unit = StartUnit();
    auto terminal = OpenTerminal();
    ASSERT_TRUE(unit.Send({0x01, 0x78, 0xFA}));
    EXPECT_EQ(terminal->Read(4, kQuiet), (Bytes{0x01, 0x78, 0xFA}));

    sim::SimulatedUnit idle(m_ports.Ports(), 5);
    EXPECT_FALSE(idle.Send({0x01})); // not started
}

TEST_F(SimulatedUnitTest, SendRacingUnplugNeverWritesToADescriptorNumberGivenAway)
{
    // Unplug closes the master on the answering thread while Send, on
    // another, writes to it. A Send that read the descriptor number before
    // the close and wrote after it would write into whatever file the
    // process opened next under that number, here always a pipe: its bytes
    // would show up in the pipe. Each round gives the freed numbers away at
    // once and lets a sender run through the Unplug.
    constexpr int kRounds = 200;
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        sim::SimulatedUnit unit(m_ports.Ports(), 10);
        ASSERT_TRUE(unit.Start()) << unit.Error();
        std::atomic<bool> unplugged{false};
        std::atomic<bool> finished{false};
        std::atomic<int> sentAfterUnplug{0};
        std::atomic<int> sends{0};
        std::thread sender([&] {
            // The line keeps what nobody reads; a few thousand bytes a round
            // stay far below what it holds.
            while (!finished.load() && sends.load() < 4000) {
                const bool wasUnplugged = unplugged.load();
                const bool ok = unit.Send({0x01});
                sends.fetch_add(1);
                if (ok && wasUnplugged)
                    sentAfterUnplug.fetch_add(1);
            }
        });
        while (sends.load() < 10) {
            std::this_thread::yield();
        }
        unit.Unplug();
        unplugged.store(true);
        // Hand the freed numbers (master and keep-alive) to the pipe.
        std::vector<int> reused;
        for (int i = 0; i < 4; ++i)
            reused.push_back(::dup(pipeEnds[1]));
        const int sendsAtUnplug = sends.load();
        while (sends.load() < sendsAtUnplug + 10 && sends.load() < 4000) {
            std::this_thread::yield();
        }
        finished.store(true);
        sender.join();
        EXPECT_FALSE(unit.Send({0x01}));
        EXPECT_EQ(sentAfterUnplug.load(), 0);
        for (int fd : reused)
            ::close(fd);
        std::uint8_t stray[64];
        EXPECT_EQ(::read(pipeEnds[0], stray, sizeof stray), -1) << "Send wrote into a descriptor it did not own";
        unit.Stop();
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(SimulatedUnitTest, BytesSentBeforeAClientConfiguresTheLineArriveUnchanged)
{
    sim::SimulatedUnit& unit = StartUnit();
    // Bytes a fresh terminal would translate or swallow (CR, XON, XOFF, ^C).
    const Bytes stale{0x0D, 0x11, 0x13, 0x03, 0x0A};
    ASSERT_TRUE(unit.Send(stale));
    const int fd = ::open(unit.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pollfd in{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&in, 1, 1000), 1);
    std::uint8_t buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(buffer, buffer + n), stale);
    EXPECT_EQ(unit.Received(), Bytes{}); // and nothing echoed back
}

TEST_F(SimulatedUnitTest, WaitForFramesReportsATimeOut)
{
    sim::SimulatedUnit& unit = StartUnit();
    EXPECT_FALSE(unit.WaitForFrames(1, 50ms));
    auto terminal = OpenTerminal();
    ASSERT_TRUE(terminal->Write(kProbe));
    ASSERT_TRUE(terminal->Write(kState));
    EXPECT_TRUE(unit.WaitForFrames(2, kAnswerLimit));
    EXPECT_EQ(unit.FramesReceived(), 2);
}

TEST_F(SimulatedUnitTest, StartRefusesAPortNumberOutsideOneToSixteen)
{
    testsupport::DescriptorWatch watch;
    for (int port : {0, 17, -1}) {
        SCOPED_TRACE(port);
        sim::SimulatedUnit unit(m_ports.Ports(), port);
        EXPECT_FALSE(unit.Start());
        EXPECT_NE(unit.Error().find("between 1 and 16"), std::string::npos) << unit.Error();
        EXPECT_FALSE(Exists(PortPath(port)));
    }
    EXPECT_EQ(watch.Leaked(), "");
}

TEST_F(SimulatedUnitTest, StartLeavesAnEntryThatIsNotOursAsItIs)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& path, const std::string& ports);
        void (*check)(const std::string& path, const std::string& ports);
    };
    const Case cases[] = {
        {"regular file",
         [](const std::string& path, const std::string&) { std::ofstream(path) << "keep me"; },
         [](const std::string& path, const std::string&) {
             std::ifstream in(path);
             std::string text;
             std::getline(in, text);
             EXPECT_EQ(text, "keep me");
         }},
        {"directory", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         [](const std::string& path, const std::string&) {
             struct stat info{};
             ASSERT_EQ(::lstat(path.c_str(), &info), 0);
             EXPECT_TRUE(S_ISDIR(info.st_mode));
         }},
        {"link to a device that is not a pseudo-terminal",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
         [](const std::string& path, const std::string&) { EXPECT_EQ(LinkTarget(path), "/dev/null"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PortPath(6);
        c.make(path, m_ports.Ports());
        testsupport::DescriptorWatch watch;
        {
            sim::SimulatedUnit unit(m_ports.Ports(), 6);
            EXPECT_FALSE(unit.Start());
            EXPECT_NE(unit.Error().find(path), std::string::npos) << unit.Error();
            EXPECT_EQ(unit.MasterFd(), -1);
        }
        EXPECT_EQ(watch.Leaked(), "");
        c.check(path, m_ports.Ports());
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
    }
}

// A pseudo-terminal that no unit serves, as a unit that died leaves when
// another program has since been given its number.
class ForeignTerminal {
public:
    ForeignTerminal() : m_master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        char name[PATH_MAX];
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0 &&
            ::ptsname_r(m_master, name, sizeof name) == 0)
            m_path = name;
    }
    ~ForeignTerminal()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    const std::string& Path() const { return m_path; }

private:
    int m_master;
    std::string m_path;
};

TEST_F(SimulatedUnitTest, StartReplacesALinkThatNoRunningUnitHolds)
{
    struct Case {
        const char* name;
        bool danglingLink;   // else a link to a live pseudo-terminal of someone else
        bool lockFileLeft;   // the lock file of a unit that died, its number still in it
    };
    const Case cases[] = {
        {"dangling link", true, false},
        {"link to another program's pseudo-terminal", false, false},
        {"dangling link and the lock file of a unit that died", true, true},
        {"link to a pseudo-terminal and a lock file left behind", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignTerminal foreign;
        ASSERT_FALSE(foreign.Path().empty());
        const std::string target = c.danglingLink ? m_ports.Ports() + "/gone" : foreign.Path();
        ASSERT_EQ(::symlink(target.c_str(), PortPath(3).c_str()), 0);
        if (c.lockFileLeft)
            std::ofstream(LockPath(3)) << "999999\n";

        sim::SimulatedUnit& unit = StartUnit();
        EXPECT_EQ(LinkTarget(PortPath(3)), unit.DevicePath());
        EXPECT_NE(unit.DevicePath(), foreign.Path());
        auto terminal = OpenTerminal();
        EXPECT_EQ(terminal->Exchange(kProbe), kAnswerR);
        terminal.reset();
        unit.Stop();
        EXPECT_FALSE(Exists(PortPath(3)));
        EXPECT_FALSE(Exists(LockPath(3)));
    }
}

TEST_F(SimulatedUnitTest, ASecondUnitOnThePortIsRefusedWhileTheFirstRuns)
{
    struct Case {
        const char* name;
        bool firstUnplugged; // its link dangles, yet the unit still runs
        bool (sim::SimulatedUnit::*start)();
    };
    const Case cases[] = {
        {"Start while the first answers", false, &sim::SimulatedUnit::Start},
        {"Prepare while the first answers", false, &sim::SimulatedUnit::Prepare},
        {"Start while the first is unplugged", true, &sim::SimulatedUnit::Start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedUnit first(m_ports.Ports(), 3);
        ASSERT_TRUE(first.Start()) << first.Error();
        if (c.firstUnplugged)
            first.Unplug();
        {
            testsupport::DescriptorWatch watch;
            sim::SimulatedUnit second(m_ports.Ports(), 3);
            EXPECT_FALSE((second.*c.start)());
            EXPECT_NE(second.Error().find("belongs to a unit that is running (process " +
                                          std::to_string(::getpid()) + ")"),
                      std::string::npos)
                << second.Error();
            EXPECT_NE(second.Error().find(PortPath(3)), std::string::npos) << second.Error();
            EXPECT_EQ(second.MasterFd(), -1);
            EXPECT_FALSE(second.Send({0x01}));
            second.Stop(); // must not take the first's link or lock with it
            EXPECT_EQ(watch.Leaked(), "");
        }
        EXPECT_EQ(LinkTarget(PortPath(3)), first.DevicePath());
        EXPECT_TRUE(Exists(LockPath(3)));
        if (!c.firstUnplugged) {
            Terminal terminal(PortPath(3));
            ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
            EXPECT_EQ(terminal.Exchange(kProbe), kAnswerR);
        }
        first.Stop();
        // Once the first has gone, the port is free again.
        sim::SimulatedUnit third(m_ports.Ports(), 3);
        EXPECT_TRUE(third.Start()) << third.Error();
        third.Stop();
        EXPECT_FALSE(Exists(PortPath(3)));
    }
}

TEST_F(SimulatedUnitTest, ALinkPutInPlaceOfOursStaysWhenTheUnitStops)
{
    sim::SimulatedUnit& unit = StartUnit();
    const std::string replacement = m_ports.Ports() + "/replacement";
    ASSERT_EQ(::symlink("/dev/null", replacement.c_str()), 0);
    ASSERT_EQ(::rename(replacement.c_str(), PortPath(3).c_str()), 0);
    unit.Stop();
    EXPECT_EQ(LinkTarget(PortPath(3)), "/dev/null");
    EXPECT_FALSE(Exists(LockPath(3)));
}

TEST_F(SimulatedUnitTest, StartRefusesALockFileThatIsNoPlainFile)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& lockPath);
        const char* error;
    };
    const Case cases[] = {
        // Followed, it would have us lock and then remove whatever it names.
        {"symbolic link", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
         "cannot open the lock file"},
        {"directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         "cannot open the lock file"},
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(LockPath(6));
        testsupport::DescriptorWatch watch;
        {
            sim::SimulatedUnit unit(m_ports.Ports(), 6);
            EXPECT_FALSE(unit.Start());
            EXPECT_NE(unit.Error().find(c.error), std::string::npos) << unit.Error();
            EXPECT_NE(unit.Error().find(LockPath(6)), std::string::npos) << unit.Error();
        }
        EXPECT_EQ(watch.Leaked(), "");
        EXPECT_TRUE(Exists(LockPath(6)));
        EXPECT_FALSE(Exists(PortPath(6)));
        ::rmdir(LockPath(6).c_str());
        ::unlink(LockPath(6).c_str());
    }
}

TEST_F(SimulatedUnitTest, LeavesNoDescriptorOpen)
{
    struct Case {
        const char* name;
        sim::Behaviour behaviour;
        bool unplug;
    };
    const Case cases[] = {
        {"answering", {}, false},
        {"flooding", With([](sim::Behaviour& b) { b.flood = true; }), false},
        {"unplugged", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::DescriptorWatch watch;
        {
            sim::SimulatedUnit unit(m_ports.Ports(), 9, c.behaviour);
            ASSERT_TRUE(unit.Start()) << unit.Error();
            {
                Terminal terminal(unit.LinkPath());
                ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
                EXPECT_EQ(terminal.Exchange(kProbe).size(), 4u);
            }
            if (c.unplug)
                unit.Unplug();
            unit.Stop();
        }
        EXPECT_EQ(watch.Leaked(), "");
    }
}

TEST_F(SimulatedUnitTest, RunAnswersOnTheCallingThreadUntilAskedToStop)
{
    sim::SimulatedUnit unit(m_ports.Ports(), 8);
    ASSERT_TRUE(unit.Prepare()) << unit.Error();
    EXPECT_EQ(LinkTarget(PortPath(8)), unit.DevicePath());

    // A frame sent before the loop runs waits on the line.
    Terminal terminal(PortPath(8));
    ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
    ASSERT_TRUE(terminal.Write(kTx));

    bool result = false;
    std::thread answering([&] { result = unit.Run(); });
    EXPECT_EQ(terminal.Read(4, kAnswerLimit), (Bytes{0xFA, 'T', 'T', 0x00}));
    EXPECT_EQ(terminal.Exchange(kState), (Bytes{0xFA, 'S', 'T', 0x00}));
    unit.RequestStop();
    answering.join();
    EXPECT_TRUE(result) << unit.Error();
    EXPECT_TRUE(Exists(PortPath(8))); // the link goes at Stop
    unit.Stop();
    EXPECT_FALSE(Exists(PortPath(8)));
}

TEST_F(SimulatedUnitTest, TraceNamesEachFrameAndReply)
{
    std::vector<std::string> lines;
    std::mutex guard;
    sim::SimulatedUnit unit(m_ports.Ports(), 3);
    unit.SetTrace([&](const std::string& line) {
        std::lock_guard lock(guard);
        lines.push_back(line);
    });
    ASSERT_TRUE(unit.Start()) << unit.Error();
    Terminal terminal(unit.LinkPath());
    ASSERT_EQ(terminal.Exchange(kTx).size(), 4u);
    EXPECT_EQ(terminal.Exchange({0xFA, 0x41, 0x55, 0x55}, kQuiet), Bytes{});
    unit.Stop();
    EXPECT_EQ(lines, (std::vector<std::string>{"frame FA 54 55 55", "reply FA 54 54 00",
                                               "frame FA 41 55 55: not understood, no reply"}));
}

} // namespace
} // namespace simtest
