// Port names and the devices they lead to.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/common/file_descriptor.h"
#include "platform/serial/port_map.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_backend.h"
#include "tests/platform/serial/port_fixture.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

namespace porttest {
namespace {

// Follows a port name through the layers it passes on its way to a device: name to number, number
// to path under the ports directory or the built-in table, and finally CreateFileA on the result.
// The first tests call the serial functions directly, with the environment or the ports directory
// arranged beforehand. The later ones open through the PortTest fixture, whose com3 entry, or an
// added com1, is pointed at a live terminal or at something unsuitable. Those refusals are checked
// by handle and by GetLastError together, since the error code tells a bad name from a bad
// argument or a bad device.
TEST(PortNumber, ReadsComOneToSixteenInAnyCaseAndNothingElse)
{
    struct Case {
        const char* name;
        // Empty means the name must be rejected. Com0 and Com17 lie just outside the range, and
        // Com01 shows that a leading zero is refused although its value would be 1.
        std::optional<int> number;
    } const cases[] = {
        {"Com1", 1},    {"COM1", 1},      {"com9", 9},      {"cOm10", 10},    {"Com16", 16},
        {"Com0", {}},   {"Com17", {}},    {"Com01", {}},    {"Com001", {}},   {"Com", {}},
        {"COM3x", {}},  {"Com1 ", {}},    {" Com1", {}},    {"LPT1", {}},     {"", {}},
        {"Com-1", {}},  {"Com+1", {}},    {"Cam1", {}},     {"Com100", {}},   {"\\\\.\\Com1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serial::PortNumber(c.name), c.number);
    }
}

TEST(PortsDirectory, FollowsXdgConfigHomeElseTheHomeDirectory)
{
    struct Case {
        const char* situation;
        // No value stands for an unset variable, distinct from one set to an empty string; both,
        // like a relative path, must fall back to .config under HOME.
        std::optional<std::string> xdg;
        std::string expected;
    } const cases[] = {
        {"XDG_CONFIG_HOME set", "/somewhere/config", "/somewhere/config/zorvane/ports"},
        {"XDG_CONFIG_HOME unset", std::nullopt, "/home/tester/.config/zorvane/ports"},
        {"XDG_CONFIG_HOME empty", "", "/home/tester/.config/zorvane/ports"},
        {"XDG_CONFIG_HOME relative", "relative/config", "/home/tester/.config/zorvane/ports"},
    };
    // Pins HOME for the whole loop, so the fallback rows expect the same path whoever runs the
    // test.
    testsupport::ScopedVariable home("HOME", "/home/tester");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        testsupport::ScopedVariable xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(serial::PortsDirectory(), c.expected);
    }
}

TEST(PortPath, WithoutAPortsDirectoryTheBuiltInTableHolds)
{
    sim::ScopedPortsDirectory config(sim::Home::ConfigOnly, sim::PortsDirectory::NotMade);
    ASSERT_FALSE(config.Root().empty());
    EXPECT_FALSE(serial::PortsDirectoryInUse());
    // The rows sit at the edges of the two device families: port 8 is the last ttyUSB (8 - 1 = 7)
    // and port 9 starts ttyACM again from 0. Numbers outside 1 to 16 give an empty path.
    struct Case {
        int number;
        const char* path;
    } const cases[] = {
        {1, "/dev/ttyUSB0"}, {8, "/dev/ttyUSB7"}, {9, "/dev/ttyACM0"}, {16, "/dev/ttyACM7"},
        {0, ""},             {17, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(serial::PortPath(c.number), c.path);
    }
}

TEST(PortPath, APortsDirectoryAloneDefinesThePorts)
{
    sim::ScopedPortsDirectory config;
    ASSERT_TRUE(config.Link(3, "/nowhere/at/all"));
    EXPECT_TRUE(serial::PortsDirectoryInUse());
    EXPECT_EQ(serial::PortPath(3), config.Entry(3)); // even a dangling entry is the port's entry
    EXPECT_EQ(serial::PortPath(1), "");              // no entry: no device, not /dev/ttyUSB0
    EXPECT_EQ(serial::PortPath(9), "");
    EXPECT_EQ(serial::PortPath(17), "");
}

TEST(PortPath, AFileInPlaceOfThePortsDirectoryDefinesNoPorts)
{
    sim::ScopedPortsDirectory config(sim::Home::ConfigOnly, sim::PortsDirectory::NotMade);
    std::filesystem::create_directories(config.Root() + "/zorvane");
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the checks. Being present is enough to switch off the built-in table, hence no /dev/ttyUSB0
    // for port 1.
    std::ofstream(config.Ports()) << "not a directory\n";
    EXPECT_TRUE(serial::PortsDirectoryInUse());
    EXPECT_EQ(serial::PortPath(1), "");
}

// Names that are no port fail at once even though com1 leads to a live
// terminal: nothing may be read into them leniently.
class PortNameTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_TRUE(m_config.Link(1, m_pty.TerminalPath()));
    }
};

TEST_F(PortNameTest, NamesThatAreNoPortOpenNothing)
{
    // Unescaped, the accepted form is \\.\Com1, and the rows spoil its prefix, its name, its
    // number or its end. Plain Com1 is refused here although PortNumber accepts it: opening needs
    // the prefix.
    const char* const names[] = {
        "\\\\.\\Com0",   "\\\\.\\Com17", "\\\\.\\Com01", "\\\\.\\LPT1",  "",
        "\\\\.\\",       "Com1",         "\\\\?\\Com1",  "//./Com1",     "\\\\.\\Com1 ",
        "\\\\.\\\\Com1", "\\\\.Com1",    "\\\\.\\COM3x", "\\\\.\\Com1\\", "\\\\\\\\.\\Com1",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    }
    // The same entry under its proper name opens.
    const HANDLE port = Open("\\\\.\\cOM1");
    // Without this the loop would prove little, as an entry leading nowhere also gives ENOENT.
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortNameTest, UnsupportedOpenArgumentsAreRefused)
{
    // Each call spoils one argument: the name, then the share mode, then the creation disposition.
    // Com1 leads to a live terminal, so the last two refusals cannot come from the device.
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(CreateFileA("\\\\.\\Com1", GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(CreateFileA("\\\\.\\Com1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, 2 /* CREATE_ALWAYS */, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

std::string Content(const std::string& path)
{
    // A file that cannot be opened reads as empty, so a comparison with the expected text fails
    // for a missing file too.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OpenCountingBackend : public serial::SystemBackend {
public:
    int Open(const char* path, int flags) override
    {
        // Counted before forwarding, so an open that fails still shows. The counter is atomic
        // because the open runs on another thread.
        ++m_opens;
        return SystemBackend::Open(path, flags);
    }
    std::atomic<int> m_opens{0};
};

// What an entry of the ports directory is when it is no terminal. Every one
// fails at once, and nothing reaches the thing the entry names.
TEST_F(PortTest, EntriesThatAreNoTerminalOpenNothing)
{
    const std::string scratch = m_config.Root() + "/scratch";
    std::filesystem::create_directories(scratch);
    const std::string file = scratch + "/file";
    const std::string fifo = scratch + "/fifo";
    std::ofstream(file) << "keep\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader on the FIFO shows anything written to it; it also means that
    // an open for writing would not block, so the watchdog below is about
    // opens for reading.
    const FileDescriptor fifoReader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifoReader);

    struct Case {
        const char* situation;
        std::optional<std::string> target; // none: no entry at all
        // Matters only with a target: true links the entry to it, false copies the file into the
        // entry's place.
        bool symbolicLink;
        int error;
        bool opened; // only a character device is opened at all
    } const cases[] = {
        {"regular file", file, false, ENOTTY, false},
        {"link to a regular file", file, true, ENOTTY, false},
        {"directory", scratch, true, ENOTTY, false},
        {"FIFO", fifo, true, ENOTTY, false},
        {"dangling link", scratch + "/gone", true, ENOENT, false},
        {"missing entry", std::nullopt, true, ENOENT, false},
        {"character device that is no terminal", "/dev/null", true, ENOTTY, true},
    };
    OpenCountingBackend counting;
    // Declared after the backend it installs, so it is destroyed first and the backend outlives
    // its use.
    serial::ScopedBackend installed(counting);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        ::unlink(m_config.Entry(kPort).c_str());
        // The previous entry is gone by now, so a row without a target really leaves com3 missing.
        if (c.target && c.symbolicLink)
            ASSERT_TRUE(m_config.Link(kPort, *c.target));
        else if (c.target)
            std::filesystem::copy_file(*c.target, m_config.Entry(kPort));
        counting.m_opens = 0;

        // GetLastError belongs to the thread that made the call.
        auto opening = std::async(std::launch::async, [this] {
            const HANDLE port = Open();
            return std::make_pair(port, GetLastError());
        });
        // The task is launched with std::launch::async because a deferred one would never become
        // ready here.
        if (opening.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            ADD_FAILURE() << "CreateFileA blocked";
            // Opening the FIFO for both directions supplies the writer that a blocked open for
            // reading waits for. The descriptor must stay open until the wait below returns, or
            // the test itself could hang.
            const FileDescriptor release(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            opening.wait();
        }
        const auto [port, error] = opening.get();
        EXPECT_EQ(port, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(c.error));
        // For every row but /dev/null the count must stay 0, so the entry's type has to be settled
        // without opening it.
        EXPECT_EQ(counting.m_opens > 0, c.opened);

        EXPECT_EQ(Content(file), "keep\n");
        // The copied entry is a separate file, so the check on the original says nothing about it.
        if (c.target && !c.symbolicLink) {
            EXPECT_EQ(Content(m_config.Entry(kPort)), "keep\n");
        }
        char byte = 0;
        // The non-blocking read gives 0 with no writer, or -1 with a silent one; only a byte that
        // arrived gives 1.
        EXPECT_LE(::read(fifoReader.Get(), &byte, 1), 0) << "something was written to the FIFO";
    }
}

} // namespace
} // namespace porttest
