// The command line of zorvaned, taken apart.
//
//   zorvaned [--port ComN] [--listen ADDR:PORT]... [--flrig ADDR:PORT|off]
//            [--web ADDR:PORT|off] [--web-token FILE]
//            [--rig HOST:PORT [--lead MS] [--tail MS]]
//            [--rig-model N --rig-device PATH [--rig-speed BAUD]
//             [--rig-conf NAME=VALUE]... [--rig-ptt TYPE]
//             [--rig-ptt-device PATH] [--lead MS] [--tail MS]]
//            [--tx-timeout SECONDS] [--poll SECONDS] [--allow NETWORK]...
//            [--control PATH|off] [-v|--verbose]
//   zorvaned --help | --version
//
// Every option with a value takes it as the next word or after '='
// ("--lead 30", "--lead=30"); a next word that begins with "--" is taken
// for the next option, not for the value. --help and --version win over
// everything else on the line. --listen and --allow may be given more than
// once, and --rig-conf; every other option with a value only once.
//
// --lead and --tail without --rig or --rig-model are an error, and with
// --rig-ptt NONE: without the transceiver keyed by this server there is
// nothing to key before or after the unit, and a set-up that counts on a
// delay it does not get should not start. --rig and --rig-model exclude
// each other; the other --rig-... options need --rig-model, and it needs
// --rig-device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/net/AddressText.h"
#include "server/net/AllowedNetwork.h"

namespace server {

// The exit codes the help text and the manual page document.
inline constexpr int kExitOk = 0;          // ended normally (SIGINT, SIGTERM, SIGHUP)
inline constexpr int kExitFailed = 1;      // an internal error, or the unit's RX not confirmed at the end
inline constexpr int kExitUnavailable = 2; // a set-up to mend: a listening address or the control socket cannot be taken, the unit's port has no device
inline constexpr int kExitUsage = 64;      // the command line is wrong (EX_USAGE)
inline constexpr int kExitTryAgain = 75;   // a listening address the machine does not have yet, as at boot (EX_TEMPFAIL)

inline constexpr std::uint16_t kRigctlPort = 4532;  // rigctld's own default
inline constexpr std::uint16_t kFlrigPort = 12345;  // flrig's own default
// The web panel's: clear of the ports station software commonly takes
// (rigctld's 4532, rotctld's 4533, flrig's 12345, the web front ends' 8073 and
// 8080).
inline constexpr std::uint16_t kWebPort = 4540;
// A key is answered within 150 ms, and the unit's cycle (about 10 ms at
// 9600 baud), the lead and the transceiver's answer to T (rigctld -m 1
// takes about 50 ms) must fit in it; an unkey alike, with the tail.
inline constexpr std::chrono::milliseconds kLongestLeadOrTail{80};
inline constexpr std::chrono::seconds kLongestTxTimeout{3600};
inline constexpr std::chrono::seconds kLongestPoll{60};

struct ServerOptions {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;

    std::optional<int> port;                      // --port: 1..16; none: scan Com1 ... Com16
    std::vector<boost::asio::ip::tcp::endpoint> listen; // rigctld protocol; 127.0.0.1:4532 unless given
    std::optional<boost::asio::ip::tcp::endpoint> flrig; // XML-RPC; none after "--flrig off"
    std::optional<boost::asio::ip::tcp::endpoint> web;   // the web panel; none after "--web off"
    std::string webToken;                         // --web-token; empty: the default file
    std::optional<HostPort> rig;                  // the transceiver's rigctld; none: a virtual transceiver
    // --rig-model ...: the transceiver's rigctld run by the server
    // (RigDaemon), its -m, -r, -s, -C (each NAME=VALUE), -P (in upper
    // case) and -p.
    std::optional<int> rigModel;
    std::string rigDevice;
    std::optional<unsigned> rigSpeed;
    std::vector<std::string> rigConf;
    std::string rigPtt = "RIG";
    std::string rigPttDevice;
    // --rig-ptt NONE: the transceiver is keyed some other way (VOX, its
    // own PTT line), and this server never sends it a T.
    bool RigPttNone() const { return rigModel && rigPtt == "NONE"; }
    std::chrono::milliseconds lead{20};           // unit TX confirmed ... upstream keyed
    std::chrono::milliseconds tail{20};           // upstream unkeyed ... unit to RX
    std::chrono::seconds txTimeout{300};          // longest TX; 0: no limit
    std::chrono::seconds poll{1};                 // unit state asked while idle; 0: never
    std::vector<AllowedNetwork> allow;            // who may connect; LoopbackNetworks() unless given
    // --control: the control socket's path; none: control::DefaultSocketPath()
    // at start (none either without XDG_RUNTIME_DIR).
    std::optional<std::string> control;
    bool controlOff = false;                      // --control off
    bool verbose = false;

    std::string error; // what is wrong with the line; empty when nothing is
};

// The arguments without the program name. A line with a usage error comes
// back with error set; the other fields then mean nothing.
ServerOptions ParseServerOptions(const std::vector<std::string>& args);

// The texts of --help and --version ("zorvaned <version>", no line end).
std::string HelpText();
std::string VersionText();

} // namespace server
