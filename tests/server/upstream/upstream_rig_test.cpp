#include "server/upstream/UpstreamRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "tests/server/support/fake_upstream.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/descriptors.h"

namespace {

using namespace std::chrono_literals;
using server::UpstreamRig;
using server::rigctl::AnswerShape;
using servertest::FakeUpstream;
using servertest::AfterCheck;
using servertest::RigctldProcess;
using Clock = std::chrono::steady_clock;
using Heard = FakeUpstream::Heard;
using Kind = AnswerShape::Kind;
using Step = FakeUpstream::Step;

constexpr AnswerShape Lines(int count) { return {Kind::Lines, count}; }
constexpr AnswerShape kUntilDone{Kind::UntilDone, 0};
constexpr AnswerShape kUntilRprt{Kind::UntilRprt, 0};
// A deadline that a working upstream's answer never reaches.
constexpr std::chrono::milliseconds kAmple = 10s;
// Short waits between attempts and for each, instead of the program's
// 2 s and 5 s; the attempt's still ample for a loopback peer on a busy
// machine.
const server::UpstreamTiming kTiming{250ms, 1s};
// The dummy transceiver's frequency when rigctld starts.
constexpr const char* kDummyFrequency = "145000000\n";

// What became of one request.
struct Outcome {
    int calls = 0;           // how often its Done ran
    bool insideSend = false; // a Done that ran from inside Send
    int order = 0;           // 1 for the first request answered in the test, and so on
    UpstreamRig::Result result;
    Clock::time_point sent;     // just before Send
    Clock::time_point answered; // when Done ran
};

class ScopedVerbose {
public:
    ScopedVerbose() : m_was(server::Verbose()) { server::SetVerbose(true); }
    ~ScopedVerbose() { server::SetVerbose(m_was); }

private:
    bool m_was;
};

class UpstreamRigTest : public ::testing::Test {
protected:
    struct Logged {
        Clock::time_point at;
        std::string line;
    };

    void SetUp() override
    {
        m_previousSink =
            server::SetLogSink([this](std::string_view line) { log.push_back({Clock::now(), std::string(line)}); });
    }

    // Every request is answered, once, never from inside Send; also those
    // still pending when the rig goes.
    void TearDown() override
    {
        rig.reset();
        EXPECT_TRUE(RunUntil([this] { return AllAnswered(m_outcomes); })) << "requests left unanswered";
        io.poll();
        for (const std::shared_ptr<Outcome>& outcome : m_outcomes) {
            EXPECT_EQ(outcome->calls, 1);
            EXPECT_FALSE(outcome->insideSend);
        }
        server::SetLogSink(std::move(m_previousSink));
    }

    // Runs the io_context until the condition holds; false if it did not
    // within the limit.
    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() >= end)
                return false;
            io.run_one_for(20ms);
        }
        return true;
    }

    static bool AllAnswered(const std::vector<std::shared_ptr<Outcome>>& outcomes)
    {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->calls > 0; });
    }

    // A rig for the port on 127.0.0.1, started; true once it is connected.
    bool Connect(const std::string& port)
    {
        rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", port, kTiming);
        rig->Start();
        return RunUntil([this] { return rig->Connected(); });
    }

    std::shared_ptr<Outcome> Send(const std::string& line, AnswerShape shape,
                                  std::chrono::milliseconds deadline = kAmple)
    {
        auto outcome = std::make_shared<Outcome>();
        m_outcomes.push_back(outcome);
        outcome->sent = Clock::now();
        m_inSend = true;
        rig->Send(line, shape, deadline, [this, outcome](UpstreamRig::Result result) {
            outcome->insideSend = outcome->insideSend || m_inSend;
            outcome->order = ++m_answered;
            outcome->answered = Clock::now();
            outcome->result = std::move(result);
            ++outcome->calls;
        });
        m_inSend = false;
        return outcome;
    }

    // Sends and waits for the answer.
    UpstreamRig::Result Ask(const std::string& line, AnswerShape shape)
    {
        const std::shared_ptr<Outcome> outcome = Send(line, shape);
        EXPECT_TRUE(RunUntil([&] { return outcome->calls > 0; })) << "no answer to " << line;
        return outcome->result;
    }

    int LogLines(std::string_view containing) const
    {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [containing](const Logged& logged) {
            return logged.line.find(containing) != std::string::npos;
        }));
    }

    // The log so far, one line a line, for a failure's message.
    std::string AllLog() const
    {
        std::string all;
        for (const Logged& logged : log)
            all += logged.line + "\n";
        return all;
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::unique_ptr<UpstreamRig> rig;
    std::vector<Logged> log;

private:
    std::vector<std::shared_ptr<Outcome>> m_outcomes;
    bool m_inSend = false;
    int m_answered = 0;
    server::LogSink m_previousSink;
};

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

const std::string kChkVfo = "\\chk_vfo";

// What the fake heard on one connection: the link's own check, which it
// asks first on every connection, then `lines`.
std::vector<Heard> OnConnection(int connection, const std::vector<std::string>& lines)
{
    std::vector<Heard> heard;
    for (const std::string& line : servertest::CheckRequests())
        heard.push_back({connection, line});
    for (const std::string& line : lines)
        heard.push_back({connection, line});
    return heard;
}

std::vector<Heard> Joined(std::vector<Heard> first, const std::vector<Heard>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// --- against the real rigctld ---

TEST_F(UpstreamRigTest, PassesRigctldsAnswersThroughExactly)
{
    struct Exchange {
        const char* line;
        AnswerShape shape;
        const char* answer;
    };
    const Exchange kExchanges[] = {
        {"f", Lines(1), kDummyFrequency},
        {"m", Lines(2), "FM\n15000\n"},
        {"T 1", kUntilRprt, "RPRT 0\n"},
        {"t", Lines(1), "1\n"},
        {"+t", kUntilRprt, "get_ptt:\nPTT: 1\nRPRT 0\n"},
        {"T 0", kUntilRprt, "RPRT 0\n"},
        {"t", Lines(1), "0\n"},
        {"F 14074000", kUntilRprt, "RPRT 0\n"},
        {";f", Lines(1), "get_freq:;Frequency: 14074000;RPRT 0\n"},
        {"F abc", kUntilRprt, "RPRT -1\n"},
        {"\\get_vfo_info VFOA", Lines(5), "14074000\nFM\n15000\n0\n0\n"},
    };
    ScopedVerbose verbose; // each attempt is logged
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(Connect(rigctld.Port()));
    // Hamlib's dummy transceiver answers the check at the first attempt.
    EXPECT_EQ(LogLines(": connecting"), 1);
    EXPECT_EQ(LogLines("check failed"), 0);
    EXPECT_EQ(LogLines("upstream 127.0.0.1:" + rigctld.Port() + " connected"), 1);
    for (const Exchange& exchange : kExchanges) {
        SCOPED_TRACE(exchange.line);
        const UpstreamRig::Result result = Ask(exchange.line, exchange.shape);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.answer, exchange.answer);
    }
}

TEST_F(UpstreamRigTest, ReadsDumpStateToItsDone)
{
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(Connect(rigctld.Port()));
    const UpstreamRig::Result dump = Ask("\\dump_state", kUntilDone);
    ASSERT_TRUE(dump.ok) << dump.error;
    EXPECT_TRUE(dump.answer.ends_with("\ndone\n")) << dump.answer;
    EXPECT_TRUE(Contains(dump.answer, "\nrig_model=1\n")) << dump.answer;
    EXPECT_GT(std::count(dump.answer.begin(), dump.answer.end(), '\n'), 40);
    // Nothing of it was left for the next answer.
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
}

TEST_F(UpstreamRigTest, AnswersManyQueuedRequestsInOrder)
{
    constexpr int kPairs = 20;
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(Connect(rigctld.Port()));
    std::vector<std::shared_ptr<Outcome>> sets;
    std::vector<std::shared_ptr<Outcome>> gets;
    // All queued at once: each f must read the frequency of the F before it.
    for (int i = 0; i < kPairs; ++i) {
        sets.push_back(Send("F " + std::to_string(14000000 + i * 1000), kUntilRprt, 60s));
        gets.push_back(Send("f", Lines(1), 60s));
    }
    ASSERT_TRUE(RunUntil([&] { return AllAnswered(gets); }, 60s));
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sets[i]->result.answer, "RPRT 0\n") << sets[i]->result.error;
        EXPECT_EQ(gets[i]->result.answer, std::to_string(14000000 + i * 1000) + "\n") << gets[i]->result.error;
        EXPECT_EQ(sets[i]->order, 2 * i + 1);
        EXPECT_EQ(gets[i]->order, 2 * i + 2);
    }
}

TEST_F(UpstreamRigTest, FailsAtOnceUntilRigctldListensThenConnects)
{
    ScopedVerbose verbose; // each attempt is logged
    RigctldProcess rigctld;
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", rigctld.Port(), kTiming);
    rig->Start();
    ASSERT_TRUE(RunUntil([this] { return LogLines(": connecting") >= 2; }));
    EXPECT_EQ(LogLines(" unreachable"), 1) << "once for the whole outage";
    std::vector<Clock::time_point> attempts;
    for (const Logged& logged : log)
        if (Contains(logged.line, ": connecting"))
            attempts.push_back(logged.at);
    EXPECT_GE(attempts[1] - attempts[0], kTiming.retryInterval - 20ms);

    EXPECT_FALSE(rig->Connected());
    const std::shared_ptr<Outcome> early = Send("f", Lines(1));
    EXPECT_EQ(early->calls, 0) << "answered from inside Send";
    ASSERT_TRUE(RunUntil([&] { return early->calls > 0; }, 1s));
    EXPECT_FALSE(early->result.ok);
    EXPECT_FALSE(early->result.error.empty());

    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    EXPECT_EQ(LogLines(" connected"), 1);
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
}

TEST_F(UpstreamRigTest, LostWhenRigctldDiesAndBackWhenItReturns)
{
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(Connect(rigctld.Port()));
    ASSERT_EQ(Ask("F 7074000", kUntilRprt).answer, "RPRT 0\n");

    rigctld.Kill();
    // Nobody is left to answer it, whether it goes out or not.
    const std::shared_ptr<Outcome> meanwhile = Send("f", Lines(1));
    ASSERT_TRUE(RunUntil([&] { return !rig->Connected() && meanwhile->calls > 0; }));
    EXPECT_FALSE(meanwhile->result.ok);
    EXPECT_EQ(LogLines(" lost"), 1);
    const UpstreamRig::Result down = Ask("f", Lines(1));
    EXPECT_FALSE(down.ok);
    EXPECT_FALSE(down.error.empty());

    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency) << "a new rigctld";
    EXPECT_EQ(LogLines(" connected"), 2);
}

TEST_F(UpstreamRigTest, StopFailsEveryRequestNotYetAnswered)
{
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(Connect(rigctld.Port()));
    std::vector<std::shared_ptr<Outcome>> pending;
    for (int i = 0; i < 5; ++i)
        pending.push_back(Send("f", Lines(1)));
    rig->Stop();
    EXPECT_FALSE(rig->Connected());
    for (const std::shared_ptr<Outcome>& outcome : pending)
        EXPECT_EQ(outcome->calls, 0) << "answered from inside Stop";
    ASSERT_TRUE(RunUntil([&] { return AllAnswered(pending); }));
    for (const std::shared_ptr<Outcome>& outcome : pending)
        EXPECT_FALSE(outcome->result.ok);

    rig->Start();
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
}

TEST_F(UpstreamRigTest, DestroyedWithRequestsPendingAnswersThemAndKeepsNoDescriptor)
{
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    {
        // The io_context opens its own descriptors at its first socket.
        boost::asio::ip::tcp::socket first(io);
    }
    const testsupport::DescriptorWatch watch;
    ASSERT_TRUE(Connect(rigctld.Port()));
    std::vector<std::shared_ptr<Outcome>> pending;
    for (int i = 0; i < 3; ++i)
        pending.push_back(Send("T 0", kUntilRprt));
    rig.reset();
    ASSERT_TRUE(RunUntil([&] { return AllAnswered(pending); }));
    for (const std::shared_ptr<Outcome>& outcome : pending)
        EXPECT_FALSE(outcome->result.ok);
    EXPECT_EQ(watch.Leaked(), "");
}

// rigctld --vfo answers \chk_vfo with "1" and then ignores a bare "T 1":
// the server, which passes its clients' lines through, cannot use it.
// Refused at every attempt, said once, and taken once it runs without.
TEST_F(UpstreamRigTest, RefusesARigctldWithVfoAndTakesItOnceRestartedWithout)
{
    ScopedVerbose verbose; // each attempt is logged
    const std::string port = servertest::FreePort();
    RigctldProcess withVfo(port, RigctldProcess::Ptt::Rig, {"--vfo"});
    ASSERT_EQ(withVfo.Start(), "");
    int connectedCalls = 0;
    bool everConnected = false;
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", port, kTiming);
    rig->OnConnected([&] { ++connectedCalls; });
    rig->Start();
    ASSERT_TRUE(RunUntil([&] {
        everConnected = everConnected || rig->Connected();
        return LogLines(": connecting") >= 3;
    }));
    EXPECT_FALSE(everConnected);
    EXPECT_EQ(LogLines("upstream 127.0.0.1:" + port +
                       " runs rigctld with --vfo: zorvaned needs it without --vfo (start rigctld without --vfo)"),
              1);
    EXPECT_EQ(LogLines(" connected"), 0);
    EXPECT_EQ(LogLines(" unreachable"), 0) << "it does answer";
    const UpstreamRig::Result refused = Ask("T 1", kUntilRprt);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(Contains(refused.error, "not connected")) << refused.error;
    EXPECT_EQ(connectedCalls, 0);

    withVfo.Kill();
    RigctldProcess without(port);
    ASSERT_EQ(without.Start(), "");
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    EXPECT_EQ(Ask("T 1", kUntilRprt).answer, "RPRT 0\n");
    EXPECT_EQ(LogLines(" connected"), 1);
    EXPECT_EQ(LogLines(" runs rigctld with --vfo"), 1);
    ASSERT_TRUE(RunUntil([&] { return connectedCalls == 1; }));
}

// The callback comes after each connection is made, posted: never from
// inside a call, always while connected.
TEST_F(UpstreamRigTest, OnConnectedRunsEachTimeTheLinkIsMade)
{
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    int calls = 0;
    bool connectedWhenCalled = true;
    bool inCall = false;
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", rigctld.Port(), kTiming);
    rig->OnConnected([&] {
        ++calls;
        connectedWhenCalled = connectedWhenCalled && rig->Connected() && !inCall;
    });
    inCall = true;
    rig->Start();
    inCall = false;
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    EXPECT_EQ(calls, 0) << "not posted";
    ASSERT_TRUE(RunUntil([&] { return calls == 1; }));

    rigctld.Kill();
    ASSERT_TRUE(RunUntil([this] { return !rig->Connected(); }));
    ASSERT_EQ(rigctld.Start(), "");
    ASSERT_TRUE(RunUntil([&] { return calls == 2; }));

    inCall = true;
    rig->Stop();
    rig->Start();
    inCall = false;
    ASSERT_TRUE(RunUntil([&] { return calls == 3; }));
    EXPECT_TRUE(connectedWhenCalled);
}

// A callback still to run when the link goes does not run: its owner may
// be gone.
TEST_F(UpstreamRigTest, OnConnectedDoesNotRunOnceTheLinkIsGone)
{
    RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    struct Ending {
        const char* situation;
        std::function<void(UpstreamRig&)> end;
    };
    const Ending kEndings[] = {
        {"destroyed", [this](UpstreamRig&) { rig.reset(); }},
        {"stopped", [](UpstreamRig& r) { r.Stop(); }},
        {"callback removed", [](UpstreamRig& r) { r.OnConnected({}); }},
    };
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.situation);
        int calls = 0;
        rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", rigctld.Port(), kTiming);
        rig->OnConnected([&calls] { ++calls; });
        rig->Start();
        ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
        ending.end(*rig);
        io.poll();
        EXPECT_EQ(calls, 0);
        rig.reset();
    }
}

// A real rigctld for a real transceiver model whose serial line nobody
// answers (a pseudo-terminal held open and never read): rigctld listens
// and answers \chk_vfo, but its radio is silent. Short serial time-outs
// keep its own waits to a second or so.
TEST_F(UpstreamRigTest, ARealRigctldWhoseRadioIsSilentIsNotConnected)
{
    ScopedVerbose verbose; // each attempt is logged
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string line = ::ptsname(master);
    // The last -m counts: an Icom IC-7300 (3073) on the silent line.
    RigctldProcess rigctld(servertest::FreePort(), RigctldProcess::Ptt::None,
                           {"-m", "3073", "-r", line, "-C", "timeout=200,retry=0"});
    ASSERT_EQ(rigctld.Start(), "");
    server::UpstreamTiming timing = kTiming;
    timing.connectTimeout = 5s;
    timing.checkTimeout = 5s;
    timing.retryIntervalMax = 1s;
    int connectedCalls = 0;
    bool everConnected = false;
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", rigctld.Port(), timing);
    rig->OnConnected([&] { ++connectedCalls; });
    rig->Start();
    ASSERT_TRUE(RunUntil([&] {
        everConnected = everConnected || rig->Connected();
        return LogLines(": check failed (") >= 2;
    }, 60s)) << AllLog();
    EXPECT_FALSE(everConnected);
    EXPECT_EQ(LogLines("upstream 127.0.0.1:" + rigctld.Port() + ": rigctld runs but the transceiver does not answer ("),
              1)
        << AllLog();
    EXPECT_EQ(LogLines(" connected"), 0) << AllLog();
    const UpstreamRig::Result refused = Ask("T 1", kUntilRprt);
    EXPECT_FALSE(refused.ok);
    io.poll();
    EXPECT_EQ(connectedCalls, 0);
    rig.reset();
    ::close(master);
}

// --- against a fake upstream, for what the real one does not do ---

// A peer that takes the connection and never answers \chk_vfo is taken
// for a rigctld busy with a silent radio (one waiting on its serial line
// answers nothing at all); one that closes it, for none.
TEST_F(UpstreamRigTest, NotConnectedUntilTheUpstreamAnswersChkVfo)
{
    struct Mute {
        const char* situation;
        std::vector<Step> steps;
        std::string logged;
    };
    const Mute kMute[] = {
        {"never answers", {}, ": rigctld runs but the transceiver does not answer (chk_vfo: no answer within 1 s)"},
        {"closes", {{0ms, "", true}}, " unreachable: closed by the upstream"},
    };
    for (const Mute& mute : kMute) {
        SCOPED_TRACE(mute.situation);
        const int loggedBefore = LogLines(mute.logged);
        FakeUpstream fake(io, [&mute](int, const std::string&) { return mute.steps; });
        rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", fake.Port(), kTiming);
        rig->Start();
        // Each attempt is a new connection that asks \chk_vfo.
        ASSERT_TRUE(RunUntil([&] { return fake.Accepted() >= 2; }, 20s));
        EXPECT_FALSE(rig->Connected());
        EXPECT_EQ(LogLines(mute.logged), loggedBefore + 1) << AllLog();
        EXPECT_EQ(LogLines(" connected"), 0);
        for (const Heard& heard : fake.Requests())
            EXPECT_EQ(heard.line, kChkVfo) << "asked more than \\chk_vfo";
        const UpstreamRig::Result result = Ask("f", Lines(1));
        EXPECT_FALSE(result.ok);
        rig.reset();
    }
}

// Waits short enough for a test: the check's answers, and the back-off up
// to a second.
const server::UpstreamTiming kCheckTiming{250ms, 1s, 10s, 300ms, 1s};

// A rigctld that answers \chk_vfo itself while the transceiver behind it
// says nothing, or an error, or resets: the link is not connected, every
// request is refused without reaching it, the log says so once with the
// likely causes while the check is repeated, and the link is made once the
// transceiver answers.
struct SilentCase {
    const char* name;
    std::vector<Step> frequency; // to the check's f
    std::vector<Step> dumpState; // to its \dump_state, once f is answered
    std::string why;
};

class SilentTransceiverTest : public UpstreamRigTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentTransceiverTest, NotConnectedUntilItAnswersAndSaidOnce)
{
    const SilentCase& c = GetParam();
    ScopedVerbose verbose; // each attempt is logged
    bool answering = false;
    FakeUpstream fake(io, [&](int, const std::string& line) {
        if (line == kChkVfo)
            return std::vector<Step>{{0ms, "0\n"}};
        if (line == "f")
            return answering ? std::vector<Step>{{0ms, kDummyFrequency}} : c.frequency;
        if (line == "\\dump_state")
            return answering ? std::vector<Step>{{0ms, servertest::kCheckDumpState}} : c.dumpState;
        return std::vector<Step>{{0ms, "RPRT 0\n"}};
    });
    int connectedCalls = 0;
    bool everConnected = false;
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", fake.Port(), kCheckTiming);
    rig->OnConnected([&] { ++connectedCalls; });
    rig->Start();
    constexpr int kAttempts = 3;
    ASSERT_TRUE(RunUntil([&] {
        everConnected = everConnected || rig->Connected();
        return LogLines(": check failed (" + c.why + ")") >= kAttempts;
    }, 30s)) << AllLog();
    EXPECT_FALSE(everConnected);
    EXPECT_GE(fake.Accepted(), kAttempts) << "each attempt a new connection";
    EXPECT_EQ(LogLines("upstream 127.0.0.1:" + fake.Port() + ": rigctld runs but the transceiver does not answer (" +
                       c.why +
                       "); likely a wrong device or speed, the radio off, or its cable; every PTT is refused until "
                       "it answers"),
              1);
    EXPECT_EQ(LogLines("does not answer"), 1) << "said once, not once per attempt";
    EXPECT_EQ(LogLines(" connected"), 0);
    EXPECT_EQ(LogLines(" unreachable"), 0) << "it does answer";
    const UpstreamRig::Result refused = Ask("T 1", kUntilRprt);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(Contains(refused.error, "not connected")) << refused.error;
    const std::vector<std::string> check = servertest::CheckRequests();
    for (const Heard& heard : fake.Requests())
        EXPECT_NE(std::find(check.begin(), check.end(), heard.line), check.end()) << heard.line << " went out";
    EXPECT_EQ(connectedCalls, 0);

    answering = true;
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    EXPECT_EQ(Ask("T 1", kUntilRprt).answer, "RPRT 0\n");
    EXPECT_EQ(LogLines(" connected"), 1);
    EXPECT_EQ(LogLines("does not answer"), 1);
    ASSERT_TRUE(RunUntil([&] { return connectedCalls == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    UpstreamRig, SilentTransceiverTest,
    ::testing::Values(SilentCase{"FrequencyNeverAnswered", {}, {}, "f: no answer within 300 ms"},
                      SilentCase{"FrequencyTimedOut", {{0ms, "RPRT -5\n"}}, {}, "f: RPRT -5"},
                      SilentCase{"FrequencyIoError", {{0ms, "RPRT -6\n"}}, {}, "f: RPRT -6"},
                      SilentCase{"FrequencyReset", {{0ms, "", true}}, {}, "f: closed by the upstream"},
                      SilentCase{"FrequencyZero", {{0ms, "0\n"}}, {}, "f: answered \"0\""},
                      SilentCase{"DumpStateRefused", {{0ms, kDummyFrequency}}, {{0ms, "RPRT -11\n"}},
                                 "dump_state: RPRT -11"},
                      SilentCase{"DumpStateWithoutItsDone",
                                 {{0ms, kDummyFrequency}},
                                 {{0ms, "0\n1\n2\n"}},
                                 "dump_state: no answer within 300 ms"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// A backend with no frequency to read says so at once, without the radio:
// that passes the check as a frequency does, so that such a station can
// key at all. Every other refusal of "f" fails it (above).
class NoFrequencyTest : public UpstreamRigTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoFrequencyTest, PassesTheCheckAtTheFirstAttempt)
{
    const std::string frequencyAnswer = GetParam();
    FakeUpstream fake(io, [&](int, const std::string& line) {
        if (line == kChkVfo)
            return std::vector<Step>{{0ms, "0\n"}};
        if (line == "f")
            return std::vector<Step>{{0ms, frequencyAnswer}};
        if (line == "\\dump_state")
            return std::vector<Step>{{0ms, servertest::kCheckDumpState}};
        return std::vector<Step>{{0ms, "RPRT 0\n"}};
    });
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", fake.Port(), kCheckTiming);
    rig->Start();
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); })) << AllLog();
    EXPECT_EQ(fake.Accepted(), 1);
    EXPECT_EQ(LogLines("does not answer"), 0) << AllLog();
    EXPECT_EQ(Ask("T 1", kUntilRprt).answer, "RPRT 0\n");
}

INSTANTIATE_TEST_SUITE_P(UpstreamRig, NoFrequencyTest, ::testing::Values("RPRT -11\n", "RPRT -4\n", "7074000\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).starts_with("RPRT -11") ? std::string("NotAvailable")
                                    : std::string(info.param).starts_with("RPRT -4")
                                        ? std::string("NotImplemented")
                                        : std::string("AFrequency");
                         });

// While the check fails the next attempt waits longer each time, counted
// from the failure, up to the most; once connected it starts again from
// the retry interval.
TEST_F(UpstreamRigTest, TheCheckIsRepeatedWithABackOffResetOnceConnected)
{
    ScopedVerbose verbose; // each attempt is logged
    bool answering = false;
    FakeUpstream fake(io, [&](int, const std::string& line) {
        if (line == kChkVfo)
            return std::vector<Step>{{0ms, "0\n"}};
        if (line == "Q")
            return std::vector<Step>{{0ms, "", true}};
        if (!answering)
            return std::vector<Step>{{0ms, "RPRT -5\n"}};
        if (line == "\\dump_state")
            return std::vector<Step>{{0ms, servertest::kCheckDumpState}};
        return std::vector<Step>{{0ms, kDummyFrequency}};
    });
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", fake.Port(), kCheckTiming);
    rig->Start();
    const std::vector<std::chrono::milliseconds> kDelays{250ms, 500ms, 1s, 1s};
    ASSERT_TRUE(RunUntil([&] { return LogLines(": connecting") > static_cast<int>(kDelays.size()); }, 30s));
    std::vector<Logged> failures;
    std::vector<Clock::time_point> attempts;
    for (const Logged& logged : log) {
        if (Contains(logged.line, ": check failed ("))
            failures.push_back(logged);
        if (Contains(logged.line, ": connecting"))
            attempts.push_back(logged.at);
    }
    ASSERT_GE(failures.size(), kDelays.size());
    for (std::size_t i = 0; i < kDelays.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(Contains(failures[i].line, "; closed, next attempt in " + server::DurationText(kDelays[i])))
            << failures[i].line;
        EXPECT_GE(attempts[i + 1] - failures[i].at, kDelays[i] - 20ms) << "the attempt came before its back-off";
    }
    answering = true;
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }, 10s));
    const int shortBefore = LogLines("next attempt in 250 ms");
    answering = false;
    // Lost: made again at once, and the check's back-off starts anew.
    Send("Q", kUntilRprt);
    ASSERT_TRUE(RunUntil([&] { return LogLines(": check failed (") > static_cast<int>(failures.size()); }))
        << AllLog();
    EXPECT_EQ(LogLines("next attempt in 250 ms"), shortBefore + 1);
    EXPECT_EQ(LogLines(" lost"), 1);
    EXPECT_EQ(LogLines("does not answer"), 2) << "once for each outage";
}

// The forms of rigctld's \chk_vfo answer: a plain value (Hamlib 4),
// "CHKVFO n" (older rigctlds), or an error (one without \chk_vfo).
TEST_F(UpstreamRigTest, ConnectsOnlyWhenChkVfoSaysNoVfoMode)
{
    struct Form {
        const char* answer;
        bool vfoMode;
    };
    const Form kForms[] = {
        {"0\n", false}, {"CHKVFO 0\n", false}, {"0\r\n", false}, {"RPRT -11\n", false},
        {"1\n", true},  {"CHKVFO 1\n", true},  {"1\r\n", true},
    };
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.answer);
        const int refusedBefore = LogLines(" runs rigctld with --vfo");
        FakeUpstream fake(io, [&form](int, const std::string& line) {
            if (line == "\\dump_state")
                return std::vector<Step>{{0ms, servertest::kCheckDumpState}};
            return std::vector<Step>{{0ms, line == kChkVfo ? form.answer : kDummyFrequency}};
        });
        rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", fake.Port(), kTiming);
        rig->Start();
        if (form.vfoMode) {
            // Each attempt a new connection that asks \chk_vfo and nothing more.
            ASSERT_TRUE(RunUntil([&] { return fake.Requests().size() >= 2; }));
            EXPECT_FALSE(rig->Connected());
            EXPECT_EQ(LogLines(" runs rigctld with --vfo"), refusedBefore + 1);
            EXPECT_EQ(fake.Requests()[1], (Heard{2, kChkVfo}));
        } else {
            ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
            EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
            EXPECT_EQ(LogLines(" runs rigctld with --vfo"), refusedBefore);
        }
        rig.reset();
    }
}

// A late answer is read and dropped; the connection stays, and the next
// request goes out at once and gets its own answer, whether it was sent
// before the late answer came or after.
TEST_F(UpstreamRigTest, NoAnswerFailsAtItsDeadlineAndTheNextGetsItsOwnAnswerOverTheSameConnection)
{
    ScopedVerbose verbose; // the late answer dropped is logged
    for (const bool nextBeforeTheLateAnswer : {true, false}) {
        SCOPED_TRACE(nextBeforeTheLateAnswer ? "next sent before the late answer" : "late answer while none is asked");
        const int droppedBefore = LogLines("dropped the late answer to \"f\"");
        int droppedWhenMHeard = -1;
        FakeUpstream fake(io, AfterCheck([&](int, const std::string& line) {
            if (line == "f")
                return std::vector<Step>{{600ms, kDummyFrequency}};
            droppedWhenMHeard = LogLines("dropped the late answer to \"f\"") - droppedBefore;
            return std::vector<Step>{{0ms, "USB\n2400\n"}};
        }));
        ASSERT_TRUE(Connect(fake.Port()));
        constexpr std::chrono::milliseconds kDeadline = 300ms;
        const std::shared_ptr<Outcome> stalled = Send("f", Lines(1), kDeadline);
        ASSERT_TRUE(RunUntil([&] { return stalled->calls > 0; }));
        EXPECT_TRUE(stalled->result.TimedOut()) << stalled->result.error;
        EXPECT_TRUE(stalled->result.answer.empty());
        EXPECT_GE(stalled->answered - stalled->sent, kDeadline) << "failed before its deadline";
        EXPECT_TRUE(rig->Connected());
        if (!nextBeforeTheLateAnswer) {
            ASSERT_TRUE(RunUntil([&] { return LogLines("dropped the late answer to \"f\"") > droppedBefore; }));
        }

        const UpstreamRig::Result next = Ask("m", Lines(2));
        EXPECT_TRUE(next.ok) << next.error;
        EXPECT_EQ(next.answer, "USB\n2400\n");
        EXPECT_EQ(droppedWhenMHeard, nextBeforeTheLateAnswer ? 0 : 1) << "m went out only after the late answer";
        EXPECT_EQ(LogLines("dropped the late answer to \"f\""), droppedBefore + 1);
        EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency) << "answered in its time now";
        EXPECT_EQ(fake.Requests(), OnConnection(1, {"f", "m", "f"}));
        EXPECT_EQ(fake.Accepted(), 1);
        EXPECT_EQ(LogLines(" lost"), 0);
        rig.reset();
    }
}

// Answers given up come late, in pieces and several in one read, the
// awaited one's begun in the same read: each is taken by its own shape,
// and the awaited request gets exactly its own.
TEST_F(UpstreamRigTest, SeveralLateAnswersInOneReadAreDroppedAndTheAwaitedOneMatched)
{
    ScopedVerbose verbose;
    FakeUpstream fake(io, AfterCheck([](int, const std::string& line) {
        // rigctld answers in order: all the late answers come once it
        // answers the last request.
        if (line != "t")
            return std::vector<Step>{};
        return std::vector<Step>{{0ms, "145000000\nUSB\n24"}, {30ms, "00\nRPRT 0\n1"}, {30ms, "\n"}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    struct Late {
        const char* line;
        AnswerShape shape;
    };
    const Late kLate[] = {{"f", Lines(1)}, {"m", Lines(2)}, {"T 1", kUntilRprt}};
    for (const Late& late : kLate) {
        const std::shared_ptr<Outcome> outcome = Send(late.line, late.shape, 100ms);
        ASSERT_TRUE(RunUntil([&] { return outcome->calls > 0; }));
        EXPECT_TRUE(outcome->result.TimedOut()) << late.line << ": " << outcome->result.error;
    }
    const UpstreamRig::Result awaited = Ask("t", Lines(1));
    EXPECT_TRUE(awaited.ok) << awaited.error;
    EXPECT_EQ(awaited.answer, "1\n");
    EXPECT_EQ(LogLines("dropped the late answer"), 3);
    // Nothing was left over for the next one.
    const std::shared_ptr<Outcome> after = Send("f", Lines(1), 200ms);
    ASSERT_TRUE(RunUntil([&] { return after->calls > 0; }));
    EXPECT_TRUE(after->result.TimedOut()) << after->result.answer;
    EXPECT_EQ(fake.Accepted(), 1);
    EXPECT_EQ(LogLines(" lost"), 0);
}

TEST_F(UpstreamRigTest, ALateAnswerNotComeWithinTheLimitConnectsAgain)
{
    server::UpstreamTiming timing = kTiming;
    timing.lateAnswerLimit = 600ms;
    FakeUpstream fake(io, AfterCheck([](int connection, const std::string&) {
        return connection == 1 ? std::vector<Step>{} : std::vector<Step>{{0ms, kDummyFrequency}};
    }));
    rig = std::make_unique<UpstreamRig>(io, "127.0.0.1", fake.Port(), timing);
    rig->Start();
    ASSERT_TRUE(RunUntil([this] { return rig->Connected(); }));
    const std::shared_ptr<Outcome> stalled = Send("f", Lines(1), 200ms);
    ASSERT_TRUE(RunUntil([&] { return stalled->calls > 0; }));
    EXPECT_TRUE(stalled->result.TimedOut()) << stalled->result.error;
    EXPECT_TRUE(rig->Connected()) << "lost at the request's deadline";
    // Sent over the same connection at once; lost with it.
    const std::shared_ptr<Outcome> behind = Send("m", Lines(2));
    ASSERT_TRUE(RunUntil([&] { return behind->calls > 0; }));
    EXPECT_FALSE(behind->result.ok);
    EXPECT_FALSE(behind->result.TimedOut()) << behind->result.error;
    EXPECT_TRUE(Contains(behind->result.error, "lost")) << behind->result.error;
    EXPECT_GE(behind->answered - stalled->sent, timing.lateAnswerLimit);
    EXPECT_EQ(LogLines(" lost: out of step: no answer to \"f\""), 1);

    ASSERT_TRUE(RunUntil([&] { return rig->Connected() && fake.Accepted() == 2; }));
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
    EXPECT_EQ(fake.Requests(), Joined(OnConnection(1, {"f", "m"}), OnConnection(2, {"f"})));
    EXPECT_EQ(LogLines(" lost"), 1);
}

TEST_F(UpstreamRigTest, MoreLateAnswersThanTheMostOutstandingConnectAgain)
{
    FakeUpstream fake(io, AfterCheck([](int connection, const std::string&) {
        return connection == 1 ? std::vector<Step>{} : std::vector<Step>{{0ms, kDummyFrequency}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    for (int i = 0; i <= UpstreamRig::kMaxLateAnswers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rig->Connected());
        EXPECT_EQ(LogLines(" lost"), 0);
        const std::shared_ptr<Outcome> stalled = Send("f", Lines(1), 100ms);
        ASSERT_TRUE(RunUntil([&] { return stalled->calls > 0; }));
        EXPECT_TRUE(stalled->result.TimedOut()) << stalled->result.error;
    }
    EXPECT_EQ(LogLines(" lost: out of step: " + std::to_string(UpstreamRig::kMaxLateAnswers + 1) + " answers overdue"),
              1);
    ASSERT_TRUE(RunUntil([&] { return rig->Connected() && fake.Accepted() == 2; }));
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
    const std::vector<Heard> heard = fake.Requests();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Heard{1, "f"}), UpstreamRig::kMaxLateAnswers + 2)
        << "each went out without waiting for the one before (and the check's first)";
}

// An upstream that skipped one answer gives each later request the answer
// of the one after it: all of them time out, each "late" answer arrives
// in time for the next. A new connection puts the order right.
TEST_F(UpstreamRigTest, AnswersComingOneRequestLateConnectAgain)
{
    int asked = 0;
    FakeUpstream fake(io, AfterCheck([&asked](int connection, const std::string&) {
        if (connection == 1 && ++asked == 1)
            return std::vector<Step>{}; // this one is never answered
        return std::vector<Step>{{0ms, kDummyFrequency}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    for (int i = 0; i < UpstreamRig::kMaxLateInARow; ++i) {
        SCOPED_TRACE(i);
        const std::shared_ptr<Outcome> late = Send("f", Lines(1), 100ms);
        ASSERT_TRUE(RunUntil([&] { return late->calls > 0; }));
        EXPECT_TRUE(late->result.TimedOut()) << late->result.error;
    }
    EXPECT_EQ(LogLines(" lost: out of step: " + std::to_string(UpstreamRig::kMaxLateInARow) + " requests in a row"), 1);
    ASSERT_TRUE(RunUntil([&] { return rig->Connected() && fake.Accepted() == 2; }));
    EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
}

TEST_F(UpstreamRigTest, QueuedPastItsDeadlineFailsWithoutBeingSent)
{
    FakeUpstream fake(io, AfterCheck([](int, const std::string& line) {
        return line == "T 1" ? std::vector<Step>{{600ms, "RPRT 0\n"}} : std::vector<Step>{{0ms, "1\n"}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    constexpr std::chrono::milliseconds kDeadline = 200ms;
    const std::shared_ptr<Outcome> slow = Send("T 1", kUntilRprt);
    const std::shared_ptr<Outcome> queued = Send("t", Lines(1), kDeadline);
    ASSERT_TRUE(RunUntil([&] { return slow->calls > 0 && queued->calls > 0; }));
    EXPECT_FALSE(queued->result.ok);
    EXPECT_GE(queued->answered - queued->sent, kDeadline);
    EXPECT_EQ(slow->result.answer, "RPRT 0\n") << slow->result.error;

    EXPECT_EQ(Ask("t", Lines(1)).answer, "1\n");
    EXPECT_EQ(fake.Requests(), OnConnection(1, {"T 1", "t"}));
    EXPECT_EQ(fake.Accepted(), 1);
}

// The client waits for the whole deadline, queued or not: a request sent
// late does not get a fresh one, or its answer could come after the
// client's own time-out.
TEST_F(UpstreamRigTest, TheDeadlineRunsFromSendNotFromWhenItWasSent)
{
    FakeUpstream fake(io, AfterCheck([](int, const std::string& line) {
        return line == "T 1" ? std::vector<Step>{{150ms, "RPRT 0\n"}} : std::vector<Step>{{100ms, "1\n"}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    constexpr std::chrono::milliseconds kDeadline = 200ms;
    const std::shared_ptr<Outcome> first = Send("T 1", kUntilRprt);
    // Sent when the first is answered, 150 ms on; answered 100 ms later.
    const std::shared_ptr<Outcome> behind = Send("t", Lines(1), kDeadline);
    ASSERT_TRUE(RunUntil([&] { return first->calls > 0 && behind->calls > 0; }));
    EXPECT_TRUE(first->result.ok) << first->result.error;
    EXPECT_FALSE(behind->result.ok);
    EXPECT_TRUE(behind->result.TimedOut()) << behind->result.error;
    EXPECT_GE(behind->answered - behind->sent, kDeadline);
}

TEST_F(UpstreamRigTest, AnswersInPiecesOrInOneReadStayInStep)
{
    struct Piecewise {
        std::string line;
        AnswerShape shape;
        std::vector<Step> steps;
        std::string answer;
    };
    const std::vector<Piecewise> kAnswers = {
        {"m", Lines(2), {{0ms, "U"}, {50ms, "SB\n24"}, {50ms, "00\n"}}, "USB\n2400\n"},
        {"\\dump_state", kUntilDone, {{0ms, "1\n1\n0\n"}, {30ms, "rig_model=1\ndo"}, {30ms, "ne\n"}},
         "1\n1\n0\nrig_model=1\ndone\n"},
        {"+t", kUntilRprt, {{0ms, "get_ptt:\nPTT: 0\n"}, {40ms, "RPRT 0\n"}}, "get_ptt:\nPTT: 0\nRPRT 0\n"},
        {"\\get_vfo_info VFOA", Lines(5), {{0ms, "14074000\nUSB\n2400\n0\n0\n"}}, "14074000\nUSB\n2400\n0\n0\n"},
        {"\\get_vfo_info VFOB", Lines(5), {{20ms, "RPRT -11\n"}}, "RPRT -11\n"},
        {"+\\dump_state", kUntilDone, {{0ms, "RPRT -4"}, {30ms, "\n"}}, "RPRT -4\n"},
    };
    FakeUpstream fake(io, AfterCheck([&kAnswers](int, const std::string& line) {
        for (const Piecewise& answer : kAnswers)
            if (answer.line == line)
                return answer.steps;
        return std::vector<Step>{{0ms, kDummyFrequency}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    for (const Piecewise& expected : kAnswers) {
        SCOPED_TRACE(expected.line);
        const UpstreamRig::Result result = Ask(expected.line, expected.shape);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.answer, expected.answer);
        EXPECT_EQ(Ask("f", Lines(1)).answer, kDummyFrequency);
    }
    EXPECT_EQ(fake.Accepted(), 1);
    EXPECT_EQ(LogLines(" lost"), 0);
}

TEST_F(UpstreamRigTest, ClosedMidAnswerFailsAndConnectsAgain)
{
    FakeUpstream fake(io, AfterCheck([](int connection, const std::string&) {
        if (connection == 1)
            return std::vector<Step>{{0ms, "USB\n"}, {30ms, "", true}};
        return std::vector<Step>{{0ms, "USB\n2400\n"}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    const std::shared_ptr<Outcome> cut = Send("m", Lines(2));
    const std::shared_ptr<Outcome> queued = Send("f", Lines(1));
    ASSERT_TRUE(RunUntil([&] { return cut->calls > 0 && queued->calls > 0; }));
    EXPECT_FALSE(cut->result.ok);
    EXPECT_TRUE(Contains(cut->result.error, "lost")) << cut->result.error;
    EXPECT_FALSE(queued->result.ok);
    EXPECT_EQ(LogLines(" lost"), 1);

    ASSERT_TRUE(RunUntil([&] { return rig->Connected() && fake.Accepted() == 2; }));
    EXPECT_EQ(Ask("m", Lines(2)).answer, "USB\n2400\n");
    EXPECT_EQ(fake.Requests(), Joined(OnConnection(1, {"m"}), OnConnection(2, {"m"})));
}

TEST_F(UpstreamRigTest, BytesBeyondTheAnswerConnectAgain)
{
    struct Surplus {
        const char* situation;
        std::vector<Step> steps;
    };
    const Surplus kSurplus[] = {
        {"in the same read", {{0ms, "145000000\n1"}}},
        {"while nothing is asked", {{0ms, "145000000\n"}, {50ms, "0\n"}}},
    };
    for (const Surplus& surplus : kSurplus) {
        SCOPED_TRACE(surplus.situation);
        const int lostBefore = LogLines(" lost");
        FakeUpstream fake(io, AfterCheck([&surplus](int connection, const std::string&) {
            return connection == 1 ? surplus.steps : std::vector<Step>{{0ms, "7074000\n"}};
        }));
        ASSERT_TRUE(Connect(fake.Port()));
        const UpstreamRig::Result first = Ask("f", Lines(1));
        EXPECT_TRUE(first.ok) << first.error;
        EXPECT_EQ(first.answer, kDummyFrequency);
        ASSERT_TRUE(RunUntil([&] { return rig->Connected() && fake.Accepted() == 2; }));
        EXPECT_EQ(Ask("f", Lines(1)).answer, "7074000\n");
        EXPECT_EQ(LogLines(" lost"), lostBefore + 1);
        rig.reset();
    }
}

TEST_F(UpstreamRigTest, AnAnswerThatNeverEndsFailsOnceTooLong)
{
    const std::string endless(UpstreamRig::kMaxAnswerBytes + 4096, 'x');
    FakeUpstream fake(io, AfterCheck([&endless](int connection, const std::string&) {
        return connection == 1 ? std::vector<Step>{{0ms, endless}} : std::vector<Step>{{0ms, "done\n"}};
    }));
    ASSERT_TRUE(Connect(fake.Port()));
    const UpstreamRig::Result flood = Ask("\\dump_state", kUntilDone);
    EXPECT_FALSE(flood.ok);
    EXPECT_TRUE(Contains(flood.error, "too long")) << flood.error << ", not at its deadline";
    EXPECT_TRUE(flood.answer.empty());
    ASSERT_TRUE(RunUntil([&] { return rig->Connected() && fake.Accepted() == 2; }));
    EXPECT_EQ(Ask("\\dump_state", kUntilDone).answer, "done\n");
}

TEST_F(UpstreamRigTest, RefusesALineHoldingALineEnd)
{
    FakeUpstream fake(io, AfterCheck([](int, const std::string&) { return std::vector<Step>{{0ms, "0\n"}}; }));
    ASSERT_TRUE(Connect(fake.Port()));
    const std::shared_ptr<Outcome> two = Send("T 1\nT 0", kUntilRprt);
    ASSERT_TRUE(RunUntil([&] { return two->calls > 0; }));
    EXPECT_FALSE(two->result.ok);
    EXPECT_EQ(Ask("t", Lines(1)).answer, "0\n");
    EXPECT_EQ(fake.Requests(), OnConnection(1, {"t"}));
}

} // namespace
