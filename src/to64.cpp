#include "to64.h"

#include <array>
#include <cstring>

namespace {

// The base64 alphabet, indexed by a 6-bit value. The closing zero byte is
// never put out.
constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof basis_64 == 65, "64 characters and a zero byte");

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool bigendian = true;
#else
constexpr bool bigendian = false;
#endif

// The two characters of every 12-bit value, made from basis_64 when the
// program is compiled: a full group is two lookups here instead of four.
// Each entry holds the two characters in the order they have in memory.
constexpr std::array<std::uint16_t, 4096> makepairs()
{
    std::array<std::uint16_t, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v) {
        const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(basis_64[v >> 6]));
        const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(basis_64[v & 0x3F]));
        pairs[v] = bigendian ? static_cast<std::uint16_t>(first << 8 | second) : static_cast<std::uint16_t>(second << 8 | first);
    }
    return pairs;
}
constexpr std::array<std::uint16_t, 4096> pairs = makepairs();

constexpr unsigned char pad = '=';
constexpr unsigned char lineend = '\n';

// Writes the four characters of a full group, given as its three bytes in
// one number, the first byte the most significant: two lookups of a pair
// and one store.
inline void putgroup(std::uint32_t group, unsigned char *outbuf)
{
    const std::uint32_t hi = pairs[(group >> 12) & 0xFFF];
    const std::uint32_t lo = pairs[group & 0xFFF];
    const std::uint32_t chars = bigendian ? hi << 16 | lo : lo << 16 | hi;
    std::memcpy(outbuf, &chars, sizeof chars);
}

// Writes the four characters of one group. pads (0, 1 or 2) is how many of
// the last characters are "=" because the group is short; the missing
// bytes arrive as 0.
inline void output64chunk(unsigned char c1, unsigned char c2, unsigned char c3, std::int16_t pads,
                          unsigned char *outbuf)
{
    if (pads == 0) {
        putgroup(std::uint32_t{c1} << 16 | std::uint32_t{c2} << 8 | c3, outbuf);
        return;
    }
    outbuf[0] = static_cast<unsigned char>(basis_64[c1 >> 2]);
    outbuf[1] = static_cast<unsigned char>(basis_64[((c1 & 0x03) << 4) | (c2 >> 4)]);
    outbuf[2] = pads == 2 ? pad : static_cast<unsigned char>(basis_64[((c2 & 0x0F) << 2) | (c3 >> 6)]);
    outbuf[3] = pads != 0 ? pad : static_cast<unsigned char>(basis_64[c3 & 0x3F]);
}

// Eight bytes from p as one number, the first byte the most significant,
// so that each group's bytes are shifts of one load. Compilers turn the
// swap into a single instruction.
inline std::uint64_t load64(const unsigned char *p)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if (bigendian) {
        return v;
    }
    v = ((v & 0x00FF00FF00FF00FFULL) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFULL);
    v = ((v & 0x0000FFFF0000FFFFULL) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFULL);
    return (v << 32) | (v >> 32);
}

// One full line: 54 bytes in, 72 characters out. Two groups come from each
// load, and the last load ends at the line's last byte, so nothing past
// the line is read.
inline void outputline(const unsigned char *in, unsigned char *outbuf)
{
    for (int k = 0; k < 8; ++k) {
        const std::uint64_t v = load64(in + 6 * k);
        putgroup(static_cast<std::uint32_t>(v >> 40), outbuf);
        putgroup(static_cast<std::uint32_t>(v >> 16), outbuf + groupchars);
        outbuf += 2 * groupchars;
    }
    const std::uint64_t v = load64(in + linebytes - 8);
    putgroup(static_cast<std::uint32_t>(v >> 24), outbuf);
    putgroup(static_cast<std::uint32_t>(v), outbuf + groupchars);
}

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
