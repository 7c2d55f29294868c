// The transceiver's own rigctld for the server's tests: Hamlib's dummy
// transceiver (rigctld -m 1), with working PTT, frequency and mode, on
// 127.0.0.1 and a port of its own. It is killed when the object goes, and
// with the test program.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace servertest {

// A port on 127.0.0.1 that nothing listens on now: bound to port 0 to let
// the system pick one, then closed again.
std::string FreePort();

class RigctldUpstream {
public:
    // Starts nothing yet.
    explicit RigctldUpstream(std::string port = FreePort());
    ~RigctldUpstream();
    RigctldUpstream(const RigctldUpstream&) = delete;
    RigctldUpstream& operator=(const RigctldUpstream&) = delete;

    // Starts rigctld (again) on the port; an empty text once it accepts
    // connections, else why not (it ended, or did not listen within 10 s).
    std::string Start();
    // Kills rigctld at once (SIGKILL) and waits until it has ended.
    void Kill();

    const std::string& Port() const { return m_port; }

private:
    std::string m_port;
    std::unique_ptr<testsupport::RunningProgram> m_program;
};

} // namespace servertest
