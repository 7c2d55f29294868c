#include "server/ptt/KeyRecord.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/serial/port_map.h"
#include "server/app/Log.h"
#include "server/app/PrivateDirectory.h"
#include "server/app/Text.h"

namespace server {

namespace {

constexpr const char* kHeading = "zorvaned key record";
// Far more than a record takes; a larger file is none.
constexpr std::size_t kLongestRecord = 512;

std::string Reason(int error)
{
    return std::system_category().message(error);
}

// Makes the call again as long as a signal interrupted it.
template <typename Call>
auto Retried(Call call)
{
    decltype(call()) result;
    do
        result = call();
    while (result == -1 && errno == EINTR);
    return result;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    // Closes now; the error of close, 0 when none.
    int Close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int m_fd;
};

// The start time of the process, in clock ticks after boot: field 22 of
// /proc/PID/stat, counted after the name in parentheses (which may hold
// blanks and parentheses itself). None when the process is gone or the
// file says something else.
std::optional<std::uint64_t> StartTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text))
        return std::nullopt;
    const std::size_t name = text.rfind(')');
    if (name == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(name + 1));
    std::string field;
    for (int number = 3; fields >> field; ++number)
        if (number == 22)
            return ParseInteger<std::uint64_t>(field);
    return std::nullopt;
}

struct Record {
    pid_t pid = 0;
    std::uint64_t start = 0;
    KeyRecord::Keyed keyed;
};

std::string Format(const Record& record)
{
    return std::string(kHeading) + "\npid " + std::to_string(record.pid) + "\nstart " + std::to_string(record.start) +
           "\nunit " + (record.keyed.unit ? "1" : "0") + "\ntransceiver " + (record.keyed.transceiver ? "1" : "0") +
           "\nport " + std::to_string(record.keyed.port) + "\n";
}

// The value of the line "name value", or none.
template <typename T>
std::optional<T> Field(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ')
        return std::nullopt;
    return ParseInteger<T>(line.substr(name.size() + 1));
}

std::optional<bool> Flag(std::string_view line, std::string_view name)
{
    const std::optional<int> value = Field<int>(line, name);
    if (!value || (*value != 0 && *value != 1))
        return std::nullopt;
    return *value == 1;
}

// The record in the text, or why it is none.
std::optional<Record> Parse(std::string_view text, std::string& why)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            why = "its last line has no end";
            return std::nullopt;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.size() != 6 || lines[0] != kHeading) {
        why = "not the six lines of a key record";
        return std::nullopt;
    }
    Record record;
    const std::optional<pid_t> pid = Field<pid_t>(lines[1], "pid");
    const std::optional<std::uint64_t> start = Field<std::uint64_t>(lines[2], "start");
    const std::optional<bool> unit = Flag(lines[3], "unit");
    const std::optional<bool> transceiver = Flag(lines[4], "transceiver");
    const std::optional<int> port = Field<int>(lines[5], "port");
    if (!pid || *pid <= 0) {
        why = "no process number";
        return std::nullopt;
    }
    if (!start || !unit || !transceiver || !port || *port < 0 || *port > serial::kLastPort) {
        why = "a value out of its range";
        return std::nullopt;
    }
    record.pid = *pid;
    record.start = *start;
    record.keyed = {*unit, *transceiver, *port};
    return record;
}

enum class Found { None, Unreadable, Garbage, Record };

// Reads the file at path: a record, nothing there, or (with why) a file
// that cannot be read or holds no record. Only a regular file of this
// user's, reached without a symbolic link, is read.
Found Read(const std::string& path, Record& record, std::string& why)
{
    Descriptor file(Retried([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return Found::None;
        why = errno == ELOOP ? "it is a symbolic link" : Reason(errno);
        return Found::Unreadable;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        why = Reason(errno);
        return Found::Unreadable;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        why = "it is no regular file of this user's";
        return Found::Unreadable;
    }
    std::string text(kLongestRecord + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = Retried([&] { return ::read(file.Get(), text.data() + got, text.size() - got); });
        if (n < 0) {
            why = Reason(errno);
            return Found::Unreadable;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kLongestRecord) {
        why = "it is too long";
        return Found::Garbage;
    }
    text.resize(got);
    const std::optional<Record> parsed = Parse(text, why);
    if (!parsed)
        return Found::Garbage;
    record = *parsed;
    return Found::Record;
}

// Whether the record's writer is a process that still runs and is not
// this one. A process that runs under the pid but started at another time
// is another one: the writer is gone. One that cannot be asked (no
// permission) counts as running.
bool AnotherLiveProcess(const Record& record)
{
    if (record.pid == ::getpid())
        return false;
    if (::kill(record.pid, 0) != 0 && errno != EPERM)
        return false;
    const std::optional<std::uint64_t> start = StartTime(record.pid);
    return !start || *start == record.start;
}

// An instance name fit for a file name.
bool PlainName(std::string_view name)
{
    if (name.empty() || name.front() == '.')
        return false;
    for (const char c : name) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!fits)
            return false;
    }
    return true;
}

void NoRecord(const std::string& why)
{
    Log(LogKind::Error, "no key record kept (" + why +
                            "): after a crash while keyed the next server does not know the unit was keyed");
}

// Writes the text as the file at path: a temporary file beside it, synced,
// renamed over it. Empty on success, else why; no temporary file is left.
std::string WriteWhole(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.Get() < 0)
        return "cannot create a file beside it: " + Reason(errno);
    const auto fail = [&temporary](std::string why) {
        ::unlink(temporary.c_str());
        return why;
    };
    if (::fchmod(file.Get(), S_IRUSR | S_IWUSR) != 0)
        return fail(Reason(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = Retried([&] { return ::write(file.Get(), text.data() + written, text.size() - written); });
        if (n < 0)
            return fail(Reason(errno));
        written += static_cast<std::size_t>(n);
    }
    if (Retried([&] { return ::fsync(file.Get()); }) != 0)
        return fail(Reason(errno));
    if (const int error = file.Close(); error != 0)
        return fail(Reason(error));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(Reason(errno));
    // The rename itself on the disk; a directory that cannot be synced
    // (a tmpfs can) still holds the new name.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0)
        Retried([&] { return ::fsync(folder.Get()); });
    return {};
}

} // namespace

KeyRecord::KeyRecord(std::string path) : m_path(std::move(path)) {}

std::string KeyRecord::DefaultPath(const std::string& instance)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        NoRecord("XDG_RUNTIME_DIR is not set");
        return {};
    }
    const std::string base = runtime;
    if (base.front() != '/') {
        NoRecord("XDG_RUNTIME_DIR " + base + " is no absolute path");
        return {};
    }
    if (!PlainName(instance)) {
        NoRecord("'" + instance + "' is no name for a file");
        return {};
    }
    const std::string directory = base + (base.ends_with('/') ? "" : "/") + "zorvane";
    std::string why;
    if (!OpenPrivateDirectory(directory, &why)) {
        NoRecord(why);
        return {};
    }
    return directory + "/zorvaned-" + instance + ".keyed";
}

std::optional<KeyRecord::Keyed> KeyRecord::Left() const
{
    if (m_path.empty())
        return std::nullopt;
    Record record;
    std::string why;
    switch (Read(m_path, record, why)) {
    case Found::None:
        return std::nullopt;
    case Found::Unreadable:
        Log(LogKind::Error, "key record " + m_path + " cannot be read (" + why + "); ignored");
        return std::nullopt;
    case Found::Garbage:
        Log(LogKind::Error, "key record " + m_path + " is no record of this server's (" + why + "); ignored");
        return std::nullopt;
    case Found::Record:
        break;
    }
    if (AnotherLiveProcess(record)) {
        Log(LogKind::Error, "key record " + m_path + " is of process " + std::to_string(record.pid) +
                                ", which still runs: another server for the same port; left alone");
        return std::nullopt;
    }
    return record.keyed;
}

void KeyRecord::Set(const Keyed& keyed)
{
    if (m_path.empty() || m_written == keyed)
        return;
    const std::optional<std::uint64_t> start = StartTime(::getpid());
    std::string why = start ? WriteWhole(m_path, Format({::getpid(), *start, keyed}))
                            : std::string("this process's start time cannot be read");
    if (why.empty()) {
        m_written = keyed;
        m_failed.reset();
        return;
    }
    if (m_failed != keyed) {
        Log(LogKind::Error, "key record " + m_path + " cannot be written (" + why +
                                "): if this server ends without unkeying, the next one will not know");
        m_failed = keyed;
    }
}

void KeyRecord::Clear()
{
    if (m_path.empty())
        return;
    m_written.reset();
    m_failed.reset();
    Record record;
    std::string why;
    const Found found = Read(m_path, record, why);
    if (found == Found::None)
        return;
    if (found == Found::Record && AnotherLiveProcess(record))
        return;
    if (::unlink(m_path.c_str()) == 0 || errno == ENOENT) {
        m_clearFailed = false;
        return;
    }
    if (!m_clearFailed)
        Log(LogKind::Error, "key record " + m_path + " cannot be removed: " + Reason(errno));
    m_clearFailed = true;
}

} // namespace server
