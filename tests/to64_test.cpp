// The encoder on its own: exact bytes for the cases that define the
// format, and every block length checked by a decoder of the test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode64.h"
#include "to64.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr unsigned char guard = 0xA5;
constexpr std::size_t guardsize = 16;

// Runs to64 on a heap copy of exactly the input's size, so that a sanitizer
// sees any read past nchars, and into a buffer fenced by guard bytes that
// must come back untouched.
std::string encode(const bytes &in)
{
    const bytes exact(in);
    bytes out(guardsize + 2000 + guardsize, guard);
    const std::int16_t cnt = to64(exact.data(), out.data() + guardsize, static_cast<std::int16_t>(in.size()));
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
    const std::string out = encode(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(static_cast<std::int32_t>(out.size()), to64size(static_cast<std::int32_t>(c.in.size())));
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
    std::mt19937 rng(20261221);
    for (std::int16_t n = 0; n <= 1080; ++n) {
        bytes in(static_cast<std::size_t>(n));
        for (auto &b : in) {
            b = static_cast<unsigned char>(rng());
        }
        const std::string out = encode(in);
        ASSERT_EQ(static_cast<std::int32_t>(out.size()), to64size(n)) << "n=" << n;
        bytes back;
        ASSERT_EQ(decode64(out, back), "") << "n=" << n;
        ASSERT_EQ(back, in) << "n=" << n;
    }
}

} // namespace
