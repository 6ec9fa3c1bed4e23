#include "to64.h"

namespace {

// The base64 alphabet, indexed by a 6-bit value. The closing zero byte is
// never put out.
constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof basis_64 == 65, "64 characters and a zero byte");

constexpr unsigned char pad = '=';
constexpr unsigned char lineend = '\n';

// Writes the four characters of one group. pads (0, 1 or 2) is how many of
// the last characters are "=" because the group is short; the missing
// bytes arrive as 0.
void output64chunk(unsigned char c1, unsigned char c2, unsigned char c3, std::int16_t pads,
                   unsigned char *outbuf)
{
    outbuf[0] = static_cast<unsigned char>(basis_64[c1 >> 2]);
    outbuf[1] = static_cast<unsigned char>(basis_64[((c1 & 0x03) << 4) | (c2 >> 4)]);
    outbuf[2] = pads == 2 ? pad : static_cast<unsigned char>(basis_64[((c2 & 0x0F) << 2) | (c3 >> 6)]);
    outbuf[3] = pads != 0 ? pad : static_cast<unsigned char>(basis_64[c3 & 0x3F]);
}

} // namespace

std::int16_t to64(const unsigned char *inbuf, unsigned char *outbuf, std::int16_t nchars)
{
    // A line is closed once it holds more than 68 characters: ct1 grows by
    // 4, so that happens at exactly 72.
    constexpr std::int16_t limit = linechars - groupchars;
    std::int16_t ct = 0;
    std::int16_t ct1 = 0;
    for (std::int16_t i = 0; i < nchars; i = static_cast<std::int16_t>(i + groupbytes)) {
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
        ct = static_cast<std::int16_t>(ct + groupchars);
        ct1 = static_cast<std::int16_t>(ct1 + groupchars);
        if (ct1 > limit) {
            *outbuf++ = lineend;
            ++ct;
            ct1 = 0;
        }
    }
    if (ct1 != 0) {
        *outbuf = lineend;
        ++ct;
    }
    return ct;
}
