// The line kernel for AArch64 NEON: ld3 splits 48 bytes into the first,
// second and third bytes of 16 groups, shifts and masks cut the four
// 6-bit indices of each, one tbl over the 64-byte alphabet looks up 16 of
// them at a time, and st4 interleaves the characters back into order. The
// line's last two groups go the scalar way. Exact: the load reads the
// line's first 48 bytes, the scalar tail its last six, and the stores
// write the line's 72 characters and its LF and no other byte.

#include "lines.h"

#if VEXMARL_NEON

#include <arm_neon.h>

void lines_neon(const unsigned char *in, unsigned char *out, std::int16_t nlines)
{
    const auto *alphabet = reinterpret_cast<const std::uint8_t *>(basis_64);
    const uint8x16x4_t table = {
        {vld1q_u8(alphabet), vld1q_u8(alphabet + 16), vld1q_u8(alphabet + 32), vld1q_u8(alphabet + 48)}};
    const uint8x16_t six = vdupq_n_u8(0x3F);
    for (std::int16_t l = 0; l < nlines; ++l, in += linebytes, out += lineout) {
        const uint8x16x3_t b = vld3q_u8(in);
        uint8x16x4_t c;
        c.val[0] = vshrq_n_u8(b.val[0], 2);
        c.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[0], 4), vshrq_n_u8(b.val[1], 4)), six);
        c.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[1], 2), vshrq_n_u8(b.val[2], 6)), six);
        c.val[3] = vandq_u8(b.val[2], six);
        for (auto &v : c.val) {
            v = vqtbl4q_u8(table, v);
        }
        vst4q_u8(out, c);
        outputtail(in + linebytes, out + 64);
    }
}

#endif
