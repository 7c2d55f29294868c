// The unit's reply, as any bytes at all, through the link and zorvane-ctl:
// CSerialLink::Exchange and Probe, and the state byte as zorvane-ctl reads
// it, on a scripted line (scripted_line.h) that no device stands behind.
//
// Input: byte 0 picks the operation (low three bits, the table below); the
// rest is the line's script. Besides crashes and the sanitizers' findings,
// each run checks what the link's header and zorvane-ctl's exit codes
// promise: the reply lands in the frame as it came, a short reply is a
// failed read with its message, a probe answers only on 'x', a command
// reports success only for the state asked for, and no port stays open.
//
// Run it with -close_fd_mask=3: zorvane-ctl writes to both outputs.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/CtlProgram.h"
#include "link/SerialLink.h"
#include "platform/common/msgbox.h"
#include "tests/fuzz/scripted_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kLead = 0xFA;
constexpr std::uint8_t kPad = 0x55;
constexpr std::uint8_t kNoReplyMark = 0xFF;
constexpr std::uint8_t kProbe = 'x';
constexpr int kPort = 3;

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char part[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    return text.empty() ? "(none)" : text;
}

std::string PathOfPort(int number)
{
    return "/com" + std::to_string(number);
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The message boxes shown while it lives.
class Messages {
public:
    Messages()
    {
        m_previous = SetMessageBoxSink([this](LPCTSTR text, UINT) {
            m_texts.emplace_back(text);
            return IDOK;
        });
    }
    ~Messages() { SetMessageBoxSink(std::move(m_previous)); }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    MessageBoxSink m_previous;
    std::vector<std::string> m_texts;
};

// What a read made of the reply: whole (four bytes), or cut short. Cut
// short is a failed read unless a time-out could have ended it.
struct Reply {
    bool whole;
    bool mayHaveTimedOut;
};

Reply Judge(const fuzz::Session& session, Clock::duration took)
{
    fuzz::Check(session.read.size() <= 4, "more than a frame read: " + Hex(session.read));
    return {session.read.size() == 4, took >= fuzz::kShortestReadTimeout};
}

void CheckWrote(const fuzz::ScriptedLine& line, const fuzz::Session& session, const Bytes& frame)
{
    if (line.WritesRefused())
        fuzz::Check(session.written.empty(), "bytes written on a refusing line");
    else
        fuzz::Check(session.written == frame, "sent " + Hex(session.written) + "instead of " + Hex(frame));
}

void ExchangeOnce(fuzz::ScriptedLine& line, std::uint8_t command)
{
    Messages messages;
    const Bytes sent{kLead, command, kPad, kPad};
    std::array<BYTE, 4> frame{kLead, command, kPad, kPad};
    CSerialLink link(CString("Com3"));
    const auto start = Clock::now();
    fuzz::Check(link.Open(), "Open failed on a line that takes every setting");
    link.Exchange(frame.data());
    link.Close();
    const auto took = Clock::now() - start;

    fuzz::Check(line.Sessions().size() == 1, "not one open for one exchange");
    const fuzz::Session& session = line.Sessions().front();
    fuzz::Check(EndsWith(session.path, PathOfPort(kPort)), "opened " + session.path + " for Com3");
    CheckWrote(line, session, sent);
    const Reply reply = Judge(session, took);

    std::vector<std::string> expected;
    if (line.WritesRefused())
        expected.push_back("Write of length query failed: RC=0, Bytes Written=0, Error=5");
    const Bytes got(frame.begin(), frame.end());
    const Bytes noReply{kNoReplyMark, command, kPad, kPad};
    Bytes padded = session.read;
    padded.resize(4, 0x00);
    // A time-out after a stall ends the read with what came: a reply, zero-filled.
    const bool timedOut = !reply.whole && reply.mayHaveTimedOut && !session.read.empty() && got == padded &&
                          messages.Texts() == expected;
    if (reply.whole || timedOut) {
        fuzz::Check(got == padded, "reply " + Hex(session.read) + "became " + Hex(got));
    } else {
        fuzz::Check(got == noReply, "short reply " + Hex(session.read) + "left the frame " + Hex(got));
        // The read fails (RC=0); only the total time-out after a stall ends
        // it with success and nothing read (RC=1).
        const std::string count = std::to_string(session.read.size());
        const std::string timedOutEmpty = "Read length failed: RC=1 Bytes read=" + count;
        const bool emptyTimeOut = reply.mayHaveTimedOut && session.read.empty() && !messages.Texts().empty() &&
                                  messages.Texts().back() == timedOutEmpty;
        expected.push_back(emptyTimeOut ? timedOutEmpty : "Read length failed: RC=0 Bytes read=" + count);
    }
    std::string shown;
    for (const std::string& text : messages.Texts())
        shown += "\n  " + text;
    fuzz::Check(messages.Texts() == expected, "for reply " + Hex(session.read) + "the boxes were:" + shown);
}

void ProbeOnce(fuzz::ScriptedLine& line)
{
    Messages messages;
    CSerialLink link{CString()};
    const auto start = Clock::now();
    const bool found = link.Probe(kPort);
    const auto took = Clock::now() - start;

    fuzz::Check(messages.Texts().empty(), "the probe showed a message: " +
                                              (messages.Texts().empty() ? "" : messages.Texts().front()));
    fuzz::Check(link.PortName() == CString("Com3"), "the probe did not rename the link Com3");
    fuzz::Check(line.Sessions().size() == 1, "not one open for one probe");
    const fuzz::Session& session = line.Sessions().front();
    CheckWrote(line, session, Bytes{kLead, kProbe, 0, 0});
    if (line.WritesRefused())
        fuzz::Check(!found && session.read.empty(), "a probe whose write failed went on");
    const Reply reply = Judge(session, took);
    const bool answered = session.read.size() >= 2 && session.read[1] == kProbe;
    if (reply.whole || !reply.mayHaveTimedOut)
        fuzz::Check(found == (reply.whole && answered), "probe said " + std::string(found ? "found" : "not found") +
                                                            " for reply " + Hex(session.read));
    else
        fuzz::Check(!found || answered, "probe found a unit in reply " + Hex(session.read));
}

// zorvane-ctl's standard output while it runs, through a memory file.
class CapturedOutput {
public:
    CapturedOutput()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file = ::memfd_create("zorvane-ctl-output", MFD_CLOEXEC);
        fuzz::Check(m_saved >= 0 && m_file >= 0 && ::dup2(m_file, STDOUT_FILENO) >= 0, "no output capture");
    }
    ~CapturedOutput()
    {
        Restore();
        if (m_file >= 0)
            ::close(m_file);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string Text()
    {
        Restore();
        std::string text;
        char buffer[256];
        ssize_t n;
        ::lseek(m_file, 0, SEEK_SET);
        while ((n = ::read(m_file, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    void Restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_saved = -1;
    int m_file = -1;
};

std::string StateWord(std::uint8_t state)
{
    return state == 'R' ? "RX" : state == 'T' ? "TX" : "none";
}

void CtlCommand(fuzz::ScriptedLine& line, const char* word, std::uint8_t command)
{
    CapturedOutput output;
    const auto start = Clock::now();
    const int code = ctl::RunCtl({word, "--port", "Com3"});
    const auto took = Clock::now() - start;
    const std::string printed = output.Text();

    fuzz::Check(line.Sessions().size() == 1, std::string("not one open for ") + word);
    const fuzz::Session& session = line.Sessions().front();
    CheckWrote(line, session, Bytes{kLead, command, kPad, kPad});
    const Reply reply = Judge(session, took);
    const std::string context = std::string(word) + " with reply " + Hex(session.read) + ": ";
    if (!reply.whole && reply.mayHaveTimedOut) {
        fuzz::Check(code == ctl::kExitOk || code == ctl::kExitNotAsAsked, context + "exit " + std::to_string(code));
        return;
    }
    const std::uint8_t state = reply.whole ? session.read[2] : kPad;
    fuzz::Check(printed == StateWord(state) + "\n", context + "printed '" + printed + "'");
    const bool asked = reply.whole && (command == 'S' || state == command);
    fuzz::Check(code == (asked ? ctl::kExitOk : ctl::kExitNotAsAsked), context + "exit " + std::to_string(code));
}

void CtlScan(fuzz::ScriptedLine& line)
{
    CapturedOutput output;
    const auto start = Clock::now();
    const int code = ctl::RunCtl({"scan"});
    const auto took = Clock::now() - start;
    const std::string printed = output.Text();

    const std::vector<fuzz::Session>& sessions = line.Sessions();
    fuzz::Check(!sessions.empty() && sessions.size() <= 16, "scan opened " + std::to_string(sessions.size()));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        fuzz::Check(EndsWith(sessions[i].path, PathOfPort(number)), "probe " + std::to_string(number) +
                                                                        " opened " + sessions[i].path);
        CheckWrote(line, sessions[i], Bytes{kLead, kProbe, 0, 0});
        const Reply reply = Judge(sessions[i], took);
        const bool answered = sessions[i].read.size() >= 2 && sessions[i].read[1] == kProbe;
        const bool last = i + 1 == sessions.size();
        if (!reply.mayHaveTimedOut && !last)
            fuzz::Check(!(reply.whole && answered), "scan went on after Com" + std::to_string(number) +
                                                        " answered " + Hex(sessions[i].read));
        if (last && code == ctl::kExitOk)
            fuzz::Check(answered && printed == "Com" + std::to_string(number) + "\n",
                        "scan printed '" + printed + "' after reply " + Hex(sessions[i].read));
        if (last && code != ctl::kExitOk) {
            fuzz::Check(code == ctl::kExitNotAsAsked && sessions.size() == 16 && printed.empty(),
                        "scan ended with " + std::to_string(code) + " after " + std::to_string(sessions.size()) +
                            " ports, printing '" + printed + "'");
            if (!reply.mayHaveTimedOut)
                fuzz::Check(!(reply.whole && answered), "scan missed the answer on Com16");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::KeepErrorOutput();
    // No ports directory: nothing may ever resolve to a device of this
    // machine, even if a call slipped past the scripted line.
    ::setenv("XDG_CONFIG_HOME", "/nonexistent/zorvane-fuzz", 1);
    ::unsetenv("ZORVANE_DIAGNOSTICS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    fuzz::ScriptedLine line(data + 1, size - 1);
    {
        serial::ScopedBackend installed(line);
        switch (data[0] & 0x07) {
        case 0: ExchangeOnce(line, 'R'); break;
        case 1: ExchangeOnce(line, 'T'); break;
        case 2: ExchangeOnce(line, 'S'); break;
        case 3: ProbeOnce(line); break;
        case 4: CtlCommand(line, "rx", 'R'); break;
        case 5: CtlCommand(line, "tx", 'T'); break;
        case 6: CtlCommand(line, "state", 'S'); break;
        default: CtlScan(line); break;
        }
    }
    line.CheckAllClosed();
    return 0;
}
