// The encoder's own header, shared by the scalar path and the vector
// kernels, and seen by nothing outside the encoder but its tests: the
// alphabet, the scalar helpers every kernel may finish a line with, and
// the kernels themselves.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "to64.h"

// The base64 alphabet, indexed by a 6-bit value. The closing zero byte is
// never put out. Every table of every kernel is made from it.
inline constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof basis_64 == 65, "64 characters and a zero byte");

inline constexpr unsigned char lineend = '\n';
// A line in outbuf: 72 characters and its LF.
inline constexpr std::int16_t lineout = linechars + 1;

// The two characters of every 12-bit value, made from basis_64 when the
// program is compiled: a full group is two lookups here instead of four.
inline constexpr int pairbits = 12;
inline constexpr std::uint32_t pairmask = (1U << pairbits) - 1;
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
inline constexpr pairtable pairs = makepairs();

// Puts the two characters of a 12-bit value at out.
inline void putpair(std::uint64_t v, unsigned char *out)
{
    std::memcpy(out, pairs[v & pairmask].data(), 2);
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

// Writes the last two groups of a line, the six bytes that end at end,
// and the line's LF: nine bytes. The load ends at the line's last byte.
inline void outputtail(const unsigned char *end, unsigned char *outbuf)
{
    output64pair(load64(end - 8) << 16, outbuf);
    outbuf[8] = lineend;
}

// A line kernel encodes nlines whole lines: 54 bytes in and 73 bytes out
// (72 characters and an LF) for each, reading and writing nothing else.
using linekernel = void (*)(const unsigned char *in, unsigned char *out, std::int16_t nlines);

// The scalar path: the reference, and the kernel on every other CPU.
void lines_scalar(const unsigned char *in, unsigned char *out, std::int16_t nlines);

// The vector kernels, each built where its instruction set can exist, and
// each to be called only where kernels() says the CPU and the system run
// it. MS-DOS runs on a 386, which has no CPUID to ask.
#if (defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)) && !defined(__MSDOS__)
#define VEXMARL_X86 1
void lines_avx2(const unsigned char *in, unsigned char *out, std::int16_t nlines);
void lines_avx512(const unsigned char *in, unsigned char *out, std::int16_t nlines);
#else
#define VEXMARL_X86 0
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
#define VEXMARL_NEON 1
void lines_neon(const unsigned char *in, unsigned char *out, std::int16_t nlines);
#else
#define VEXMARL_NEON 0
#endif

// The widest kernel a build may use: a cap set when it is configured, so
// that each path can be run end to end (2: AVX-512, 1: AVX2 or NEON,
// 0: scalar). A plain compile has none.
#ifndef VEXMARL_KERNEL_CAP
#define VEXMARL_KERNEL_CAP 2
#endif

// Every kernel this build has, best first, with whether this machine runs
// it. The chooser takes the first that runs; the tests run them all.
struct kernelentry {
    const char *name;
    linekernel lines;
    bool runs;
    int level; // 2: AVX-512, 1: AVX2 or NEON, 0: scalar
};
inline constexpr int maxkernels = 4;
// Fills list and returns how many entries it holds; the last is scalar.
int kernels(kernelentry (&list)[maxkernels]);

// The first kernel of a list (best first) that runs and is within the
// cap; null if none is. What the chooser takes, as a pure function of the
// list, so that every CPU can be tried on any machine.
const kernelentry *choosefrom(const kernelentry *list, int n, int cap);

#if VEXMARL_X86
// What a kernel may use: AVX2 only where XCR0 shows the AVX state saved,
// and AVX-512 only where it shows the mask and all 512-bit registers
// saved too, and only with VBMI, whose byte permutes the kernel is built
// on. A pure function of the CPU's registers, so that every combination
// can be tested on any machine.
struct cpuregs {
    std::uint32_t maxleaf;  // CPUID's highest basic leaf
    std::uint32_t leaf1ecx; // OSXSAVE (bit 27), AVX (bit 28)
    std::uint32_t leaf7ebx; // AVX2 (5), AVX512F (16), AVX512BW (30)
    std::uint32_t leaf7ecx; // AVX512VBMI (1)
    std::uint64_t xcr0;     // the state the system saves, 0 where unread
};
// cppcheck does not follow the members' use through kernels().
struct cpufeatures {
    bool avx2;   // cppcheck-suppress unusedStructMember
    bool avx512; // cppcheck-suppress unusedStructMember
};
cpufeatures featuresof(const cpuregs &r);

// Whether XGETBV may be executed to read XCR0: only where leaf 1 says
// the system has enabled it (OSXSAVE), or the instruction faults.
bool xcr0readable(std::uint32_t leaf1ecx);

// The kernels of this build for a CPU of the given features, best first:
// what kernels() gives on such a CPU.
int kernelsfor(const cpufeatures &cpu, kernelentry (&list)[maxkernels]);
#endif

// The kernel to64 uses, chosen as the program starts and kept for the run.
linekernel chosenkernel();

// to64 with the given kernel for its whole lines: what to64 does with the
// chosen one, and what the tests do with each.
std::int16_t encodewith(linekernel lines, const unsigned char *inbuf, unsigned char *outbuf,
                        std::int16_t nchars);

// Per-function instruction sets, so that a plain compile builds every
// kernel and the chooser alone decides which one runs.
#if defined(__GNUC__) || defined(__clang__)
#define VEXMARL_TARGET(isa) __attribute__((target(isa)))
#else
#define VEXMARL_TARGET(isa)
#endif
