// The line kernel for AVX-512 with VBMI: a line of 54 bytes is one masked
// load, and its 72 characters are two runs of three instructions. vpermb
// places each group's bytes in a 32-bit lane, vpmultishiftqb cuts the four
// 6-bit indices out of each lane, and vpermb looks all 64 of them up in
// the alphabet at once. Exact: the load reads the line's 54 bytes and no
// other (the mask suppresses the rest, faults included), and the stores
// write the line's 72 characters and its LF and no other byte.

#include <cstddef>

#include "lines.h"

#if VEXMARL_X86

#include <immintrin.h>

namespace {

using vec64 = std::array<unsigned char, 64>;

// Lane k of each group gets its bytes b0 b1 b2 as b1 b0 b2 b1 (lowest
// first): read as a 32-bit number, the four indices then sit at bits
// 10, 4, 22 and 16. first is the line byte of lane 0's group; lanes past
// the groups take byte 0 and are never stored.
constexpr vec64 makeplace(std::size_t first, std::size_t groups)
{
    vec64 v{};
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t b = first + 3 * k;
        v[4 * k] = static_cast<unsigned char>(b + 1);
        v[4 * k + 1] = static_cast<unsigned char>(b);
        v[4 * k + 2] = static_cast<unsigned char>(b + 2);
        v[4 * k + 3] = static_cast<unsigned char>(b + 1);
    }
    return v;
}

// For each output byte, the bit of its 64-bit lane where its index
// starts: the two groups of a lane at 0 and 32.
constexpr vec64 makeshifts()
{
    vec64 v{};
    const unsigned char group[4] = {10, 4, 22, 16};
    for (std::size_t k = 0; k < 64; ++k) {
        v[k] = static_cast<unsigned char>(group[k % 4] + (k % 8 >= 4 ? 32 : 0));
    }
    return v;
}

constexpr std::size_t headgroups = 16; // 48 bytes, 64 characters
constexpr std::size_t tailgroups = linegroups - headgroups;
alignas(64) constexpr vec64 placehead = makeplace(0, headgroups);
alignas(64) constexpr vec64 placetail = makeplace(headgroups * groupbytes, tailgroups);
alignas(64) constexpr vec64 shifts = makeshifts();

constexpr __mmask64 linemask = (__mmask64{1} << linebytes) - 1;
constexpr __mmask64 tailmask = (__mmask64{1} << (tailgroups * groupchars + 1)) - 1;
constexpr __mmask64 lfmask = __mmask64{1} << (tailgroups * groupchars);

} // namespace

VEXMARL_TARGET("avx512f,avx512bw,avx512vbmi")
void lines_avx512(const unsigned char *in, unsigned char *out, std::int16_t nlines)
{
    const __m512i head = _mm512_load_si512(placehead.data());
    const __m512i tail = _mm512_load_si512(placetail.data());
    const __m512i cut = _mm512_load_si512(shifts.data());
    const __m512i alphabet = _mm512_loadu_si512(basis_64);
    const __m512i lf = _mm512_set1_epi8(static_cast<char>(lineend));
    // Every lane, through the zero-masking forms: the plain ones start from
    // an undefined register, which compilers warn of.
    constexpr __mmask64 all = ~__mmask64{0};
    for (std::int16_t l = 0; l < nlines; ++l, in += linebytes, out += lineout) {
        const __m512i line = _mm512_maskz_loadu_epi8(linemask, in);
        const __m512i first =
            _mm512_maskz_multishift_epi64_epi8(all, cut, _mm512_maskz_permutexvar_epi8(all, head, line));
        const __m512i last =
            _mm512_maskz_multishift_epi64_epi8(all, cut, _mm512_maskz_permutexvar_epi8(all, tail, line));
        _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(all, first, alphabet));
        const __m512i end =
            _mm512_mask_mov_epi8(_mm512_maskz_permutexvar_epi8(all, last, alphabet), lfmask, lf);
        _mm512_mask_storeu_epi8(out + headgroups * groupchars, tailmask, end);
    }
}

#endif
