#include "server/app/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/server/support/log_capture.h"

namespace {

using servertest::LogCapture;

TEST(Log, EscapesWhatDoesNotPrint)
{
    LogCapture capture;
    server::Log("client said \"T 1\r\n\x1b[2J\"");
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

TEST(Log, LinesFromManyThreadsStayWhole)
{
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                server::Log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(capture.Lines().size(), 800u);
    for (const std::string& line : capture.Lines())
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

} // namespace
