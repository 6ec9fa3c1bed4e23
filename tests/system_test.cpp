// The system layer's promises, on the system the tests run on: one file
// under two opens is the same file, two files are not, a name reaches the
// file it names, and on Windows a file whose ID is unknown is still told
// apart by its final path.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "system.h"

namespace {

#if defined(_WIN32)
#define NAME(s) L##s
std::FILE *openfile(const wchar_t *name, const wchar_t *mode)
{
    return ::_wfopen(name, mode);
}
#else
#define NAME(s) s
std::FILE *openfile(const char *name, const char *mode)
{
    return std::fopen(name, mode);
}
#endif

// Two files in the working folder, a opened twice under two spellings.
class systemlayer : public ::testing::Test {
protected:
    std::FILE *a = nullptr;
    std::FILE *again = nullptr;
    std::FILE *b = nullptr;
    fileinfo ia{};
    fileinfo iagain{};
    fileinfo ib{};

    void SetUp() override
    {
        a = openfile(NAME("system_test_a.tmp"), NAME("wb"));
        b = openfile(NAME("system_test_b.tmp"), NAME("wb"));
        again = openfile(NAME("./system_test_a.tmp"), NAME("rb"));
        ASSERT_TRUE(a != nullptr && b != nullptr && again != nullptr);
        ASSERT_TRUE(identify(a, ia) && identify(again, iagain) && identify(b, ib));
    }

    void TearDown() override
    {
        for (std::FILE *f : {a, again, b}) {
            if (f != nullptr) {
                (void)std::fclose(f);
            }
        }
        (void)std::remove("system_test_a.tmp");
        (void)std::remove("system_test_b.tmp");
    }
};

TEST_F(systemlayer, one_file_under_two_opens_is_the_same_and_another_is_not)
{
    EXPECT_EQ(ia.kind, filekind::regular);
    EXPECT_TRUE(ia.known);
    EXPECT_TRUE(samefile(ia, iagain));
    EXPECT_FALSE(samefile(ia, ib));
}

TEST_F(systemlayer, a_name_reaches_the_file_it_names_and_no_other)
{
    EXPECT_EQ(reaches(NAME("system_test_a.tmp"), ia), match::yes);
    EXPECT_EQ(reaches(NAME("./system_test_a.tmp"), iagain), match::yes);
    EXPECT_EQ(reaches(NAME("system_test_b.tmp"), ia), match::no);
    EXPECT_EQ(reaches(NAME("system_test_missing.tmp"), ia), match::no);
}

#if defined(_WIN32)
// Where a file's ID is unknown (all zeros, as a redirector may give), two
// files on disk are compared by their final paths.
TEST_F(systemlayer, files_without_an_id_are_told_apart_by_their_final_paths)
{
    iagain.known = false;
    EXPECT_TRUE(samefile(ia, iagain)) << "one file, one ID unknown";
    EXPECT_TRUE(samefile(iagain, ia)) << "one file, one ID unknown";
    ia.known = false;
    EXPECT_TRUE(samefile(ia, iagain)) << "one file, both IDs unknown";
    ib.known = false;
    EXPECT_FALSE(samefile(ia, ib)) << "two files, both IDs unknown";
    EXPECT_FALSE(samefile(iagain, ib)) << "two files, both IDs unknown";
}
#endif

} // namespace
