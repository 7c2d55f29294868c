/*
 * Puts a question to the person at the terminal and turns one typed line into a Confirmation. The
 * terminal is opened by its path and the prompt written in full; a poll loop then collects bytes
 * until a newline, the length bound, the end of input or the interrupt descriptor ends it.
 * Trimming and lowercasing come last, and whatever is not one of the two accepted words counts as
 * declined.
 */
#include "cli/Confirmation.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/common/file_descriptor.h"

namespace ctl {

namespace {

// More than any answer needs: the rest of a longer line is not read.
constexpr std::size_t kLongestAnswer = 256;

bool WriteAll(int fd, const std::string& text)
{
    // A write may take just part of the text, so each round goes on from the count written so far.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        written += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string Trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::string trimmed = text.substr(begin, end - begin);
    for (char& c : trimmed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return trimmed;
}

} // namespace

Confirmation AskOnTerminal(const std::string& prompt, int interruptFd)
{
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal)
        return Confirmation::NoTerminal;
    if (!WriteAll(terminal.Get(), prompt))
        return Confirmation::NoTerminal;

    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < kLongestAnswer) {
        pollfd waits[2] = {{terminal.Get(), POLLIN, 0}, {interruptFd, POLLIN, 0}};
        // A negative interruptFd leaves the second entry out of the poll.
        const nfds_t count = interruptFd >= 0 ? 2 : 1;
        if (::poll(waits, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Looked at before the terminal, so a stop that arrives together with a typed answer wins
        // over it.
        if (count == 2 && waits[1].revents != 0)
            return Confirmation::Interrupted;
        if (waits[0].revents & POLLIN) {
            char buffer[kLongestAnswer];
            const ssize_t got = ::read(terminal.Get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // the end of input, or a terminal gone
            answer.append(buffer, static_cast<std::size_t>(got));
        } else if (waits[0].revents != 0) {
            break; // hung up
        }
    }
    // Without a newline find gives npos and the whole answer is used. " Yes " and a newline become
    // "yes".
    const std::string word = Trimmed(answer.substr(0, answer.find('\n')));
    return word == "y" || word == "yes" ? Confirmation::Confirmed : Confirmation::Declined;
}

} // namespace ctl
