// ReferenceRigctld: Hamlib's own rigctld with its dummy transceiver
// (rigctld -m 1) on a free loopback port, and one connection to it: the
// reference for the form of the virtual transceiver's answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/server/support/line_socket.h"
#include "tests/server/support/rigctld_process.h"

namespace servertest {

class ReferenceRigctld {
public:
    // Starts it and connects; Failure() says what went wrong.
    ReferenceRigctld();

    // Empty once it runs and the connection is up.
    const std::string& Failure() const { return m_failure; }

    // Sends the request line and collects the reply's lines, up to and
    // including the first that `last` accepts; fewer when the reply stopped
    // short.
    std::vector<std::string> Ask(std::string_view line, const std::function<bool(const std::string&)>& last);

private:
    RigctldProcess m_rigctld{"0"};
    std::optional<LineSocket> m_socket;
    std::string m_failure;
};

} // namespace servertest
