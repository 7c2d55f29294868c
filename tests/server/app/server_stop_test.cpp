// How the server ends when a handler of its event loop throws: the same
// parts as zorvaned's (the loop, the sequencer, the unit worker on a
// simulated unit behind a real pseudo-terminal), with the exception
// thrown by a handler the test puts on the loop or by a client's reply.
#include "server/app/ServerStop.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/app/ServerOptions.h"
#include "server/ptt/PttSequencer.h"
#include "server/unit/UnitWorker.h"
#include "server/upstream/UpstreamRig.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/log_capture.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kPort = 3;

class ServerStopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ports.Error().empty()) << ports.Error();
        unit = std::make_unique<sim::SimulatedUnit>(ports.Ports(), kPort);
        ASSERT_TRUE(unit->Start()) << unit->Error();
        worker = std::make_unique<server::UnitWorker>(kPort, [this](std::function<void()> f) {
            asio::post(io, std::move(f));
        });
        server::SequencerSettings settings;
        settings.poll = 0ms;
        settings.txTimeout = 0ms;
        settings.fixedPort = true;
        // The client's answer comes from the cycle's end, not the time-out.
        settings.answerWithin = 60s;
        ptt = std::make_unique<server::PttSequencer>(io, *worker, nullptr, settings);
        ptt->Start();
        stop = std::make_unique<server::ServerStop>(
            io, *ptt, *worker, [this] { ++frontEndsClosed; }, [this] { work.reset(); }, 300ms);
    }

    // As the program keys: a client's T 1, answered on the loop.
    void Key()
    {
        std::optional<int> rprt;
        ptt->SetPtt(1, server::Client{1, "127.0.0.1:50001", "rigctl"}, [&rprt](server::rigctl::Answer a) {
            rprt = a.rprt;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!rprt && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(20ms);
        ASSERT_EQ(rprt, 0);
        ASSERT_EQ(unit->State(), 'T');
    }

    // What the program does last: the sequencer and the worker go, the
    // worker sending a Receive still queued.
    void End()
    {
        stop.reset();
        ptt.reset();
        worker.reset();
    }

    sim::ScopedPortsDirectory ports;
    std::unique_ptr<sim::SimulatedUnit> unit;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    servertest::LogCapture log;
    std::unique_ptr<server::UnitWorker> worker;
    std::unique_ptr<server::PttSequencer> ptt;
    std::unique_ptr<server::ServerStop> stop;
    int frontEndsClosed = 0;
};

struct Thrown {
    const char* name;
    std::function<void()> raise;
    const char* logged;
};

class HandlerThrowsTest : public ServerStopTest, public ::testing::WithParamInterface<Thrown> {};

TEST_P(HandlerThrowsTest, SwitchesToRxAndFails)
{
    Key();
    asio::post(io, GetParam().raise);
    EXPECT_EQ(stop->Run(), server::kExitFailed) << log.All();
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(frontEndsClosed, 1);
    EXPECT_TRUE(log.Contains(std::string("error: ") + GetParam().logged + " escaped an event handler")) << log.All();
    EXPECT_TRUE(log.Contains("PTT shutdown: RX (T 0): unit reported RX")) << log.All();
    EXPECT_FALSE(log.Contains("did not finish")) << log.All();
    End();
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, HandlerThrowsTest,
    ::testing::Values(Thrown{"Standard", [] { throw std::length_error("basic_string::_M_create"); },
                             "exception \"basic_string::_M_create\""},
                      Thrown{"OfUnknownType", [] { throw 42; }, "an exception of unknown type"}),
    [](const ::testing::TestParamInfo<Thrown>& info) { return std::string(info.param.name); });

TEST_F(ServerStopTest, AReplyThatThrowsMidCycleStillEndsInRx)
{
    // The throw comes from inside the key sequence's step: the step it
    // entered holds, and the shutdown unkeys from there.
    ptt->SetPtt(1, server::Client{1, "127.0.0.1:50001", "rigctl"},
                [](server::rigctl::Answer) { throw std::runtime_error("reply failed"); });
    EXPECT_EQ(stop->Run(), server::kExitFailed) << log.All();
    EXPECT_TRUE(log.Contains("error: exception \"reply failed\" escaped")) << log.All();
    End();
    EXPECT_EQ(unit->State(), 'R');
}

// The same with the transceiver keyed through its rigctld: the unit goes
// to RX only after the transceiver confirmed T 0.
TEST_F(ServerStopTest, AReplyThatThrowsWhileKeyedUnkeysTheTransceiverFirst)
{
    servertest::RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    stop.reset();
    ptt.reset();
    server::UpstreamRig upstream(io, "127.0.0.1", rigctld.Port());
    upstream.Start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!upstream.Connected() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(20ms);
    ASSERT_TRUE(upstream.Connected());
    server::SequencerSettings settings;
    settings.poll = 0ms;
    settings.txTimeout = 0ms;
    settings.fixedPort = true;
    settings.answerWithin = 60s;
    ptt = std::make_unique<server::PttSequencer>(io, *worker, &upstream, settings);
    ptt->Start();
    stop = std::make_unique<server::ServerStop>(
        io, *ptt, *worker, [this] { ++frontEndsClosed; }, [this] { work.reset(); }, 300ms);

    // The reply to a key the transceiver confirmed throws.
    ptt->SetPtt(1, server::Client{1, "127.0.0.1:50001", "rigctl"},
                [](server::rigctl::Answer) { throw std::runtime_error("reply failed"); });
    EXPECT_EQ(stop->Run(), server::kExitFailed) << log.All();
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed()) << log.All();
    stop.reset();
    ptt.reset();
    worker.reset();
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(ServerStopTest, AStopWithoutErrorsIsStatusZero)
{
    Key();
    asio::post(io, [this] { stop->Begin("SIGTERM"); });
    EXPECT_EQ(stop->Run(), server::kExitOk) << log.All();
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_TRUE(log.Contains("stopping on SIGTERM"));
    End();
}

} // namespace
