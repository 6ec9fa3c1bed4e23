// The encoder on its own: exact bytes for the cases that define the
// format, and every block length checked by a decoder of the test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decode64.h"
#include "lines.h"
#include "to64.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char guard = 0xA5;
constexpr std::size_t guardsize = 16;

// Every way this machine can encode: to64 itself, with the kernel it
// chose, and each kernel that this CPU runs, called directly.
struct encoder {
    std::string name;
    linekernel lines; // none: to64 itself
};

std::vector<encoder> encoders()
{
    std::vector<encoder> all = {{"to64", nullptr}};
    kernelentry list[maxkernels];
    const int n = kernels(list);
    for (int k = 0; k < n; ++k) {
        if (list[k].runs) {
            all.push_back({list[k].name, list[k].lines});
        }
    }
    return all;
}

// Runs an encoder on a heap copy of exactly the input's size, so that a
// sanitizer sees any read past nchars, and into a buffer fenced by guard
// bytes that must come back untouched.
std::string encode(const bytes &in, const encoder &e)
{
    const bytes exact(in);
    bytes out(guardsize + 2000 + guardsize, guard);
    const auto n = static_cast<std::int16_t>(in.size());
    const std::int16_t cnt = e.lines == nullptr
                                 ? to64(exact.data(), out.data() + guardsize, n)
                                 : encodewith(e.lines, exact.data(), out.data() + guardsize, n);
    EXPECT_GE(cnt, 0);
    for (std::size_t i = 0; i < guardsize; ++i) {
        EXPECT_EQ(out[i], guard) << "written before outbuf at " << i;
    }
    for (std::size_t i = guardsize + static_cast<std::size_t>(cnt); i < out.size(); ++i) {
        EXPECT_EQ(out[i], guard) << "written past the count at " << i - guardsize;
    }
    return std::string(out.begin() + guardsize, out.begin() + guardsize + cnt);
}

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

std::string lines(std::size_t fulllines, const std::string &lastline, char c = 'A')
{
    std::string s;
    for (std::size_t i = 0; i < fulllines; ++i) {
        s += std::string(72, c) + "\n";
    }
    return lastline.empty() ? s : s + lastline + "\n";
}

struct exactcase {
    const char *name;
    bytes in;
    std::string out;
};

void PrintTo(const exactcase &c, std::ostream *os)
{
    *os << c.name;
}

class exact : public ::testing::TestWithParam<exactcase> {};

TEST_P(exact, gives_the_expected_bytes)
{
    const exactcase &c = GetParam();
    for (const encoder &e : encoders()) {
        const std::string out = encode(c.in, e);
        EXPECT_EQ(out, c.out) << e.name;
        EXPECT_EQ(static_cast<std::int32_t>(out.size()), to64size(static_cast<std::int32_t>(c.in.size())))
            << e.name;
    }
}

// clang-format off: one case a line reads as a table.
INSTANTIATE_TEST_SUITE_P(
    to64, exact,
    ::testing::Values(
        // The test vectors of RFC 4648, section 10, each ended by one LF.
        exactcase{"empty_gives_nothing", {}, ""}, exactcase{"f", text("f"), "Zg==\n"},
        exactcase{"fo", text("fo"), "Zm8=\n"}, exactcase{"foo", text("foo"), "Zm9v\n"},
        exactcase{"foob", text("foob"), "Zm9vYg==\n"}, exactcase{"fooba", text("fooba"), "Zm9vYmE=\n"},
        exactcase{"foobar", text("foobar"), "Zm9vYmFy\n"},
        // The last two entries of the alphabet.
        exactcase{"ff_is_slash_w", {0xFF}, "/w==\n"},
        exactcase{"fb_ff_is_plus_slash_8", {0xFB, 0xFF}, "+/8=\n"},
        exactcase{"all_bits_set_group", {0xFF, 0xFF, 0xFF}, "////\n"},
        // Line breaks: a full line has no empty line after it.
        exactcase{"b53_ends_line_with_one_pad", bytes(53, 0), std::string(71, 'A') + "=\n"},
        exactcase{"b54_is_one_full_line", bytes(54, 0), lines(1, "")},
        exactcase{"b55_opens_a_second_line", bytes(55, 0), lines(1, "AA==")},
        exactcase{"b54_ones", bytes(54, 0xFF), lines(1, "", '/')},
        // The driver's full block and the two short ones that fill it.
        exactcase{"b1078", bytes(1078, 0), lines(19, std::string(70, 'A') + "==")},
        exactcase{"b1079", bytes(1079, 0), lines(19, std::string(71, 'A') + "=")},
        exactcase{"b1080_is_twenty_lines", bytes(1080, 0), lines(20, "")}),
    [](const ::testing::TestParamInfo<exactcase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(to64, every_block_length_decodes_back)
{
    const std::vector<encoder> all = encoders();
    std::mt19937 rng(20261221);
    for (std::int16_t n = 0; n <= 1080; ++n) {
        bytes in(static_cast<std::size_t>(n));
        for (auto &b : in) {
            b = static_cast<unsigned char>(rng());
        }
        const std::string reference = encode(in, {"scalar", lines_scalar});
        ASSERT_EQ(static_cast<std::int32_t>(reference.size()), to64size(n)) << "n=" << n;
        bytes back;
        ASSERT_EQ(decode64(reference, back), "") << "n=" << n;
        ASSERT_EQ(back, in) << "n=" << n;
        for (const encoder &e : all) {
            ASSERT_EQ(encode(in, e), reference) << e.name << ", n=" << n;
        }
    }
}

// The kernel that this machine's CPU must give, within the build's cap,
// from the features /proc/cpuinfo lists (as scripts/cpukernel reads them;
// every AArch64 CPU has NEON), or "" where there is no such list to read.
std::string cpukernel()
{
#if defined(__linux__) && VEXMARL_X86
    std::FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) {
        return "";
    }
    char line[8192];
    std::string flags;
    while (flags.empty() && std::fgets(line, sizeof line, f) != nullptr) {
        const std::string l = line;
        if (l.rfind("flags", 0) == 0) {
            flags = " " + l.substr(l.find(':') + 1);
            flags.back() = ' ';
        }
    }
    (void)std::fclose(f);
    const auto has = [&](const char *feature) {
        return flags.find(std::string(" ") + feature + " ") != std::string::npos;
    };
    if (flags.empty()) {
        return "";
    }
    if (VEXMARL_KERNEL_CAP >= 2 && has("avx512f") && has("avx512bw") && has("avx512vbmi")) {
        return "avx512";
    }
    return VEXMARL_KERNEL_CAP >= 1 && has("avx2") ? "avx2" : "scalar";
#elif defined(__aarch64__)
    return VEXMARL_KERNEL_CAP >= 1 ? "neon" : "scalar";
#else
    return "";
#endif
}

// to64 encodes with the first kernel that this machine runs, within the
// build's cap: the best one. VEXMARL_EXPECT_KERNEL, where it is set, names
// the kernel the CPU model of the run must give (CI runs this under
// emulated CPUs with and without AVX2). The log shows what was proved.
TEST(to64, chooses_the_first_kernel_this_machine_runs)
{
    std::string names;
    for (const encoder &e : encoders()) {
        names += " " + e.name;
    }
    std::printf("encoders tested:%s\n", names.c_str());

    kernelentry list[maxkernels];
    const int n = kernels(list);
    const kernelentry *best = nullptr;
    const kernelentry *chosen = nullptr;
    for (int k = n - 1; k >= 0; --k) {
        if (list[k].runs && list[k].level <= VEXMARL_KERNEL_CAP) {
            best = &list[k];
        }
        if (list[k].lines == chosenkernel()) {
            chosen = &list[k];
        }
    }
    ASSERT_NE(best, nullptr) << "the scalar path always runs";
    ASSERT_NE(chosen, nullptr) << "to64's kernel is not in the list";
    std::printf("kernel chosen: %s\n", chosen->name);
    EXPECT_STREQ(chosen->name, best->name);
    const char *expected = std::getenv("VEXMARL_EXPECT_KERNEL");
    if (expected != nullptr && *expected != '\0') {
        EXPECT_STREQ(chosen->name, expected) << "the kernel this CPU model must give";
        return;
    }
    // Without a name given, the CPU's own word for its features, which the
    // kernel reads from the processor, tells which kernel it must be.
    const std::string want = cpukernel();
    if (!want.empty()) {
        EXPECT_EQ(chosen->name, want) << "the kernel /proc/cpuinfo's features call for";
    }
}

#if VEXMARL_X86
// Which vector kernels a CPU may use, from its CPUID and XCR0 values
// alone: each feature must be there and its registers saved by the
// system, or the kernel is not used.
TEST(to64, kernel_choice_follows_cpuid_and_xcr0)
{
    constexpr std::uint32_t osxsave = 1U << 27;
    constexpr std::uint32_t avx = 1U << 28;
    constexpr std::uint32_t avx2 = 1U << 5;
    constexpr std::uint32_t avx512 = 1U << 16 | 1U << 30; // F and BW
    constexpr std::uint32_t vbmi = 1U << 1;
    constexpr std::uint64_t ymm = 0x07; // x87, SSE and AVX state
    constexpr std::uint64_t zmm = 0xE7; // and the masks and ZMM registers
    const struct {
        const char *cpu;
        cpuregs regs;
        bool avx2;
        bool avx512;
    } cases[] = {
        {"AVX-512 VBMI, all state saved", {13, osxsave | avx, avx2 | avx512, vbmi, zmm}, true, true},
        {"AVX2, its state saved", {13, osxsave | avx, avx2, 0, ymm}, true, false},
        {"OSXSAVE off: XCR0 unread", {13, avx, avx2 | avx512, vbmi, 0}, false, false},
        {"XCR0 without the masks and ZMM", {13, osxsave | avx, avx2 | avx512, vbmi, ymm}, true, false},
        {"XCR0 with ZMM but no masks", {13, osxsave | avx, avx2 | avx512, vbmi, 0xC7}, true, false},
        {"highest leaf below 7", {6, osxsave | avx, avx2 | avx512, vbmi, zmm}, false, false},
        {"AVX-512 without VBMI", {13, osxsave | avx, avx2 | avx512, 0, zmm}, true, false},
        {"AVX2 without YMM state", {13, osxsave | avx, avx2, 0, 0x03}, false, false},
        {"no AVX bit", {13, osxsave, avx2 | avx512, vbmi, zmm}, false, false},
        {"neither feature", {13, osxsave | avx, 0, 0, zmm}, false, false},
    };
    for (const auto &c : cases) {
        const cpufeatures f = featuresof(c.regs);
        EXPECT_EQ(f.avx2, c.avx2) << c.cpu;
        EXPECT_EQ(f.avx512, c.avx512) << c.cpu;
    }
}

// The kernel chosen for every CPU that a combination of these bits
// makes: each feature present or not, the leaf count, and the states the
// system saves. The choice must be a kernel whose instructions the bits
// allow (Intel's rules: AVX2 needs OSXSAVE, AVX, leaf 7's bit and the
// SSE and AVX state saved; AVX-512 VBMI needs F, BW, VBMI and the masks
// and ZMM state too), the best such one within the cap, and never one
// that would fault. So a wrong choice fails here on any machine.
TEST(to64, the_kernel_chosen_is_the_best_one_the_cpu_allows)
{
    constexpr std::uint64_t states[] = {0, 0x03, 0x07, 0xC7, 0xE7, 0xE3};
    int tried = 0;
    for (int bits = 0; bits < 1 << 7; ++bits) {
        for (const std::uint64_t xcr0 : states) {
            const bool leaf7 = (bits & 1) != 0;
            const bool osxsave = (bits & 2) != 0;
            const bool avx = (bits & 4) != 0;
            const bool avx2 = (bits & 8) != 0;
            const bool f = (bits & 16) != 0;
            const bool bw = (bits & 32) != 0;
            const bool vbmi = (bits & 64) != 0;
            const cpuregs regs{leaf7 ? 13U : 6U,
                               (osxsave ? 1U << 27 : 0U) | (avx ? 1U << 28 : 0U),
                               (avx2 ? 1U << 5 : 0U) | (f ? 1U << 16 : 0U) | (bw ? 1U << 30 : 0U),
                               vbmi ? 1U << 1 : 0U,
                               osxsave ? xcr0 : 0};
            const bool ymm = (regs.xcr0 & 0x06) == 0x06;
            const bool zmm = (regs.xcr0 & 0xE6) == 0xE6;
            const bool base = leaf7 && osxsave && avx;
            const bool mayavx2 = base && avx2 && ymm;
            const bool mayavx512 = base && f && bw && vbmi && zmm;
            kernelentry list[maxkernels] = {};
            const int n = kernelsfor(featuresof(regs), list);
            for (int cap = 0; cap <= 2; ++cap) {
                const kernelentry *chosen = choosefrom(list, n, cap);
                const std::string want = cap >= 2 && mayavx512 ? "avx512"
                                         : cap >= 1 && mayavx2 ? "avx2"
                                                               : "scalar";
                ASSERT_NE(chosen, nullptr);
                EXPECT_EQ(chosen->name, want) << "bits " << bits << ", XCR0 " << xcr0 << ", cap " << cap;
                ++tried;
            }
        }
    }
    EXPECT_EQ(tried, 128 * 6 * 3);
}

// XGETBV is executed only where OSXSAVE (leaf 1, bit 27) says the system
// has enabled it; anywhere else it faults.
TEST(to64, xcr0_is_read_only_where_the_system_enables_xgetbv)
{
    const struct {
        std::uint32_t leaf1ecx;
        bool readable;
    } cases[] = {{1U << 27, true},
                 {1U << 27 | 1U << 28, true},
                 {1U << 28, false},
                 {1U << 26, false},
                 {0, false},
                 {~(1U << 27), false}};
    for (const auto &c : cases) {
        EXPECT_EQ(xcr0readable(c.leaf1ecx), c.readable) << std::hex << c.leaf1ecx;
    }
}
#endif

} // namespace
