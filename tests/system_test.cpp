// The system layer's promises, on the system the tests run on: one file
// under two opens, or opened and looked up, is the same file, two files are
// not, a name that reaches nothing is no file, one that cannot be looked
// up may be any, and on Windows a file whose ID is unknown is still told
// apart by its final path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "system.h"
#include "system_dos.h"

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
        ia = identify(a);
        iagain = identify(again);
        ib = identify(b);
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
    EXPECT_EQ(same(ia, iagain), match::yes);
    EXPECT_EQ(same(ia, ib), match::no);
}

TEST_F(systemlayer, a_name_reaches_the_file_it_names_and_no_other)
{
    EXPECT_EQ(same(lookup(NAME("system_test_a.tmp")), ia), match::yes);
    EXPECT_EQ(same(lookup(NAME("./system_test_a.tmp")), iagain), match::yes);
    EXPECT_EQ(same(lookup(NAME("system_test_b.tmp")), ia), match::no);
    const fileinfo missing = lookup(NAME("system_test_missing.tmp"));
    EXPECT_EQ(missing.kind, filekind::absent);
    EXPECT_EQ(same(missing, ia), match::no);
    EXPECT_EQ(same(ia, missing), match::no);
}

TEST_F(systemlayer, a_file_that_cannot_be_looked_at_may_be_any)
{
    fileinfo unknown{};
    unknown.kind = filekind::unknown;
    EXPECT_EQ(same(unknown, ia), match::maybe);
    EXPECT_EQ(same(ia, unknown), match::maybe);
}

// MS-DOS knows a redirected standard stream only by its drive and its
// length, and TRUENAME does not say which drive a file on a network
// drive is on: such a file may be the stream wherever it is, so long as
// the lengths agree, and a message to the stream could land in it.
TEST(doslayer, a_file_on_a_network_drive_may_be_any_stream_of_its_length)
{
    EXPECT_EQ(dosdrive("C:\\PICS\\A.GIF"), std::uint64_t{'C'});
    EXPECT_EQ(dosdrive("\\\\SERVER\\SHARE\\A.GIF"), 0U);
    const struct {
        char streamdrive;
        std::uint64_t streamlength;
        const char *named;
        std::uint64_t namedlength;
        bool may;
    } cases[] = {
        {'C', 100, "C:\\A.GIF", 100, true},
        {'C', 100, "C:\\A.GIF", 99, false},
        {'D', 100, "C:\\A.GIF", 100, false},
        {'F', 100, "\\\\SERVER\\SHARE\\A.GIF", 100, true},
        {'C', 100, "\\\\SERVER\\SHARE\\A.GIF", 100, true},
        {'C', 100, "\\\\SERVER\\SHARE\\A.GIF", 7, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dosmayshare(std::uint64_t(c.streamdrive), c.streamlength, dosdrive(c.named), c.namedlength),
                  c.may)
            << c.streamdrive << ": " << c.named;
    }
}

#if !defined(_WIN32)
// Two nodes of one device are one device, whatever their inodes; another
// device is another.
TEST(posixlayer, devices_are_the_device_they_stand_for)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a device node needs root";
    }
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    (void)::unlink("system_test_null.tmp");
    ASSERT_EQ(::mknod("system_test_null.tmp", S_IFCHR | 0600, null.st_rdev), 0) << std::strerror(errno);
    std::FILE *alias = std::fopen("system_test_null.tmp", "rb");
    ASSERT_NE(alias, nullptr);
    const fileinfo opened = identify(alias);
    EXPECT_EQ(opened.kind, filekind::character);
    EXPECT_EQ(same(opened, lookup("/dev/null")), match::yes);
    EXPECT_EQ(same(lookup("/dev/null"), lookup("system_test_null.tmp")), match::yes);
    EXPECT_EQ(same(opened, lookup("/dev/zero")), match::no);
    (void)std::fclose(alias);
    (void)::unlink("system_test_null.tmp");

    // A block device and a character device that share a number are two
    // devices: the numbers of the two kinds are counted apart.
    (void)::unlink("system_test_block.tmp");
    ASSERT_EQ(::mknod("system_test_block.tmp", S_IFBLK | 0600, null.st_rdev), 0) << std::strerror(errno);
    EXPECT_EQ(lookup("system_test_block.tmp").kind, filekind::block);
    EXPECT_EQ(same(lookup("system_test_block.tmp"), lookup("/dev/null")), match::no);
    EXPECT_EQ(same(lookup("/dev/null"), lookup("system_test_block.tmp")), match::no);
    (void)::unlink("system_test_block.tmp");
}

// Only a pipe made by pipe() or a socket made by socket(), held open, is
// reached by no name: a FIFO is reached by its own, and what a name
// reaches is reached by that name.
TEST(posixlayer, only_a_pipe_or_socket_held_open_is_anonymous)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    (void)::unlink("system_test_fifo.tmp");
    ASSERT_EQ(::mkfifo("system_test_fifo.tmp", 0600), 0);
    const int fifo = ::open("system_test_fifo.tmp", O_RDWR);
    ASSERT_GE(fifo, 0);
    const struct {
        int fd;
        bool anonymous;
        const char *why;
    } cases[] = {{ends[0], true, "a pipe's reading end"},
                 {ends[1], true, "a pipe's writing end"},
                 {pair[0], true, "a socket"},
                 {fifo, false, "a FIFO"}};
    for (const auto &c : cases) {
        const bool writes = (::fcntl(c.fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
        std::FILE *f = ::fdopen(::dup(c.fd), writes ? "wb" : "rb");
        ASSERT_NE(f, nullptr) << c.why;
        EXPECT_EQ(anonymous(identify(f)), c.anonymous) << c.why;
        (void)std::fclose(f);
    }
    EXPECT_FALSE(anonymous(lookup("system_test_fifo.tmp"))) << "a FIFO by its name";
    EXPECT_FALSE(anonymous(lookup("/dev/null"))) << "a device";
    for (const int fd : {ends[0], ends[1], pair[0], pair[1], fifo}) {
        (void)::close(fd);
    }
    (void)::unlink("system_test_fifo.tmp");
}

// A name the user may not look up (a folder they cannot search) may be
// any file, the one a shell run by another user opened among them: it is
// unseen, not absent. As root, the lookup is made as the user nobody.
TEST(posixlayer, a_name_the_user_cannot_look_up_is_unseen)
{
    ASSERT_EQ(::mkdir("system_test_priv.tmp", 0700), 0) << std::strerror(errno);
    std::FILE *f = std::fopen("system_test_priv.tmp/f", "wb");
    ASSERT_NE(f, nullptr);
    (void)std::fclose(f);
    ASSERT_EQ(::chmod("system_test_priv.tmp", 0), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        const fileinfo info = lookup("system_test_priv.tmp/f");
        ::_exit(info.kind == filekind::unseen ? 0 : info.kind == filekind::absent ? 1 : 2);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit " << WEXITSTATUS(status) << ": 1 is absent, 2 known, 3 no user";
    (void)::chmod("system_test_priv.tmp", 0700);
    (void)::unlink("system_test_priv.tmp/f");
    (void)::rmdir("system_test_priv.tmp");
}
#endif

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
        // Short: as typed, up to 259 units, the most the Win32 layer takes.
        {L"C:\\" + std::wstring(256, L'n'), L"C:\\" + std::wstring(256, L'n')},
        {L"C:\\" + std::wstring(257, L'n'), v + L"C:\\" + std::wstring(257, L'n')},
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
        EXPECT_EQ(same(lookup(name), ia), match::no);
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

// A file on disk is a file in every form of its path, the device forms
// \\.\ and //./ among them.
TEST_F(systemlayer, a_disk_path_in_the_device_form_reaches_its_file)
{
    wchar_t full[32768];
    ASSERT_GT(::GetFullPathNameW(L"system_test_a.tmp", 32768, full, nullptr), 0U);
    std::wstring forward = std::wstring(L"//./") + full;
    std::replace(forward.begin(), forward.end(), L'\\', L'/');
    for (const std::wstring &name :
         {std::wstring(L"\\\\.\\") + full, forward, std::wstring(L"\\\\?\\") + full}) {
        EXPECT_EQ(same(lookup(name.c_str()), ia), match::yes) << std::string(name.begin(), name.begin() + 6);
    }
}

// Only a name that is not there, or cannot be, reaches no file; a lookup
// refused (access denied) or failing otherwise may be any.
TEST(winlayer, a_failed_lookup_is_absent_only_where_the_name_is_not_there)
{
    const struct {
        unsigned long error;
        filekind kind;
    } cases[] = {{ERROR_FILE_NOT_FOUND, filekind::absent},
                 {ERROR_PATH_NOT_FOUND, filekind::absent},
                 {ERROR_INVALID_NAME, filekind::absent},
                 {ERROR_CANT_RESOLVE_FILENAME, filekind::absent},
                 {ERROR_ACCESS_DENIED, filekind::unseen},
                 {ERROR_SHARING_VIOLATION, filekind::unseen},
                 {ERROR_NOT_READY, filekind::unseen}};
    for (const auto &c : cases) {
        EXPECT_EQ(lookupfailure(c.error), c.kind) << c.error;
    }
}

// Which full paths name a file on disk, which is opened to look it up
// and so told apart from standard output's file, and which a device,
// which opening could disturb. A volume's GUID path and a path of the
// object namespace are on disk like a drive path.
TEST(winlayer, every_form_of_a_disk_path_is_on_disk_and_a_device_is_not)
{
    const struct {
        const wchar_t *full;
        bool disk;
    } cases[] = {
        {L"C:\\dir\\f.txt", true},
        {L"\\\\server\\share\\f.txt", true},
        {L"\\\\server\\pipe\\p", false},
        {L"\\\\server\\mailslot\\m", false},
        {L"\\\\.\\C:\\f.txt", true},
        {L"\\\\?\\C:\\f.txt", true},
        {L"\\\\.\\C:", false},
        {L"\\\\.\\COM1", false},
        {L"\\\\.\\NUL", false},
        {L"\\\\.\\pipe\\p", false},
        {L"\\\\?\\UNC\\server\\share\\f.txt", true},
        {L"\\\\?\\UNC\\server\\pipe\\p", false},
        {L"\\\\?\\Volume{0b6a1a2e-5f3c-11ee-8c99-0242ac120002}\\dir\\f.txt", true},
        {L"\\\\.\\Volume{0b6a1a2e-5f3c-11ee-8c99-0242ac120002}\\f.txt", true},
        {L"\\\\?\\Volume{0b6a1a2e-5f3c-11ee-8c99-0242ac120002}", false},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\dir\\f.txt", true},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\f.txt", true},
        {L"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\share\\f.txt", true},
        {L"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\pipe\\p", false},
        {L"\\\\?\\GLOBALROOT\\??\\C:\\f.txt", true},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3", false},
        {L"\\\\?\\GLOBALROOT\\Device\\Serial0\\", false},
        {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\p", false},
        {L"\\\\?\\GLOBALROOT\\Device\\Mailslot\\m", false},
        {L"\\\\?\\GLOBALROOT\\Device\\ConDrv", false},
        {L"\\\\?\\GLOBALROOT\\??\\COM1", false},
    };
    for (const auto &c : cases) {
        const std::wstring full = c.full;
        EXPECT_EQ(ondisk(c.full), c.disk) << std::string(full.begin(), full.end());
    }
}

// A target this run made and then refused is removed through the run's
// own handle; one that was there is never made by the run.
TEST(winlayer, a_target_made_and_refused_is_removed_through_its_own_handle)
{
    (void)::DeleteFileW(L"system_test_made.tmp");
    bool created = false;
    std::FILE *f = opentarget(L"system_test_made.tmp", created);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(created);
    giveup(f, true, L"system_test_made.tmp");
    EXPECT_EQ(::GetFileAttributesW(L"system_test_made.tmp"), INVALID_FILE_ATTRIBUTES)
        << "the file made is still there";

    std::FILE *there = openfile(L"system_test_made.tmp", L"wb");
    ASSERT_NE(there, nullptr);
    (void)std::fclose(there);
    f = opentarget(L"system_test_made.tmp", created);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(created) << "a file that was there taken for one made";
    (void)std::fclose(f);
    (void)::DeleteFileW(L"system_test_made.tmp");
}

TEST(winlayer, a_file_id_of_all_zeros_names_no_file)
{
    unsigned char id[16] = {};
    EXPECT_FALSE(knownid(id));
    id[15] = 1;
    EXPECT_TRUE(knownid(id));
    id[15] = 0;
    id[0] = 1;
    EXPECT_TRUE(knownid(id));
}

// Where a file's ID is unknown, two files on disk are compared by their
// final paths.
TEST_F(systemlayer, files_without_an_id_are_told_apart_by_their_final_paths)
{
    EXPECT_EQ(byfinalpath(ia, iagain), match::yes) << "one file";
    EXPECT_EQ(byfinalpath(iagain, ia), match::yes) << "one file";
    EXPECT_EQ(byfinalpath(ia, ib), match::no) << "two files";
}
#endif

} // namespace

namespace {

// Another open of a file, which asks whether one byte at an offset could
// be locked now, shared or exclusively. It stays open while it asks: on
// POSIX, closing any descriptor of a file lets go of every lock the
// process holds on it.
#if defined(_WIN32)
struct probe {
    HANDLE h;
    explicit probe(const wchar_t *name)
        : h(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    probe(const probe &) = delete;
    probe &operator=(const probe &) = delete;
    ~probe() { (void)::CloseHandle(h); }
    bool lockable(std::uint64_t offset, bool shared) const
    {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
        if (::LockFileEx(h, flags, 0, 1, 0, &at) == 0) {
            return false;
        }
        OVERLAPPED again = at;
        (void)::UnlockFileEx(h, 0, 1, 0, &again);
        return true;
    }
};
#else
struct probe {
    int fd;
    explicit probe(const char *name) : fd(::open(name, O_RDWR)) {}
    probe(const probe &) = delete;
    probe &operator=(const probe &) = delete;
    ~probe() { (void)::close(fd); }
    // An open file description's lock meets every other lock, this
    // process's own too.
    bool lockable(std::uint64_t offset, bool shared) const
    {
        struct flock l {};
        l.l_type = shared ? F_RDLCK : F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = static_cast<off_t>(offset);
        l.l_len = 1;
        return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_UNLCK;
    }
};
#endif

} // namespace

// A run's lock takes one byte, the same on every system, past the end of
// any file: a shared lock keeps out only a writer of that byte, an
// exclusive one every lock of it, and every other byte, the file's own
// among them, stays free.
TEST(locks, a_run_locks_its_one_byte_and_no_other)
{
    EXPECT_EQ(lockbyte, std::uint64_t{0x7FFFFFFFFFFFFFFE});
    const struct {
        std::uint64_t offset;
        bool shared;
        bool whileshared;    // lockable while the run holds it shared
        bool whileexclusive; // ... exclusively
    } cases[] = {
        {0, false, true, true},
        {1000, false, true, true},
        {lockbyte - 1, false, true, true},
        {lockbyte, true, true, false},
        {lockbyte, false, false, false},
        {lockbyte + 1, false, true, true},
    };
    // A lock of the run's own description, and one of a description it
    // was given, meet the same locks.
    for (const bool own : {true, false}) {
        for (const bool shared : {true, false}) {
            std::FILE *f = openfile(NAME("system_test_lock.tmp"), NAME("w+b"));
            ASSERT_NE(f, nullptr);
            ASSERT_GE(std::fputs("some bytes of the file", f), 0);
            ASSERT_EQ(std::fflush(f), 0);
            const probe other(NAME("system_test_lock.tmp"));
            ASSERT_TRUE(lock(filelock{f, shared, own}, nullptr, deadline(lockseconds)));
            for (const auto &c : cases) {
                EXPECT_EQ(other.lockable(c.offset, c.shared), shared ? c.whileshared : c.whileexclusive)
                    << "byte " << c.offset << (c.shared ? " shared" : " exclusive") << ", the run's lock "
                    << (shared ? "shared" : "exclusive") << (own ? ", of its own description" : "");
            }
            (void)std::fclose(f);
        }
    }
    (void)std::remove("system_test_lock.tmp");
}
