// The base64 block encoder: one block of source bytes in, lines of
// base64 text out, each line ended by a single LF.
#pragma once

#include <cstdint>

// One line of text holds 18 groups: 54 source bytes make 72 characters.
constexpr std::int16_t groupbytes = 3;
constexpr std::int16_t groupchars = 4;
constexpr std::int16_t linegroups = 18;
constexpr std::int16_t linebytes = linegroups * groupbytes;
constexpr std::int16_t linechars = linegroups * groupchars;
static_assert(linebytes == 54 && linechars == 72, "a line is 54 bytes in, 72 characters out");

// The number of bytes to64 puts out for n source bytes: four characters
// for every started group and one LF for every started line.
constexpr std::int32_t to64size(std::int32_t n)
{
    const std::int32_t q = (n + groupbytes - 1) / groupbytes;
    return q * groupchars + (q + linegroups - 1) / linegroups;
}

// Encodes the nchars bytes at inbuf into outbuf and returns the number of
// bytes written there, to64size(nchars). Every call starts a new line, so
// a caller that wants one seamless text passes whole lines (multiples of
// 54 bytes) in every block but the last. Reads exactly nchars bytes and
// writes exactly the returned count; nothing is kept between calls.
// nchars may be 0 to 24000, for which the count fits in std::int16_t.
static_assert(to64size(24000) <= INT16_MAX, "the largest block's count fits the result");
std::int16_t to64(const unsigned char *inbuf, unsigned char *outbuf, std::int16_t nchars);
