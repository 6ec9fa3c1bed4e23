// The I/O floor: reads a source and writes as many bytes as vexmarl would
// write for it, without encoding anything. What vexmarl takes beyond this
// is the cost of its own work.

// Sources past 2 GiB on 32-bit systems, as vexmarl reads them.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// A whole number of 54-byte lines, so that every chunk but the last maps
// to whole lines of target.
constexpr std::size_t chunk = 54 * 2430;
unsigned char inbuf[chunk];
unsigned char outbuf[chunk / 54 * 74];

// Target bytes for n source bytes: 4 characters per started group of 3,
// CR LF per started line of 18 groups.
std::uint64_t targetsize(std::uint64_t n)
{
    const std::uint64_t q = (n + 2) / 3;
    return 4 * q + 2 * ((q + 17) / 18);
}

bool writeall(int fd, std::uint64_t n)
{
    while (n > 0) {
        const std::size_t part = n < sizeof outbuf ? static_cast<std::size_t>(n) : sizeof outbuf;
        const ssize_t w = ::write(fd, outbuf, part);
        if (w <= 0) {
            return false;
        }
        n -= static_cast<std::uint64_t>(w);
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
        // Write the whole lines that are due so far, and the rest at the end.
        const std::uint64_t due = r == 0 ? targetsize(total) : targetsize(total / 54 * 54);
        if (!writeall(out, due - written)) {
            std::perror("floor: write");
            return 1;
        }
        written = due;
        if (r == 0) {
            break;
        }
    }
    return ::close(out) == 0 && ::close(in) == 0 ? 0 : 1;
}
