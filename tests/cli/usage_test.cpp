// The command line itself: usage errors, --help and --version.
#include "tests/cli/ctl_fixture.h"

#include "tests/support/case_name.h"

namespace {

// One command line that zorvane-ctl must refuse, with the message it must refuse it with. The test
// runs the arguments and compares exit code, standard output and standard error, so a new refusal
// needs only a new entry in the table below. The message is given without the program's name and
// without its newline; the test adds both. Help and version are the two command lines here that
// succeed, and have tests of their own.
struct UsageCase {
    const char* situation;
    std::vector<std::string> arguments;
    std::string error; // the line after "zorvane-ctl: "
};
TESTSUPPORT_PRINTS_SITUATION(UsageCase)

class UsageTest : public CtlTest, public ::testing::WithParamInterface<UsageCase> {};

// A refused line must leave nothing on standard output, put its message first on standard error
// with the usage after it, and send no byte to the unit.
TEST_P(UsageTest, ExitsWith64AndTouchesNoPort)
{
    const UsageCase& c = GetParam();
    // A unit on Com1, so that a line wrongly taken for a command would
    // reach it.
    sim::SimulatedUnit& unit = StartUnit(1);

    // Ctl comes back with an exit code, so the program has ended by the time the unit's received
    // bytes are looked at.
    const testsupport::ProgramResult result = Ctl(c.arguments);

    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.out, "");
    // rfind from position 0 can match only at the start, so this is a prefix check. The newline
    // after the message pins its end too: "unknown command 'RX'" followed by more words on the
    // same line would fail.
    EXPECT_EQ(result.err.rfind("zorvane-ctl: " + c.error + "\n", 0), 0u) << result.err;
    // The leading newline asks for the usage at the start of a line. The newline that ends the
    // message may be the one matched, so the usage can follow directly.
    EXPECT_NE(result.err.find("\nusage: zorvane-ctl "), std::string::npos) << result.err;
    for (const char byte : result.err) {
        // Where char is signed, byte 0x9b would be printed as -101 in the failure message; through
        // unsigned char it is 155. Inside the loop this c hides the case of the same name.
        const auto c = static_cast<unsigned char>(byte);
        // Only newline and 0x20 to 0x7E pass. Tab, ESC, DEL and every byte of a non-ASCII
        // character fail, so the usage text must be plain ASCII as well.
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "a raw byte " << int(c) << " reached standard error";
    }
    EXPECT_TRUE(unit.Received().empty());
}

// The last four cases echo hostile bytes, which must come out escaped: ESC as \e, BEL as \x07, a
// newline as \n, the bytes C2 9B as \xc2\x9b. In the C1 case the literal is split before "2J"
// because a hex escape takes in every hex digit that follows, and \x9b2 would be another value. An
// option's value that itself looks like an option counts as missing: "--control --port=Com3" is
// reported as --control without its path.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    ::testing::Values(
        UsageCase{"no arguments", {}, "no command given"},
        UsageCase{"only an option", {"-v"}, "no command given"},
        UsageCase{"unknown command", {"frob"}, "unknown command 'frob'"},
        UsageCase{"commands are lower case", {"RX"}, "unknown command 'RX'"},
        UsageCase{"unknown option", {"--bogus", "state"}, "unknown option '--bogus'"},
        UsageCase{"--port without its value", {"rx", "--port"},
                  "option '--port' needs a port name (Com1 ... Com16)"},
        UsageCase{"port number too high", {"rx", "--port", "Com17"}, "invalid port 'Com17' (expected Com1 ... Com16)"},
        UsageCase{"port number zero", {"tx", "--port", "Com0"}, "invalid port 'Com0' (expected Com1 ... Com16)"},
        UsageCase{"leading zero", {"state", "--port", "Com01"}, "invalid port 'Com01' (expected Com1 ... Com16)"},
        UsageCase{"not a port name", {"state", "--port", "ttyUSB0"}, "invalid port 'ttyUSB0' (expected Com1 ... Com16)"},
        UsageCase{"empty --port=", {"state", "--port="}, "invalid port '' (expected Com1 ... Com16)"},
        UsageCase{"--port twice", {"state", "--port", "Com1", "--port", "Com1"}, "option '--port' given more than once"},
        UsageCase{"extra argument", {"rx", "now"}, "unexpected argument 'now'"},
        UsageCase{"two commands", {"rx", "tx", "--port", "Com1"}, "unexpected argument 'tx'"},
        UsageCase{"--port with scan", {"scan", "--port", "Com1"}, "option '--port' applies to rx, tx and state only"},
        UsageCase{"--port with ports", {"ports", "--port", "Com1"}, "option '--port' applies to rx, tx and state only"},
        UsageCase{"extra argument to ports", {"ports", "all"}, "unexpected argument 'all'"},
        UsageCase{"--port with watch", {"watch", "--port", "Com1"}, "option '--port' applies to rx, tx and state only"},
        UsageCase{"--direct with watch", {"watch", "--direct"},
                  "option '--direct' applies to rx, tx, state, scan and ports only"},
        UsageCase{"--control with map", {"map", "Com1", "/dev/null", "--control", "/x"},
                  "option '--control' applies to rx, tx, state, scan, ports and watch only"},
        UsageCase{"--control without its value", {"state", "--control"},
                  "option '--control' needs the path of zorvaned's control socket"},
        UsageCase{"--control followed by an option", {"rx", "--control", "--port=Com3"},
                  "option '--control' needs the path of zorvaned's control socket"},
        UsageCase{"empty --control=", {"state", "--control="},
                  "option '--control' needs the path of zorvaned's control socket"},
        UsageCase{"--control twice", {"state", "--control", "/a", "--control", "/b"},
                  "option '--control' given more than once"},
        UsageCase{"--direct and --control", {"tx", "--direct", "--control", "/a"},
                  "options '--direct' and '--control' exclude each other"},
        UsageCase{"--force with tx", {"tx", "--force"}, "option '--force' applies to rx only"},
        UsageCase{"--force with --direct", {"rx", "--force", "--direct"},
                  "option '--force' asks zorvaned for the forced RX: not with '--direct'"},
        UsageCase{"--force with --port", {"rx", "--force", "--port", "Com1"},
                  "option '--force' applies to zorvaned's own unit: not with '--port'"},
        UsageCase{"--yes without --force", {"rx", "--yes"}, "option '--yes' applies to rx --force only"},
        UsageCase{"--json with state", {"state", "--json"}, "option '--json' applies to watch only"},
        UsageCase{"an argument to watch", {"watch", "all"}, "unexpected argument 'all'"},
        UsageCase{"a terminal title sequence as the command", {"\x1b]0;x\a"}, "unknown command '\\e]0;x\\x07'"},
        UsageCase{"a newline in an extra argument", {"rx", "a\nzorvane-ctl: forged"},
                  "unexpected argument 'a\\nzorvane-ctl: forged'"},
        UsageCase{"a C1 control in an option", {"--\xc2\x9b" "2J", "state"}, "unknown option '--\\xc2\\x9b2J'"},
        UsageCase{"malformed UTF-8 in a port name", {"state", "--port", "Com\xff"},
                  "invalid port 'Com\\xff' (expected Com1 ... Com16)"}),
    testsupport::SituationName{});

TEST_F(CtlTest, HelpDocumentsCommandsOptionsExitCodesAndThePortMap)
{
    // The first element names its type because the loop deduces the list's element type from it;
    // bare braces give none. In the last line Com99 is no valid port, yet --help wins and the run
    // exits with 0 instead of 64.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"rx", "--port", "Com99", "--help"}}) {
        SCOPED_TRACE(arguments.back());
        const testsupport::ProgramResult result = Ctl(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        // Each text may stand anywhere in the output. "\n  64 " and "\n  2 " also fix the layout:
        // the exit code starts its line after two spaces.
        for (const char* text : {"usage: zorvane-ctl", "ports", "scan", "rx", "tx", "state", "--port ComN",
                                 "--verbose", "ZORVANE_DIAGNOSTICS", "Exit codes:", "\n  64 ", "\n  2 ",
                                 "zorvane/ports", "/dev/ttyUSB0", "/dev/ttyACM0", "no permission", "held by",
                                 "write error", "128+N", "SIGTERM", "escaped", "map ComN DEVICE",
                                 "unmap ComN", "udev-rule ComN", "/dev/serial/by-id", "/dev/zorvane-com3",
                                 "ModemManager", "70-zorvane.rules", "watch", "--json", "--direct",
                                 "--control PATH", "--force", "--yes", "zorvaned", "goodbye",
                                 "XDG_RUNTIME_DIR/zorvane/zorvaned.socket"})
            EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

TEST_F(CtlTest, VersionComesFromTheProject)
{
    const testsupport::ProgramResult result = Ctl({"--version"});
    // The version macro has to expand to a string literal, since the compiler joins it with its
    // neighbours. The whole output is compared, so one more line or a missing newline fails.
    EXPECT_EQ(result.out, "zorvane-ctl " ZORVANE_TEST_PROJECT_VERSION "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
}

} // namespace
