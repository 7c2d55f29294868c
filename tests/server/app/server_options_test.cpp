// The command line of zorvaned: what a good line gives, and the one error
// a wrong line gives.
#include "server/app/ServerOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using server::ServerOptions;

// Joins the parts with commas, in their order, so that one option given several times can be
// compared as one word. No parts give an empty text, which is how "rig-conf=" comes to mean that
// nothing was configured. The parts are not quoted or escaped: a part with a comma in it would
// read as two. For --rig-conf that cannot arise, as the parser refuses a value with ','.
std::string Joined(const std::vector<std::string>& parts)
{
    // Grows part by part and also tells, by being empty, that no separator is due yet.
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}

// The parsed line as words "field=value", one a field, for a case to name
// the ones it is about.
std::vector<std::string> Words(const ServerOptions& options)
{
    std::vector<std::string> listen;
    // EndpointText puts an IPv6 address back in its brackets and keeps a port of 0 as 0, so a case
    // can write the address just as it stands on the command line.
    for (const auto& endpoint : options.listen)
        listen.push_back(server::EndpointText(endpoint));
    // The networks as the parser understood them, not as they were typed, which lets a case see a
    // prefix length that was filled in or converted.
    std::vector<std::string> allow;
    for (const server::AllowedNetwork& network : options.allow)
        allow.push_back(network.Text());
    // Whatever is neither Run nor Help reads "version". An action added to the enumeration needs a
    // branch of its own here, or its cases would pass as "version".
    const char* action = options.action == ServerOptions::Action::Run    ? "run"
                         : options.action == ServerOptions::Action::Help ? "help"
                                                                         : "version";
    // A setting that is absent gets a word in place of its value, such as "scan", "off", "none" or
    // "default", so that a case can ask for the absence too. The unit after a time is written here
    // by hand, as count() gives the bare number: "lead=20ms" but "poll=1s". controlOff is looked
    // at before the path, so "off" wins over it. A new option needs its word in this list before a
    // case can name it. Where both sides of a '+' would be plain literals or pointers, the first
    // is made a std::string, as two pointers cannot be added.
    return {
        std::string("action=") + action,
        "port=" + (options.port ? std::to_string(*options.port) : "scan"),
        "listen=" + Joined(listen),
        "flrig=" + (options.flrig ? server::EndpointText(*options.flrig) : "off"),
        "web=" + (options.web ? server::EndpointText(*options.web) : "off"),
        "web-token=" + (options.webToken.empty() ? "default" : options.webToken),
        "rig=" + (options.rig ? options.rig->Text() : "none"),
        "rig-model=" + (options.rigModel ? std::to_string(*options.rigModel) : "none"),
        "rig-device=" + options.rigDevice,
        "rig-speed=" + (options.rigSpeed ? std::to_string(*options.rigSpeed) : "default"),
        "rig-conf=" + Joined(options.rigConf),
        "rig-ptt=" + options.rigPtt,
        "rig-ptt-device=" + options.rigPttDevice,
        std::string("rig-ptt-none=") + (options.RigPttNone() ? "yes" : "no"),
        "lead=" + std::to_string(options.lead.count()) + "ms",
        "tail=" + std::to_string(options.tail.count()) + "ms",
        "tx-timeout=" + std::to_string(options.txTimeout.count()) + "s",
        "poll=" + std::to_string(options.poll.count()) + "s",
        "allow=" + Joined(allow),
        "control=" + (options.controlOff ? std::string("off") : options.control.value_or("default")),
        std::string("verbose=") + (options.verbose ? "yes" : "no"),
    };
}

// One command line that must be accepted. The expected words are only those the case is about; a
// field left out is not checked, so a default that matters has to be named, as the first case does
// for nearly every field.
struct GoodCase {
    // What is special about the line, in words. It should differ from the other cases of the
    // suite, as GoogleTest does not accept two parameterised tests of one name in a suite.
    const char* situation;
    // The arguments without the program's name: an empty list stands for zorvaned called bare.
    // Each element is one word as the shell would hand it over, so an option and its value are two
    // elements unless an equals sign ties them together.
    std::vector<std::string> args;
    std::vector<std::string> expected; // words of Words() the line must give
};
TESTSUPPORT_PRINTS_SITUATION(GoodCase)

class GoodLineTest : public ::testing::TestWithParam<GoodCase> {};

// Parses the case's line, turns the result into words and looks for each expected one. Nothing is
// run, bound or opened by the test itself; it compares only what the parser returns.
TEST_P(GoodLineTest, GivesTheOptions)
{
    // A reference is enough, as GoogleTest keeps the parameter alive for as long as the test runs.
    const GoodCase& c = GetParam();
    const ServerOptions options = server::ParseServerOptions(c.args);
    // An expectation and not an assertion, so that after an unexpected error the words below are
    // still compared and the failure shows what the parser made of the line as well as why it
    // refused it.
    EXPECT_EQ(options.error, "");
    // Made once, before the loop, since the search for every expected word and the message of a
    // failure use the same list.
    const std::vector<std::string> words = Words(options);
    // A word has to match in full, field and value, so "lead=8ms" is not found in "lead=80ms", and
    // a field misspelt in a case fails instead of passing unnoticed. The order of the expected
    // words does not matter. On failure the whole list is printed, which shows the value the field
    // really has.
    for (const std::string& word : c.expected)
        EXPECT_NE(std::find(words.begin(), words.end(), word), words.end())
            << word << " not among " << ::testing::PrintToString(words);
}

// Limits are tried at the last value that still passes: a lead of 0 and 80, a time-out of 3600, a
// poll of 60, and a control path of 1 + 106 = 107 bytes; BadLineTest takes the next value up. The
// first --listen or --allow replaces the default and further ones add to it. The last cases fix a
// rank: help wins over version, and both win over a faulty line, wherever they stand in it.
// "--lead 5" without a rig would be an error, yet with --version behind it the error stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoodLineTest,
    ::testing::Values(
        GoodCase{"no arguments take every default",
                 {},
                 {"action=run", "port=scan", "listen=127.0.0.1:4532", "flrig=127.0.0.1:12345",
                  "web=127.0.0.1:4540", "web-token=default", "rig=none", "rig-model=none", "rig-ptt=RIG",
                  "lead=20ms", "tail=20ms", "tx-timeout=300s", "poll=1s", "allow=127.0.0.0/8,::1/128",
                  "control=default", "verbose=no"}},
        GoodCase{"port as the next word", {"--port", "Com3"}, {"port=3"}},
        GoodCase{"port after an equals sign in any letter case", {"--port=cOM16"}, {"port=16"}},
        GoodCase{"listen given replaces the default", {"--listen", "127.0.0.1:4600"}, {"listen=127.0.0.1:4600"}},
        GoodCase{"listen on IPv4 and IPv6 at once",
                 {"--listen", "0.0.0.0:4532", "--listen=[::1]:4533"},
                 {"listen=0.0.0.0:4532,[::1]:4533"}},
        GoodCase{"port 0 lets the system choose, more than once",
                 {"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--flrig", "[::1]:0"},
                 {"listen=127.0.0.1:0,127.0.0.1:0", "flrig=[::1]:0"}},
        GoodCase{"the same port on two addresses", {"--listen", "127.0.0.1:4532", "--listen", "[::1]:4532"},
                 {"listen=127.0.0.1:4532,[::1]:4532"}},
        GoodCase{"flrig elsewhere", {"--flrig=[::]:12345"}, {"flrig=[::]:12345"}},
        GoodCase{"flrig off", {"--flrig", "off"}, {"flrig=off", "listen=127.0.0.1:4532"}},
        GoodCase{"web panel on every address with its token file",
                 {"--web", "0.0.0.0:4540", "--web-token=/etc/zorvane-token"},
                 {"web=0.0.0.0:4540", "web-token=/etc/zorvane-token", "flrig=127.0.0.1:12345"}},
        GoodCase{"web panel off", {"--web=off"}, {"web=off", "listen=127.0.0.1:4532"}},
        GoodCase{"web panel on IPv6 loopback, port chosen", {"--web", "[::1]:0"}, {"web=[::1]:0"}},
        GoodCase{"rig by host name", {"--rig", "shack-pc.local:4532"}, {"rig=shack-pc.local:4532"}},
        GoodCase{"rig by a name with a final dot", {"--rig", "rig1.example.:4532"}, {"rig=rig1.example.:4532"}},
        GoodCase{"rig by IPv6 address", {"--rig", "[fd00::5]:4532"}, {"rig=[fd00::5]:4532"}},
        GoodCase{"rig on this machine with lead and tail at their limits",
                 {"--rig", "127.0.0.1:4534", "--lead", "0", "--tail=80"},
                 {"rig=127.0.0.1:4534", "lead=0ms", "tail=80ms", "listen=127.0.0.1:4532"}},
        GoodCase{"lead at its limit, tail at none", {"--rig", "h:1", "--lead=80", "--tail", "0"},
                 {"lead=80ms", "tail=0ms"}},
        GoodCase{"rig on another machine at the port listened on everywhere",
                 {"--listen", "0.0.0.0:4532", "--rig", "192.168.1.20:4532"},
                 {"rig=192.168.1.20:4532"}},
        GoodCase{"rig on another loopback address than the one listened on",
                 {"--rig", "127.0.0.2:4532"}, {"rig=127.0.0.2:4532"}},
        GoodCase{"rig run by the server, the dummy rig with the defaults",
                 {"--rig-model", "1", "--rig-device", "/dev/null"},
                 {"rig=none", "rig-model=1", "rig-device=/dev/null", "rig-speed=default", "rig-conf=", "rig-ptt=RIG",
                  "rig-ptt-device=", "rig-ptt-none=no", "lead=20ms"}},
        GoodCase{"rig run by the server with every setting",
                 {"--rig-model=3073", "--rig-device", "/dev/ttyUSB1", "--rig-speed", "38400", "--rig-conf",
                  "serial_handshake=None", "--rig-conf=rts_state=OFF", "--rig-ptt", "DTR", "--rig-ptt-device",
                  "/dev/ttyUSB2", "--lead", "40", "--tail=10"},
                 {"rig-model=3073", "rig-device=/dev/ttyUSB1", "rig-speed=38400",
                  "rig-conf=serial_handshake=None,rts_state=OFF", "rig-ptt=DTR", "rig-ptt-device=/dev/ttyUSB2",
                  "lead=40ms", "tail=10ms"}},
        GoodCase{"rig PTT type in any letter case, NONE switching the unit only",
                 {"--rig-model", "1", "--rig-device", "/dev/null", "--rig-ptt", "none"},
                 {"rig-ptt=NONE", "rig-ptt-none=yes"}},
        GoodCase{"rig configuration value with an equals sign", {"--rig-model", "1", "--rig-device", "x",
                 "--rig-conf", "a_b=c=d"}, {"rig-conf=a_b=c=d"}},
        GoodCase{"leading zeros in a time are still decimal", {"--rig", "h:1", "--lead", "007"}, {"lead=7ms"}},
        GoodCase{"time-out and poll off", {"--tx-timeout", "0", "--poll=0"}, {"tx-timeout=0s", "poll=0s"}},
        GoodCase{"time-out and poll at their limits", {"--tx-timeout=3600", "--poll", "60"},
                 {"tx-timeout=3600s", "poll=60s"}},
        GoodCase{"allow replaces the default",
                 {"--allow", "192.168.1.0/24", "--allow", "10.0.0.5", "--allow=fd00::/8", "--allow", "::1"},
                 {"allow=192.168.1.0/24,10.0.0.5/32,fd00::/8,::1/128"}},
        GoodCase{"allow an IPv4-mapped network as the IPv4 one", {"--allow", "::ffff:10.0.0.0/104"},
                 {"allow=10.0.0.0/8"}},
        GoodCase{"allow everyone, explicitly", {"--allow", "0.0.0.0/0", "--allow", "::/0"},
                 {"allow=0.0.0.0/0,::/0"}},
        GoodCase{"control socket elsewhere", {"--control", "/srv/station/zorvaned.socket"},
                 {"control=/srv/station/zorvaned.socket"}},
        GoodCase{"control socket path at its longest", {"--control=/" + std::string(106, 'c')},
                 {"control=/" + std::string(106, 'c')}},
        GoodCase{"control socket off", {"--control", "off"}, {"control=off"}},
        GoodCase{"short verbose", {"-v"}, {"verbose=yes"}},
        GoodCase{"long verbose twice", {"--verbose", "--verbose"}, {"verbose=yes"}},
        GoodCase{"help", {"--help"}, {"action=help"}},
        GoodCase{"short help", {"-h"}, {"action=help"}},
        GoodCase{"version", {"--version"}, {"action=version"}},
        GoodCase{"help wins over version", {"--version", "--help"}, {"action=help"}},
        GoodCase{"help wins over a wrong line", {"--port", "Com99", "frob", "--help"}, {"action=help"}},
        GoodCase{"version wins over a wrong line", {"--lead", "5", "--version"}, {"action=version"}}),
    testsupport::SituationName{});

// One command line that must be refused, with the one message it gets. A line with several faults
// still has a single message, so the case also fixes which fault is reported.
struct BadCase {
    const char* situation;
    // Everything but the fault in question should be in order: the cases for a bad --lead also
    // give "--rig h:1", since a lead without a rig is a fault of its own and would blur what is
    // being tested.
    std::vector<std::string> args;
    // The complete message and not a part of it. It is a std::string because some messages are put
    // together from pieces, as LeadTooLong does, and the case must own the result.
    std::string error;
};
TESTSUPPORT_PRINTS_SITUATION(BadCase)

class BadLineTest : public ::testing::TestWithParam<BadCase> {};

// Checks the message and the action of a refused line. The other fields are left alone: nothing is
// promised here about what they hold once there is an error.
TEST_P(BadLineTest, SaysWhatIsWrong)
{
    const BadCase& c = GetParam();
    const ServerOptions options = server::ParseServerOptions(c.args);
    // Compared in full, so a change of wording in the parser, down to a quote mark or a limit
    // quoted in the text, has to be made in the cases too.
    EXPECT_EQ(options.error, c.error);
    // A refused line keeps the action Run, the same as a good one. The action alone therefore does
    // not tell whether the line can be used: a caller has to look at the error first.
    EXPECT_EQ(options.action, ServerOptions::Action::Run);
}

// Larger than the largest 64-bit integer, 18446744073709551615, so a conversion that wrapped round
// or stopped half way could end up with a number inside the limits. The cases want it refused like
// any number out of range, with the digits quoted back as typed. Being a plain pointer, it needs a
// std::string beside it when it is joined to a literal.
const char* const kTooManyDigits = "99999999999999999999999";

// A lead that cannot fit in a key's answer: the line says why.
std::string LeadTooLong(const std::string& value)
{
    // The message for a lead written in plain digits but above 80: 81, 2000 and kTooManyDigits all
    // get it. A lead that is not plain digits, such as -5 or +100, gets the shorter "expected
    // whole milliseconds" message instead. With the lead at its limit, 150 - 80 = 70 ms are left
    // for the unit's cycle and the transceiver's answer. Both figures are written out here, so a
    // change of either limit in the server has to be made in this text as well.
    return "invalid value '" + value + "' for '--lead': it must be 0 to 80 ms, as a key is answered within 150 ms, "
           "and the lead, the unit's cycle and the transceiver's answer must fit in it";
}

// Faults in the words themselves, before any value matters. An unknown option is reported by its
// name alone, cut at the equals sign: "--bogus=1" gives '--bogus'. A beginning that fits just one
// option, such as --verb, is still unknown. In the last case the port stands first on the line and
// is the fault reported; --bogus behind it is not mentioned.
INSTANTIATE_TEST_SUITE_P(
    Words, BadLineTest,
    ::testing::Values(
        BadCase{"a positional argument", {"frob"}, "unexpected argument 'frob'"},
        BadCase{"an unknown option", {"--bogus"}, "unknown option '--bogus'"},
        BadCase{"an unknown option with a value", {"--bogus=1"}, "unknown option '--bogus'"},
        BadCase{"an unknown short option", {"-x"}, "unknown option '-x'"},
        BadCase{"options are not abbreviated", {"--verb"}, "unknown option '--verb'"},
        BadCase{"a flag with a value", {"--verbose=yes"}, "option '--verbose' takes no value"},
        BadCase{"only the first fault", {"--port", "Com99", "--bogus"},
                "invalid port 'Com99' (expected Com1 ... Com16)"}),
    testsupport::SituationName{});

// A second value is refused even if it equals the first, and "--port=Com1" and "--port Com1" count
// as the same option. The options that may be repeated are seen in GoodLineTest: --listen, --allow
// and --rig-conf gather their values, and a second --verbose changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Repeated, BadLineTest,
    ::testing::Values(
        BadCase{"port twice", {"--port=Com1", "--port", "Com1"}, "option '--port' given more than once"},
        BadCase{"flrig twice", {"--flrig", "off", "--flrig", "off"}, "option '--flrig' given more than once"},
        BadCase{"rig twice", {"--rig", "a:1", "--rig", "b:1"}, "option '--rig' given more than once"},
        BadCase{"rig model twice", {"--rig-model", "1", "--rig-model", "2"}, "option '--rig-model' given more than once"},
        BadCase{"rig PTT twice", {"--rig-ptt", "RIG", "--rig-ptt", "DTR"}, "option '--rig-ptt' given more than once"},
        BadCase{"poll twice", {"--poll", "1", "--poll=1"}, "option '--poll' given more than once"},
        BadCase{"control twice", {"--control", "off", "--control", "/a"}, "option '--control' given more than once"}),
    testsupport::SituationName{});

// A number is decimal digits and nothing else: a sign, a blank, a fraction, a unit, "0x" or an
// empty value is refused and not read as far as it goes. Ranges are tried one step past the end,
// Com17, 81 and 3601, so a limit moved in the parser shows here. The control path is counted with
// its slash, 1 + 107 = 108 bytes; on Linux a socket's path has room for 108 bytes, one of which
// ends the text.
INSTANTIATE_TEST_SUITE_P(
    Values, BadLineTest,
    ::testing::Values(
        BadCase{"port number too high", {"--port", "Com17"}, "invalid port 'Com17' (expected Com1 ... Com16)"},
        BadCase{"port as a device", {"--port=/dev/ttyUSB0"}, "invalid port '/dev/ttyUSB0' (expected Com1 ... Com16)"},
        BadCase{"lead just above its limit", {"--rig", "h:1", "--lead", "81"}, LeadTooLong("81")},
        BadCase{"lead of two seconds", {"--rig", "h:1", "--lead=2000"}, LeadTooLong("2000")},
        BadCase{"lead that overflows", {"--rig", "h:1", "--lead", kTooManyDigits}, LeadTooLong(kTooManyDigits)},
        BadCase{"tail just above its limit", {"--rig", "h:1", "--tail", "81"},
                "invalid value '81' for '--tail': it must be 0 to 80 ms, as an unkey is answered within 150 ms, "
                "and the transceiver's answer, the tail and the unit's cycle must fit in it"},
        BadCase{"negative lead", {"--rig", "h:1", "--lead", "-5"},
                "invalid value '-5' for '--lead' (expected whole milliseconds 0 ... 80)"},
        BadCase{"lead above its limit with a sign", {"--rig", "h:1", "--lead", "+100"},
                "invalid value '+100' for '--lead' (expected whole milliseconds 0 ... 80)"},
        BadCase{"fractional tail", {"--rig", "h:1", "--tail", "1.5"},
                "invalid value '1.5' for '--tail' (expected whole milliseconds 0 ... 80)"},
        BadCase{"empty tail", {"--rig", "h:1", "--tail="},
                "invalid value '' for '--tail' (expected whole milliseconds 0 ... 80)"},
        BadCase{"time-out above its limit", {"--tx-timeout", "3601"},
                "invalid value '3601' for '--tx-timeout' (expected whole seconds 0 ... 3600)"},
        BadCase{"time-out that overflows", {"--tx-timeout", kTooManyDigits},
                std::string("invalid value '") + kTooManyDigits +
                    "' for '--tx-timeout' (expected whole seconds 0 ... 3600)"},
        BadCase{"poll with a sign", {"--poll", "+1"},
                "invalid value '+1' for '--poll' (expected whole seconds 0 ... 60)"},
        BadCase{"poll with a blank", {"--poll", " 1"},
                "invalid value ' 1' for '--poll' (expected whole seconds 0 ... 60)"},
        BadCase{"poll with a unit", {"--poll=1s"}, "invalid value '1s' for '--poll' (expected whole seconds 0 ... 60)"},
        BadCase{"poll in hexadecimal", {"--poll", "0x10"},
                "invalid value '0x10' for '--poll' (expected whole seconds 0 ... 60)"},
        BadCase{"control without a path", {"--control"}, "option '--control' needs a socket's path or 'off'"},
        BadCase{"control with an empty path", {"--control="}, "option '--control' needs a socket's path or 'off'"},
        BadCase{"control path too long for a socket", {"--control", "/" + std::string(107, 'c')},
                "invalid path for '--control': 108 bytes, and a socket's path has at most 107"}),
    testsupport::SituationName{});

// The message quotes the address as typed and then names the part at fault. Listening takes
// numeric addresses only, while --rig also takes host names; a name of digits and dots, like
// 192.168.1, is still judged as an IPv4 address. Port 0 is good for listening but not for --rig,
// as nothing can be reached there. IPv6 needs brackets because "::1:4532" could be an address as a
// whole. In [::FFFF:7f00:1], 7f00 is 127.0 and 1 is 0.1, hence the advice to write 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BadLineTest,
    ::testing::Values(
        BadCase{"listen on a name", {"--listen", "localhost:4532"},
                "invalid address 'localhost:4532' for '--listen': 'localhost' is not a numeric address (e.g. "
                "127.0.0.1 or [::1])"},
        BadCase{"listen without a port", {"--listen", "127.0.0.1"},
                "invalid address '127.0.0.1' for '--listen': no port after the address (expected ADDR:PORT)"},
        BadCase{"listen on an IPv4 address in IPv6 form", {"--listen", "[::ffff:127.0.0.1]:0"},
                "invalid address '[::ffff:127.0.0.1]:0' for '--listen': '::ffff:127.0.0.1' is an IPv4 address in "
                "IPv6 form, which cannot be listened on; write 127.0.0.1:0 instead"},
        BadCase{"flrig on an IPv4 address in IPv6 form", {"--flrig", "[::FFFF:7f00:1]:12345"},
                "invalid address '[::FFFF:7f00:1]:12345' for '--flrig': '::ffff:127.0.0.1' is an IPv4 address in "
                "IPv6 form, which cannot be listened on; write 127.0.0.1:12345 instead"},
        BadCase{"listen on IPv6 without brackets", {"--listen", "::1:4532"},
                "invalid address '::1:4532' for '--listen': an IPv6 address goes in brackets, e.g. [::1]:4532"},
        BadCase{"listen without a colon after the bracket", {"--listen", "[::1]4532"},
                "invalid address '[::1]4532' for '--listen': expected ':' and a port after ']'"},
        BadCase{"listen without a closing bracket", {"--listen", "[::1:4532"},
                "invalid address '[::1:4532' for '--listen': no closing ']' after the IPv6 address"},
        BadCase{"listen with brackets and no port", {"--listen", "[::1]"},
                "invalid address '[::1]' for '--listen': no port after the address (expected [ADDR]:PORT)"},
        BadCase{"listen on IPv4 in brackets", {"--listen", "[127.0.0.1]:4532"},
                "invalid address '[127.0.0.1]:4532' for '--listen': '127.0.0.1' is not an IPv6 address"},
        BadCase{"listen on an octet too high", {"--listen", "127.0.0.256:4532"},
                "invalid address '127.0.0.256:4532' for '--listen': '127.0.0.256' is not an IPv4 address"},
        BadCase{"listen on a short IPv4 address", {"--listen", "127.1:4532"},
                "invalid address '127.1:4532' for '--listen': '127.1' is not an IPv4 address"},
        BadCase{"listen without an address", {"--listen", ":4532"},
                "invalid address ':4532' for '--listen': no address before the port"},
        BadCase{"listen on a port too high", {"--listen", "127.0.0.1:65536"},
                "invalid address '127.0.0.1:65536' for '--listen': invalid port '65536' (expected 0 ... 65535)"},
        BadCase{"listen on a negative port", {"--listen", "127.0.0.1:-1"},
                "invalid address '127.0.0.1:-1' for '--listen': invalid port '-1' (expected 0 ... 65535)"},
        BadCase{"listen on a port that overflows", {"--listen", std::string("127.0.0.1:") + kTooManyDigits},
                std::string("invalid address '127.0.0.1:") + kTooManyDigits + "' for '--listen': invalid port '" +
                    kTooManyDigits + "' (expected 0 ... 65535)"},
        BadCase{"listen on an empty port", {"--listen=127.0.0.1:"},
                "invalid address '127.0.0.1:' for '--listen': invalid port '' (expected 0 ... 65535)"},
        BadCase{"flrig neither address nor off", {"--flrig", "on"},
                "invalid address 'on' for '--flrig': no port after the address (expected ADDR:PORT)"},
        BadCase{"rig at port 0", {"--rig", "127.0.0.1:0"},
                "invalid address '127.0.0.1:0' for '--rig': invalid port '0' (expected 1 ... 65535)"},
        BadCase{"rig with an underscore in its name", {"--rig", "rig_1:4532"},
                "invalid address 'rig_1:4532' for '--rig': 'rig_1' is not a host name or address"},
        BadCase{"rig with a name that begins with a dash", {"--rig", "-rig:4532"},
                "invalid address '-rig:4532' for '--rig': '-rig' is not a host name or address"},
        BadCase{"rig with an empty label", {"--rig", "rig..local:4532"},
                "invalid address 'rig..local:4532' for '--rig': 'rig..local' is not a host name or address"},
        BadCase{"rig at an address of three numbers", {"--rig", "192.168.1:4532"},
                "invalid address '192.168.1:4532' for '--rig': '192.168.1' is not an IPv4 address"},
        BadCase{"rig on IPv6 without brackets", {"--rig", "fd00::5:4532"},
                "invalid address 'fd00::5:4532' for '--rig': an IPv6 address goes in brackets, e.g. [::1]:4532"}),
    testsupport::SituationName{});

INSTANTIATE_TEST_SUITE_P(
    Networks, BadLineTest,
    ::testing::Values(
        BadCase{"allow with bits beyond the prefix", {"--allow", "10.0.0.5/8"},
                "invalid network '10.0.0.5/8' for '--allow': '10.0.0.5' has bits set beyond the prefix length 8 "
                "(the network is 10.0.0.0/8; one address is written without '/')"},
        BadCase{"allow IPv6 with bits beyond the prefix", {"--allow", "fd00::1/8"},
                "invalid network 'fd00::1/8' for '--allow': 'fd00::1' has bits set beyond the prefix length 8 "
                "(the network is fd00::/8; one address is written without '/')"},
        BadCase{"allow an IPv4 prefix too long", {"--allow", "10.0.0.0/33"},
                "invalid network '10.0.0.0/33' for '--allow': invalid prefix length '33' (expected 0 ... 32)"},
        BadCase{"allow an IPv6 prefix too long", {"--allow", "fd00::/129"},
                "invalid network 'fd00::/129' for '--allow': invalid prefix length '129' (expected 0 ... 128)"},
        BadCase{"allow an empty prefix", {"--allow", "10.0.0.0/"},
                "invalid network '10.0.0.0/' for '--allow': invalid prefix length '' (expected 0 ... 32)"},
        BadCase{"allow a prefix with a sign", {"--allow", "10.0.0.0/+8"},
                "invalid network '10.0.0.0/+8' for '--allow': invalid prefix length '+8' (expected 0 ... 32)"},
        BadCase{"allow a prefix that overflows", {"--allow", std::string("10.0.0.0/") + kTooManyDigits},
                std::string("invalid network '10.0.0.0/") + kTooManyDigits +
                    "' for '--allow': invalid prefix length '" + kTooManyDigits + "' (expected 0 ... 32)"},
        BadCase{"allow a name", {"--allow", "localhost"},
                "invalid network 'localhost' for '--allow': 'localhost' is not an IPv4 or IPv6 address"},
        BadCase{"allow an address with a scope", {"--allow", "fe80::1%eth0"},
                "invalid network 'fe80::1%eth0' for '--allow': 'fe80::1%eth0' is not an IPv4 or IPv6 address"},
        BadCase{"rig model 0", {"--rig-model", "0", "--rig-device", "x"},
                "invalid value '0' for '--rig-model' (expected Hamlib's model number, 1 ... 999999; 'rigctld --list' "
                "names them)"},
        BadCase{"rig model a name", {"--rig-model", "dummy", "--rig-device", "x"},
                "invalid value 'dummy' for '--rig-model' (expected Hamlib's model number, 1 ... 999999; 'rigctld --list' "
                "names them)"},
        BadCase{"rig device empty", {"--rig-model", "1", "--rig-device="},
                "option '--rig-device' needs the transceiver's device (e.g. /dev/ttyUSB0)"},
        BadCase{"rig speed 0", {"--rig-model", "1", "--rig-device", "x", "--rig-speed", "0"},
                "invalid value '0' for '--rig-speed' (expected a speed in baud, e.g. 9600)"},
        BadCase{"rig speed negative", {"--rig-model", "1", "--rig-device", "x", "--rig-speed", "-9600"},
                "invalid value '-9600' for '--rig-speed' (expected a speed in baud, e.g. 9600)"},
        BadCase{"rig configuration without a value", {"--rig-model", "1", "--rig-device", "x", "--rig-conf", "a="},
                "invalid value 'a=' for '--rig-conf' (expected NAME=VALUE, a name of letters, digits and '_', a "
                "value without ',')"},
        BadCase{"rig configuration of two at once", {"--rig-model", "1", "--rig-device", "x", "--rig-conf", "a=1,b=2"},
                "invalid value 'a=1,b=2' for '--rig-conf' (expected NAME=VALUE, a name of letters, digits and '_', a "
                "value without ',')"},
        BadCase{"rig configuration name with a blank", {"--rig-model", "1", "--rig-device", "x", "--rig-conf", "a b=1"},
                "invalid value 'a b=1' for '--rig-conf' (expected NAME=VALUE, a name of letters, digits and '_', a "
                "value without ',')"},
        BadCase{"rig PTT that is an option of rigctld", {"--rig-model", "1", "--rig-device", "x", "--rig-ptt", "-t"},
                "invalid value '-t' for '--rig-ptt' (expected a PTT type of rigctld's -P (RIG, DTR, RTS, NONE, ...))"},
        BadCase{"rig PTT with a blank", {"--rig-model", "1", "--rig-device", "x", "--rig-ptt=RIG -t 1"},
                "invalid value 'RIG -t 1' for '--rig-ptt' (expected a PTT type of rigctld's -P (RIG, DTR, RTS, NONE, "
                "...))"},
        BadCase{"rig PTT empty", {"--rig-model", "1", "--rig-device", "x", "--rig-ptt="},
                "invalid value '' for '--rig-ptt' (expected a PTT type of rigctld's -P (RIG, DTR, RTS, NONE, ...))"},
        BadCase{"allow an empty value", {"--allow="},
                "invalid network '' for '--allow': '' is not an IPv4 or IPv6 address"}),
    testsupport::SituationName{});

INSTANTIATE_TEST_SUITE_P(
    Together, BadLineTest,
    ::testing::Values(
        BadCase{"lead without rig", {"--lead", "30"},
                "option '--lead' applies only with '--rig' or '--rig-model' (the transceiver's rigctld)"},
        BadCase{"tail without rig, even at 0", {"--tail=0"},
                "option '--tail' applies only with '--rig' or '--rig-model' (the transceiver's rigctld)"},
        BadCase{"rig and rig model", {"--rig", "127.0.0.1:4533", "--rig-model", "1", "--rig-device", "/dev/null"},
                "options '--rig' and '--rig-model' exclude each other: '--rig' names a rigctld that runs already, "
                "'--rig-model' has this server run one"},
        BadCase{"rig model without its device", {"--rig-model", "1"},
                "option '--rig-model' needs '--rig-device' (the transceiver's device, e.g. /dev/ttyUSB0)"},
        BadCase{"rig device without rig model", {"--rig-device", "/dev/ttyUSB0"},
                "option '--rig-device' applies only with '--rig-model'"},
        BadCase{"rig speed with --rig", {"--rig", "h:1", "--rig-speed", "9600"},
                "option '--rig-speed' applies only with '--rig-model'"},
        BadCase{"rig configuration without rig model", {"--rig-conf", "a=b"},
                "option '--rig-conf' applies only with '--rig-model'"},
        BadCase{"rig PTT without rig model", {"--rig-ptt", "DTR"}, "option '--rig-ptt' applies only with '--rig-model'"},
        BadCase{"rig PTT device without rig model", {"--rig-ptt-device", "/dev/ttyUSB1"},
                "option '--rig-ptt-device' applies only with '--rig-model'"},
        BadCase{"lead with a transceiver the server does not key",
                {"--rig-model", "1", "--rig-device", "/dev/null", "--rig-ptt", "NONE", "--lead", "20"},
                "option '--lead' does not apply with '--rig-ptt NONE': this server does not key the transceiver"},
        BadCase{"tail with a transceiver the server does not key, in any letter case",
                {"--rig-model", "1", "--rig-device", "/dev/null", "--rig-ptt=none", "--tail", "10"},
                "option '--tail' does not apply with '--rig-ptt NONE': this server does not key the transceiver"},
        BadCase{"the same listening address twice", {"--listen", "127.0.0.1:4532", "--listen", "127.0.0.1:4532"},
                "'--listen' 127.0.0.1:4532 takes the same port as '--listen' 127.0.0.1:4532"},
        BadCase{"one listening address and all of its family on one port",
                {"--listen", "0.0.0.0:4532", "--listen", "127.0.0.1:4532"},
                "'--listen' 127.0.0.1:4532 takes the same port as '--listen' 0.0.0.0:4532"},
        BadCase{"flrig on the default rigctld address", {"--flrig", "127.0.0.1:4532"},
                "'--flrig' 127.0.0.1:4532 takes the same port as '--listen' 127.0.0.1:4532"},
        BadCase{"web panel on the default rigctld address", {"--web", "0.0.0.0:4532"},
                "'--web' 0.0.0.0:4532 takes the same port as '--listen' 127.0.0.1:4532"},
        BadCase{"web panel on the flrig port", {"--web", "127.0.0.1:12345"},
                "'--web' 127.0.0.1:12345 takes the same port as '--flrig' 127.0.0.1:12345"},
        BadCase{"rig at the web panel's port", {"--rig", "localhost:4540"},
                "'--rig' localhost:4540 is one of this server's own listening addresses; the transceiver's "
                "rigctld needs another port (e.g. rigctld -T 127.0.0.1 -t 4534)"},
        BadCase{"web panel twice", {"--web", "off", "--web", "127.0.0.1:4541"}, "option '--web' given more than once"},
        BadCase{"web panel neither address nor off", {"--web", "on"},
                "invalid address 'on' for '--web': no port after the address (expected ADDR:PORT)"},
        BadCase{"web token without a file", {"--web-token"}, "option '--web-token' needs a file"},
        BadCase{"web token empty", {"--web-token="}, "option '--web-token' needs a file"},
        BadCase{"rig at the default listening address", {"--rig", "127.0.0.1:4532"},
                "'--rig' 127.0.0.1:4532 is one of this server's own listening addresses; the transceiver's "
                "rigctld needs another port (e.g. rigctld -T 127.0.0.1 -t 4534)"},
        BadCase{"rig at localhost on the flrig port", {"--rig", "localhost:12345"},
                "'--rig' localhost:12345 is one of this server's own listening addresses; the transceiver's "
                "rigctld needs another port (e.g. rigctld -T 127.0.0.1 -t 4534)"},
        BadCase{"rig at loopback while listening on all IPv6 addresses",
                {"--listen", "[::]:4600", "--rig", "[::1]:4600"},
                "'--rig' [::1]:4600 is one of this server's own listening addresses; the transceiver's "
                "rigctld needs another port (e.g. rigctld -T 127.0.0.1 -t 4534)"},
        BadCase{"rig at the unspecified address of a loopback listener", {"--rig", "0.0.0.0:4532"},
                "'--rig' 0.0.0.0:4532 is one of this server's own listening addresses; the transceiver's "
                "rigctld needs another port (e.g. rigctld -T 127.0.0.1 -t 4534)"}),
    testsupport::SituationName{});

TEST(ServerOptions, VersionNamesTheProgramAndTheProjectVersion)
{
    // ZORVANE_TEST_PROJECT_VERSION has to be a string literal set by the build, as the compiler
    // joins it to the literal before it. The text is compared whole, so nothing may follow the
    // version. The manual page's title line is checked against the same VersionText().
    EXPECT_EQ(server::VersionText(), "zorvaned " ZORVANE_TEST_PROJECT_VERSION);
}

} // namespace
