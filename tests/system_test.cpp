// The system layer's promises, on the system the tests run on: one file
// under two opens is the same file, two files are not, a name reaches the
// file it names, and on Windows a file whose ID is unknown is still told
// apart by its final path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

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
// The form each path is opened by, from the working folder set to a
// folder whose path alone is past the 260 units the Win32 layer takes:
// every path in it, in any form, must become \\?\ and its full path, and
// a short one stays as typed. Wine takes long paths in any form, so this
// table, not a run of the program, shows that the limit is passed.
TEST(winpath, every_form_of_a_long_path_becomes_verbatim_and_a_short_one_stays)
{
    wchar_t cwd[32768];
    ASSERT_GT(::GetCurrentDirectoryW(32768, cwd), 0U);
    std::wstring deep = cwd;
    const std::wstring part(120, L'd');
    for (int i = 0; i < 3; ++i) {
        deep += L"\\" + part;
        (void)::CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    }
    ASSERT_TRUE(::SetCurrentDirectoryW((L"\\\\?\\" + deep + L"\\").c_str()) ||
                ::SetCurrentDirectoryW(deep.c_str()));
    const std::wstring v = L"\\\\?\\";
    const std::wstring name(280, L'n');
    const std::wstring fwd = [&] {
        std::wstring f = deep;
        for (auto &c : f) {
            c = c == L'\\' ? L'/' : c;
        }
        return f;
    }();
    const struct {
        std::wstring typed;
        std::wstring want;
    } cases[] = {
        // Relative, with .., with /, with trailing dots and spaces, which
        // the Win32 layer drops.
        {L"f.txt", v + deep + L"\\f.txt"},
        {L"sub\\..\\f.txt", v + deep + L"\\f.txt"},
        {L"./sub/../f.txt", v + deep + L"\\f.txt"},
        {L"f.txt. . ", v + deep + L"\\f.txt"},
        {fwd + L"/f.txt", v + deep + L"\\f.txt"},
        // Long in its own right, on another drive, relative to it.
        {L"C:\\" + name, v + L"C:\\" + name},
        {L"C:" + name, v + L"C:\\" + name},
        // A share, and the device and verbatim forms.
        {L"\\\\server\\share\\" + name, v + L"UNC\\server\\share\\" + name},
        {L"//server/share/" + name, v + L"UNC\\server\\share\\" + name},
        {L"\\\\.\\C:\\" + name, v + L"C:\\" + name},
        {L"//./C:/" + name, v + L"C:\\" + name},
        {L"//?/C:/" + name, v + L"C:\\" + name},
        {L"\\\\?\\C:\\" + name, v + L"C:\\" + name},
        {L"\\\\?\\UNC\\server\\share\\" + name, v + L"UNC\\server\\share\\" + name},
        // Short: as typed.
        {L"NUL", L"NUL"},
        {L"C:\\f.txt", L"C:\\f.txt"},
        {L"\\\\server\\share\\f.txt", L"\\\\server\\share\\f.txt"},
    };
    for (const auto &c : cases) {
        const std::wstring got = winpath(c.typed.c_str());
        EXPECT_TRUE(got == c.want) << "a path of " << c.typed.size() << " units starting "
                                   << std::string(c.typed.begin(), c.typed.begin() + 12) << " became "
                                   << std::string(got.begin(),
                                                  got.begin() + std::min<std::size_t>(got.size(), 40));
    }
    ASSERT_TRUE(::SetCurrentDirectoryW(cwd));
}

// Looking a name up never opens a device or a pipe: each is simply not
// the file on disk that standard output may be.
TEST_F(systemlayer, device_and_pipe_names_are_not_opened_to_look_them_up)
{
    const wchar_t *const names[] = {
        L"\\\\.\\pipe\\vexmarl-test", L"//./pipe/vexmarl-test", L"COM1", L"nul", L"\\\\.\\C:"};
    const HANDLE pipe = ::CreateNamedPipeW(
        L"\\\\.\\pipe\\vexmarl-test", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    for (const wchar_t *name : names) {
        EXPECT_EQ(reaches(name, ia), match::no);
    }
    // A lookup that had opened the pipe would have used its one instance.
    const HANDLE client = ::CreateFileW(
        L"\\\\.\\pipe\\vexmarl-test", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "the pipe's instance was taken";
    if (client != INVALID_HANDLE_VALUE) {
        (void)::CloseHandle(client);
    }
    (void)::CloseHandle(pipe);
}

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
