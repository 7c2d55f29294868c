// The udev rule zorvane-ctl udev-rule prints, from a sysfs tree of our own
// (fake_sysfs.h): what it matches, what it refuses, and that no string an
// adapter reports can change the rule's meaning. The rule's syntax is
// checked by a reading of the udev rule grammar of our own, and by
// udevadm verify where the installed udev has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/CtlProgram.h"
#include "cli/PortMapping.h"
#include "platform/serial/udev_rule.h"
#include "tests/platform/serial/fake_sysfs.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// The key keeps its braces, so ATTRS{serial} and ATTRS{idVendor} stay distinct. The value has lost
// its enclosing quotes, and an escaped quote in it has lost its backslash.
struct Assignment {
    std::string key;       // "ATTRS{serial}"
    std::string operation; // "==", "+=" ...
    std::string value;     // unquoted
};

// Reads one rule line as udev does: comma-separated KEY[{attribute}] OP
// "value" pairs, the value ending at the first quote not escaped by a
// backslash. Empty error when the line is well formed and every key is
// used with an operation it allows.
std::string ParseRule(const std::string& line, std::vector<Assignment>* pairs)
{
    // Keys in neither list, such as ENV and RUN, pass with either kind of operation. Only the name
    // before the brace is looked up here.
    const std::vector<std::string> matchOnly{"SUBSYSTEM", "ATTRS", "KERNEL"};
    const std::vector<std::string> assignOnly{"TAG", "SYMLINK"};
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && line[i] == ' ')
            ++i;
    };
    // Each round reads one pair and stops at the end of the line, which is success, or just past a
    // comma. A comma therefore promises another pair: after SUBSYSTEM=="tty", with nothing behind
    // the comma, the next round finds no key at 17.
    while (true) {
        skipSpace();
        Assignment pair;
        const std::size_t keyStart = i;
        while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '_'))
            ++i;
        const std::string base = line.substr(keyStart, i - keyStart);
        if (base.empty())
            return "no key at " + std::to_string(keyStart);
        pair.key = base;
        if (i < line.size() && line[i] == '{') {
            const std::size_t close = line.find('}', i);
            if (close == std::string::npos)
                return "unclosed attribute";
            pair.key = line.substr(keyStart, close + 1 - keyStart);
            i = close + 1;
        }
        skipSpace();
        // The single = must come last: tried first, it would match the start of == and leave the
        // second = where the opening quote is expected. At the end of the line compare sees an
        // empty rest and matches nothing.
        for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
            if (line.compare(i, std::string(op).size(), op) == 0) {
                pair.operation = op;
                i += pair.operation.size();
                break;
            }
        }
        if (pair.operation.empty())
            return "no operation after " + pair.key;
        const bool match = pair.operation == "==" || pair.operation == "!=";
        if (match && std::find(assignOnly.begin(), assignOnly.end(), base) != assignOnly.end())
            return base + " cannot be matched";
        if (!match && std::find(matchOnly.begin(), matchOnly.end(), base) != matchOnly.end())
            return base + " cannot be assigned";
        skipSpace();
        if (i >= line.size() || line[i] != '"')
            return "no quoted value for " + pair.key;
        ++i;
        // The end of the value and its escapes are found in one pass. In A\"B the backslash is
        // skipped and the quote kept, so reading goes on to B; a backslash before anything else
        // stays in the value.
        for (;; ++i) {
            if (i >= line.size())
                return "unclosed value for " + pair.key;
            if (line[i] == '"')
                break;
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"')
                ++i;
            pair.value += line[i];
        }
        ++i;
        // Pairs read before an error stay in the vector, so a caller must look at the returned
        // text before it uses them.
        pairs->push_back(pair);
        skipSpace();
        if (i == line.size())
            return {};
        if (line[i] != ',')
            return "no comma after " + pair.key;
        ++i;
    }
}

// getline drops the newline, and a final newline adds no empty line, so text of two lines that
// ends in a newline gives two entries, not three. Empty text gives none.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The tail begins with a comma so that a serial match can stand between kMatch and it, or be left
// out. The name zorvane-com4 ties it to port 4, which the tests link.
const std::string kTail = R"(, ENV{ID_MM_DEVICE_IGNORE}="1", TAG+="uaccess", SYMLINK+="zorvane-com4")";
const std::string kMatch = R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001")";

// A rule and a message can both be set: without a serial number the rule is still printed, with a
// warning beside it.
struct RuleCase {
    const char* situation;
    std::function<void(FakeSysfs&)> arrange;
    std::optional<std::string> rule; // the rule line; nothing: refused
    std::string message;             // on standard error: a part of it; empty: nothing said
};
TESTSUPPORT_PRINTS_SITUATION(RuleCase)

class UdevRuleTest : public FakeSysfs, public ::testing::WithParamInterface<RuleCase> {};

// Alters the sysfs tree, asks for port 4's rule and compares it whole with the expected line.
// ParseRule then reads the same line, so an expected text that is itself malformed fails too.
TEST_P(UdevRuleTest, MatchesTheAdapterAndNothingElse)
{
    const RuleCase& c = GetParam();
    c.arrange(*this);
    ASSERT_TRUE(ports.Link(4, "/dev/null"));

    const ctl::CommandResult result = ctl::UdevRuleForPort(4, {root.string(), ""});

    if (c.message.empty()) {
        EXPECT_TRUE(result.messages.empty()) << result.messages.front();
    } else {
        ASSERT_EQ(result.messages.size(), 1u);
        EXPECT_NE(result.messages[0].find(c.message), std::string::npos) << result.messages[0];
    }
    // A refusal must leave standard output empty, so that output redirected into a rules file
    // cannot hold part of a rule.
    if (!c.rule) {
        EXPECT_EQ(result.code, ctl::kExitUnavailable);
        EXPECT_EQ(result.output, "");
        return;
    }
    EXPECT_EQ(result.code, ctl::kExitOk);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    EXPECT_EQ(lines[0].rfind("# Zorvane Com4: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], *c.rule);
    std::vector<Assignment> pairs;
    EXPECT_EQ(ParseRule(lines[1], &pairs), "");
}

// The first four cases give a rule and the rest are refused. Put into the rule as it is, the
// serial A1", RUN+="/bin/sh would read ATTRS{serial}=="A1", RUN+="/bin/sh" and so add a command to
// run. A trailing backslash would swallow the closing quote, and * or | would widen the match,
// since udev reads match values as patterns. The final newline in the second case is not part of
// the serial number.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdevRuleTest,
    ::testing::Values(
        RuleCase{"an adapter with a serial number", [](FakeSysfs&) {},
                 kMatch + R"(, ATTRS{serial}=="A50285BI")" + kTail, ""},
        RuleCase{"a serial number with inner spaces and punctuation",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "SN 12-34_56.7:8\n"); },
                 kMatch + R"(, ATTRS{serial}=="SN 12-34_56.7:8")" + kTail, ""},
        RuleCase{"an adapter without a serial number", [](FakeSysfs& t) { fs::remove(t.adapter / "serial"); },
                 kMatch + kTail, "two such adapters would both match"},
        RuleCase{"an empty serial number", [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "\n"); },
                 kMatch + kTail, "two such adapters would both match"},
        RuleCase{"a quote that would end the value and add a key",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", R"(A1", RUN+="/bin/sh)"); }, std::nullopt,
                 "cannot hold"},
        RuleCase{"a backslash that would escape the closing quote",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "A1\\"); }, std::nullopt, "cannot hold"},
        RuleCase{"a newline that would start another rule",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "A1\nACTION==\"add\", RUN+=\"/bin/sh\""); },
                 std::nullopt, "cannot hold"},
        RuleCase{"a pattern that would match every adapter",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "*"); }, std::nullopt, "cannot hold"},
        RuleCase{"an alternative that would match another adapter",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "A1|B2"); }, std::nullopt, "cannot hold"},
        RuleCase{"a substitution", [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "A$env{HOME}"); },
                 std::nullopt, "cannot hold"},
        RuleCase{"bytes that are not ASCII", [](FakeSysfs& t) { WriteFile(t.adapter / "serial", "A\xc3\xa9"); },
                 std::nullopt, "cannot hold"},
        RuleCase{"a leading space", [](FakeSysfs& t) { WriteFile(t.adapter / "serial", " A1"); }, std::nullopt,
                 "cannot hold"},
        RuleCase{"a serial number cut at the read bound",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "serial", std::string(1000, 'S')); }, std::nullopt,
                 "too long"},
        RuleCase{"a vendor id with a quote in it",
                 [](FakeSysfs& t) { WriteFile(t.adapter / "idVendor", "04\"3"); }, std::nullopt,
                 "not four hex digits"},
        RuleCase{"no product id", [](FakeSysfs& t) { fs::remove(t.adapter / "idProduct"); }, std::nullopt,
                 "not four hex digits"},
        RuleCase{"no USB device above the tty",
                 [](FakeSysfs& t) {
                     // The hub carries an idVendor of its own, so both files go; with only the
                     // adapter's removed, a USB device would still stand above the tty.
                     fs::remove(t.adapter / "idVendor");
                     fs::remove(t.hub / "idVendor");
                 },
                 std::nullopt, "no USB device above it"},
        RuleCase{"a character device of another class",
                 [](FakeSysfs& t) {
                     // create_directory_symlink fails on a path that exists, so the old entry goes
                     // first. The new link ends in mem, not tty.
                     fs::remove(t.tty / "subsystem");
                     fs::create_directory_symlink(t.root / "class/mem", t.tty / "subsystem");
                 },
                 std::nullopt, "not a terminal device"},
        RuleCase{"no device table in sysfs", [](FakeSysfs& t) { fs::remove_all(t.root / "dev"); }, std::nullopt,
                 "sysfs does not show what the device is"}),
    testsupport::SituationName{});

TEST_F(FakeSysfs, UdevRuleSaysWhatItIsForAndNamesTheLinkItMakes)
{
    ASSERT_TRUE(ports.Link(4, "/dev/null"));

    const ctl::CommandResult result = ctl::UdevRuleForPort(4, {root.string(), ""});

    ASSERT_EQ(result.code, ctl::kExitOk);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "# Zorvane Com4: the USB serial adapter 0403:6001 serial A50285BI as /dev/zorvane-com4, "
                        "open to the user at the seat, not probed by ModemManager");
    std::vector<Assignment> pairs;
    ASSERT_EQ(ParseRule(lines[1], &pairs), "");
    ASSERT_FALSE(pairs.empty());
    // This relies on SYMLINK being the last pair of the rule; with a key added after it, the test
    // would have to search for it.
    EXPECT_EQ(pairs.back().key, "SYMLINK");
    EXPECT_EQ("/dev/" + pairs.back().value, serial::UdevRuleDeviceName(4));
}

// Port 5 has no link in the ports directory, so there is no device to look up, though the sysfs
// tree itself is complete.
TEST_F(FakeSysfs, UdevRuleRefusesAPortWithoutAnEntry)
{
    const ctl::CommandResult result = ctl::UdevRuleForPort(5, {root.string(), ""});

    EXPECT_EQ(result.code, ctl::kExitUnavailable);
    EXPECT_EQ(result.output, "");
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_NE(result.messages[0].find("map it first"), std::string::npos) << result.messages[0];
}

// map on the same tree: /dev/null stands for the adapter's device node.
TEST_F(FakeSysfs, MapLinksAnAdapterByItsByIdNameOrSuggestsARule)
{
    // The by-id directory starts empty: nothing in it leads to the device, so the entry gets the
    // node's own path and the user a hint about a stable name.
    const std::string byId = ports.ConfigHome() + "/by-id";
    fs::create_directory(byId);
    const ctl::DeviceRoots roots{root.string(), byId};

    ctl::CommandResult result = ctl::MapPort(3, "/dev/null", roots);
    EXPECT_EQ(result.code, ctl::kExitOk);
    EXPECT_EQ(fs::read_symlink(ports.Entry(3)), "/dev/null");
    // The second message comes with the first mapping only; the later call on the same directory
    // expects just one.
    ASSERT_EQ(result.messages.size(), 2u) << "and the word that the directory now defines the ports";
    EXPECT_NE(result.messages[1].find("now defines the ports"), std::string::npos) << result.messages[1];
    EXPECT_EQ(result.messages[0], "no name in " + byId + " leads to /dev/null: the link names the device node, "
                                  "which may change when adapters are plugged in another order; for a stable "
                                  "name install a udev rule (zorvane-ctl udev-rule Com3) and map Com3 to "
                                  "/dev/zorvane-com3");

    // The by-id name now leads to /dev/null too, so the same request stores that name instead of
    // the path it was given. The entry from the first call is still there, hence the message about
    // a replacement.
    const std::string stable = byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_symlink("/dev/null", stable);
    result = ctl::MapPort(3, "/dev/null", roots);
    EXPECT_EQ(result.code, ctl::kExitOk);
    EXPECT_EQ(fs::read_symlink(ports.Entry(3)), stable);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0], "Com3 was /dev/null before: replaced");
}

// The grammar reading above must itself tell a broken line.
TEST(UdevRuleGrammar, TellsMalformedLines)
{
    struct Case {
        std::string line;
        bool wellFormed;
    };
    // The malformed ones fail in turn at an unclosed value, a missing comma, a match key that is
    // assigned, an assignment key that is matched, and a comma with no key after it.
    const std::vector<Case> cases{
        {R"(SUBSYSTEM=="tty", SYMLINK+="x")", true},
        {R"(ATTRS{serial}=="A\"B", TAG+="uaccess")", true},
        {R"(SUBSYSTEM=="tty", ATTRS{serial}=="A1", RUN+="/bin/sh)", false},
        {R"(SUBSYSTEM=="tty" SYMLINK+="x")", false},
        {R"(SUBSYSTEM="tty")", false},
        {R"(SYMLINK=="x")", false},
        {R"(SUBSYSTEM=="tty",)", false},
    };
    for (const Case& c : cases) {
        std::vector<Assignment> pairs;
        EXPECT_EQ(ParseRule(c.line, &pairs).empty(), c.wellFormed) << c.line;
    }
}

// udevadm verify came with systemd 253; Debian 12's udev may lack it.
TEST_F(FakeSysfs, UdevadmVerifyAcceptsTheRule)
{
    std::string udevadm;
    for (const char* candidate : {"/usr/bin/udevadm", "/bin/udevadm", "/usr/sbin/udevadm", "/sbin/udevadm"})
        if (::access(candidate, X_OK) == 0) {
            udevadm = candidate;
            break;
        }
    if (udevadm.empty())
        GTEST_SKIP() << "udevadm is not installed";
    // Asking for help shows whether the command exists without checking a rule, so an older udev
    // skips the test rather than failing it.
    const testsupport::ProgramResult help = testsupport::RunProgram(udevadm, {"verify", "--help"});
    if (help.exitCode != 0)
        GTEST_SKIP() << "this udevadm has no verify command";

    // The order matters: the serial file is removed for good, so the round that needs it comes
    // first. The second round covers the shorter rule, which has no ATTRS{serial} match.
    for (const bool withSerial : {true, false}) {
        SCOPED_TRACE(withSerial ? "with a serial number" : "without a serial number");
        if (!withSerial)
            fs::remove(adapter / "serial");
        ASSERT_TRUE(ports.Link(4, "/dev/null"));
        const ctl::CommandResult result = ctl::UdevRuleForPort(4, {root.string(), ""});
        ASSERT_EQ(result.code, ctl::kExitOk);
        const std::string file = ports.ConfigHome() + "/70-zorvane.rules";
        WriteFile(file, result.output);
        const testsupport::ProgramResult verified = testsupport::RunProgram(udevadm, {"verify", file});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    }
}

} // namespace
