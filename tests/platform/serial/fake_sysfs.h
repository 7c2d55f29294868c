// A sysfs tree of our own, laid out the way the kernel lays out a USB serial
// adapter, so that no adapter is needed and the odd contents a real tree may
// hold can be put there on purpose:
//
// <root>/devices/pci0000:00/usb1            the root hub (idVendor 1d6b)
//   .../usb1/1-2                            the adapter: idVendor, idProduct, strings
//   .../1-2/1-2:1.0                         its interface
//   .../1-2:1.0/ttyUSB0                     the serial port
//   .../ttyUSB0/tty/ttyUSB0                 the tty; subsystem -> class/tty
// <root>/class/tty/ttyUSB0 and <root>/dev/char/<major>:<minor> lead to the tty.
// The device number is that of /dev/null, a character device every machine
// has, so that a ports entry can point at a real node.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "tests/support/scoped_ports_directory.h"

namespace testsupport {

void WriteFile(const std::filesystem::path& path, const std::string& text);

} // namespace testsupport

class FakeSysfs : public ::testing::Test {
public:
    void SetUp() override;

    std::filesystem::path CharEntry() const;

    sim::ScopedPortsDirectory ports;
    dev_t device = 0;
    std::filesystem::path root, hub, adapter, tty;
};
