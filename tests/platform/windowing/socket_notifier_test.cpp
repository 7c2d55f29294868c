// A descriptor watched from the message loop: the function runs when input
// comes and when the peer closes, never while nothing is waiting, never
// after Stop (also a Stop from inside it), and again from inside itself when
// it runs a message loop of its own while more input comes.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/windowing/socket_notifier.h"

namespace {

class SocketNotifierTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_fds), 0); }
    void TearDown() override
    {
        m_notifier.Stop();
        for (int& fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }

    int Watched() const { return m_fds[0]; }
    void Write(const std::string& text) { ASSERT_EQ(::write(m_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void ClosePeer()
    {
        ::close(m_fds[1]);
        m_fds[1] = -1;
    }

    // Everything that has come on the watched end; "<eof>" once the peer
    // has closed.
    std::string ReadAll()
    {
        std::string text;
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(Watched(), buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                text += "<eof>";
            return text;
        }
    }

    // Runs the message loop until the condition holds (or a generous time
    // is up), then a while more, for a call that should not come.
    static bool RunUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }
    static void RunAWhile() { QTest::qWait(100); }

    int m_fds[2] = {-1, -1};
    CSocketNotifier m_notifier;
};

TEST_F(SocketNotifierTest, CallsWhenInputComesAndOnlyThen)
{
    int calls = 0;
    std::string read;
    ASSERT_TRUE(m_notifier.Start(Watched(), [&] {
        ++calls;
        read += ReadAll();
    }));
    EXPECT_TRUE(m_notifier.IsWatching());
    RunAWhile();
    EXPECT_EQ(calls, 0) << "called with nothing to read";

    Write("one\n");
    ASSERT_TRUE(RunUntil([&] { return read == "one\n"; })) << read;
    const int afterFirst = calls;
    RunAWhile();
    EXPECT_EQ(calls, afterFirst) << "called again with everything read";

    Write("two\n");
    ASSERT_TRUE(RunUntil([&] { return read == "one\ntwo\n"; })) << read;

    ClosePeer();
    ASSERT_TRUE(RunUntil([&] { return read == "one\ntwo\n<eof>"; })) << "the peer's end was not noticed: " << read;
}

TEST_F(SocketNotifierTest, StopFromInsideTheCallStopsAtOnce)
{
    int calls = 0;
    ASSERT_TRUE(m_notifier.Start(Watched(), [&] {
        ++calls;
        m_notifier.Stop(); // the input stays unread
    }));
    Write("x");
    ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
    EXPECT_FALSE(m_notifier.IsWatching());
    RunAWhile();
    EXPECT_EQ(calls, 1) << "called after Stop";
}

TEST_F(SocketNotifierTest, StopBeforeInputMeansNoCall)
{
    int calls = 0;
    ASSERT_TRUE(m_notifier.Start(Watched(), [&] { ++calls; }));
    m_notifier.Stop();
    m_notifier.Stop(); // twice is harmless
    Write("x");
    RunAWhile();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(m_notifier.IsWatching());
}

TEST_F(SocketNotifierTest, ANewStartReplacesTheWatch)
{
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, other), 0);
    int first = 0, second = 0;
    ASSERT_TRUE(m_notifier.Start(Watched(), [&] { ++first; }));
    ASSERT_TRUE(m_notifier.Start(other[0], [&] {
        ++second;
        char c;
        while (::read(other[0], &c, 1) == 1) {
        }
    }));
    Write("x"); // on the descriptor no longer watched
    ASSERT_EQ(::write(other[1], "y", 1), 1);
    ASSERT_TRUE(RunUntil([&] { return second > 0; }));
    RunAWhile();
    EXPECT_EQ(first, 0) << "the earlier descriptor is still watched";
    m_notifier.Stop();
    ::close(other[0]);
    ::close(other[1]);
}

// A message box shown from the call runs a message loop: input that comes
// meanwhile calls again, inside; a Stop there ends the watch for good.
TEST_F(SocketNotifierTest, CallsAgainFromAMessageLoopInsideTheCall)
{
    int depth = 0, deepest = 0, calls = 0;
    ASSERT_TRUE(m_notifier.Start(Watched(), [&] {
        ++calls;
        ++depth;
        deepest = std::max(deepest, depth);
        const std::string text = ReadAll();
        if (text == "outer") {
            QEventLoop loop;
            QTimer::singleShot(0, [this] { Write("inner"); });
            QTimer::singleShot(10000, &loop, &QEventLoop::quit); // a generous end, should the call not come
            QTimer check;
            QObject::connect(&check, &QTimer::timeout, [&] {
                if (!m_notifier.IsWatching())
                    loop.quit();
            });
            check.start(5);
            loop.exec();
        } else if (text == "inner") {
            m_notifier.Stop();
        }
        --depth;
    }));
    Write("outer");
    ASSERT_TRUE(RunUntil([&] { return calls >= 2 && depth == 0; }));
    EXPECT_EQ(deepest, 2);
    EXPECT_FALSE(m_notifier.IsWatching());
    Write("more");
    RunAWhile();
    EXPECT_EQ(calls, 2) << "called after the inner Stop";
}

TEST_F(SocketNotifierTest, RefusesNoDescriptorOrNoFunction)
{
    EXPECT_FALSE(m_notifier.Start(-1, [] {}));
    EXPECT_FALSE(m_notifier.Start(Watched(), {}));
    EXPECT_FALSE(m_notifier.IsWatching());
}

} // namespace
