#include "server/app/Log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/support/log_capture.h"
#include "tests/server/support/log_pipe.h"

namespace {

using namespace std::chrono_literals;
using server::LogKind;
using server::LogWriter;
using server::LogWriterSettings;
using servertest::LogCapture;
using servertest::LogPipe;

// The log's writer holds a descriptor of its own on standard error for as
// long as the program runs. Begun before any test, so that the tests that
// look for descriptors left open do not count it as theirs.
class LogStarted : public ::testing::Environment {
public:
    void SetUp() override { server::StartLog(); }
};
[[maybe_unused]] const ::testing::Environment* const kLogStarted = ::testing::AddGlobalTestEnvironment(new LogStarted);

TEST(Log, EscapesWhatDoesNotPrint)
{
    LogCapture capture;
    server::Log(LogKind::Info, "client said \"T 1\r\n\x1b[2J\"");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], "client said \"T 1\\r\\n\\e[2J\"");
}

TEST(Log, VerboseLinesOnlyWhenOn)
{
    LogCapture capture;
    server::SetVerbose(false);
    server::LogVerbose("hidden");
    server::SetVerbose(true);
    server::LogVerbose("shown");
    server::SetVerbose(false);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], "shown");
}

// The lines the pipe got, without the empty ones Fill put there first.
std::vector<std::string> Written(const LogPipe& pipe)
{
    std::vector<std::string> lines;
    for (const std::string& line : pipe.Lines())
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// "zorvaned: 2027-01-01T19:20:03.123Z text" -> "text"
std::string TextOf(const std::string& line)
{
    const std::size_t space = line.find(' ', std::string("zorvaned: ").size());
    return space == std::string::npos ? line : line.substr(space + 1);
}

TEST(LogWriter, LinesFromManyThreadsStayWhole)
{
    LogPipe pipe;
    ASSERT_EQ(pipe.Error(), "");
    std::thread reader([&pipe] { pipe.ReadToEnd(30s); });
    std::uint64_t dropped = 0;
    {
        LogWriterSettings settings;
        settings.flushWithin = 20s; // a bound, not a figure: the reader reads
        LogWriter writer(pipe.WriteEnd(), settings);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < 200; ++i)
                    writer.Write(LogKind::Info, "thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        for (std::thread& thread : threads)
            thread.join();
        writer.Stop();
        dropped = writer.Dropped();
    }
    pipe.CloseWriteEnd(); // the reader sees the end
    reader.join();
    std::set<std::string> seen;
    for (const std::string& line : Written(pipe)) {
        EXPECT_EQ(line.rfind("zorvaned: ", 0), 0u) << line;
        EXPECT_EQ(TextOf(line).rfind("thread ", 0), 0u) << line;
        seen.insert(TextOf(line));
    }
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_EQ(dropped, 0u);
}

TEST(LogWriter, StampsLinesInUtcWhateverTheZone)
{
    const char* was = std::getenv("TZ");
    const std::string previous = was ? was : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // 2027-01-01T19:20:03.123Z
    const auto at = std::chrono::system_clock::from_time_t(1798831203) + 123ms;
    const std::string line = server::FormatLogLine(LogKind::Ptt, at, "PTT keyed", false);
    if (was)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(line, "zorvaned: 2027-01-01T19:20:03.123Z PTT keyed\n");
}

TEST(LogWriter, LeavesTheSharedDescriptorBlocking)
{
    // The write end stands for standard error as the shell opened it: the
    // writer's O_NONBLOCK must not reach the shell through it.
    LogPipe pipe;
    ASSERT_EQ(pipe.Error(), "");
    LogWriter writer(pipe.WriteEnd(), {});
    writer.Write(LogKind::Info, "a line");
    ASSERT_FALSE(pipe.LineContaining("a line", 10s).empty());
    EXPECT_EQ(::fcntl(pipe.WriteEnd(), F_GETFL) & O_NONBLOCK, 0);
}

// A reader that stops reading: what the writer keeps, what it drops, and
// what it says about it once the reader reads again.
TEST(LogWriter, StalledReaderLosesTheLowKindsFirstAndIsToldHowMany)
{
    LogPipe pipe;
    ASSERT_EQ(pipe.Error(), "");
    ASSERT_TRUE(pipe.Fill());
    LogWriterSettings settings;
    settings.lines = 8;
    settings.reserved = 4;
    LogWriter writer(pipe.WriteEnd(), settings);

    // None of these waits for the reader.
    int written = 0;
    const auto write = [&](LogKind kind, const std::string& text) {
        writer.Write(kind, text);
        ++written;
    };
    for (int i = 0; i < 50; ++i)
        write(LogKind::Detail, "detail " + std::to_string(i));
    for (int i = 0; i < 6; ++i)
        write(LogKind::Ptt, "PTT change " + std::to_string(i));
    write(LogKind::FailSafe, "PTT fail-safe");
    for (int i = 0; i < 50; ++i)
        write(LogKind::Info, "info " + std::to_string(i));
    write(LogKind::Error, "an error");
    write(LogKind::Refusal, "the last line");
    ASSERT_GT(writer.Dropped(), 0u);

    ASSERT_FALSE(pipe.LineContaining("the last line", 10s).empty()) << pipe.All();
    std::map<std::string, int> kept;
    std::uint64_t reported = 0;
    for (const std::string& line : Written(pipe)) {
        const std::string text = TextOf(line);
        const std::size_t dropped = text.find(" lines dropped");
        if (dropped != std::string::npos && text.find_first_not_of("0123456789") == dropped)
            reported += std::stoull(text.substr(0, dropped));
        else
            ++kept[text];
    }
    // Every line is whole and once, and each is kept or counted.
    for (const auto& [text, count] : kept)
        EXPECT_EQ(count, 1) << text;
    EXPECT_EQ(reported, writer.Dropped());
    EXPECT_EQ(kept.size() + reported, static_cast<std::size_t>(written)) << pipe.All();
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(kept.count("PTT change " + std::to_string(i))) << i;
    for (const char* text : {"PTT fail-safe", "an error", "the last line"})
        EXPECT_TRUE(kept.count(text)) << text;
    // Information went before errors, and made way for nothing.
    EXPECT_FALSE(kept.count("info 49"));
}

// The count of lines dropped comes where they were lost: after the lines
// queued before them, with a time that does not go back.
TEST(LogWriter, StalledReaderIsToldOfDropsInOrder)
{
    LogPipe pipe;
    ASSERT_EQ(pipe.Error(), "");
    ASSERT_TRUE(pipe.Fill());
    LogWriterSettings settings;
    settings.lines = 4;
    settings.reserved = 2;
    LogWriter writer(pipe.WriteEnd(), settings);

    // With the reader stalled the room stays full once it is: the lines
    // kept are the first ones, those dropped all come after them.
    constexpr int kLines = 20;
    for (int i = 0; i < kLines; ++i)
        writer.Write(LogKind::Info, "line " + std::to_string(i));
    writer.Write(LogKind::Ptt, "PTT keyed");
    const std::uint64_t dropped = writer.Dropped();
    ASSERT_GT(dropped, 0u);

    ASSERT_FALSE(pipe.LineContaining("PTT keyed", 10s).empty()) << pipe.All();
    std::vector<std::string> expected;
    for (int i = 0; i < kLines - static_cast<int>(dropped); ++i)
        expected.push_back("line " + std::to_string(i));
    expected.push_back(std::to_string(dropped) + " lines dropped");
    expected.push_back("PTT keyed");
    std::vector<std::string> texts;
    std::string previous;
    for (const std::string& line : Written(pipe)) {
        texts.push_back(TextOf(line));
        const std::string stamp = line.substr(0, line.size() - texts.back().size());
        EXPECT_GE(stamp, previous) << pipe.All(); // ISO 8601 in UTC sorts as text
        previous = stamp;
    }
    EXPECT_EQ(texts, expected) << pipe.All();
}

TEST(LogWriter, StopGivesUpOnAReaderThatNeverReads)
{
    LogPipe pipe;
    ASSERT_EQ(pipe.Error(), "");
    ASSERT_TRUE(pipe.Fill());
    LogWriterSettings settings;
    settings.flushWithin = 100ms;
    LogWriter writer(pipe.WriteEnd(), settings);
    writer.Write(LogKind::Ptt, "never read");
    writer.Stop(); // returns, the line unwritten
    EXPECT_EQ(writer.Dropped(), 1u);
    writer.Write(LogKind::Info, "after the stop");
    EXPECT_EQ(writer.Dropped(), 2u);
}

TEST(LogWriter, StopWritesWhatIsQueued)
{
    LogPipe pipe;
    ASSERT_EQ(pipe.Error(), "");
    {
        LogWriterSettings settings;
        settings.flushWithin = 20s; // a bound, not a figure: the reader reads
        LogWriter writer(pipe.WriteEnd(), settings);
        for (int i = 0; i < 500; ++i)
            writer.Write(LogKind::Info, "line " + std::to_string(i));
        // Read while it flushes: the pipe holds a page.
        std::thread reader([&pipe] { pipe.LineContaining("line 499", 10s); });
        writer.Stop();
        reader.join();
        EXPECT_EQ(writer.Dropped(), 0u);
    }
    EXPECT_EQ(Written(pipe).size(), 500u);
}

} // namespace

namespace tap {

namespace asio = boost::asio;
using server::LoggedLine;
using server::LogTap;

// A tap that posts to its own event loop, run by the test when it says.
struct TapFixture {
    asio::io_context io;
    LogCapture quiet; // the lines go nowhere else
    LogTap tap{[this](std::function<void()> f) { asio::post(io, std::move(f)); }};

    void RunPending()
    {
        io.restart();
        io.poll();
    }
};

std::vector<std::string> Texts(const std::vector<LoggedLine>& lines)
{
    std::vector<std::string> texts;
    for (const LoggedLine& line : lines)
        texts.push_back(line.text);
    return texts;
}

TEST(LogTap, KeepsTheLastLinesOldestFirst)
{
    TapFixture fixture;
    for (int i = 1; i <= 25; ++i)
        server::Log(LogKind::Info, "line " + std::to_string(i));
    std::vector<std::string> expected;
    for (int i = 25 - static_cast<int>(LogTap::kKept) + 1; i <= 25; ++i)
        expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(Texts(fixture.tap.Recent()), expected);
}

// Lines keep their kind and go through the log's escaping first: the tap
// never holds a byte the log would not write.
TEST(LogTap, LinesAreAsTheLogWritesThem)
{
    TapFixture fixture;
    server::Log(LogKind::FailSafe, "unit left TX \x1b[2J<b>");
    const std::vector<LoggedLine> recent = fixture.tap.Recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].text, "unit left TX \\e[2J<b>");
    EXPECT_EQ(recent[0].kind, LogKind::FailSafe);
    EXPECT_EQ(std::string(server::LogLevelText(recent[0].kind)), "warning");
}

// What Listen returns and what the listener hears later make up every
// line once: the lines logged before, whose deliveries are still queued,
// come in `recent` only.
TEST(LogTap, ListenGetsTheRecentLinesAndThenEachNewOneOnce)
{
    TapFixture fixture;
    server::Log(LogKind::Info, "a");
    server::Log(LogKind::Info, "b");
    std::vector<std::string> heard;
    std::vector<LoggedLine> recent;
    const std::shared_ptr<void> token =
        fixture.tap.Listen([&heard](const LoggedLine& line) { heard.push_back(line.text); }, &recent);
    EXPECT_EQ(Texts(recent), (std::vector<std::string>{"a", "b"}));
    server::Log(LogKind::Info, "c");
    EXPECT_TRUE(heard.empty()) << "delivered on the thread that logs";
    fixture.RunPending();
    EXPECT_EQ(heard, (std::vector<std::string>{"c"}));
}

// Lines logged on other threads (the unit worker's) reach the listener on
// the event loop's thread, each thread's in its order, all of them in the
// order of their numbers.
TEST(LogTap, LinesFromOtherThreadsArriveOnTheEventThreadInOrder)
{
    TapFixture fixture;
    std::vector<LoggedLine> heard;
    std::set<std::thread::id> threads;
    const std::shared_ptr<void> token = fixture.tap.Listen(
        [&](const LoggedLine& line) {
            heard.push_back(line);
            threads.insert(std::this_thread::get_id());
        },
        nullptr);
    constexpr int kEach = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i)
                server::Log(LogKind::Detail, std::to_string(w) + " " + std::to_string(i));
        });
    for (std::thread& writer : writers)
        writer.join();
    fixture.RunPending();
    ASSERT_EQ(heard.size(), 2u * kEach);
    EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    int next[2] = {0, 0};
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(heard[i].sequence, heard[i - 1].sequence);
        }
        const int w = heard[i].text[0] - '0';
        ASSERT_TRUE(w == 0 || w == 1) << heard[i].text;
        EXPECT_EQ(heard[i].text, std::to_string(w) + " " + std::to_string(next[w]));
        ++next[w];
    }
}

TEST(LogTap, NoLineAfterTheTokenGoesEvenFromItsOwnListener)
{
    TapFixture fixture;
    int first = 0;
    int second = 0;
    std::shared_ptr<void> own;
    own = fixture.tap.Listen(
        [&](const LoggedLine&) {
            ++first;
            own.reset(); // a listener ends itself
        },
        nullptr);
    std::shared_ptr<void> other = fixture.tap.Listen([&](const LoggedLine&) { ++second; }, nullptr);
    server::Log(LogKind::Info, "one");
    server::Log(LogKind::Info, "two");
    fixture.RunPending();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    other.reset();
    server::Log(LogKind::Info, "three");
    fixture.RunPending();
    EXPECT_EQ(second, 2);
}

TEST(LogTap, NoLineReachesAListenerOnceTheTapIsGone)
{
    asio::io_context io;
    LogCapture quiet;
    int heard = 0;
    std::shared_ptr<void> token;
    {
        LogTap tap([&io](std::function<void()> f) { asio::post(io, std::move(f)); });
        token = tap.Listen([&heard](const LoggedLine&) { ++heard; }, nullptr);
        server::Log(LogKind::Info, "queued while the tap lives");
    }
    server::Log(LogKind::Info, "after the tap");
    io.poll();
    EXPECT_EQ(heard, 0);
    token.reset(); // outlives the tap
}

TEST(LogTap, LevelsFollowTheJournalPriority)
{
    const std::map<LogKind, std::string> levels{
        {LogKind::Detail, "debug"},  {LogKind::Info, "info"},         {LogKind::Refusal, "warning"},
        {LogKind::Error, "error"},   {LogKind::Ptt, "info"},          {LogKind::PttFault, "error"},
        {LogKind::FailSafe, "warning"}, {LogKind::FailSafeFault, "error"},
    };
    for (const auto& [kind, level] : levels)
        EXPECT_EQ(server::LogLevelText(kind), level) << static_cast<int>(kind);
}

} // namespace tap
