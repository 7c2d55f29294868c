// scripts/demo, which scripts/run starts once it has built, on a machine
// with serial devices: without a ports directory it says once that the
// built-in table will probe them, and advises mapping the unit's port.
// The devices are made in a private /dev of a mount namespace of the
// script's own (root only); the script runs from a copy whose build-run/
// holds a stand-in for the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotice = "No ports directory at ";
constexpr const char* kAdvice = "zorvane-ctl map ComN DEVICE";
constexpr const char* kPanel = "A unit may be attached: starting the panel on the real ports.\n";
constexpr const char* kStandIn = "the window started\n";

struct NoticeCase {
    const char* situation;
    std::vector<std::string> devices; // made in the private /dev
    // Makes what stands at the ports directory's path, under the home.
    std::function<void(const fs::path& home)> makePorts;
    // Passed to the script even when empty, so the variable is then set but blank rather than
    // absent.
    std::string configHome; // XDG_CONFIG_HOME; empty: home/.config
    // True expects the notice and the advice once each; false expects neither.
    bool notice;
};
TESTSUPPORT_PRINTS_SITUATION(NoticeCase)

void NoPorts(const fs::path&) {}

// An empty directory, with no port mapped in it, is already enough to keep the notice away.
void PortsDirectory(const fs::path& home)
{
    fs::create_directories(home / ".config/zorvane/ports");
}

// Only the parent is made as a directory, so that the path itself can be an empty regular file.
void PortsFile(const fs::path& home)
{
    fs::create_directories(home / ".config/zorvane");
    std::ofstream(home / ".config/zorvane/ports") << "";
}

class DemoNoticeTest : public ::testing::TestWithParam<NoticeCase> {
protected:
    void SetUp() override
    {
        // A skip here passes over the test body, but TearDown still runs, with m_root empty.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a private /dev";
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/zorvane-demo-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "scripts");
        // copy_file carries the permissions over too; the exec in the test needs the execute bit.
        fs::copy_file(fs::path(ZORVANE_TEST_SOURCE_DIR) / "scripts/demo", m_root / "scripts/demo");
        fs::create_directories(m_root / "build-run/app");
        const fs::path standIn = m_root / "build-run/app/zorvane";
        std::ofstream(standIn) << "#!/bin/sh\nprintf '" << kStandIn << "'\n";
        ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
        fs::create_directories(m_root / "home");
    }
    void TearDown() override
    {
        std::error_code error;
        if (!m_root.empty())
            fs::remove_all(m_root, error);
    }

    fs::path m_root;
};

TEST_P(DemoNoticeTest, SaysOnceThatTheBuiltInTableProbesTheDevices)
{
    const NoticeCase& c = GetParam();
    c.makePorts(m_root / "home");
    // The tmpfs hides the machine's own /dev, so only the listed names exist there. They and null
    // are plain empty files, not device nodes; null is made first so that redirections to it still
    // work.
    std::string makeDevices = "mount -t tmpfs tmpfs /dev && : >/dev/null";
    for (const std::string& device : c.devices)
        makeDevices += " && : >/dev/" + device;
    // The argument after the sh -c text becomes $0, which spares quoting the path. Through exec
    // the script replaces the shell, so the exit code is the script's own.
    const testsupport::ProgramResult result = testsupport::RunProgram(
        "/usr/bin/unshare",
        {"--mount", "sh", "-c", makeDevices + " && exec \"$0\"", (m_root / "scripts/demo").string()},
        std::chrono::seconds(20),
        {"HOME=" + (m_root / "home").string(), "XDG_CONFIG_HOME=" + c.configHome, "DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_EQ(result.failure, "");
    // Only a failure that unshare itself reports is a skip; a failed mount or script goes on to
    // fail the checks below.
    if (result.exitCode != 0 && result.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << result.err;

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::size_t notice = result.out.find(kNotice);
    if (c.notice) {
        ASSERT_NE(notice, std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(kNotice, notice + 1), std::string::npos) << "said twice:\n" << result.out;
        // Searching backwards from the notice's position can return that position only if the full
        // text, path and colon included, starts right there.
        EXPECT_EQ(result.out.rfind(std::string(kNotice) + (m_root / "home/.config/zorvane/ports").string() + ":",
                                   notice),
                  notice)
            << result.out;
        EXPECT_NE(result.out.find("a transceiver's CAT port included"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(kAdvice), result.out.rfind(kAdvice)) << result.out;
        // Needed beside the comparison above, which also holds when the advice is missing, as both
        // searches then return npos.
        EXPECT_NE(result.out.find(kAdvice), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(notice, std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(kAdvice), std::string::npos) << result.out;
    }
    // As the very end of the output, this also puts the notice before the panel line.
    EXPECT_TRUE(result.out.ends_with(std::string(kPanel) + kStandIn)) << result.out;
}

// In the last case the directory stands under home/.config, so a script that followed the relative
// path would miss it and print the notice.
INSTANTIATE_TEST_SUITE_P(
    Machines, DemoNoticeTest,
    ::testing::Values(NoticeCase{"a USB adapter and no ports directory", {"ttyUSB0"}, NoPorts, "", true},
                      NoticeCase{"two USB adapters and no ports directory", {"ttyUSB0", "ttyUSB1"}, NoPorts, "",
                                 true},
                      NoticeCase{"an ACM device and no ports directory", {"ttyACM0"}, NoPorts, "", true},
                      NoticeCase{"a USB adapter and a ports directory", {"ttyUSB0"}, PortsDirectory, "", false},
                      NoticeCase{"a USB adapter and a file for ports directory", {"ttyUSB0"}, PortsFile, "",
                                 false},
                      NoticeCase{"a relative configuration home taken as unset", {"ttyUSB0"}, PortsDirectory,
                                 "relative/config", false}),
    testsupport::SituationName{});

} // namespace
