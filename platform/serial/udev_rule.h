// The udev rule that gives the USB serial adapter behind a port a stable
// name (/dev/zorvane-comN), lets the user at the seat open it, and keeps
// ModemManager from probing it with AT commands.
//
// The rule matches the adapter by its USB vendor and product ids and, when
// it has one, its serial number, as sysfs reports them. Those strings come
// from the device: only characters that stand for themselves in a udev
// match are taken (no quote, backslash, glob character or control byte), so
// that no string an adapter reports can widen the match or start another
// rule.
#pragma once

#include <string>

#include "platform/serial/sysfs.h"

namespace serial {

struct UdevRule {
    std::string text;    // a comment line and the rule line, each ending in a newline; empty on error
    std::string warning; // what the user should know of the rule (no serial number); may be empty
    std::string error;   // why no rule can be written; empty when text is set
};

// The rule for port number (1..16) and the adapter's identity.
UdevRule MakeUdevRule(int number, const UsbIdentity& identity);

// The name the rule gives the device: "/dev/zorvane-com3".
std::string UdevRuleDeviceName(int number);

} // namespace serial
