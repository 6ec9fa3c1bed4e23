#include "to64.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

// The base64 alphabet, indexed by a 6-bit value. The closing zero byte is
// never put out.
constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof basis_64 == 65, "64 characters and a zero byte");

constexpr unsigned char pad = '=';
constexpr unsigned char lineend = '\n';

// The two characters of every 12-bit value, made from basis_64 when the
// program is compiled: a full group is two lookups here instead of four.
constexpr int pairbits = 12;
constexpr std::uint32_t pairmask = (1U << pairbits) - 1;
using pairtable = std::array<std::array<unsigned char, 2>, pairmask + 1>;

constexpr pairtable makepairs()
{
    pairtable t{};
    for (std::uint32_t v = 0; v <= pairmask; ++v) {
        t[v][0] = static_cast<unsigned char>(basis_64[v >> 6]);
        t[v][1] = static_cast<unsigned char>(basis_64[v & 0x3F]);
    }
    return t;
}
constexpr pairtable pairs = makepairs();

// Puts the two characters of a 12-bit value at out.
inline void putpair(std::uint64_t v, unsigned char *out)
{
    std::memcpy(out, pairs[v & pairmask].data(), 2);
}

// Writes the four characters of one group. pads (0, 1 or 2) is how many of
// the last characters are "=" because the group is short; the missing
// bytes arrive as 0.
inline void output64chunk(unsigned char c1, unsigned char c2, unsigned char c3, std::int16_t pads,
                          unsigned char *outbuf)
{
    if (pads == 0) {
        const std::uint32_t group = std::uint32_t{c1} << 16 | std::uint32_t{c2} << 8 | c3;
        putpair(group >> pairbits, outbuf);
        putpair(group, outbuf + 2);
        return;
    }
    outbuf[0] = static_cast<unsigned char>(basis_64[c1 >> 2]);
    outbuf[1] = static_cast<unsigned char>(basis_64[((c1 & 0x03) << 4) | (c2 >> 4)]);
    outbuf[2] = pads == 2 ? pad : static_cast<unsigned char>(basis_64[((c2 & 0x0F) << 2) | (c3 >> 6)]);
    outbuf[3] = pad;
}

// Eight bytes from p as one number, the first byte the most significant,
// so that each group's bytes are shifts of one load. Built from the bytes,
// it is the same on every byte order; compilers make it one load and, on
// a little-endian machine, one byte swap.
inline std::uint64_t load64(const unsigned char *p)
{
    return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
           std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
           std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

// Writes the eight characters of the two groups in the top six bytes of v.
inline void output64pair(std::uint64_t v, unsigned char *outbuf)
{
    putpair(v >> 52, outbuf);
    putpair(v >> 40, outbuf + 2);
    putpair(v >> 28, outbuf + 4);
    putpair(v >> 16, outbuf + 6);
}

// Writes one full line: 54 bytes in, 72 characters out. Two groups come
// from each load, and the last load ends at the line's last byte, so
// nothing past the line is read.
inline void outputline(const unsigned char *in, unsigned char *outbuf)
{
    constexpr std::ptrdiff_t inpair = 2 * groupbytes;
    constexpr std::ptrdiff_t outpair = 2 * groupchars;
    for (std::ptrdiff_t k = 0; k < linegroups / 2 - 1; ++k) {
        output64pair(load64(in + inpair * k), outbuf + outpair * k);
    }
    output64pair(load64(in + linebytes - 8) << 16, outbuf + linechars - outpair);
}
static_assert(linegroups % 2 == 0 && linebytes >= 8, "a line is loaded two groups at a time");

} // namespace

std::int16_t to64(const unsigned char *inbuf, unsigned char *outbuf, std::int16_t nchars)
{
    std::int16_t ct = 0;
    std::int16_t i = 0;

    // Whole lines first, which is all of every block but the last: 18 full
    // groups and a line end, with no decision to make per group.
    for (; nchars - i >= linebytes; i = static_cast<std::int16_t>(i + linebytes)) {
        outputline(inbuf + i, outbuf);
        outbuf += linechars;
        *outbuf++ = lineend;
        ct = static_cast<std::int16_t>(ct + linechars + 1);
    }

    // What is left is less than a line, and its last group may be short.
    // Missing bytes are passed as 0, never as bytes of an earlier group.
    std::int16_t ct1 = 0;
    for (; i < nchars; i = static_cast<std::int16_t>(i + groupbytes)) {
        const std::int16_t bytes_left = static_cast<std::int16_t>(nchars - i);
        const unsigned char c1 = inbuf[i];
        if (bytes_left == 1) {
            output64chunk(c1, 0, 0, 2, outbuf);
        } else if (bytes_left == 2) {
            output64chunk(c1, inbuf[i + 1], 0, 1, outbuf);
        } else {
            output64chunk(c1, inbuf[i + 1], inbuf[i + 2], 0, outbuf);
        }
        outbuf += groupchars;
        ct1 = static_cast<std::int16_t>(ct1 + groupchars);
    }
    if (ct1 != 0) {
        *outbuf = lineend;
        ct = static_cast<std::int16_t>(ct + ct1 + 1);
    }
    return ct;
}
