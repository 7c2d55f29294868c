/*
 * Turns the command line into a ServerOptions, and holds the version and help texts. Parse splits
 * each word into a name and a value, finds the name in kValueOptions and hands the value to Apply,
 * which converts it and stores it in m_result. Defaults for flrig and web are set before the loop,
 * so that 'off' can clear them; those for listen and allow come after it, so that given ones
 * replace them. CheckTogether runs last, as it needs the defaults and the whole set of given
 * options. A fault does not end the loop: the first is kept in m_result.error.
 */
#include "server/app/ServerOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <string_view>
#include <sys/un.h>

#include "platform/serial/port_map.h"
#include "server/app/Text.h"

namespace server {

namespace {

namespace ip = boost::asio::ip;

// Identifies an option that takes a value, for the switch in Apply and for m_given. The flags
// without a value are matched by name in Parse and have no entry here.
enum class Option {
    Port, Listen, Flrig, Web, WebToken, Rig, RigModel, RigDevice, RigSpeed, RigConf, RigPtt, RigPttDevice, Lead, Tail,
    TxTimeout, Poll, Allow, Control
};

struct ValueOption {
    std::string_view name;
    Option option;
    const char* needs; // what the value is, for "option '--x' needs ..."
    // A repeatable option appends to a list in Apply. The others hold one value, so Parse refuses
    // a second use before Apply sees it.
    bool repeatable;
};

// An option that takes a value is known only through its row here, and its case in Apply must
// exist too. The prefix "--rig-" has a meaning: CheckTogether refuses options with that prefix
// when there is no '--rig-model', so a new row named that way falls under the same rule.
constexpr ValueOption kValueOptions[] = {
    {"--port", Option::Port, "a port name (Com1 ... Com16)", false},
    {"--listen", Option::Listen, "an address and port (ADDR:PORT)", true},
    {"--flrig", Option::Flrig, "an address and port (ADDR:PORT) or 'off'", false},
    {"--web", Option::Web, "an address and port (ADDR:PORT) or 'off'", false},
    {"--web-token", Option::WebToken, "a file", false},
    {"--rig", Option::Rig, "a host and port (HOST:PORT)", false},
    {"--rig-model", Option::RigModel, "Hamlib's model number (rigctld --list)", false},
    {"--rig-device", Option::RigDevice, "the transceiver's device (e.g. /dev/ttyUSB0)", false},
    {"--rig-speed", Option::RigSpeed, "a speed in baud", false},
    {"--rig-conf", Option::RigConf, "NAME=VALUE", true},
    {"--rig-ptt", Option::RigPtt, "a PTT type of rigctld's -P (RIG, DTR, RTS, NONE, ...)", false},
    {"--rig-ptt-device", Option::RigPttDevice, "a device", false},
    {"--lead", Option::Lead, "a time in milliseconds (0 ... 80)", false},
    {"--tail", Option::Tail, "a time in milliseconds (0 ... 80)", false},
    {"--tx-timeout", Option::TxTimeout, "a time in seconds (0 ... 3600)", false},
    {"--poll", Option::Poll, "a time in seconds (0 ... 60)", false},
    {"--allow", Option::Allow, "a network or address (e.g. 192.168.1.0/24)", true},
    {"--control", Option::Control, "a socket's path or 'off'", false},
};

// What a Unix socket's address holds (sun_path), its closing zero aside.
constexpr std::size_t kLongestSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Compares whole names, so "--rig" never matches "--rig-model" and a shortened name is unknown.
// The pointer goes into the constant table and stays valid; null means there is no such option.
const ValueOption* ValueOptionNamed(std::string_view name)
{
    for (const ValueOption& option : kValueOptions)
        if (option.name == name)
            return &option;
    return nullptr;
}

// A whole decimal number 0 ... longest, digits only: no sign, no blank, no
// fraction.
std::optional<long> ReadWhole(std::string_view text, long longest)
{
    // Unsigned: no sign taken.
    const std::optional<unsigned long> value = ParseInteger<unsigned long>(text);
    // The limit is compared as unsigned, so longest must not be negative: the cast would make it
    // huge. A value that passes is at most longest, so the cast back to long cannot overflow. With
    // longest 60, "60" is read and "61" gives nothing.
    if (!value || *value > static_cast<unsigned long>(longest))
        return std::nullopt;
    return static_cast<long>(*value);
}

// Hamlib's model numbers are below a million.
constexpr long kLargestRigModel = 999999;
// Far below what a 32-bit unsigned holds, so Apply's cast of an accepted speed to unsigned loses
// nothing.
constexpr long kFastestRigSpeed = 10000000;

// A word of letters, digits and '_', as rigctld's PTT types and Hamlib's
// configuration names are: nothing rigctld could take for an option.
bool PlainWord(std::string_view text)
{
    // The test for empty is needed because all_of is true of an empty range. The lambda takes
    // unsigned char because isalnum is undefined for the negative values a plain char may have.
    // "CM108" passes; "-P" and "A,B" do not.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_';
    });
}

// Both would take the same port: the same address, or one of them every
// address of the family.
bool Overlap(const ip::tcp::endpoint& a, const ip::tcp::endpoint& b)
{
    if (a.port() == 0 || a.port() != b.port() || a.address().is_v4() != b.address().is_v4())
        return false;
    return a.address() == b.address() || a.address().is_unspecified() || b.address().is_unspecified();
}

// Takes the host by value because it is lowered in place. The form with a final dot is the same
// name written as a fully qualified one.
bool IsLocalhost(std::string host)
{
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host == "localhost" || host == "localhost.";
}

// Whether connecting to the upstream would reach one of this server's own
// listening addresses. Only what the text alone tells: "localhost" and
// numeric addresses; another name of this machine is not noticed.
bool ReachesItself(const HostPort& rig, const std::vector<ip::tcp::endpoint>& own)
{
    std::vector<ip::address> targets;
    // "localhost" may resolve to either family, so both loopback addresses are tried. For a name
    // that is not numeric the list stays empty, the loop below does nothing and the answer is
    // false.
    if (IsLocalhost(rig.host))
        targets = {ip::address_v4::loopback(), ip::address_v6::loopback()};
    else if (const std::optional<ip::address> address = rig.Address())
        targets = {*address};
    for (const ip::address& target : targets) {
        const bool local = target.is_loopback() || target.is_unspecified();
        for (const ip::tcp::endpoint& endpoint : own) {
            if (endpoint.port() != rig.port)
                continue;
            const ip::address listening = endpoint.address();
            if (target == listening || (listening.is_unspecified() && local) ||
                (target.is_unspecified() && listening.is_loopback()))
                return true;
        }
    }
    return false;
}

// Serves one command line. The members gather what the words say and are not reset at the start of
// Parse, so a second command line needs a new Parser.
class Parser {
public:
    ServerOptions Parse(const std::vector<std::string>& args);

private:
    // Only the first fault is reported: later ones are often its echo.
    void Fail(std::string text)
    {
        if (m_result.error.empty())
            m_result.error = std::move(text);
    }
    void Apply(const ValueOption& option, const std::string& value);
    void Time(const ValueOption& option, const std::string& value, long longest, const char* unit, long& out);
    void LeadOrTail(const ValueOption& option, const std::string& value, std::chrono::milliseconds& out);
    void CheckTogether();

    ServerOptions m_result;
    // The options given with a value, entered before the value is converted, so one with a bad
    // value is in it too. CheckTogether asks this set where a field cannot tell: '--lead 20'
    // leaves the same lead as the default of 20 ms.
    std::set<Option> m_given;
    // Only noted while the words are read. Parse acts on both after the last word, so their place
    // on the command line does not matter, and help wins over version.
    bool m_help = false;
    bool m_version = false;
};

// Writes out only when the value is read, so after a fault the caller's own starting value stands.
// The unit goes into the message after "whole" and has to be a plural, as in "whole seconds 0 ...
// 60".
void Parser::Time(const ValueOption& option, const std::string& value, long longest, const char* unit, long& out)
{
    const std::optional<long> read = ReadWhole(value, longest);
    if (!read) {
        Fail("invalid value '" + value + "' for '" + std::string(option.name) + "' (expected whole " + unit +
             " 0 ... " + std::to_string(longest) + ")");
        return;
    }
    out = *read;
}

// A whole number of milliseconds beyond the limit (too many digits for a
// number at all included) is refused with the reason: a user who asks for
// a longer delay needs to hear why there is none.
void Parser::LeadOrTail(const ValueOption& option, const std::string& value, std::chrono::milliseconds& out)
{
    const long longest = kLongestLeadOrTail.count();
    // Tells the two kinds of fault apart. With the limit of 80 that the help text names, "81" and
    // a number too long for unsigned long are all digits and get the explanation below. "-5",
    // "2.5" and an empty value are not, and go on to Time, whose message gives the range.
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    const std::optional<unsigned long> whole = ParseInteger<unsigned long>(value);
    if (digits && (!whole || *whole > static_cast<unsigned long>(longest))) {
        const bool lead = option.option == Option::Lead;
        Fail("invalid value '" + value + "' for '" + std::string(option.name) + "': it must be 0 to " +
             std::to_string(longest) + " ms, as " +
             (lead ? "a key is answered within 150 ms, and the lead, the unit's cycle and the transceiver's answer"
                   : "an unkey is answered within 150 ms, and the transceiver's answer, the tail and the unit's "
                     "cycle") +
             " must fit in it");
        return;
    }
    // Time leaves this at 0 when it refuses the value, and out then becomes 0 ms beside the
    // recorded error.
    long number = 0;
    Time(option, value, longest, "milliseconds", number);
    out = std::chrono::milliseconds(number);
}

// Converts one value and stores it in the field of its option. Only the value itself is judged
// here; rules between options wait for CheckTogether, so the order of options on the command line
// makes no difference to them. A refused value goes to Fail and reading continues.
void Parser::Apply(const ValueOption& option, const std::string& value)
{
    const std::string name(option.name);
    std::string why;
    long number = 0;
    switch (option.option) {
    case Option::Port:
        m_result.port = serial::PortNumber(value);
        if (!m_result.port)
            Fail("invalid port '" + value + "' (expected Com1 ... Com16)");
        break;
    case Option::Listen:
        if (const std::optional<ip::tcp::endpoint> endpoint = ParseListenAddress(value, why))
            m_result.listen.push_back(*endpoint);
        else
            Fail("invalid address '" + value + "' for '" + name + "': " + why);
        break;
    case Option::Flrig:
        // Clears the default that Parse put there, and CheckTogether then leaves flrig out of its
        // port checks. The word is matched exactly: "OFF" would be read as an address.
        if (value == "off")
            m_result.flrig.reset();
        else if (const std::optional<ip::tcp::endpoint> endpoint = ParseListenAddress(value, why))
            m_result.flrig = *endpoint;
        else
            Fail("invalid address '" + value + "' for '" + name + "': " + why);
        break;
    case Option::Web:
        if (value == "off")
            m_result.web.reset();
        else if (const std::optional<ip::tcp::endpoint> endpoint = ParseListenAddress(value, why))
            m_result.web = *endpoint;
        else
            Fail("invalid address '" + value + "' for '" + name + "': " + why);
        break;
    case Option::WebToken:
        // An empty value gets this far through "--web-token=" or an empty word after the option,
        // since Parse checks only that a value was given.
        if (value.empty())
            Fail("option '" + name + "' needs a file");
        else
            m_result.webToken = value;
        break;
    case Option::Rig:
        if (const std::optional<HostPort> rig = ParseHostPort(value, why))
            m_result.rig = *rig;
        else
            Fail("invalid address '" + value + "' for '" + name + "': " + why);
        break;
    case Option::RigModel:
        // ReadWhole accepts 0, which is no model, hence the second test. The upper limit of 999999
        // keeps the cast to int within range.
        if (const std::optional<long> model = ReadWhole(value, kLargestRigModel); model && *model > 0)
            m_result.rigModel = static_cast<int>(*model);
        else
            Fail("invalid value '" + value + "' for '" + name + "' (expected Hamlib's model number, 1 ... " +
                 std::to_string(kLargestRigModel) + "; 'rigctld --list' names them)");
        break;
    case Option::RigDevice:
    case Option::RigPttDevice:
        // Both options take any non-empty text as a path; whether such a device exists is not
        // looked at here. They differ only in the field that is set, and the message takes its
        // ending from the option's own row.
        if (value.empty())
            Fail("option '" + name + "' needs " + option.needs);
        else
            (option.option == Option::RigDevice ? m_result.rigDevice : m_result.rigPttDevice) = value;
        break;
    case Option::RigSpeed:
        // As with the model number, ReadWhole lets 0 through and the test after it turns 0 away.
        if (const std::optional<long> speed = ReadWhole(value, kFastestRigSpeed); speed && *speed > 0)
            m_result.rigSpeed = static_cast<unsigned>(*speed);
        else
            Fail("invalid value '" + value + "' for '" + name + "' (expected a speed in baud, e.g. 9600)");
        break;
    case Option::RigConf: {
        // rigctld takes them as one list, NAME=VALUE,NAME=VALUE.
        const std::size_t equals = value.find('=');
        // The first '=' divides, so a value may hold another one. It must be looked for first, as
        // npos + 1 wraps to 0. "stop_bits=2" has it at 9 of 11 characters and passes; in
        // "stop_bits=" 9 + 1 equals the size, so the value is empty and refused; "=2" fails for
        // its empty name. A ',' would start another setting in rigctld's list.
        if (equals == std::string::npos || !PlainWord(std::string_view(value).substr(0, equals)) ||
            equals + 1 == value.size() || value.find(',') != std::string::npos)
            Fail("invalid value '" + value + "' for '" + name +
                 "' (expected NAME=VALUE, a name of letters, digits and '_', a value without ',')");
        else
            m_result.rigConf.push_back(value);
        break;
    }
    case Option::RigPtt:
        // Checks the form of the word only; whether rigctld knows such a type is not decided here.
        if (!PlainWord(value)) {
            Fail("invalid value '" + value + "' for '" + name + "' (expected " + option.needs + ")");
        } else {
            m_result.rigPtt = value;
            // Upper case makes "none" and "NONE" the same stored type, so the rule on '--rig-ptt
            // NONE' does not depend on how it was typed.
            std::transform(m_result.rigPtt.begin(), m_result.rigPtt.end(), m_result.rigPtt.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
        break;
    case Option::Lead:
        LeadOrTail(option, value, m_result.lead);
        break;
    case Option::Tail:
        LeadOrTail(option, value, m_result.tail);
        break;
    case Option::TxTimeout:
        // Here 0 is a valid value and means no limit; for '--poll' it means never. As number is
        // also 0 after a refused value, the two fields mean something only while error is empty.
        Time(option, value, kLongestTxTimeout.count(), "seconds", number);
        m_result.txTimeout = std::chrono::seconds(number);
        break;
    case Option::Poll:
        Time(option, value, kLongestPoll.count(), "seconds", number);
        m_result.poll = std::chrono::seconds(number);
        break;
    case Option::Allow:
        if (const std::optional<AllowedNetwork> network = AllowedNetwork::Parse(value, why))
            m_result.allow.push_back(*network);
        else
            Fail("invalid network '" + value + "' for '" + name + "': " + why);
        break;
    case Option::Control:
        // 'off' has a flag of its own, because an unset control is also what remains when the
        // option is not given. A socket really named "off" can be given as "./off". On Linux
        // sun_path has 108 bytes, so a path of 107 is taken and one of 108 refused.
        if (value == "off")
            m_result.controlOff = true;
        else if (value.empty())
            Fail("option '" + name + "' needs " + option.needs);
        else if (value.size() > kLongestSocketPath)
            Fail("invalid path for '" + name + "': " + std::to_string(value.size()) + " bytes, and a socket's path "
                 "has at most " + std::to_string(kLongestSocketPath));
        else
            m_result.control = value;
        break;
    }
}

ServerOptions Parser::Parse(const std::vector<std::string>& args)
{
    m_result.flrig = ip::tcp::endpoint(ip::address_v4::loopback(), kFlrigPort);
    m_result.web = ip::tcp::endpoint(ip::address_v4::loopback(), kWebPort);

    // Goes by index, not by element, because an option may take the next word as its value and
    // step over it.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-h") {
            m_help = true;
            continue;
        }
        if (word == "-v") {
            m_result.verbose = true;
            continue;
        }
        // What is left must begin with "--". Short flags are matched only as whole words, so "-vh"
        // is an unknown option, as is "-x". A lone "-" has size 1 and counts as an argument, like
        // any word without a dash.
        if (!word.starts_with("--")) {
            Fail(word.size() > 1 && word[0] == '-' ? "unknown option '" + word + "'"
                                                   : "unexpected argument '" + word + "'");
            continue;
        }

        const std::size_t equals = word.find('=');
        // Without '=' the position is npos and substr gives the whole word. Only the first '='
        // divides, so "--rig-conf=NAME=VALUE" leaves "NAME=VALUE" for Apply.
        const std::string name = word.substr(0, equals);
        const bool inlineValue = equals != std::string::npos;
        if (name == "--help" || name == "--version" || name == "--verbose") {
            // "--verbose=1" is refused rather than read as a plain '--verbose'. Without a value
            // these flags may be repeated, as they only set a bool.
            if (inlineValue)
                Fail("option '" + name + "' takes no value");
            else if (name == "--help")
                m_help = true;
            else if (name == "--version")
                m_version = true;
            else
                m_result.verbose = true;
            continue;
        }

        const ValueOption* option = ValueOptionNamed(name);
        if (!option) {
            // It is not known whether such an option would take a value, so the next word is read
            // on its own and may fail as an unexpected argument. Fail keeps this first message,
            // which names the cause.
            Fail("unknown option '" + name + "'");
            continue;
        }
        std::string value;
        // The next word serves as the value unless it begins with "--". "--lead -5" therefore
        // passes "-5" to Apply, which names the range, while "--lead --tail 20" reports that
        // '--lead' lacks its value and still reads '--tail'. A value that itself begins with "--"
        // has to be written with '='. "--lead=" counts as given, with an empty value.
        if (inlineValue) {
            value = word.substr(equals + 1);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
            value = args[++i];
        } else {
            Fail("option '" + name + "' needs " + option->needs);
            continue;
        }
        // insert tells through second whether the option is new. The value has been taken by now,
        // so after a repeated option it is not reported as a stray argument.
        const bool first = m_given.insert(option->option).second;
        if (!first && !option->repeatable) {
            Fail("option '" + name + "' given more than once");
            continue;
        }
        Apply(*option, value);
    }

    // Whoever asks for help gets it in spite of faults elsewhere: "--bogus --help" drops the error
    // about '--bogus'. Returning here also skips the checks of combinations and the two defaults
    // below.
    if (m_help || m_version) {
        m_result.action = m_help ? ServerOptions::Action::Help : ServerOptions::Action::Version;
        m_result.error.clear();
        return m_result;
    }
    if (m_result.listen.empty())
        m_result.listen.emplace_back(ip::address_v4::loopback(), kRigctlPort);
    if (m_result.allow.empty())
        m_result.allow = LoopbackNetworks();
    CheckTogether();
    return m_result;
}

// What is wrong only in combination.
void Parser::CheckTogether()
{
    // The order of the checks decides what the user reads, as Fail keeps the first message, and a
    // fault from the loop in Parse goes before all of these. '--rig' with '--rig-model' and no
    // device is reported as the conflict, not as the missing device.
    if (m_result.rig && m_result.rigModel)
        Fail("options '--rig' and '--rig-model' exclude each other: '--rig' names a rigctld that runs already, "
             "'--rig-model' has this server run one");
    if (m_result.rigModel && m_result.rigDevice.empty())
        Fail("option '--rig-model' needs '--rig-device' (the transceiver's device, e.g. /dev/ttyUSB0)");
    // Finds the dependent options by their prefix instead of a second list. "--rig" lacks the
    // final dash and is not caught. When several were given, the first in the table's order is
    // reported.
    if (!m_result.rigModel) {
        for (const ValueOption& option : kValueOptions)
            if (option.option != Option::RigModel && option.name.starts_with("--rig-") &&
                m_given.contains(option.option))
                Fail("option '" + std::string(option.name) + "' applies only with '--rig-model'");
    }
    // Asks m_given because lead and tail hold defaults even when nobody set them; a test of their
    // values would refuse a plain start.
    if (!m_result.rig && !m_result.rigModel) {
        for (const Option option : {Option::Lead, Option::Tail})
            if (m_given.contains(option))
                Fail(std::string("option '") + (option == Option::Lead ? "--lead" : "--tail") +
                     "' applies only with '--rig' or '--rig-model' (the transceiver's rigctld)");
    }
    // Comes after the '--rig-' rule, so '--rig-ptt NONE --lead 5' without '--rig-model' is first
    // told that '--rig-ptt' does not apply.
    if (m_result.RigPttNone()) {
        for (const Option option : {Option::Lead, Option::Tail})
            if (m_given.contains(option))
                Fail(std::string("option '") + (option == Option::Lead ? "--lead" : "--tail") +
                     "' does not apply with '--rig-ptt NONE': this server does not key the transceiver");
    }

    const std::vector<ip::tcp::endpoint>& listen = m_result.listen;
    // j stays below i, so each pair is compared once and no address with itself. Giving the same
    // address twice is a fault, unless its port is 0. The later one is named first in the message.
    for (std::size_t i = 0; i < listen.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (Overlap(listen[i], listen[j]))
                Fail("'--listen' " + EndpointText(listen[i]) + " takes the same port as '--listen' " +
                     EndpointText(listen[j]));

    // A copy, which grows below by flrig and web until it holds all the addresses this server
    // listens on. listen refers to m_result.listen, which must keep the rigctl addresses alone.
    std::vector<ip::tcp::endpoint> own = listen;
    if (m_result.flrig) {
        for (const ip::tcp::endpoint& endpoint : listen)
            if (Overlap(*m_result.flrig, endpoint))
                Fail("'--flrig' " + EndpointText(*m_result.flrig) + " takes the same port as '--listen' " +
                     EndpointText(endpoint));
        own.push_back(*m_result.flrig);
    }
    if (m_result.web) {
        for (const ip::tcp::endpoint& endpoint : listen)
            if (Overlap(*m_result.web, endpoint))
                Fail("'--web' " + EndpointText(*m_result.web) + " takes the same port as '--listen' " +
                     EndpointText(endpoint));
        if (m_result.flrig && Overlap(*m_result.web, *m_result.flrig))
            Fail("'--web' " + EndpointText(*m_result.web) + " takes the same port as '--flrig' " +
                 EndpointText(*m_result.flrig));
        own.push_back(*m_result.web);
    }

    // Must come last, when own is complete. An upstream that is this server would send its
    // requests back to itself: '--rig localhost:4532' meets the default listener, and '--rig
    // localhost:4540' the default web panel. A rigctld run through '--rig-model' needs no such
    // check, as '--rig' is then not allowed.
    if (m_result.rig && ReachesItself(*m_result.rig, own))
        Fail("'--rig' " + m_result.rig->Text() +
             " is one of this server's own listening addresses; the transceiver's rigctld needs another "
             "port (e.g. rigctld -T 127.0.0.1 -t 4534)");
}

} // namespace

// Each call has a Parser of its own, so calls share no state. A usage fault is not thrown by this
// code but returned as a non-empty error, which is to be looked at before the other fields.
ServerOptions ParseServerOptions(const std::vector<std::string>& args)
{
    return Parser().Parse(args);
}

std::string VersionText()
{
    // The left side is made a std::string first, because two string literals cannot be joined with
    // '+'.
    return std::string("zorvaned ") + ZORVANE_VERSION;
}

std::string HelpText()
{
    // One literal, joined by the compiler from its pieces, so each line needs its own "\n". The
    // ports, limits and defaults in it are typed out, not taken from constants such as kRigctlPort
    // or kLongestLeadOrTail: a change to one of those, or to a row of kValueOptions, has to be
    // repeated here by hand.
    return "usage: zorvaned [--port ComN] [--listen ADDR:PORT]... [--flrig ADDR:PORT|off]\n"
           "                [--web ADDR:PORT|off] [--web-token FILE]\n"
           "                [--rig HOST:PORT [--lead MS] [--tail MS]]\n"
           "                [--rig-model N --rig-device PATH [--rig-speed BAUD]\n"
           "                 [--rig-conf NAME=VALUE]... [--rig-ptt TYPE]\n"
           "                 [--rig-ptt-device PATH] [--lead MS] [--tail MS]]\n"
           "                [--tx-timeout SECONDS] [--poll SECONDS] [--allow NETWORK]...\n"
           "                [--control PATH|off] [-v]\n"
           "       zorvaned --help | --version\n"
           "\n"
           "Lets station software key the receive/transmit changeover unit over\n"
           "Hamlib's rigctld protocol and flrig's XML-RPC, optionally in front of the\n"
           "transceiver's own rigctld, and shows the station in a web panel.\n"
           "\n"
           "Options (each value also as --option=VALUE):\n"
           "  --port ComN           the unit's port (Com1 ... Com16, any letter case);\n"
           "                        without it Com1 ... Com16 are scanned at start and\n"
           "                        every 5 s while no unit answers\n"
           "  --listen ADDR:PORT    serve the rigctld protocol here, an IPv4 address or\n"
           "                        an IPv6 one in brackets ([::1]:4532); port 0 takes\n"
           "                        a free port, which the log names; may be repeated;\n"
           "                        default 127.0.0.1:4532\n"
           "  --flrig ADDR:PORT|off serve flrig's XML-RPC here (default\n"
           "                        127.0.0.1:12345); off: not at all\n"
           "  --web ADDR:PORT|off   serve the web panel here (default 127.0.0.1:4540);\n"
           "                        an address other than loopback needs the panel's\n"
           "                        token; off: not at all\n"
           "  --web-token FILE      the panel's token, for an address other than\n"
           "                        loopback (default ~/.config/zorvane/web-token,\n"
           "                        made when missing; mode 0600, or refused)\n"
           "  --rig HOST:PORT       the transceiver's own rigctld (a host name, an IPv4\n"
           "                        address or [IPv6]): requests go on to it, and PTT\n"
           "                        keys it in step with the unit; without --rig the\n"
           "                        server is a virtual transceiver\n"
           "  --rig-model N         run Hamlib's rigctld for the transceiver, model N\n"
           "                        (rigctld --list), on a port of 127.0.0.1 the server\n"
           "                        picks, and key it as with --rig; its output goes to\n"
           "                        the log as \"rigctld: ...\", it is restarted when\n"
           "                        it ends (after 1 s, doubling to 30 s), and stopped\n"
           "                        after the unkey; needs rigctld (libhamlib-utils);\n"
           "                        not with --rig\n"
           "  --rig-device PATH     with --rig-model: the transceiver's CAT device\n"
           "                        (rigctld -r), e.g. /dev/ttyUSB0; needed\n"
           "  --rig-speed BAUD      with --rig-model: its speed (rigctld -s)\n"
           "  --rig-conf NAME=VALUE with --rig-model: a setting of the rig's backend\n"
           "                        (rigctld -C); may be repeated\n"
           "  --rig-ptt TYPE        with --rig-model: how rigctld keys it (rigctld -P:\n"
           "                        RIG, DTR, RTS, CM108, NONE, ...; default RIG, over\n"
           "                        CAT); NONE: the server never sends it T and\n"
           "                        switches the unit only\n"
           "  --rig-ptt-device PATH with --rig-model: the device of that PTT line\n"
           "                        (rigctld -p)\n"
           "  --lead MS             with --rig or --rig-model: milliseconds from the\n"
           "                        unit's confirmed TX to keying the transceiver\n"
           "                        (0 ... 80, default 20)\n"
           "  --tail MS             with --rig or --rig-model: milliseconds from the\n"
           "                        transceiver's confirmed T 0 to switching the unit\n"
           "                        to RX\n"
           "                        (0 ... 80, default 20); both fit in the 150 ms\n"
           "                        a PTT command is answered within\n"
           "                        --lead or --tail without --rig or --rig-model, or\n"
           "                        with --rig-ptt NONE, is a usage error\n"
           "  --tx-timeout SECONDS  switch back to RX after this long in TX (whole\n"
           "                        seconds 0 ... 3600, default 300; 0: no limit)\n"
           "  --poll SECONDS        ask the unit for its state this often while no\n"
           "                        client does (whole seconds 0 ... 60, default 1;\n"
           "                        0: never)\n"
           "  --allow NETWORK       the client addresses that may connect, a network\n"
           "                        (192.168.1.0/24, fd00::/8) or one address\n"
           "                        (10.0.0.5, ::1); may be repeated; replaces the\n"
           "                        default, this machine only (127.0.0.0/8 and ::1);\n"
           "                        IPv4 clients seen as ::ffff:a.b.c.d match the IPv4\n"
           "                        entries\n"
           "  --control PATH|off    the control socket, for the Zorvane window,\n"
           "                        zorvane-ctl and scripts on this machine (default\n"
           "                        $XDG_RUNTIME_DIR/zorvane/zorvaned.socket; none\n"
           "                        without XDG_RUNTIME_DIR); off: none\n"
           "  -v, --verbose         log each connection and request, and the unit's\n"
           "                        answers\n"
           "  -h, --help            show this help and exit\n"
           "  --version             show the version and exit\n"
           "\n"
           "PTT answers (T, \\set_ptt; flrig's rig.set_ptt alike):\n"
           "  RPRT 0   the unit reports the state asked for (TX; RX for T 0)\n"
           "  RPRT -9  the unit reports another state\n"
           "  RPRT -5  no answer in time: every answer comes within 200 ms; a switch\n"
           "           still running after 150 ms is answered -5 and still finishes\n"
           "  RPRT -6  no unit (none found, or its port cannot be opened); with --rig:\n"
           "           the transceiver's rigctld cannot be reached\n"
           "\n"
           "With --rig, keying is: the unit to TX, its TX confirmed, --lead, then\n"
           "T n to the transceiver; unkeying: T 0 to the transceiver, confirmed,\n"
           "--tail, then the unit to RX. A transceiver that cannot confirm T 0\n"
           "leaves the unit in TX (the receiver deaf, the relays safe) while T 0 is\n"
           "tried again, each change an error line.\n"
           "\n"
           "Fail-safes:\n"
           "  A rigctl connection that ends without q, or a control connection\n"
           "  without its goodbye, while it was the last to key TX unkeys; q and\n"
           "  goodbye leave it keyed. An flrig connection of more than one request\n"
           "  that ends unkeys as well; one of a single request leaves the key.\n"
           "  After --tx-timeout in TX the server unkeys as a client's T 0 would.\n"
           "  SIGINT, SIGTERM and SIGHUP unkey what this server keyed, in that\n"
           "  order, before the server ends. A server killed while keyed leaves a\n"
           "  key record in $XDG_RUNTIME_DIR/zorvane, and the next one unkeys at\n"
           "  once.\n"
           "\n"
           "A connection from an address --allow does not admit, or beyond 64\n"
           "connections at a time over all the ports, is closed at once and logged.\n"
           "The web panel refuses (403) a request whose Origin is not http:// and its\n"
           "Host, and on loopback one whose Host names another host than loopback.\n"
           "Over the network the token crosses in clear: reach the panel through an\n"
           "SSH tunnel (ssh -L 4540:127.0.0.1:4540 station, then http://localhost:4540/).\n"
           "\n"
           "Exit codes:\n"
           "  0   ended by SIGINT, SIGTERM or SIGHUP; --help, --version\n"
           "  1   an internal error (unkeyed first), or at the end the unit did not\n"
           "      report RX, or the transceiver did not confirm T 0 (the unit is then\n"
           "      left in TX)\n"
           "  2   a listening address cannot be bound (another program listens there),\n"
           "      the control socket cannot be taken (another server answers on it,\n"
           "      or its directory is not private), no port is configured for the unit\n"
           "      (--port names one without a device in the ports directory, or that\n"
           "      directory holds none), the limit of open files (ulimit -n) leaves\n"
           "      room for too few connections, the web panel's token file is refused\n"
           "      or cannot be made, rigctld for --rig-model is not on PATH, or it\n"
           "      refuses the set-up at the start (an unknown model: its own words in\n"
           "      the log)\n"
           "  64  usage error\n"
           "  75  a listening address is not this machine's, or not yet (a network\n"
           "      still coming up at boot): the systemd unit starts the server again\n"
           "\n"
           "Messages go to standard error after \"zorvaned: \" (the journal under\n"
           "systemd), with bytes that do not print escaped. The systemd user unit\n"
           "zorvaned.service reads ZORVANED_OPTIONS from ~/.config/zorvane/zorvaned.env.\n"
           "The manual page zorvaned(1) has the details and an example set-up.\n";
}

} // namespace server
