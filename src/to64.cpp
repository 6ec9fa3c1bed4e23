// The base64 block encoder: to64, its scalar path (the reference every
// vector kernel is tested against, and the path on every other CPU), and
// the one place where the kernel for the run is chosen.

#include <cstddef>

#include "lines.h"

#if VEXMARL_X86 && defined(_MSC_VER)
#include <intrin.h>
#elif VEXMARL_X86
#include <cpuid.h>
#endif

namespace {

constexpr unsigned char pad = '=';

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

// Writes one full line: 54 bytes in, 72 characters and the LF out. Two
// groups come from each load, and the last load ends at the line's last
// byte, so nothing past the line is read.
inline void outputline(const unsigned char *in, unsigned char *outbuf)
{
    constexpr std::ptrdiff_t inpair = 2 * groupbytes;
    constexpr std::ptrdiff_t outpair = 2 * groupchars;
    for (std::ptrdiff_t k = 0; k < linegroups / 2 - 1; ++k) {
        output64pair(load64(in + inpair * k), outbuf + outpair * k);
    }
    outputtail(in + linebytes, outbuf + linechars - outpair);
}
static_assert(linegroups % 2 == 0 && linebytes >= 8, "a line is loaded two groups at a time");

} // namespace

void lines_scalar(const unsigned char *in, unsigned char *out, std::int16_t nlines)
{
    for (std::int16_t l = 0; l < nlines; ++l) {
        outputline(in + std::ptrdiff_t{linebytes} * l, out + std::ptrdiff_t{lineout} * l);
    }
}

std::int16_t encodewith(linekernel lines, const unsigned char *inbuf, unsigned char *outbuf,
                        std::int16_t nchars)
{
    // Whole lines first, which is all of every block but the last: 18 full
    // groups and a line end, with no decision to make per group.
    const auto nlines = static_cast<std::int16_t>(nchars / linebytes);
    lines(inbuf, outbuf, nlines);
    std::int16_t i = static_cast<std::int16_t>(nlines * linebytes);
    std::int16_t ct = static_cast<std::int16_t>(nlines * lineout);
    outbuf += ct;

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

std::int16_t to64(const unsigned char *inbuf, unsigned char *outbuf, std::int16_t nchars)
{
    return encodewith(chosenkernel(), inbuf, outbuf, nchars);
}

namespace {

#if VEXMARL_X86
// The registers that say what this CPU has and what its system saves:
// CPUID's highest leaf, leaf 1's ECX and leaf 7's EBX and ECX, and XCR0
// (read only where leaf 1 says the system has enabled XGETBV).
cpuregs readcpu()
{
    cpuregs r{};
#ifdef _MSC_VER
    int v[4];
    __cpuid(v, 0);
    r.maxleaf = static_cast<std::uint32_t>(v[0]);
    __cpuid(v, 1);
    r.leaf1ecx = static_cast<std::uint32_t>(v[2]);
    if (r.maxleaf >= 7) {
        __cpuidex(v, 7, 0);
        r.leaf7ebx = static_cast<std::uint32_t>(v[1]);
        r.leaf7ecx = static_cast<std::uint32_t>(v[2]);
    }
#else
    unsigned int a = 0;
    unsigned int b = 0;
    unsigned int c = 0;
    unsigned int d = 0;
    r.maxleaf = static_cast<std::uint32_t>(__get_cpuid_max(0, nullptr));
    __cpuid(1, a, b, c, d);
    r.leaf1ecx = c;
    if (r.maxleaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.leaf7ebx = b;
        r.leaf7ecx = c;
    }
#endif
    if (xcr0readable(r.leaf1ecx)) {
#ifdef _MSC_VER
        r.xcr0 = _xgetbv(0);
#else
        unsigned int lo = 0;
        unsigned int hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        r.xcr0 = std::uint64_t{hi} << 32 | lo;
#endif
    }
    return r;
}
#endif

} // namespace

#if VEXMARL_X86
bool xcr0readable(std::uint32_t leaf1ecx)
{
    return (leaf1ecx >> 27 & 1) != 0;
}

cpufeatures featuresof(const cpuregs &r)
{
    const bool osxsave = xcr0readable(r.leaf1ecx);
    const bool avx = (r.leaf1ecx >> 28 & 1) != 0;
    if (r.maxleaf < 7 || !osxsave || !avx) {
        return {false, false};
    }
    constexpr std::uint64_t avxstate = 0x06;    // SSE and AVX registers
    constexpr std::uint64_t avx512state = 0xE6; // and the masks and ZMM registers
    const bool avx2 = (r.leaf7ebx >> 5 & 1) != 0;
    const bool avx512f = (r.leaf7ebx >> 16 & 1) != 0;
    const bool avx512bw = (r.leaf7ebx >> 30 & 1) != 0;
    const bool avx512vbmi = (r.leaf7ecx >> 1 & 1) != 0;
    return {avx2 && (r.xcr0 & avxstate) == avxstate,
            avx512f && avx512bw && avx512vbmi && (r.xcr0 & avx512state) == avx512state};
}
#endif

#if VEXMARL_X86
int kernelsfor(const cpufeatures &cpu, kernelentry (&list)[maxkernels])
{
    int n = 0;
    list[n++] = {"avx512", lines_avx512, cpu.avx512, 2};
    list[n++] = {"avx2", lines_avx2, cpu.avx2, 1};
    list[n++] = {"scalar", lines_scalar, true, 0};
    return n;
}
#endif

int kernels(kernelentry (&list)[maxkernels])
{
#if VEXMARL_X86
    return kernelsfor(featuresof(readcpu()), list);
#else
    int n = 0;
#if VEXMARL_NEON
    // NEON is part of every AArch64 CPU.
    list[n++] = {"neon", lines_neon, true, 1};
#endif
    list[n++] = {"scalar", lines_scalar, true, 0};
    return n;
#endif
}

const kernelentry *choosefrom(const kernelentry *list, int n, int cap)
{
    for (int k = 0; k < n; ++k) {
        if (list[k].runs && list[k].level <= cap) {
            return &list[k];
        }
    }
    return nullptr;
}

namespace {

linekernel choose()
{
    kernelentry list[maxkernels] = {};
    const kernelentry *const best = choosefrom(list, kernels(list), VEXMARL_KERNEL_CAP);
    return best != nullptr ? best->lines : lines_scalar;
}

// Chosen once, as the program starts, and the same for the whole run. A
// variable of the unit rather than of the function: a function's static
// would need the C++ runtime's guard, and loading that runtime costs a
// short run more than all its work.
const linekernel chosen = choose();

} // namespace

linekernel chosenkernel()
{
    return chosen;
}
