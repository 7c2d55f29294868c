// The ports listing, run as the real program on a private ports directory.
#include "tests/cli/CtlFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Splits at newlines and drops them. A final newline adds no empty line, so a heading and 16
// entries count as 17.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sets up one port for each kind of target and leaves the others without an entry, so a single
// listing covers a live pseudo-terminal, a dangling link, a link to a file, a plain file, a link
// to a directory and missing entries.
TEST_F(CtlTest, PortsShowsEachNameItsDeviceAndWhatIsThere)
{
    sim::SimulatedUnit& unit = StartUnit(2);
    // Nothing creates this target, so the link dangles.
    LinkPort(5, Scratch("unplugged-adapter"));
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the program runs.
    std::ofstream(Scratch("plain-file")) << "text\n";
    LinkPort(6, Scratch("plain-file"));
    std::ofstream(ports.Ports() + "/com8") << "an entry that is no link\n";
    std::filesystem::create_directory(Scratch("a-directory"));
    LinkPort(10, Scratch("a-directory"));

    const clitest::ProgramResult result = Ctl({"ports"});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");

    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    EXPECT_EQ(lines[0], "ports directory in use: " + ports.Ports());

    auto entry = [this](int n) { return ports.Ports() + "/com" + std::to_string(n); };
    struct Expected {
        int port;
        std::string rest; // after the padded name
    };
    // Com8 has no arrow because its entry is a file itself, not a link. Ports not listed here are
    // expected to be missing.
    const std::vector<Expected> special{
        {2, entry(2) + " -> " + unit.DevicePath() + "  present  pseudo-terminal"},
        {5, entry(5) + " -> " + Scratch("unplugged-adapter") + "  dangling link"},
        {6, entry(6) + " -> " + Scratch("plain-file") + "  not a terminal device"},
        {8, entry(8) + "  not a terminal device"},
        {10, entry(10) + " -> " + Scratch("a-directory") + "  not a terminal device"},
    };
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        std::string name = "Com" + std::to_string(n);
        name.resize(5, ' ');
        std::string rest = entry(n) + "  missing";
        for (const Expected& e : special)
            if (e.port == n)
                rest = e.rest;
        EXPECT_EQ(lines[static_cast<std::size_t>(n)], name + "  " + rest);
    }
}

// Both steps have to show: the target written in the entry, then the final device in parentheses.
TEST_F(CtlTest, PortsShowsTheResolvedDeviceBehindAChainOfLinks)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // As with /dev/serial/by-id: the entry points at a stable name, which
    // points at the device.
    const std::string stable = Scratch("by-id-adapter");
    ASSERT_EQ(::symlink(unit.DevicePath().c_str(), stable.c_str()), 0);
    const std::string entry = ports.Ports() + "/com4";
    ASSERT_EQ(::symlink(stable.c_str(), entry.c_str()), 0);

    const clitest::ProgramResult result = Ctl({"ports"});

    const std::vector<std::string> lines = Lines(result.out);
    // Index 4 is read next, so at least five lines must exist.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "Com4   " + entry + " -> " + stable + " (" + unit.DevicePath() + ")  present  pseudo-terminal");
}

// With the ports directory gone, the program falls back to its own table.
TEST_F(CtlTest, PortsSaysWhenTheBuiltInTableIsInUse)
{
    std::filesystem::remove_all(ports.Ports());

    const clitest::ProgramResult result = Ctl({"ports"});

    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    // rfind with position 0 matches only at the start of the line. The port lines are compared by
    // prefix too, which leaves open what is reported about each device on the machine running the
    // test.
    EXPECT_EQ(lines[0].rfind("built-in table in use", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("no ports directory at " + ports.Ports()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("Com1   /dev/ttyUSB0  ", 0), 0u) << lines[1];
    // Com8 and Com9 are the two sides of the change from ttyUSB to ttyACM numbering, which starts
    // again at 0.
    EXPECT_EQ(lines[8].rfind("Com8   /dev/ttyUSB7  ", 0), 0u) << lines[8];
    EXPECT_EQ(lines[9].rfind("Com9   /dev/ttyACM0  ", 0), 0u) << lines[9];
    EXPECT_EQ(lines[16].rfind("Com16  /dev/ttyACM7  ", 0), 0u) << lines[16];
}

} // namespace
