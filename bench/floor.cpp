// The I/O floor: reads a source in blocks of 128 KiB and writes exactly as
// many bytes as vexmarl would write for it, in pieces of 128 KiB that
// start and end on page boundaries but for the last, without encoding
// anything: the cost of the I/O alone. What vexmarl takes beyond this is
// the cost of its own work.

// Sources past 2 GiB on 32-bit systems, as vexmarl reads them.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t piece = 128 * 1024;
unsigned char inbuf[piece];
unsigned char outbuf[piece];

// Target bytes for n source bytes: 4 characters per started group of 3,
// CR LF per started line of 18 groups.
std::uint64_t targetsize(std::uint64_t n)
{
    const std::uint64_t q = (n + 2) / 3;
    return 4 * q + 2 * ((q + 17) / 18);
}

bool writeall(int fd, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, outbuf + done, n - done);
        if (w <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor source target\n");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        std::perror("floor: open");
        return 1;
    }
    std::uint64_t total = 0;
    std::uint64_t written = 0;
    for (;;) {
        const ssize_t r = ::read(in, inbuf, sizeof inbuf);
        if (r < 0) {
            std::perror("floor: read");
            return 1;
        }
        total += static_cast<std::uint64_t>(r);
        // The whole lines due so far go out in whole pieces; the rest, at
        // the end, in one piece shorter than the others.
        const std::uint64_t due = r == 0 ? targetsize(total) : targetsize(total / 54 * 54);
        while (due - written >= piece || (r == 0 && due > written)) {
            const std::size_t n = due - written >= piece ? piece : static_cast<std::size_t>(due - written);
            if (!writeall(out, n)) {
                std::perror("floor: write");
                return 1;
            }
            written += n;
        }
        if (r == 0) {
            break;
        }
    }
    return ::close(out) == 0 && ::close(in) == 0 ? 0 : 1;
}
