// A private ports directory, simulated units answering in it, and a way to
// run the real zorvane-ctl against them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimulatedUnit.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

class CtlTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Starts a unit answering as com<number>.
    sim::SimulatedUnit& StartUnit(int number, sim::Behaviour behaviour = {});

    // Runs zorvane-ctl with the arguments; fails the test if it could not
    // be run or had to be killed.
    testsupport::ProgramResult Ctl(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& extraEnvironment = {});
    // The same with the child's descriptors, privileges and signals as
    // options say.
    testsupport::ProgramResult Ctl(const std::vector<std::string>& arguments, const testsupport::ChildOptions& options);

    // Creates ports/com<number> as a symbolic link to target.
    void LinkPort(int number, const std::string& target);

    // Path of a scratch file in the private configuration home.
    std::string Scratch(const std::string& name) const;

    // The runtime directory where zorvane-ctl looks for zorvaned's control
    // socket, made in the private tree: no server of the machine is met.
    std::string RuntimeDirectory() const { return ports.Root() + "/runtime"; }

    sim::ScopedPortsDirectory ports;
    testsupport::ScopedVariable runtime{"XDG_RUNTIME_DIR", RuntimeDirectory()};
    std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
};

sim::Behaviour FixedReply(std::array<std::uint8_t, 4> reply, int bytes = 4);

std::vector<int> Bytes(const std::vector<std::uint8_t>& bytes);
