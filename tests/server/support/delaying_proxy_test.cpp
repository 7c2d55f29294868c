// The delaying proxy in front of Hamlib's real rigctld: what it holds, how
// long, in which order, and what it notes.
#include "tests/server/support/delaying_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/rigctl/Rigctl.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/rigctld_process.h"

namespace {

using namespace std::chrono_literals;
using servertest::DelayingProxy;
using servertest::LineSocket;

// Gives each test its own rigctld with a fresh proxy in front of it, so holds, notes and
// connection numbers start anew. Tests talk to the proxy's port as clients and compare what
// arrives with what the proxy noted. Since the proxy works on its own thread, a test that depends
// on a line having been read polls the notes for it first.
class DelayingProxyTest : public ::testing::Test {
protected:
    // The proxy is already listening by now, which does no harm: it connects to rigctld only when
    // it accepts a client.
    void SetUp() override { ASSERT_EQ(rigctld.Start(), ""); }

    std::optional<LineSocket> Connect() const
    {
        return LineSocket::Connect(static_cast<std::uint16_t>(std::stoi(proxy->Port())));
    }

    // The request's answer, read to its end.
    static std::string Ask(LineSocket& client, const std::string& line)
    {
        if (!client.Send(line + "\n"))
            return "not sent";
        // The parsed request tells the reader where the answer ends. The DropAll test relies on
        // the fallback text to tell a lost connection from a real answer.
        return client.ReadAnswer(server::rigctl::ParseRequest(line)).value_or("no answer");
    }

    // The first line noted with the text in that direction.
    std::optional<DelayingProxy::Line> Noted(bool toTarget, const std::string& text, int connection = 0) const
    {
        // Lines() returns a copy, so a line found here is a snapshot: its `left` stays empty even
        // if the proxy writes the line later. Connections count from 1, which leaves 0 free to
        // mean any.
        for (const DelayingProxy::Line& line : proxy->Lines())
            if (line.toTarget == toTarget && line.text == text && (connection == 0 || line.connection == connection))
                return line;
        return std::nullopt;
    }

    template <typename Done>
    static bool WaitFor(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + servertest::kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms); // the proxy's own thread does the work
        }
        return true;
    }

    servertest::RigctldProcess rigctld;
    // Must stay below rigctld: its initializer needs the port, and destruction in reverse order
    // joins the proxy's thread before rigctld goes.
    std::unique_ptr<DelayingProxy> proxy = std::make_unique<DelayingProxy>(rigctld.Port());
};

TEST_F(DelayingProxyTest, PassesLinesOnAndNotesWhenEachCrossed)
{
    std::optional<LineSocket> client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(Ask(*client, "T 1"), "RPRT 0\n");
    // Also settles the notes: the proxy starts writing this answer only after noting that "RPRT 0"
    // left, so `answer->left` is set below.
    EXPECT_EQ(Ask(*client, "t"), "1\n");
    const std::optional<DelayingProxy::Line> request = Noted(true, "T 1");
    const std::optional<DelayingProxy::Line> answer = Noted(false, "RPRT 0");
    ASSERT_TRUE(request && answer);
    ASSERT_TRUE(request->left && answer->left);
    EXPECT_EQ(request->connection, 1);
    EXPECT_LE(request->read, *request->left);
    EXPECT_LE(*request->left, answer->read);
    EXPECT_LE(answer->read, *answer->left);
}

TEST_F(DelayingProxyTest, HoldsARequestAndEveryLaterOneOnAnyConnection)
{
    proxy->HoldRequests("T 1", 300ms);
    std::optional<LineSocket> first = Connect();
    std::optional<LineSocket> second = Connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Send("T 1\n"));
    // Without this wait the proxy might read the second client's "t" first and put it ahead of the
    // held request.
    ASSERT_TRUE(WaitFor([this] { return Noted(true, "T 1").has_value(); }));
    EXPECT_EQ(Ask(*second, "t"), "1\n"); // rigctld had keyed before it heard the later request
    EXPECT_EQ(first->ReadAnswer(server::rigctl::ParseRequest("T 1")).value_or(""), "RPRT 0\n");
    const std::optional<DelayingProxy::Line> key = Noted(true, "T 1");
    const std::optional<DelayingProxy::Line> asked = Noted(true, "t");
    ASSERT_TRUE(key && key->left && asked && asked->left);
    EXPECT_GE(*key->left - key->read, 300ms);
    // A request is never due before the one queued ahead of it: with "T 1" read at 0 ms and due at
    // 300, a "t" read at 5 ms is due at 300 too, and then still waits for the answer to "T 1".
    EXPECT_GE(*asked->left, *key->left);
}

TEST_F(DelayingProxyTest, HoldsTheAnswerToAMatchingRequestOnly)
{
    proxy->HoldAnswers("f", 200ms);
    std::optional<LineSocket> client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send("f\nT 1\n")); // the second answer waits behind the first
    EXPECT_NE(client->ReadLine().value_or("RPRT"), "RPRT 0\n");
    EXPECT_EQ(client->ReadLine().value_or(""), "RPRT 0\n");
    // "RPRT 0" is written only once the frequency's departure is noted, so having received it
    // means that note is complete.
    const std::vector<DelayingProxy::Line> lines = proxy->Lines();
    ASSERT_EQ(lines.size(), 4u);
    const DelayingProxy::Line& frequency = lines[2].toTarget ? lines[3] : lines[2];
    ASSERT_FALSE(frequency.toTarget);
    ASSERT_TRUE(frequency.left);
    EXPECT_GE(*frequency.left - frequency.read, 200ms);
    proxy->ClearHolds();
    EXPECT_EQ(Ask(*client, "T 0"), "RPRT 0\n");
}

TEST_F(DelayingProxyTest, ARequestWhoseClientWentStillReachesRigctld)
{
    proxy->HoldRequests("T 1", 200ms);
    {
        std::optional<LineSocket> client = Connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->Send("T 1\n"));
        // The request must be in the proxy's queue before the client closes.
        ASSERT_TRUE(WaitFor([this] { return Noted(true, "T 1").has_value(); }));
    } // closed while its request is held
    ASSERT_TRUE(WaitFor([this] { return Noted(false, "RPRT 0").has_value(); }));
    EXPECT_TRUE(Noted(true, "T 1")->left);
    EXPECT_FALSE(Noted(false, "RPRT 0")->left); // there was no one to take it
    std::optional<LineSocket> next = Connect();
    ASSERT_TRUE(next);
    // A new connection sees the transmitter keyed, so rigctld did carry out the orphaned request.
    EXPECT_EQ(Ask(*next, "t"), "1\n");
}

TEST_F(DelayingProxyTest, DropAllClosesEveryConnectionAndTakesNewOnes)
{
    // Long enough that the request is still queued when everything is dropped.
    proxy->HoldRequests("T 1", 10s);
    std::optional<LineSocket> client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send("T 1\n"));
    ASSERT_TRUE(WaitFor([this] { return Noted(true, "T 1").has_value(); }));
    proxy->DropAll();
    EXPECT_EQ(client->ReadUntilClosed().value_or("not closed"), "");
    EXPECT_FALSE(Noted(true, "T 1")->left); // dropped with its connection
    proxy->ClearHolds();
    // rigctld 4.5 may reset the connection that follows one just closed
    // (the proxy's own, dropped above): then ask again on a new one.
    std::string answer;
    int again = 0;
    for (;; ++again) {
        std::optional<LineSocket> next = Connect();
        ASSERT_TRUE(next);
        answer = Ask(*next, "t");
        // At most three attempts, and only a missing answer is worth another.
        if (answer != "no answer" || again == 2)
            break;
    }
    EXPECT_EQ(answer, "0\n");
    // The dropped client, the first attempt and each repeat: 2 with no repeat, 4 after two.
    EXPECT_EQ(proxy->Accepted(), 2 + again);
}

TEST_F(DelayingProxyTest, AConnectionRigctldRefusesIsClosed)
{
    rigctld.Kill();
    std::optional<LineSocket> client = Connect();
    // Connecting still succeeds, because the proxy accepts before it tries rigctld; the refusal
    // shows only as the close that follows.
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ReadUntilClosed().value_or("not closed"), "");
    ASSERT_EQ(rigctld.Start(), ""); // on the same port
    // The same proxy serves again without a restart, as it opens a new connection to rigctld for
    // each client.
    std::optional<LineSocket> next = Connect();
    ASSERT_TRUE(next);
    EXPECT_EQ(Ask(*next, "t"), "0\n");
}

} // namespace
