// The help, the manual page, the systemd unit and the example environment
// file tell the same story as the command line parser.
#include "server/app/ServerOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/Protocol.h"
#include "server/app/DescriptorLimit.h"
#include "server/control/ControlServer.h"
#include "server/flrig/FlrigConnection.h"
#include "server/flrig/FlrigServer.h"
#include "server/net/ConnectionGate.h"
#include "server/ptt/KeyRecord.h"
#include "server/ptt/PttSequencer.h"
#include "server/rigctl/RigctlSession.h"
#include "server/web/WebServer.h"
#include "tests/support/manual_page.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

using testsupport::Lines;
using testsupport::ManualOptions;
using testsupport::ManualRunningText;
using testsupport::OneBlank;
using testsupport::OptionNames;
using testsupport::ReadFile;


std::string HelpRunningText() { return OneBlank(server::HelpText()); }

// The options the help lists: the lines of its Options block that begin
// with an option.
std::set<std::string> HelpOptions()
{
    std::set<std::string> names;
    bool inOptions = false;
    for (const std::string& line : Lines(server::HelpText())) {
        if (line.starts_with("Options"))
            inOptions = true;
        else if (inOptions && line.empty())
            break;
        else if (inOptions && line.starts_with("  -"))
            for (const std::string& name : OptionNames(line.substr(0, line.find("  ", 2))))
                names.insert(name);
    }
    return names;
}

TEST(ServerDocumentation, HelpAndManualPageListTheSameOptionsAndTheParserKnowsThem)
{
    const std::set<std::string> help = HelpOptions();
    const std::set<std::string> manual = ManualOptions(ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE));
    EXPECT_EQ(help, manual);
    for (const char* name : {"--port", "--listen", "--flrig", "--web", "--web-token", "--rig", "--lead", "--tail",
                             "--tx-timeout", "--poll", "--allow", "--control", "--verbose", "-v", "--help", "-h",
                             "--version"})
        EXPECT_TRUE(help.contains(name)) << name;
    for (const std::string& name : help) {
        const std::string error = server::ParseServerOptions({name}).error;
        EXPECT_FALSE(error.starts_with("unknown option")) << name << ": " << error;
    }
}

TEST(ServerDocumentation, DefaultsAndLimitsAreTheParsersOwn)
{
    const server::ServerOptions defaults = server::ParseServerOptions({});
    ASSERT_EQ(defaults.error, "");
    ASSERT_EQ(defaults.listen.size(), 1u);
    ASSERT_TRUE(defaults.flrig);
    ASSERT_TRUE(defaults.web);
    const std::vector<std::string> texts = {
        server::EndpointText(defaults.listen[0]),
        server::EndpointText(*defaults.flrig),
        server::EndpointText(*defaults.web),
        "default " + std::to_string(defaults.lead.count()),
        "default " + std::to_string(defaults.tail.count()),
        "default " + std::to_string(defaults.txTimeout.count()),
        "default " + std::to_string(defaults.poll.count()),
        "0 ... " + std::to_string(server::kLongestLeadOrTail.count()),
        "0 ... " + std::to_string(server::kLongestTxTimeout.count()),
        "0 ... " + std::to_string(server::kLongestPoll.count()),
        std::to_string(server::kConnectionLimit) + " connections",
    };
    const std::string help = HelpRunningText();
    const std::string manual = ManualRunningText(ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE));
    for (const std::string& text : texts) {
        EXPECT_NE(help.find(text), std::string::npos) << "help: " << text;
        EXPECT_NE(manual.find(text), std::string::npos) << "manual page: " << text;
    }
}

// "2 s", or "150 ms" for a time that is not whole seconds, as the page
// writes them.
std::string TimeText(std::chrono::milliseconds time)
{
    return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + " s" : std::to_string(time.count()) + " ms";
}

// Each limit in the LIMITS section, its figure read from the code that
// enforces it: a limit changed in the code and not on the page fails here.
TEST(ServerDocumentation, LimitsSectionGivesTheServersOwnFigures)
{
    const std::string source = ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE);
    const std::size_t start = source.find(".SH LIMITS\n");
    ASSERT_NE(start, std::string::npos);
    const std::string limits = ManualRunningText(source.substr(start, source.find("\n.SH ", start + 1) - start));
    const server::RigctlSession::Timing rigctl;
    const std::vector<std::string> texts = {
        "rigctl request line at most " + std::to_string(server::RigctlSession::kMaxLineBytes) + " bytes",
        "rigctl answer within " + TimeText(rigctl.answerDeadline),
        "PTT answer within " + TimeText(server::SequencerSettings{}.answerWithin),
        "rigctl client that does not read let go after " + TimeText(rigctl.writeStall),
        "flrig header block at most " + std::to_string(server::FlrigConnection::kHeaderLimit) + " bytes",
        "flrig body at most " + std::to_string(server::FlrigConnection::kBodyLimit) + " bytes",
        "flrig request or response within " + TimeText(server::FlrigServer::kStallTimeout),
        "web header block at most " + std::to_string(server::WebServer::kHeaderLimit) + " bytes",
        "web body at most " + std::to_string(server::WebServer::kBodyLimit) + " bytes",
        "web request or response within " + TimeText(server::WebServer::kRequestTimeout),
        "pinged after " + TimeText(server::WebServer::kSocketIdle / 2),
        "taken for gone after " + TimeText(server::WebServer::kSocketIdle),
        "at most " + std::to_string(server::WebServer::kLogBacklog) + " log lines waiting",
        "at most " + std::to_string(server::WebServer::kQueueLimit) + " of them",
        "connections at most " + std::to_string(server::kConnectionLimit) + " open",
        "control request line at most " + std::to_string(control::kMaxLine) + " bytes",
        "control client that does not read let go when " +
            std::to_string(server::ControlSession::kOutputLimit / 1024) + " KiB wait for it",
        "or after " + TimeText(server::ControlSession::kWriteStall) + " in which it took none of what waits",
        "control connections at most " + std::to_string(server::ControlServer::kMaxConnections) + " open",
        "a connection being admitted and " + std::to_string(server::kDescriptorMargin) + " more",
        "When not even " + std::to_string(server::kFewestConnections) + " connections fit, the server does not start",
    };
    for (const std::string& text : texts)
        EXPECT_NE(limits.find(text), std::string::npos) << text << "\nin: " << limits;
}

// Why the lead and the tail are short: the page gives the parser's limit
// and the sequencer's time to answer.
TEST(ServerDocumentation, LeadAndTailLimitIsExplainedWithTheAnswerTime)
{
    const std::string manual = ManualRunningText(ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE));
    const std::string text = "The lead and the tail count toward the " +
                             TimeText(server::SequencerSettings{}.answerWithin) +
                             " in which a PTT command is answered";
    EXPECT_NE(manual.find(text), std::string::npos) << text;
    const std::string limit = "each is at most " + std::to_string(server::kLongestLeadOrTail.count()) + " ms";
    EXPECT_NE(manual.find(limit), std::string::npos) << limit;
    const std::string error = server::ParseServerOptions({"--rig", "h:1", "--lead", "1000"}).error;
    EXPECT_NE(error.find(TimeText(server::SequencerSettings{}.answerWithin)), std::string::npos) << error;
}

// The key record's file, as the page, the help and the unit name it: the
// one KeyRecord makes, with the runtime directory as a variable.
TEST(ServerDocumentation, KeyRecordIsWhereTheDocumentationSays)
{
    const sim::ScopedPortsDirectory home(sim::Home::Whole);
    ASSERT_TRUE(home.Error().empty()) << home.Error();
    const std::string runtime = home.Root() + "/runtime";
    const std::string path = server::KeyRecord::DefaultPath("PORT");
    ASSERT_TRUE(path.starts_with(runtime + "/")) << path;
    const std::string named = "$XDG_RUNTIME_DIR" + path.substr(runtime.size());
    const std::string directory = named.substr(0, named.rfind('/'));

    const std::string source = ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE);
    const std::size_t files = source.find(".SH FILES\n");
    ASSERT_NE(files, std::string::npos);
    EXPECT_NE(ManualRunningText(source.substr(files)).find(named), std::string::npos) << named;
    const std::size_t failSafes = source.find(".SH FAIL-SAFES\n");
    ASSERT_NE(failSafes, std::string::npos);
    EXPECT_NE(ManualRunningText(source.substr(failSafes, files - failSafes)).find(named), std::string::npos)
        << named;
    EXPECT_NE(HelpRunningText().find(directory), std::string::npos) << directory;
    EXPECT_NE(ReadFile(ZORVANE_TEST_SERVER_UNIT).find(directory), std::string::npos) << directory;
}

// The names of an enumeration of the protocol, read from the code: each
// value from the first until the one that has no name.
template <typename Enum>
std::vector<std::string> AllNames(const char* (*name)(Enum))
{
    std::vector<std::string> names;
    for (int value = 0; *name(static_cast<Enum>(value)) != '\0'; ++value)
        names.emplace_back(name(static_cast<Enum>(value)));
    return names;
}

// The keys of the object and of the objects in it.
void AddKeys(const nlohmann::json& object, std::set<std::string>& keys)
{
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
        if (value.is_object())
            AddKeys(value, keys);
    }
}

// The CONTROL SOCKET section names every request, every field of an
// answer, every outcome, every event and every field of each, as the
// protocol's code writes them: one added to the code and not to the page
// fails here.
TEST(ServerDocumentation, ControlSocketSectionGivesTheWholeProtocol)
{
    const std::string source = ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE);
    const std::size_t start = source.find(".SH CONTROL SOCKET\n");
    ASSERT_NE(start, std::string::npos);
    const std::string section = ManualRunningText(source.substr(start, source.find("\n.SH ", start + 1) - start));

    std::vector<std::string> quoted; // each to be found in quotes
    const std::vector<std::string> requests = AllNames(control::RequestText);
    EXPECT_EQ(requests.size(), 6u);
    for (const std::string& request : requests)
        EXPECT_NE(section.find("{\"request\":\"" + request + "\""), std::string::npos) << request;
    for (const char* field : {"id", "confirmed", "log"})
        quoted.emplace_back(field);

    const std::vector<std::string> outcomes = AllNames(control::OutcomeText);
    EXPECT_EQ(outcomes.size(), 9u);
    quoted.insert(quoted.end(), outcomes.begin(), outcomes.end());
    const std::vector<std::string> units = AllNames(control::UnitText);
    quoted.insert(quoted.end(), units.begin(), units.end());
    const std::vector<std::string> events = AllNames(control::EventText);
    EXPECT_EQ(events.size(), 5u);
    quoted.insert(quoted.end(), events.begin(), events.end());

    std::set<std::string> keys;
    AddKeys(control::ToJson(control::Answer{}), keys);
    control::Station station;
    station.keyed = control::Keyer{};
    station.transceiver = control::Transceiver{};
    station.txTimeout = control::TxTimeout{};
    for (const std::string& name : events) {
        control::Event event;
        event.kind = static_cast<control::EventKind>(std::find(events.begin(), events.end(), name) - events.begin());
        event.station = station;
        AddKeys(control::ToJson(event), keys);
    }
    quoted.insert(quoted.end(), keys.begin(), keys.end());

    for (const std::string& name : quoted)
        EXPECT_NE(section.find("\"" + name + "\""), std::string::npos) << name;
    // The limits the section gives are the code's.
    EXPECT_NE(section.find("longer than " + std::to_string(control::kMaxLine) + " bytes"), std::string::npos);
}

// The time the server tries to unkey at a stop signal, as the page and
// the unit's comment give it, fits in the unit's TimeoutStopSec, which the
// page names.
TEST(ServerDocumentation, StopTimeFitsTheUnitsTimeoutStopSec)
{
    std::string stopSec;
    for (const std::string& line : Lines(ReadFile(ZORVANE_TEST_SERVER_UNIT)))
        if (line.starts_with("TimeoutStopSec="))
            stopSec = line.substr(std::string("TimeoutStopSec=").size());
    ASSERT_FALSE(stopSec.empty());
    const std::string manual = ManualRunningText(ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE));
    EXPECT_NE(manual.find("TimeoutStopSec=" + stopSec + " of zorvaned.service"), std::string::npos) << stopSec;

    const std::string trying = "trying for up to ";
    const std::size_t at = manual.find(trying);
    ASSERT_NE(at, std::string::npos);
    const std::string seconds = manual.substr(at + trying.size(), manual.find(' ', at + trying.size()) -
                                                                       at - trying.size());
    EXPECT_LT(std::stoi(seconds), std::stoi(stopSec));
    EXPECT_NE(OneBlank(ReadFile(ZORVANE_TEST_SERVER_UNIT)).find("tries for up to " + seconds + " s"),
              std::string::npos)
        << seconds;
}

TEST(ServerDocumentation, ExitCodesAreDocumentedInBoth)
{
    const std::string manual = ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE);
    const std::string exitStatus = manual.substr(manual.find(".SH EXIT STATUS"));
    for (const int code :
         {server::kExitOk, server::kExitFailed, server::kExitUnavailable, server::kExitUsage, server::kExitTryAgain}) {
        EXPECT_NE(server::HelpText().find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
        EXPECT_NE(exitStatus.find(".TP\n.B " + std::to_string(code) + "\n"), std::string::npos) << code;
    }
}

TEST(ServerDocumentation, ManualPageCarriesTheVersionAndNoPlaceholder)
{
    const std::string manual = ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE);
    ASSERT_FALSE(manual.empty()) << ZORVANE_TEST_SERVER_MAN_PAGE;
    EXPECT_TRUE(manual.starts_with(".TH ZORVANED 1 \"\" \"" + server::VersionText() + "\""));
    EXPECT_EQ(manual.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

// The unit runs the installed program with the options of the environment
// file that the help and the manual page name.
TEST(ServerDocumentation, UnitRunsTheInstalledProgramWithTheDocumentedEnvironmentFile)
{
    const std::string unit = ReadFile(ZORVANE_TEST_SERVER_UNIT);
    ASSERT_FALSE(unit.empty()) << ZORVANE_TEST_SERVER_UNIT;
    EXPECT_EQ(unit.find('@'), std::string::npos) << "a placeholder was left unfilled";
    const std::vector<std::string> lines = Lines(unit);
    const auto has = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("ExecStart=" ZORVANE_TEST_INSTALL_BINDIR "/zorvaned $ZORVANED_OPTIONS"));
    EXPECT_TRUE(has("EnvironmentFile=-%h/.config/zorvane/zorvaned.env"));
    // A set-up to mend and a usage error are not restarted; an address not
    // there yet is, as is anything else that fails.
    EXPECT_TRUE(has("Restart=on-failure"));
    // The stop signal reaches the server alone: the rigctld it runs must
    // outlive the unkey it carries.
    EXPECT_TRUE(has("KillMode=mixed"));
    EXPECT_TRUE(has("RestartPreventExitStatus=" + std::to_string(server::kExitUnavailable) + " " +
                    std::to_string(server::kExitUsage)));
    EXPECT_NE(server::HelpText().find("~/.config/zorvane/zorvaned.env"), std::string::npos);
    EXPECT_NE(ManualRunningText(ReadFile(ZORVANE_TEST_SERVER_MAN_PAGE)).find("~/.config/zorvane/zorvaned.env"), std::string::npos);
}

// Each example line of the environment file is a good command line, split
// at blanks as systemd splits $ZORVANED_OPTIONS.
TEST(ServerDocumentation, EnvironmentFileExamplesAreGoodCommandLines)
{
    const std::string start = "#ZORVANED_OPTIONS=\"";
    int examples = 0;
    for (const std::string& line : Lines(ReadFile(ZORVANE_TEST_SERVER_ENV_EXAMPLE))) {
        if (!line.starts_with(start))
            continue;
        ++examples;
        ASSERT_TRUE(line.size() > start.size() && line.ends_with('"')) << line;
        std::vector<std::string> args;
        std::istringstream words(line.substr(start.size(), line.size() - start.size() - 1));
        for (std::string word; words >> word;)
            args.push_back(word);
        const server::ServerOptions options = server::ParseServerOptions(args);
        EXPECT_EQ(options.error, "") << line;
        EXPECT_EQ(options.action, server::ServerOptions::Action::Run) << line;
    }
    EXPECT_GE(examples, 3);
}

} // namespace
