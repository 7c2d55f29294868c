#include "platform/serial/udev_rule.h"

#include <string_view>

namespace serial {

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// idVendor and idProduct: four hex digits, as the kernel writes them.
bool IsUsbId(std::string_view id)
{
    if (id.size() != 4)
        return false;
    for (char c : id)
        if (!IsHexDigit(c))
            return false;
    return true;
}

// Characters that mean only themselves inside a quoted udev match value.
// Left out: '"' and '\\' (they end or escape the value), '*', '?', '[',
// ']' and '|' (patterns and alternatives), '$' and '%' (substitutions in
// other keys), and every control or non-ASCII byte. A space inside is fine,
// but not at either end, where it would be hard to see and udev may trim it.
bool IsMatchSafe(std::string_view value)
{
    if (value.empty() || value.front() == ' ' || value.back() == ' ')
        return false;
    for (char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && std::string_view(" -_.:+,/=@#~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

} // namespace

std::string UdevRuleDeviceName(int number)
{
    return "/dev/zorvane-com" + std::to_string(number);
}

UdevRule MakeUdevRule(int number, const UsbIdentity& identity)
{
    UdevRule rule;
    if (!IsUsbId(identity.vendorId) || !IsUsbId(identity.productId)) {
        rule.error = "the adapter's USB vendor and product ids are not four hex digits each in sysfs";
        return rule;
    }
    // A value read to the attribute bound may have been cut short, and a
    // cut one would never match.
    if (identity.serial.size() >= kMaxAttributeBytes) {
        rule.error = "the adapter's serial number is too long to be read whole";
        return rule;
    }
    if (!identity.serial.empty() && !IsMatchSafe(identity.serial)) {
        rule.error = "the adapter's serial number holds characters a udev match cannot hold as they are "
                     "(quotes, backslashes, pattern characters, control or non-ASCII bytes, or spaces at "
                     "either end): write the rule by hand";
        return rule;
    }

    const std::string usb = identity.vendorId + ":" + identity.productId;
    std::string comment = "# Zorvane Com" + std::to_string(number) + ": the USB serial adapter " + usb;
    std::string match = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + identity.vendorId +
                        "\", ATTRS{idProduct}==\"" + identity.productId + "\"";
    if (identity.serial.empty()) {
        comment += " (no serial number: every adapter " + usb + " matches)";
        rule.warning = "the adapter reports no serial number: the rule matches it by vendor and product "
                       "alone, so two such adapters would both match and share " +
                       UdevRuleDeviceName(number);
    } else {
        comment += " serial " + identity.serial;
        match += ", ATTRS{serial}==\"" + identity.serial + "\"";
    }
    comment += " as " + UdevRuleDeviceName(number) +
               ", open to the user at the seat, not probed by ModemManager\n";
    rule.text = comment + match + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\", TAG+=\"uaccess\", SYMLINK+=\"zorvane-com" +
                std::to_string(number) + "\"\n";
    return rule;
}

} // namespace serial
