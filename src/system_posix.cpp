// The system layer on POSIX systems, which take a path as the bytes that
// were typed.

// Sources and targets past 2 GiB must open and be identified on 32-bit
// systems too, where file offsets are 32 bits unless asked for otherwise.
// This must come before any system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "system.h"

#if !defined(_WIN32) && !defined(__MSDOS__)

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

namespace {

// Which file a POSIX file is. A regular file, a directory, a FIFO or a
// socket is its device and inode, under any of its names. A device is the
// device it stands for, whatever node it was opened through: two nodes of
// one disk are one disk. A loop device also holds the bytes of the file
// it was set up over, which is then its backing file.
enum class backing : unsigned char { none, file, unknown };
struct identity {
    std::uint64_t device;
    std::uint64_t node;
    backing back;
    std::uint64_t backdevice;
    std::uint64_t backnode;
};

fileinfo unknown()
{
    fileinfo info{};
    info.kind = filekind::unknown;
    return info;
}

// Whether a stat is of a device whose backing file is asked of it.
bool mayback(const struct stat &st)
{
#if defined(__linux__) && defined(LOOP_MAJOR)
    return S_ISBLK(st.st_mode) && major(st.st_rdev) == LOOP_MAJOR;
#else
    (void)st;
    return false;
#endif
}

// A loop device's backing file, asked of an open descriptor of it. Only a
// loop device is asked, by its major number, so that no other driver sees
// the request. One that is set up over nothing says so (ENXIO); any other
// failure leaves its file unknown, for it may be any.
void backingof(int fd, const struct stat &st, identity &id)
{
#if defined(__linux__) && defined(LOOP_GET_STATUS64)
    if (!mayback(st)) {
        return;
    }
    struct loop_info64 lo {};
    const bool asked = fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &lo) == 0;
    if (asked) {
        id.back = backing::file;
        id.backdevice = lo.lo_device;
        id.backnode = lo.lo_inode;
    } else if (fd < 0 || errno != ENXIO) {
        id.back = backing::unknown;
    }
#else
    (void)fd;
    (void)st;
    (void)id;
#endif
}

// What a stat, and the descriptor it was made of, say about a file.
fileinfo describe(const struct stat &st, int fd)
{
    const filekind kind = S_ISDIR(st.st_mode)    ? filekind::directory
                          : S_ISREG(st.st_mode)  ? filekind::regular
                          : S_ISFIFO(st.st_mode) ? filekind::fifo
                          : S_ISSOCK(st.st_mode) ? filekind::socket
                          : S_ISBLK(st.st_mode)  ? filekind::block
                          : S_ISCHR(st.st_mode)  ? filekind::character
                                                 : filekind::other;
    identity id{};
    if (kind == filekind::block || kind == filekind::character) {
        id.device = static_cast<std::uint64_t>(st.st_rdev);
    } else {
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.node = static_cast<std::uint64_t>(st.st_ino);
    }
    backingof(fd, st, id);
    return infoof(kind, id);
}

// A stream on an open descriptor, or null with the descriptor closed.
std::FILE *stream(int fd, const char *mode)
{
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, mode);
    if (f == nullptr) {
        (void)::close(fd);
    }
    return f;
}

// Whether a's disk stands for the file b, or both disks for one file.
match backs(const identity &a, filekind bkind, const identity &b)
{
    const bool bholds = bkind == filekind::regular || bkind == filekind::block;
    if (a.back == backing::unknown) {
        return bholds ? match::maybe : match::no;
    }
    if (a.back != backing::file || !bholds) {
        return match::no;
    }
    if (b.back == backing::file) {
        return a.backdevice == b.backdevice && a.backnode == b.backnode ? match::yes : match::no;
    }
    if (b.back == backing::unknown) {
        return match::maybe;
    }
    return bkind == filekind::regular && a.backdevice == b.device && a.backnode == b.node ? match::yes
                                                                                          : match::no;
}

// Removes a file this run made, open on fd, if its name still reaches it.
// The name is not followed: a link put in its place is left alone.
void unlinkours(int fd, const char *path)
{
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && ::lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        (void)::unlink(path);
    }
}

} // namespace

match sameid(const fileinfo &a, const fileinfo &b)
{
    const identity ia = idof<identity>(a);
    const identity ib = idof<identity>(b);
    if (a.kind == b.kind && ia.device == ib.device && ia.node == ib.node) {
        return match::yes;
    }
    const match ab = backs(ia, b.kind, ib);
    const match ba = backs(ib, a.kind, ia);
    return ab == match::yes || ba == match::yes       ? match::yes
           : ab == match::maybe || ba == match::maybe ? match::maybe
                                                      : match::no;
}

void ignoresignals()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
    (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void openstreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            // The lowest free descriptor is this one. Should the open fail,
            // the stream stays closed and cannot be identified, which
            // keeps messages and the text off it all the same.
            const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
            if (dir > STDERR_FILENO) {
                (void)::close(dir);
            }
        }
    }
}

const char *const *args(int & /*argc*/, char **argv)
{
    return argv;
}

int streamnamed(const char *path)
{
    const char *const names[][3] = {{"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"},
                                    {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"},
                                    {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"}};
    for (int n = 0; n < 3; ++n) {
        for (const char *name : names[n]) {
            if (std::strcmp(path, name) == 0) {
                return n;
            }
        }
    }
    return -1;
}

std::FILE *openstream(int n)
{
    return stream(::dup(n), n == STDIN_FILENO ? "rb" : "wb");
}

std::FILE *opensource(const char *path)
{
    return std::fopen(path, "rb");
}

std::FILE *opentarget(const char *path, bool &created)
{
    // A name that is absent as it is opened and there as it is created was
    // made meanwhile by someone else: open that one, never take it for ours.
    for (;;) {
        created = false;
        int fd = ::open(path, O_WRONLY);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (fd < 0) {
            return nullptr;
        }
        std::FILE *f = ::fdopen(fd, "wb");
        if (f == nullptr && created) {
            // Made, but no stream: not left behind.
            unlinkours(fd, path);
        }
        if (f == nullptr) {
            (void)::close(fd);
            created = false;
        }
        return f;
    }
}

fileinfo identify(std::FILE *f)
{
    const int fd = ::fileno(f);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return unknown();
    }
    return describe(st, fd);
}

fileinfo lookup(const char *path)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        // Only a name that is not there reaches nothing; any other failure
        // (not the user's to look up, a broken mount) leaves it unknown: a
        // shell run by another user may have opened it. A name is not
        // there only if a second look agrees: one that is made or removed
        // meanwhile may be anything.
        const bool gone = errno == ENOENT || errno == ENOTDIR;
        if (gone && ::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            fileinfo info{};
            info.kind = filekind::absent;
            return info;
        }
        return unknown();
    }
    if (!mayback(st)) {
        return describe(st, -1);
    }
    // A loop device says what it stands for only to a descriptor of it,
    // which a read-only open gives without disturbing it; it must still
    // be the device that was looked up.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    const bool still =
        fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_rdev == st.st_rdev && S_ISBLK(opened.st_mode);
    fileinfo info = describe(st, still ? fd : -1);
    if (fd >= 0) {
        (void)::close(fd);
    }
    return info;
}

bool lock(std::FILE *f)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(::fileno(f), F_SETLKW, &whole) == 0) {
            return true;
        }
        if (errno != EINTR) {
            // A file system that keeps no locks cannot be asked to.
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
        }
    }
}

bool cut(std::FILE *f)
{
    return ::ftruncate(::fileno(f), 0) == 0;
}

bool extent(std::FILE *f, std::uint64_t &length, std::uint64_t &position)
{
    struct stat st {};
    const int fd = ::fileno(f);
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0 || ::fstat(fd, &st) != 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(st.st_size);
    position = static_cast<std::uint64_t>(here);
    return true;
}

void discard(std::FILE *f, const char *path)
{
    unlinkours(::fileno(f), path);
    (void)std::fclose(f);
}

bool say(std::FILE *to, const char *format, const char *path)
{
    return std::fprintf(to, format, path) >= 0 && std::fflush(to) == 0;
}

#endif
