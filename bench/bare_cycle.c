/* The floor for a one-shot command: a bare C program that opens the port,
 * sets it raw at 9600 baud, writes the 4-byte state frame, reads the reply
 * with poll and closes it. No C++ runtime, no port map, no locks.
 *
 *   bare_cycle <device path>
 *
 * Exits 0 when the 4-byte reply came, 1 otherwise. */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    static const unsigned char frame[4] = {0xFA, 0x53, 0x55, 0x55};
    unsigned char reply[4];
    size_t got = 0;
    struct termios tio;
    int fd;

    if (argc != 2)
        return 2;
    fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 1;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    if (write(fd, frame, sizeof frame) == (ssize_t)sizeof frame) {
        while (got < sizeof reply) {
            struct pollfd wait = {fd, POLLIN, 0};
            ssize_t n;
            if (poll(&wait, 1, 990) <= 0)
                break;
            n = read(fd, reply + got, sizeof reply - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
    }
    close(fd);
    return got == sizeof reply ? 0 : 1;
}
