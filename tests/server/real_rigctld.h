// Hamlib's own programs for the front-end tests: the real rigctld as the
// reference our answers must match (and later as an upstream), and the path
// of rigctl, the client.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace servertest {

// The program's path from PATH; empty when it is not installed.
std::string ProgramPath(const std::string& name);

// rigctld -m 1 -P RIG (Hamlib's dummy transceiver, with PTT) on 127.0.0.1
// and a port the kernel picks: it is started with port 0 and its port is
// read back from the socket it listens on. Ended with the object.
//
// Make one connection to it: rigctld 4.5.4 tears a finished connection down
// late, and may then close the descriptor that the next one was given.
class RealRigctld {
public:
    // Starts it and waits (kPatience at most) until it listens.
    RealRigctld();
    RealRigctld(const RealRigctld&) = delete;
    RealRigctld& operator=(const RealRigctld&) = delete;

    bool Ready() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    boost::asio::ip::tcp::endpoint Endpoint() const { return m_endpoint; }

private:
    std::unique_ptr<testsupport::RunningProgram> m_program;
    boost::asio::ip::tcp::endpoint m_endpoint;
    std::string m_error;
};

} // namespace servertest
