/*
 * Answers questions about a terminal from the sysfs tree alone. ClassifyCharacterDevice goes from
 * a device number to a kind and a tty name; FindUsbIdentity takes such a name and climbs the
 * device tree to the USB attributes, which ReadAttribute turns into bounded, printable text. File
 * system errors come back as empty or negative results, because the error_code overloads are used
 * instead of the throwing ones.
 */
#include "platform/serial/sysfs.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/common/file_descriptor.h"

namespace serial {

namespace {

namespace fs = std::filesystem;

// Unix98 pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned kFirstPtsMajor = 136;
constexpr unsigned kLastPtsMajor = 143;

// A USB device sits a few levels above its tty (interface, port, device);
// the bound only keeps a looped or odd tree from walking on.
constexpr int kMaxParentLevels = 16;

bool IsDirectory(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

std::optional<fs::path> Canonical(const fs::path& path)
{
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

} // namespace

TerminalKind ClassifyCharacterDevice(const std::string& sysRoot, dev_t device, std::string* ttyName)
{
    const unsigned majorNumber = major(device);
    // Decided by number alone, before sysfs is consulted, so 136:3 is a pseudo-terminal even where
    // sysfs is absent.
    if (majorNumber >= kFirstPtsMajor && majorNumber <= kLastPtsMajor)
        return TerminalKind::PseudoTerminal;

    const fs::path table = fs::path(sysRoot) / "dev" / "char";
    if (!IsDirectory(table))
        return TerminalKind::Unknown;

    // For device 188:0 this is dev/char/188:0, a link that resolves to a directory such as
    // .../ttyUSB0; its subsystem link resolves to .../class/tty. The last components give the tty
    // name and the class.
    const fs::path entry = table / (std::to_string(majorNumber) + ":" + std::to_string(minor(device)));
    const std::optional<fs::path> deviceDir = Canonical(entry);
    const std::optional<fs::path> subsystem = Canonical(entry / "subsystem");
    if (!deviceDir || !subsystem || subsystem->filename() != "tty")
        return TerminalKind::NotTerminal;

    if (ttyName)
        *ttyName = deviceDir->filename().string();
    return TerminalKind::Terminal;
}

std::optional<UsbIdentity> FindUsbIdentity(const std::string& sysRoot, const std::string& ttyName)
{
    // The name becomes one path component below, so a slash or a dot name would lead the lookup
    // out of the tty's own directory.
    if (ttyName.empty() || ttyName.find('/') != std::string::npos || ttyName == "." || ttyName == "..")
        return std::nullopt;
    // Resolved before the climb: the parents of the unresolved path are class directories, while
    // those of the real path are the interface, port and device.
    std::optional<fs::path> dir = Canonical(fs::path(sysRoot) / "class" / "tty" / ttyName / "device");
    const std::optional<fs::path> root = Canonical(sysRoot);
    if (!dir || !root)
        return std::nullopt;

    for (int level = 0; level < kMaxParentLevels; ++level) {
        std::error_code error;
        if (fs::is_regular_file(*dir / "idVendor", error)) {
            UsbIdentity identity;
            identity.vendorId = ReadAttribute((*dir / "idVendor").string());
            identity.productId = ReadAttribute((*dir / "idProduct").string());
            identity.manufacturer = ReadAttribute((*dir / "manufacturer").string());
            identity.product = ReadAttribute((*dir / "product").string());
            identity.serial = ReadAttribute((*dir / "serial").string());
            return identity;
        }
        // Tested after the lookup, so the root itself is still examined but nothing above it is.
        if (*dir == *root || !dir->has_relative_path())
            break;
        fs::path parent = dir->parent_path();
        if (parent == *dir)
            break;
        dir = std::move(parent);
    }
    return std::nullopt;
}

std::string ReadAttribute(const std::string& path)
{
    // O_NONBLOCK: an odd tree may hold a FIFO where a file should be, and an
    // open or read of it must not wait for a writer.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};

    std::string text;
    struct stat info {};
    // Checks the opened descriptor rather than the path, so the file tested is the file read.
    if (::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[kMaxAttributeBytes];
        std::size_t filled = 0;
        // A read may return fewer bytes than asked, so it repeats until the end of the file or a
        // full buffer. An error other than EINTR keeps what was read so far.
        while (filled < sizeof buffer) {
            const ssize_t n = ::read(fd.Get(), buffer + filled, sizeof buffer - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        text.assign(buffer, filled);
    }

    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\0'))
        text.pop_back();
    for (char& c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; as
        // unsigned it passes, so UTF-8 text survives.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return text;
}

} // namespace serial
