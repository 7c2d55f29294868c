// Hamlib's own rigctld for the server's tests: the dummy transceiver
// (rigctld -m 1 -P RIG), with working PTT, frequency and mode, on
// 127.0.0.1, with any further options the test gives (--vfo); or without
// -P RIG, a transceiver that refuses every T. It is the reference our answers must match, and the
// transceiver's own rigctld behind the server. It is killed when the
// object goes, and with the test program.
//
// Start waits until rigctld listens on its port, seen from its socket in
// /proc (it holds no socket of the test: it keeps no descriptor of the
// test process), and never by connecting: rigctld 4.5.4 tears a finished
// connection down late and may then close the descriptor that the next
// connection was given, so a probe connection would break the one the
// test makes after it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace servertest {

// A port on 127.0.0.1 that nothing listens on now: bound to port 0 to let
// the system pick one, then closed again.
std::string FreePort();

class RigctldProcess {
public:
    // How the dummy transceiver keys: through its own PTT (-P RIG), or not
    // at all: without -P, rigctld answers every T with RPRT -1.
    enum class Ptt { Rig, None };

    // Starts nothing yet. By default on a port that is free now, known
    // before Start; with "0" the system picks one at the first Start, and
    // a later Start takes the same again. `options` follow rigctld's own
    // at every Start.
    explicit RigctldProcess(std::string port = FreePort(), Ptt ptt = Ptt::Rig, std::vector<std::string> options = {});
    ~RigctldProcess();
    RigctldProcess(const RigctldProcess&) = delete;
    RigctldProcess& operator=(const RigctldProcess&) = delete;

    // Starts rigctld (again) on the port; an empty text once it listens,
    // else why not (it ended, or did not listen within 10 s).
    std::string Start();
    // Kills rigctld at once (SIGKILL) and waits until it has ended.
    void Kill();
    // The running rigctld's process id (for SIGSTOP and SIGCONT); -1 when
    // none was started or it was killed.
    pid_t Pid() const;

    // The port it listens on (after Start, the one the system picked).
    const std::string& Port() const { return m_port; }
    boost::asio::ip::tcp::endpoint Endpoint() const;

private:
    std::string m_asked;
    std::string m_port;
    Ptt m_ptt;
    std::vector<std::string> m_options;
    std::unique_ptr<testsupport::RunningProgram> m_program;
};

} // namespace servertest
