// The line kernel for AVX2: 24 bytes become 32 characters at a time, two
// runs per line, and the line's last two groups go the scalar way. Each
// 128-bit half takes 12 bytes; pshufb places each group's bytes in a
// 32-bit lane, two multiplies shift the four 6-bit indices into bytes of
// their own, and the indices become characters by adding an offset that
// pshufb looks up by the index's range of the alphabet. Exact: the loads
// read 16 bytes at line offsets 0, 12, 24 and 36, all within the 54, and
// the stores write the line's 72 characters and its LF and no other byte.

#include <cstddef>

#include "lines.h"

#if VEXMARL_X86

#include <immintrin.h>

namespace {

using vec32 = std::array<unsigned char, 32>;

// In each half, lane k takes its group's bytes b0 b1 b2 as b1 b0 b2 b1.
constexpr vec32 makeplace()
{
    vec32 v{};
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t b = 3 * (k % 4);
        v[4 * k] = static_cast<unsigned char>(b + 1);
        v[4 * k + 1] = static_cast<unsigned char>(b);
        v[4 * k + 2] = static_cast<unsigned char>(b + 2);
        v[4 * k + 3] = static_cast<unsigned char>(b + 1);
    }
    return v;
}

// The alphabet's ranges, each a run of consecutive characters: an index
// is turned into its range's number by saturating subtraction and one
// compare, and the range's number picks the offset from index to
// character. The range numbers: 0 for 26 to 51, 1 to 12 for 52 to 63
// (one each), 13 for 0 to 25.
constexpr std::size_t rangeof(std::size_t index)
{
    return index < 26 ? 13 : (index > 51 ? index - 51 : 0);
}

constexpr vec32 makeoffsets()
{
    vec32 v{};
    for (std::size_t index = 0; index < 64; ++index) {
        const std::size_t r = rangeof(index);
        v[r] = static_cast<unsigned char>(static_cast<std::size_t>(basis_64[index]) - index);
        v[r + 16] = v[r];
    }
    return v;
}
alignas(32) constexpr vec32 place = makeplace();
alignas(32) constexpr vec32 offsets = makeoffsets();

// The method holds only if every index of a range has the same offset.
constexpr bool rangesarelinear()
{
    for (std::size_t index = 0; index < 64; ++index) {
        if (static_cast<unsigned char>(index + offsets[rangeof(index)]) !=
            static_cast<unsigned char>(basis_64[index])) {
            return false;
        }
    }
    return true;
}
static_assert(rangesarelinear(), "each range of the alphabet is one offset from its indices");

VEXMARL_TARGET("avx2")
inline __m256i encode24(const unsigned char *in, __m256i placing, __m256i offset)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
    const __m256i v =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), placing);
    // Each 32-bit lane holds b1 b0 b2 b1; as two 16-bit halves, the
    // multiplies move the four 6-bit fields to bytes 0, 1, 2 and 3.
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(indices, _mm256_shuffle_epi8(offset, range));
}

} // namespace

VEXMARL_TARGET("avx2")
void lines_avx2(const unsigned char *in, unsigned char *out, std::int16_t nlines)
{
    const __m256i placing = _mm256_load_si256(reinterpret_cast<const __m256i *>(place.data()));
    const __m256i offset = _mm256_load_si256(reinterpret_cast<const __m256i *>(offsets.data()));
    for (std::int16_t l = 0; l < nlines; ++l, in += linebytes, out += lineout) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encode24(in, placing, offset));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), encode24(in + 24, placing, offset));
        outputtail(in + linebytes, out + 64);
    }
}

#endif
