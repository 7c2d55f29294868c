// zorvaned: the unit for station software, over the rigctld protocol and
// flrig's XML-RPC, optionally in front of the transceiver's own rigctld,
// for the operator's own tools on the control socket, and the station in
// a web panel.
//
// Exit status: 0 after SIGINT, SIGTERM or SIGHUP, 1 after an internal
// error or when the unit's RX at the end was not confirmed, 2 when a
// listening address or the control socket cannot be taken, the ports
// directory maps no device for the unit, the descriptor limit leaves
// room for too few connections, or the transceiver's rigctld to run is
// not installed or refuses its set-up at the start, 64 on a usage error,
// 75 when a listening address is not (yet) one of the machine's.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/printable.h"
#include "platform/common/standard_streams.h"
#include "platform/serial/port_map.h"
#include "control/SocketPath.h"
#include "server/control/ControlServer.h"
#include "server/control/SequencerControl.h"
#include "server/net/AddressText.h"
#include "server/net/ConnectionGate.h"
#include "server/net/HttpHost.h"
#include "server/flrig/FlrigServer.h"
#include "server/app/DescriptorLimit.h"
#include "server/app/Log.h"
#include "server/ptt/KeyRecord.h"
#include "server/ptt/PttSequencer.h"
#include "server/rigctl/RigctlServer.h"
#include "server/app/ServerOptions.h"
#include "server/app/ServerStop.h"
#include "server/station/StationRouter.h"
#include "server/unit/UnitWorker.h"
#include "server/upstream/RigDaemon.h"
#include "server/upstream/UpstreamRig.h"
#include "server/station/VirtualRig.h"
#include "server/web/WebServer.h"
#include "server/web/WebToken.h"

namespace {

namespace asio = boost::asio;

using server::kExitOk;
using server::kExitTryAgain;
using server::kExitUnavailable;
using server::kExitUsage;

// A listening address that cannot be taken, logged with the option that
// changes it (wayOut); the exit status. An address the machine does not
// have may be one still to come (its network not up yet at boot), which
// the service manager starts the server again for; anything else (a port
// another program listens on, a port below 1024) is a set-up to mend.
int CannotListen(const std::string& what, const std::string& error, const boost::system::error_code& code,
                 const std::string& wayOut)
{
    std::string line = "cannot listen for " + what + " on " + error;
    if (code == boost::system::errc::address_not_available) {
        server::Log(server::LogKind::Error, line + ": not an address of this machine, or not yet (a network still "
                                                   "coming up); else name another with " + wayOut);
        return kExitTryAgain;
    }
    if (code == boost::system::errc::address_in_use)
        line += ": another program listens there";
    server::Log(server::LogKind::Error, line + "; name another address with " + wayOut);
    return kExitUnavailable;
}

// A port map that names no device for the unit is a set-up to mend, not a
// unit to wait for: an unplugged adapter keeps its entry (a link that
// dangles until it is back), a missing entry stays missing.
std::string PortMapFault(const std::optional<int>& port)
{
    if (port) {
        if (serial::PortPath(*port).empty())
            return "Com" + std::to_string(*port) + " has no entry in the ports directory " + serial::PortsDirectory();
        return "";
    }
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number)
        if (!serial::PortPath(number).empty())
            return "";
    return "the ports directory " + serial::PortsDirectory() + " maps no port";
}

struct ConnectionLimits {
    std::size_t connections = 0; // over TCP, through the gate
    std::size_t control = 0;     // on the control socket
};

// How many connections at a time, at most kConnectionLimit over TCP and
// ControlServer::kMaxConnections on the control socket (when it is taken):
// what the descriptors allow after the server's own, where they are
// scarce a quarter of it for the control socket. nullopt, with the error
// logged, when not even a few fit.
std::optional<ConnectionLimits> ConnectionLimit(const server::ServerOptions& options, bool control)
{
    const std::uint64_t descriptors = server::RaiseDescriptorLimit();
    // What is open now (the standard streams, the log's descriptor, the
    // event loop's and the signals'), and what is still to come: the
    // listeners, the unit's port (its lock is on the same descriptor), the
    // upstream connection (and, for a rigctld run as a child, its output
    // and process descriptor), a connection accepted before the gate
    // makes room for it, and what is opened for a moment.
    const bool upstream = options.rig || options.rigModel;
    const std::size_t reserved = server::OpenDescriptors() + options.listen.size() + (options.flrig ? 1 : 0) +
                                 (control ? 1 : 0) + (options.web ? 1 : 0) + 1 + (upstream ? 1 : 0) +
                                 (options.rigModel ? 2 : 0) + 1 + server::kDescriptorMargin;
    const std::size_t controlCap = control ? server::ControlServer::kMaxConnections : 0;
    const std::size_t room = server::ConnectionsThatFit(descriptors, reserved, server::kConnectionLimit + controlCap);
    ConnectionLimits limits;
    limits.control = std::min(controlCap, room / 4);
    limits.connections = std::min(room - limits.control, server::kConnectionLimit);
    const std::string open = "open files limited to " + std::to_string(descriptors) + " (ulimit -n)";
    if (limits.connections < server::kFewestConnections) {
        server::Log(server::LogKind::Error,
                    open + ": room for " + std::to_string(limits.connections) + " connections after the " +
                        std::to_string(reserved + limits.control) + " descriptors the server keeps; raise it to " +
                        std::to_string(reserved + server::kFewestConnections + (control ? 1 : 0)) + " at least");
        return std::nullopt;
    }
    if (limits.connections < server::kConnectionLimit)
        server::Log(server::LogKind::Info, open + ": at most " + std::to_string(limits.connections) +
                                               " connections at a time, " + std::to_string(reserved) +
                                               " descriptors kept for the server");
    if (limits.control < controlCap)
        server::Log(server::LogKind::Info, open + ": at most " + std::to_string(limits.control) +
                                               " control connections at a time");
    return limits;
}

// Where the control socket is to be: --control's path, else the default
// one; empty, with the reason logged, when there is none.
std::string ControlPath(const server::ServerOptions& options)
{
    if (options.controlOff) {
        server::Log(server::LogKind::Info, "no control socket (--control off)");
        return "";
    }
    if (options.control)
        return *options.control;
    const std::string path = control::DefaultSocketPath();
    if (path.empty())
        server::Log(server::LogKind::Info,
                    "no control socket: XDG_RUNTIME_DIR is not set to an absolute path (--control PATH names one)");
    return path;
}

// For tests only: the web panel on a loopback address is guarded as one
// on the network is (the token needed, any Host taken), so that the
// remote case is tested without traffic leaving this machine. It only
// ever adds a check.
bool WebTreatedAsRemote()
{
    const char* value = std::getenv("ZORVANED_WEB_TREAT_AS_REMOTE");
    return value && std::string(value) == "1";
}

// How the panel is guarded: off loopback, with the token from its file
// (made when missing). nullopt, with the error logged, when the file is
// refused.
std::optional<server::WebAccess> WebAccessFor(const server::ServerOptions& options)
{
    server::WebAccess access;
    access.remote = !server::IsLoopback(options.web->address()) || WebTreatedAsRemote();
    if (!access.remote)
        return access;
    const std::string path = options.webToken.empty() ? server::DefaultWebTokenPath() : options.webToken;
    std::string error;
    const std::optional<server::WebTokenFile> file = server::LoadWebToken(path, &error);
    if (!file) {
        server::Log(server::LogKind::Error, "web panel: " + error);
        return std::nullopt;
    }
    // Where it is, never what it is.
    server::Log(server::LogKind::Info, std::string("web panel: ") + (file->created ? "made a new token in " : "token from ") +
                                           path + "; a browser needs it once");
    access.token = file->token;
    return access;
}

int Run(const server::ServerOptions& options)
{
    if (const std::string fault = PortMapFault(options.port); !fault.empty()) {
        server::Log(server::LogKind::Error, fault);
        return kExitUnavailable;
    }
    // The unit worker sends the port layer's diagnostics to the verbose log.
    server::SetVerbose(options.verbose);
    std::string rigctldPath;
    if (options.rigModel) {
        rigctldPath = server::RigDaemon::FindOnPath("rigctld");
        if (rigctldPath.empty()) {
            server::Log(server::LogKind::Error, "cannot run the transceiver's rigctld: no rigctld on PATH (it is in "
                                                "the package libhamlib-utils)");
            return kExitUnavailable;
        }
    }

    asio::io_context io;
    // The log's last lines and each new one, for the web panel and the
    // control socket's watchers that ask for them.
    server::LogTap logTap([&io](std::function<void()> f) { asio::post(io, std::move(f)); });
    // From the start, so that no stop signal is missed. SIGHUP too (the
    // terminal it runs in closed): by default it would end the program
    // with the unit keyed. Under nohup it stays ignored.
    asio::signal_set stop(io, SIGINT, SIGTERM);
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        stop.add(SIGHUP);
    server::UnitWorker unit(options.port, [&io](std::function<void()> f) { asio::post(io, std::move(f)); });

    std::unique_ptr<server::UpstreamRig> upstream;
    if (options.rig) {
        upstream = std::make_unique<server::UpstreamRig>(io, options.rig->host, std::to_string(options.rig->port));
    } else if (options.rigModel) {
        // The port is the child's, known once it starts. It listens a
        // moment after it starts: tried again soon.
        server::UpstreamTiming timing;
        timing.retryInterval = std::chrono::milliseconds(500);
        upstream = std::make_unique<server::UpstreamRig>(io, "127.0.0.1", "0", timing);
    }

    server::SequencerSettings settings;
    settings.lead = options.lead;
    settings.tail = options.tail;
    settings.txTimeout = options.txTimeout;
    settings.poll = options.poll;
    settings.fixedPort = options.port.has_value();
    // With --rig-ptt NONE the sequencer switches the unit only; the rest
    // still goes to the transceiver.
    server::PttSequencer ptt(io, unit, options.RigPttNone() ? nullptr : upstream.get(), settings);
    server::VirtualRig rig;
    server::StationRouter station(io, ptt, rig, upstream.get());
    // The control socket's and the web panel's way to the station.
    server::SequencerControl control(io, ptt, upstream.get());
    station.OnFrequency([&control](std::int64_t hertz) { control.NoteFrequency(hertz); });
    const std::string controlPath = ControlPath(options);
    const std::optional<ConnectionLimits> limits = ConnectionLimit(options, !controlPath.empty());
    if (!limits)
        return kExitUnavailable;
    server::ConnectionGate gate(options.allow, limits->connections);

    // First of the listeners: a second server for the same station is
    // told of the first by name before anything else is tried.
    server::ControlServer controlSocket(io, control, server::ControlSession::kWriteStall, limits->control, &logTap);
    if (!controlPath.empty()) {
        std::string error;
        bool replaced = false;
        if (!controlSocket.Listen(controlPath, &error, &replaced)) {
            server::Log(server::LogKind::Error, "cannot take the control socket: " + error);
            return kExitUnavailable;
        }
        if (replaced)
            server::Log(server::LogKind::Info, "replaced the control socket " + controlPath +
                                                   " of a server that ended without closing it");
        server::Log(server::LogKind::Info, "listening for control on " + controlPath);
    }

    server::RigctlServer rigctl(io, station, [&gate](const asio::ip::tcp::endpoint& peer) {
        return gate.Admit(peer, "rigctl");
    });
    server::FlrigServer flrig(io, station, [&gate](const asio::ip::tcp::endpoint& peer) {
        return gate.Admit(peer, "flrig");
    });
    // At the limit the gate closes the longest-idle connection of either
    // port that holds no key.
    gate.AddConnections([&rigctl] { return rigctl.Connections(); });
    gate.AddConnections([&flrig] { return flrig.Connections(); });
    std::unique_ptr<server::WebServer> web;
    if (options.web) {
        const std::optional<server::WebAccess> access = WebAccessFor(options);
        if (!access)
            return kExitUnavailable;
        web = std::make_unique<server::WebServer>(io, control, &logTap, *access,
                                                  [&gate](const asio::ip::tcp::endpoint& peer) {
                                                      return gate.Admit(peer, "web");
                                                  });
        gate.AddConnections([&web] { return web->Connections(); });
    }
    gate.SetKeyHolder([&ptt](std::uint64_t clientId) { return ptt.HoldsKey(clientId); });

    for (const asio::ip::tcp::endpoint& where : options.listen) {
        std::string error;
        boost::system::error_code code;
        if (!rigctl.Listen(where, &error, &code))
            return CannotListen("rigctl", error, code, "--listen ADDR:PORT");
    }
    if (options.flrig) {
        std::string error;
        boost::system::error_code code;
        if (!flrig.Listen(*options.flrig, &error, &code))
            return CannotListen("flrig", error, code, "--flrig ADDR:PORT, or serve none with --flrig off");
    }
    if (web) {
        std::string error;
        boost::system::error_code code;
        if (!web->Listen(*options.web, &error, &code))
            return CannotListen("the web panel", error, code, "--web ADDR:PORT, or serve none with --web off");
    }
    for (const asio::ip::tcp::endpoint& where : rigctl.LocalEndpoints())
        server::Log(server::LogKind::Info, "listening for rigctl on " + server::EndpointText(where));
    for (const asio::ip::tcp::endpoint& where : flrig.LocalEndpoints())
        server::Log(server::LogKind::Info, "listening for flrig on " + server::EndpointText(where));
    if (web)
        for (const asio::ip::tcp::endpoint& where : web->LocalEndpoints())
            server::Log(server::LogKind::Info, "listening for the web panel on " + server::EndpointText(where) +
                                                   ": http://" + server::EndpointText(where) + "/");

    // What this server keys is noted where the next server finds it,
    // should this one be killed while keyed.
    const std::vector<asio::ip::tcp::endpoint> rigctlAt = rigctl.LocalEndpoints();
    server::KeyRecord record(
        server::KeyRecord::DefaultPath(rigctlAt.empty() ? "flrig" : std::to_string(rigctlAt.front().port())));
    server::PttSequencer::Record left;
    if (const std::optional<server::KeyRecord::Keyed> found = record.Left()) {
        left.unit = found->unit;
        left.transceiver = found->transceiver;
        left.port = found->port;
    }
    ptt.OnRecord([&record](const server::PttSequencer::Record& now) {
        if (!now.unit && !now.transceiver)
            record.Clear();
        else
            record.Set(server::KeyRecord::Keyed{now.unit, now.transceiver, now.port});
    });

    // Set on a rigctld that refuses the set-up at its start.
    bool rigRefused = false;
    std::function<void()> rigStop;
    std::unique_ptr<server::RigDaemon> rigDaemon;
    if (options.rigModel) {
        server::RigDaemonSettings child;
        child.program = rigctldPath;
        child.model = *options.rigModel;
        child.device = options.rigDevice;
        child.speed = options.rigSpeed;
        child.conf = options.rigConf;
        child.ptt = options.rigPtt;
        child.pttDevice = options.rigPttDevice;
        server::RigDaemon::Hooks hooks;
        hooks.port = [&upstream](std::uint16_t port) { upstream->SetPort(std::to_string(port)); };
        hooks.connections = [&upstream] { return upstream->Connections(); };
        hooks.refused = [&](const std::string& why) {
            server::Log(server::LogKind::Error, "error: " + why);
            rigRefused = true;
            rigStop();
        };
        rigDaemon = std::make_unique<server::RigDaemon>(io, std::move(child), std::move(hooks));
        std::string error;
        if (!rigDaemon->Start(&error)) {
            server::Log(server::LogKind::Error, error);
            return kExitUnavailable;
        }
        rigDaemon->WaitUntilListening(std::chrono::seconds(5));
    }

    if (upstream)
        upstream->Start();
    ptt.Start(left);

    // A stop signal ends the program, but only once what the server keyed
    // is back in RX; a second signal does not cut that short.
    server::ServerStop stopping(
        io, ptt, unit,
        [&] {
            // Its last T 0 may need the transceiver's rigctld: one that
            // ended is not left to wait out a long back-off.
            if (rigDaemon)
                rigDaemon->Hurry();
            controlSocket.Close();
            rigctl.Close();
            flrig.Close();
            if (web)
                web->Close();
        },
        [&] {
            if (upstream)
                upstream->Stop();
            // Only now, the unkey done through it.
            if (rigDaemon)
                rigDaemon->Stop();
            stop.cancel();
        });
    rigStop = [&stopping] { stopping.Begin("rigctld refusing the set-up"); };
    std::function<void(const boost::system::error_code&, int)> onSignal;
    onSignal = [&](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        stopping.Begin(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        stop.async_wait(onSignal);
    };
    stop.async_wait(onSignal);

    const int status = stopping.Run();
    return rigRefused ? kExitUnavailable : status;
}

} // namespace

int main(int argc, char** argv)
{
    if (!MakeStandardDescriptorsSafe())
        return 1;
    // A client that goes away mid-answer must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const server::ServerOptions options = server::ParseServerOptions(arguments);
    if (!options.error.empty()) {
        std::fprintf(stderr, "zorvaned: %s\nTry 'zorvaned --help' for more.\n", Printable(options.error).c_str());
        return kExitUsage;
    }
    if (options.action == server::ServerOptions::Action::Help) {
        std::fputs(server::HelpText().c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitUsage;
    }
    if (options.action == server::ServerOptions::Action::Version) {
        std::printf("%s\n", server::VersionText().c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitUsage;
    }
    // The log's writer, before the first line; at exit it writes what is
    // queued for at most a second.
    server::StartLog();
    try {
        return Run(options);
    } catch (const std::exception& e) {
        // Before the event loop runs (ServerStop::Run catches what escapes
        // its handlers): nothing is keyed yet.
        server::Log(server::LogKind::Error, std::string("error: ") + e.what());
    } catch (...) {
        server::Log(server::LogKind::Error, "error: an exception of unknown type");
    }
    return server::kExitFailed;
}
