/*
 * Keeps the web panel's shared token in a file that its owner alone can read, and checks tokens
 * against it. LoadWebToken is the way in: it reads an existing file and accepts it only after
 * checks of type, owner, mode and content, and where there is none it goes through Create, which
 * makes the directories, draws the token with RandomHex and writes it out. Failures come back as
 * an empty optional or false, with a sentence in *error. The helpers in the unnamed namespace that
 * take an error pointer write through it unchecked, so LoadWebToken puts a local string in place
 * of a null one first. Nothing is cached between calls.
 */
#include "server/web/WebToken.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/serial/port_map.h"

namespace server {

namespace {

std::string Why(const std::string& path, const std::string& what)
{
    return path + ": " + what;
}

std::string SystemError(const std::string& path, const char* step, int error)
{
    return Why(path, std::string(step) + ": " + std::strerror(error));
}

// Masks off the file type bits, so a regular file's 0100644 prints as "0644". At most four digits
// remain, which fit the buffer with their terminator.
std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Makes the directory the file goes in, and those above it that are
// missing, each mode 0700.
bool MakeDirectories(const std::string& file, std::string* error)
{
    const std::size_t slash = file.rfind('/');
    // Ends the recursion: a bare file name or an entry directly under the root has no directory to
    // make.
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string directory = file.substr(0, slash);
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0)
        return true;
    // The directory is passed as if it were the file, which makes its parent first: for
    // /a/b/token, /a is made before /a/b.
    if (!MakeDirectories(directory, error))
        return false;
    // EEXIST counts as success, since another process may have made the directory after the stat
    // above.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = SystemError(directory, "cannot make the directory", errno);
        return false;
    }
    return true;
}

// One write may take only part of the text, so the loop goes on from what was taken. On false,
// errno still holds the reason for the caller.
bool WriteAll(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file, never one that appeared meanwhile (O_EXCL); removed again
// when it could not be written whole.
std::optional<WebTokenFile> Create(const std::string& path, std::string* error)
{
    if (!MakeDirectories(path, error))
        return std::nullopt;
    // Drawn before the file is opened, so a failure here leaves no empty file behind for the next
    // start to reject.
    const std::optional<std::string> token = RandomHex(32, error);
    if (!token)
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = SystemError(path, "cannot make the token file", errno);
        return std::nullopt;
    }
    // The mode asked for, whatever the umask left of it.
    const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, *token + "\n") && ::fsync(fd) == 0;
    // Saved at once, because the close below may overwrite errno.
    const int writeError = errno;
    // The close stands first in the condition so that it runs even when the write failed. Its own
    // failure counts too, as a late write error can show up there.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        *error = SystemError(path, "cannot write the token file", written ? errno : writeError);
        return std::nullopt;
    }
    return WebTokenFile{*token, true};
}

} // namespace

// Gives two hex digits for each byte, so a count of 32 makes 64 characters. A null error is
// allowed here.
std::optional<std::string> RandomHex(std::size_t count, std::string* error)
{
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        // May return fewer bytes than asked for, or be interrupted by a signal, hence the loop.
        const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = std::string("cannot draw random bytes: ") + std::strerror(errno);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * count);
    for (const char c : bytes) {
        // A plain char may be signed, and a negative value would index before the digits. Byte
        // 0xA7 gives 10 and 7, thus "a7".
        const auto byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// Puts the file beside the ports directory: /x/y/ports gives /x/y/web-token. The empty result,
// when there is no such directory to go by, is what LoadWebToken answers with its --web-token
// message.
std::string DefaultWebTokenPath()
{
    const std::string ports = serial::PortsDirectory();
    const std::size_t slash = ports.rfind('/');
    if (ports.empty() || slash == std::string::npos)
        return {};
    return ports.substr(0, slash) + "/web-token";
}

bool IsWebToken(std::string_view text)
{
    if (text.size() < kShortestWebToken || text.size() > kLongestWebToken)
        return false;
    for (const char c : text) {
        // The ranges are spelled out so that the locale has no say. All of these characters pass
        // through a form post or a cookie without escaping.
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (!fits)
            return false;
    }
    return true;
}

std::optional<WebTokenFile> LoadWebToken(const std::string& path, std::string* error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    if (path.empty()) {
        *error = "no file for the web token: give --web-token FILE (no configuration directory is known)";
        return std::nullopt;
    }
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the regular
    // file check could refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file leads to a new token; any other failure is reported and leaves what
        // is there alone.
        if (errno == ENOENT)
            return Create(path, error);
        *error = SystemError(path, "cannot open the token file", errno);
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    // Examines the open descriptor, not the path, so the checks hold for the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        *error = SystemError(path, "cannot examine the token file", errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = Why(path, "the token file is not a regular file");
        return std::nullopt;
    }
    if (info.st_uid != ::geteuid()) {
        *error = Why(path, "the token file belongs to another user (uid " + std::to_string(info.st_uid) + ")");
        return std::nullopt;
    }
    // Any permission bit for group or others refuses the file: 0640 leaves 040 and fails, while
    // 0600 and 0400 pass.
    if ((info.st_mode & 077) != 0) {
        *error = Why(path, "the token file is open to others (mode " + Octal(info.st_mode) +
                               "); make it readable by its owner alone: chmod 600 " + path);
        return std::nullopt;
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = SystemError(path, "cannot read the token file", errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Stops a large file from being read whole. The two extra characters leave room for a line
        // ending after the longest token.
        if (text.size() > kLongestWebToken + 2)
            break;
    }
    std::string_view token(text);
    // Without a newline, find gives npos and the whole text is taken. The view points into text,
    // so the token is copied when returned.
    token = token.substr(0, token.find('\n'));
    // The carriage return is included so that a file saved with CRLF line ends still works.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!token.empty() && blank(token.front()))
        token.remove_prefix(1);
    while (!token.empty() && blank(token.back()))
        token.remove_suffix(1);
    if (!IsWebToken(token)) {
        *error = Why(path, "the token file's first line is no token: it needs " + std::to_string(kShortestWebToken) +
                               " to " + std::to_string(kLongestWebToken) +
                               " letters, digits or characters of \"-._\"; remove the file to have a new one made");
        return std::nullopt;
    }
    return WebTokenFile{std::string(token), false};
}

// Looks at every character even after a difference, so the time taken does not tell how much of a
// guess was right; only a difference in length returns early.
bool SameToken(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Gathers the differing bits of all pairs, so one mismatch keeps it nonzero: 'a' against 'b'
    // adds 0x61 ^ 0x62 = 3. Being volatile keeps the compiler from cutting the loop short.
    volatile unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ = static_cast<unsigned char>(differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return differ == 0;
}

} // namespace server
