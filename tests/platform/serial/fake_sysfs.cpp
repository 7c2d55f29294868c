/*
 * Builds a throwaway sysfs tree under the scratch configuration directory before each test: SetUp
 * makes the directories first, then the links between them, then the identity files of hub and
 * adapter. The device number must be read before CharEntry is called, since the link's name is
 * derived from it.
 */
#include "tests/platform/serial/fake_sysfs.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace testsupport {

void WriteFile(const fs::path& path, const std::string& text)
{
    // The parent directory must exist already, since ofstream creates none. The text replaces
    // whatever the file held.
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace testsupport

void FakeSysfs::SetUp()
{
    ASSERT_FALSE(ports.Ports().empty()) << ports.Error();
    struct stat info {};
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    device = info.st_rdev;

    root = fs::path(ports.ConfigHome()) / "sys";
    hub = root / "devices/pci0000:00/usb1";
    adapter = hub / "1-2";
    const fs::path port = adapter / "1-2:1.0/ttyUSB0";
    tty = port / "tty/ttyUSB0";
    fs::create_directories(tty);
    fs::create_directories(root / "class/tty");
    fs::create_directories(root / "class/mem");
    fs::create_directories(root / "dev/char");
    fs::create_directory_symlink(root / "class/tty", tty / "subsystem");
    fs::create_directory_symlink(port, tty / "device");
    fs::create_directory_symlink(tty, root / "class/tty/ttyUSB0");
    fs::create_directory_symlink(tty, CharEntry());

    using testsupport::WriteFile;
    WriteFile(hub / "idVendor", "1d6b\n");
    WriteFile(hub / "idProduct", "0002\n");
    WriteFile(adapter / "idVendor", "0403\n");
    WriteFile(adapter / "idProduct", "6001\n");
    WriteFile(adapter / "manufacturer", "FTDI\n");
    WriteFile(adapter / "product", "FT232R USB UART\n");
    WriteFile(adapter / "serial", "A50285BI\n");
}

fs::path FakeSysfs::CharEntry() const
{
    // With /dev/null at 1:3, as on Linux, this is dev/char/1:3 under the root.
    return root / "dev/char" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}
