// Open and Close of CSerialLink on pseudo-terminals answered by the
// simulated unit, and through the port-call seam where a pseudo-terminal
// cannot refuse.
#include "tests/link/link_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/serial/serial_backend.h"

namespace {

// Opens a port without going through CSerialLink, so a test can hold the port or check whether it
// is free. The literal stands for two backslashes, a dot and one more backslash, so "Com5" becomes
// \\.\Com5. The caller owns the handle and must close it.
HANDLE OpenDirectly(const char* name)
{
    const std::string path = std::string("\\\\.\\") + name;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(LinkTest, OpenGivesTheUnitsLineSettingsAndTimeouts)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    CSerialLink link(CString("Com3"));
    ASSERT_TRUE(link.Open());

    // Both ends of a pseudo-terminal share one set of line settings on Linux, so reading them at
    // the unit's end shows what Open set at the port's end.
    termios far{};
    ASSERT_EQ(tcgetattr(unit.MasterFd(), &far), 0);
    EXPECT_EQ(cfgetospeed(&far), B9600);
    EXPECT_EQ(cfgetispeed(&far), B9600);
    EXPECT_EQ(far.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(far.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(far.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(far.c_oflag & OPOST, 0u);
    EXPECT_EQ(far.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON), 0u);

    DCB dcb{};
    ASSERT_TRUE(GetCommState(g_hPort, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fAbortOnError, 1u);

    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(g_hPort, &timeouts));
    // Times are in milliseconds. A read of 5 bytes may take 10 * 5 + 950 = 1000 in total, and a
    // write of 5 bytes 10 * 5 + 50 = 100. A gap of more than 50 between two received bytes also
    // ends a read.
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 50u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 950u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 50u);

    link.Close();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(LinkTest, OpenLeavesFlowControlAsItWas)
{
    const struct {
        const char* situation;
        tcflag_t cflag;
        tcflag_t iflag;
    } cases[] = {
        {"hardware handshake and XOFF on", CRTSCTS, IXOFF},
        {"both off", 0, 0},
    };
    sim::SimulatedUnit& unit = StartUnit(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        termios before{};
        ASSERT_EQ(tcgetattr(unit.MasterFd(), &before), 0);
        // The bit is cleared before the case's value goes in. Both cases use the same unit, so
        // without the clearing the second would inherit the handshake left by the first.
        before.c_cflag = (before.c_cflag & ~CRTSCTS) | c.cflag;
        before.c_iflag = (before.c_iflag & ~IXOFF) | c.iflag;
        ASSERT_EQ(tcsetattr(unit.MasterFd(), TCSANOW, &before), 0);

        CSerialLink link(CString("Com4"));
        ASSERT_TRUE(link.Open());
        termios after{};
        ASSERT_EQ(tcgetattr(unit.MasterFd(), &after), 0);
        EXPECT_EQ(after.c_cflag & CRTSCTS, c.cflag);
        EXPECT_EQ(after.c_iflag & IXOFF, c.iflag);
        link.Close();
    }
}

TEST_F(LinkTest, OpenOfANameWithoutDeviceFailsAtOnceAndAnotherNameStillOpens)
{
    StartUnit(2);
    CSerialLink missing(CString("Com9"));
    EXPECT_FALSE(missing.Open());
    EXPECT_EQ(g_hPort, INVALID_HANDLE_VALUE);

    CSerialLink present(CString("Com2"));
    EXPECT_TRUE(present.Open());
    present.Close();
    EXPECT_TRUE(messages.empty());
    // Only the failed open reports, and it says why.
    ASSERT_EQ(diagnostics.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The value of the path is not compared.
    EXPECT_EQ(diagnostics[0].rfind("CreateFileA failed: Port=Com9 Path=", 0), 0u) << diagnostics[0];
    EXPECT_NE(diagnostics[0].find("Step=stat Error=2: no such entry"), std::string::npos) << diagnostics[0];
}

TEST_F(LinkTest, OpenFailsWhileAnotherOpenerHoldsThePort)
{
    StartUnit(5);
    HANDLE other = OpenDirectly("Com5");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    CSerialLink link(CString("Com5"));
    EXPECT_FALSE(link.Open());

    CloseHandle(other);
    // The same link object is used again, so a failed Open must leave it able to try once more.
    EXPECT_TRUE(link.Open()) << "the port opens once the other opener let go";
    link.Close();
}

// Refuses one port call with EIO; everything else goes to the system.
class RefusingBackend : public serial::SystemBackend {
public:
    explicit RefusingBackend(serial::PortCall refused) : m_refused(refused) {}
    // The result is the errno the call is to fail with, and 0 lets it through. EIO is 5 on Linux,
    // which is the number in the expected diagnostics.
    int Refuse(serial::PortCall call) override { return call == m_refused ? EIO : 0; }

private:
    serial::PortCall m_refused;
};

TEST_F(LinkTest, EachRefusedConfigurationStepFailsOpenAndReleasesThePort)
{
    // The texts are compared whole, and the spacing differs: "Error=5" for SetupComm and
    // GetCommState, "Error = 5" for the other three.
    const struct {
        serial::PortCall call;
        const char* diagnostic;
    } cases[] = {
        {serial::PortCall::SetupComm, "SetupComm failed: Port=Com6 Error=5"},
        {serial::PortCall::GetCommState, "GetCommState failed: Port=Com6 Error=5"},
        {serial::PortCall::SetCommState, "SetCommState failed: Port=Com6 Error = 5"},
        {serial::PortCall::GetCommTimeouts, "GetCommTimeouts failed: Port=Com6 Error = 5"},
        {serial::PortCall::SetCommTimeouts, "SetCommTimeouts failed: Port=Com6 Error = 5"},
    };
    StartUnit(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        diagnostics.clear();
        {
            // Locals are destroyed in reverse order, the link first and the backend last, so the
            // backend outlives the object that installs it.
            RefusingBackend refusing(c.call);
            serial::ScopedBackend installed(refusing);
            CSerialLink link(CString("Com6"));
            EXPECT_FALSE(link.Open());
        }
        EXPECT_EQ(diagnostics, std::vector<std::string>{c.diagnostic});

        // Destroying a link does not close its port, as a later test checks, so this open succeeds
        // only if the failed Open released the handle itself.
        HANDLE again = OpenDirectly("Com6");
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the failed open still holds the port";
        CloseHandle(again);
    }
    EXPECT_TRUE(messages.empty()) << "a failed open shows nothing";
}

TEST_F(LinkTest, EntriesThatAreNoTerminalAreFailedOpensAndGetNothingWritten)
{
    // Three entries are prepared: com7 is a plain file, com8 a link to a path that does not exist,
    // and com9 a link to a plain file.
    const std::string file = ports->Ports() + "/com7";
    { std::ofstream(file) << "untouched"; }
    ASSERT_EQ(symlink((ports->ConfigHome() + "/no-such-device").c_str(), (ports->Ports() + "/com8").c_str()), 0);
    const std::string target = ports->ConfigHome() + "/plain-file";
    { std::ofstream(target) << "untouched"; }
    ASSERT_EQ(symlink(target.c_str(), (ports->Ports() + "/com9").c_str()), 0);

    for (int index : {7, 8, 9}) {
        SCOPED_TRACE(index);
        CSerialLink link(CString("Com1"));
        EXPECT_FALSE(link.Probe(index));
        EXPECT_EQ(g_hPort, INVALID_HANDLE_VALUE);
    }
    for (const std::string& path : {file, target}) {
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched") << path;
    }
    struct stat info {};
    // An open that creates missing files would follow com8 and make its target, so the check is on
    // the target's path. lstat fails when nothing is there.
    EXPECT_NE(lstat((ports->ConfigHome() + "/no-such-device").c_str(), &info), 0) << "nothing created behind a dangling link";
}

TEST_F(LinkTest, TwoDigitPortsOpenLikeOneDigitPorts)
{
    for (int number = 10; number <= 16; ++number)
        StartUnit(number);
    for (int number = 10; number <= 16; ++number) {
        SCOPED_TRACE(number);
        CString name;
        name.Format("Com%d", number);
        CSerialLink link(name);
        ASSERT_TRUE(link.Open());
        link.Close();
        // Close has to come first, as the port would otherwise still be held when Probe tries it.
        EXPECT_TRUE(link.Probe(number));
    }
}

TEST_F(LinkTest, DestroyingALinkLeavesThePortOpenAndAnyLinkClosesIt)
{
    StartUnit(1);
    {
        CSerialLink opener(CString("Com1"));
        ASSERT_TRUE(opener.Open());
    }
    EXPECT_EQ(OpenDirectly("Com1"), INVALID_HANDLE_VALUE) << "still held after the link object is gone";

    CSerialLink other(CString("Com2"));
    // This link never opened anything and bears another name. Its Close still frees Com1, because
    // the handle is shared through g_hPort and not kept in each link.
    other.Close();
    HANDLE again = OpenDirectly("Com1");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

} // namespace
