// Runs a program as a child process and collects what it printed and how
// it ended. The child inherits this process's environment (so a private
// ports directory reaches it) plus any extra variables given; its standard
// input is /dev/null. A child still running at the deadline is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace clitest {

struct ProgramResult {
    int exitCode = -1;     // 128 + signal when a signal ended it
    bool timedOut = false; // killed at the deadline
    std::string out;
    std::string err;
    std::string failure;   // why the child could not be run; empty when it ran
};

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::vector<std::string>& extraEnvironment = {});

} // namespace clitest
