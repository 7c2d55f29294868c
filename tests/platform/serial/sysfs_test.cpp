// What the listing reads from sysfs, on a sysfs tree of our own built the
// way the kernel lays out a USB serial adapter (fake_sysfs.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli/PortListing.h"
#include "platform/serial/sysfs.h"
#include "tests/platform/serial/fake_sysfs.h"
#include "tests/support/case_name.h"
#include "tests/support/descriptors.h"

namespace {

namespace fs = std::filesystem;

// The text is a std::string, so a case can give an explicit length and put a zero byte inside an
// attribute.
void Write(const fs::path& path, const std::string& text)
{
    testsupport::WriteFile(path, text);
}

// A case edits the complete tree before anything is read from it, so it states only how it differs
// from an intact adapter; one with nothing to change passes an empty lambda.
struct IdentityCase {
    const char* situation;
    std::function<void(FakeSysfs&)> arrange;
    std::optional<std::string> identity; // nothing: no USB device found
};
TESTSUPPORT_PRINTS_SITUATION(IdentityCase)

class UsbIdentityTest : public FakeSysfs, public ::testing::WithParamInterface<IdentityCase> {};

// Follows the two steps of a lookup: the device number gives the tty's name, and that name is
// where the search for a USB device starts.
TEST_P(UsbIdentityTest, ReadsTheNearestUsbDeviceAboveTheTty)
{
    const IdentityCase& c = GetParam();
    c.arrange(*this);
    // Created after arrange, so that only the lookups below are checked for descriptors left open.
    testsupport::DescriptorWatch watch;

    std::string name;
    // Must hold in all cases, also those that expect no USB device: losing the adapter's
    // attributes or the device link does not stop the tty from being a terminal.
    ASSERT_EQ(serial::ClassifyCharacterDevice(root.string(), device, &name), serial::TerminalKind::Terminal);
    EXPECT_EQ(name, "ttyUSB0");
    const std::optional<serial::UsbIdentity> identity = serial::FindUsbIdentity(root.string(), name);

    // An assertion that ends the test, because the comparison below dereferences both optionals
    // after testing only one.
    ASSERT_EQ(identity.has_value(), c.identity.has_value());
    if (identity) {
        EXPECT_EQ(ctl::FormatUsbIdentity(*identity), *c.identity);
    }
    EXPECT_EQ(watch.Leaked(), "");
}

// Shared by both suites: the text for the tree as FakeSysfs builds it, with nothing altered.
const std::string kFullIdentity = R"(USB 0403:6001 manufacturer="FTDI" product="FT232R USB UART" serial="A50285BI")";

// An attribute that is missing or not a regular file drops out of the text, while an unreadable
// byte in a string only becomes '?'. For example, the six bytes A, B, zero, C, D, newline come out
// as AB?CD: the inner zero is replaced and the final newline dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbIdentityTest,
    ::testing::Values(
        IdentityCase{"an adapter with all its strings", [](FakeSysfs&) {}, kFullIdentity},
        IdentityCase{"an adapter without strings",
                     [](FakeSysfs& t) {
                         fs::remove(t.adapter / "manufacturer");
                         fs::remove(t.adapter / "product");
                         fs::remove(t.adapter / "serial");
                     },
                     "USB 0403:6001"},
        IdentityCase{"control characters and no newline",
                     [](FakeSysfs& t) { Write(t.adapter / "product", std::string("Odd\x01\tName\x7f", 11)); },
                     R"(USB 0403:6001 manufacturer="FTDI" product="Odd??Name?" serial="A50285BI")"},
        IdentityCase{"a string with a zero byte in it",
                     [](FakeSysfs& t) { Write(t.adapter / "serial", std::string("AB\0CD\n", 6)); },
                     R"(USB 0403:6001 manufacturer="FTDI" product="FT232R USB UART" serial="AB?CD")"},
        IdentityCase{"an overlong string is cut",
                     [](FakeSysfs& t) { Write(t.adapter / "manufacturer", std::string(100000, 'M')); },
                     "USB 0403:6001 manufacturer=\"" + std::string(serial::kMaxAttributeBytes, 'M') +
                         R"(" product="FT232R USB UART" serial="A50285BI")"},
        IdentityCase{"an attribute that is a directory",
                     [](FakeSysfs& t) {
                         // The file has to go first, since a directory cannot be created over it.
                         fs::remove(t.adapter / "serial");
                         fs::create_directory(t.adapter / "serial");
                     },
                     R"(USB 0403:6001 manufacturer="FTDI" product="FT232R USB UART")"},
        IdentityCase{"an attribute that is a FIFO does not block",
                     [](FakeSysfs& t) {
                         fs::remove(t.adapter / "product");
                         // Nothing ever opens this FIFO for writing, so a plain blocking open for
                         // reading would hang the test here.
                         ASSERT_EQ(::mkfifo((t.adapter / "product").c_str(), 0600), 0);
                     },
                     R"(USB 0403:6001 manufacturer="FTDI" serial="A50285BI")"},
        IdentityCase{"an empty vendor id", [](FakeSysfs& t) { Write(t.adapter / "idVendor", ""); },
                     R"(USB ?:6001 manufacturer="FTDI" product="FT232R USB UART" serial="A50285BI")"},
        IdentityCase{"no USB device above the tty",
                     [](FakeSysfs& t) {
                         // The hub has an idVendor too and would be found next if only the
                         // adapter's were removed. An empty idVendor is different: the device
                         // still counts and prints as "?:6001".
                         fs::remove(t.adapter / "idVendor");
                         fs::remove(t.hub / "idVendor");
                     },
                     std::nullopt},
        IdentityCase{"the tty has no device link",
                     [](FakeSysfs& t) { fs::remove(t.tty / "device"); }, std::nullopt}),
    testsupport::SituationName{});

// The kind is compared exactly: the USB identity, an empty string when there is nothing to add, or
// a note that the device was not checked.
struct ClassifyCase {
    const char* situation;
    std::function<void(FakeSysfs&)> arrange;
    ctl::DeviceStatus status;
    std::string kind;
};
TESTSUPPORT_PRINTS_SITUATION(ClassifyCase)

class DescribePortTest : public FakeSysfs, public ::testing::WithParamInterface<ClassifyCase> {};

// A ports entry pointing at the character device: what the listing makes
// of it, from sysfs alone.
TEST_P(DescribePortTest, ClassifiesTheDeviceFromSysfs)
{
    const ClassifyCase& c = GetParam();
    c.arrange(*this);
    const std::string entry = ports.Ports() + "/com4";
    // Any character device that exists everywhere will do as the target, because the tree under
    // root, not the real /dev/null, decides what the listing takes it for.
    ASSERT_EQ(::symlink("/dev/null", entry.c_str()), 0);

    // The number selects the entry, so 4 must match the "com4" linked above; the listing shows it
    // as "Com4".
    const ctl::PortDescription port = ctl::DescribePort(4, root.string());

    EXPECT_EQ(port.name, "Com4");
    EXPECT_EQ(port.path, entry);
    EXPECT_EQ(port.linkTarget, "/dev/null");
    EXPECT_EQ(port.status, c.status);
    EXPECT_EQ(port.kind, c.kind);
}

// One missing device entry means the device is no terminal, but a missing device table proves
// nothing, so the port stays Present and is marked as not checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescribePortTest,
    ::testing::Values(
        ClassifyCase{"a tty of a USB adapter", [](FakeSysfs&) {}, ctl::DeviceStatus::Present, kFullIdentity},
        ClassifyCase{"a tty with no USB device above it",
                     [](FakeSysfs& t) {
                         fs::remove(t.adapter / "idVendor");
                         fs::remove(t.hub / "idVendor");
                     },
                     ctl::DeviceStatus::Present, ""},
        ClassifyCase{"a character device of another class",
                     [](FakeSysfs& t) {
                         // The old link must be removed before another can take its name; the new
                         // one moves the device to the mem class.
                         fs::remove(t.tty / "subsystem");
                         fs::create_directory_symlink(t.root / "class/mem", t.tty / "subsystem");
                     },
                     ctl::DeviceStatus::NotTerminal, ""},
        ClassifyCase{"a device number sysfs does not know",
                     [](FakeSysfs& t) { fs::remove(t.CharEntry()); }, ctl::DeviceStatus::NotTerminal, ""},
        ClassifyCase{"no device table in sysfs at all",
                     [](FakeSysfs& t) { fs::remove_all(t.root / "dev"); }, ctl::DeviceStatus::Present,
                     "character device (not checked)"}),
    testsupport::SituationName{});

// ReadAttribute turns control bytes into '?', but a C1 control encoded in
// UTF-8, or bytes that are no UTF-8, pass it; the listing line escapes them.
TEST_F(FakeSysfs, TheListingLineEscapesWhatSysfsStringsCarry)
{
    // The literal is split because a hex escape takes in all hex digits that follow, and "\x9b2"
    // would be read as one. C2 9B is U+009B, which a terminal may take with "2J" as a command to
    // clear the screen; FF never occurs in valid UTF-8.
    Write(adapter / "product", "Odd\xc2\x9b" "2JName\xff\n");
    const std::string entry = ports.Ports() + "/com4";
    ASSERT_EQ(::symlink("/dev/null", entry.c_str()), 0);

    const std::string line = ctl::FormatPort(ctl::DescribePort(4, root.string()));

    // The doubled backslashes stand for printable text: byte C2 appears as the four characters
    // \xc2, so no raw control byte reaches the reader's terminal.
    EXPECT_EQ(line, "Com4   " + entry + " -> /dev/null  present  USB 0403:6001 manufacturer=\"FTDI\" "
                    "product=\"Odd\\xc2\\x9b2JName\\xff\" serial=\"A50285BI\"");
}

} // namespace
