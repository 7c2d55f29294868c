// How a client is named in the log: a peer on the control socket by its
// program's name, made printable, and its process id.
#include "server/net/ClientIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Names this process (its main thread, which /proc/PID/comm shows) for as
// long as it lives.
class ScopedProcessName {
public:
    explicit ScopedProcessName(const char* name)
    {
        ::prctl(PR_GET_NAME, m_previous);
        ::prctl(PR_SET_NAME, name);
    }
    ~ScopedProcessName() { ::prctl(PR_SET_NAME, m_previous); }
    ScopedProcessName(const ScopedProcessName&) = delete;
    ScopedProcessName& operator=(const ScopedProcessName&) = delete;

private:
    char m_previous[17] = {};
};

TEST(ClientIdentity, ALocalPeerIsNamedByItsProgramAndProcessId)
{
    const std::string pid = std::to_string(::getpid());
    {
        const ScopedProcessName name("zorvane-ctl");
        EXPECT_EQ(server::LocalPeerName(::getpid()), "zorvane-ctl[" + pid + "]");
        const server::Client first = server::MakeClient(::getpid(), "control");
        const server::Client second = server::MakeClient(::getpid(), "control");
        EXPECT_EQ(first.address, "zorvane-ctl[" + pid + "]");
        EXPECT_EQ(first.protocol, "control");
        EXPECT_EQ(first.Label(), "zorvane-ctl[" + pid + "] control");
        EXPECT_GT(second.id, first.id);
    }
    {
        // A name is the program's choice: what does not print is escaped.
        const ScopedProcessName name("a\x1b[31mb\tc");
        EXPECT_EQ(server::LocalPeerName(::getpid()), "a\\e[31mb\\tc[" + pid + "]");
    }
}

TEST(ClientIdentity, APeerThatHasGoneIsStillNamedByItsId)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(server::LocalPeerName(child), "process[" + std::to_string(child) + "]");
    EXPECT_EQ(server::LocalPeerName(0), "process[0]");
}

} // namespace
