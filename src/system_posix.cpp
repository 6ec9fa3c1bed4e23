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

// What a stat says about a file. A regular file, a directory, a FIFO or a
// socket is its device and inode, under any of its names. A device is the
// device it stands for, whatever node it was opened through: two nodes of
// one disk are one disk.
void describe(const struct stat &st, fileinfo &info)
{
    info = fileinfo{};
    info.kind = S_ISDIR(st.st_mode)    ? filekind::directory
                : S_ISREG(st.st_mode)  ? filekind::regular
                : S_ISFIFO(st.st_mode) ? filekind::fifo
                : S_ISSOCK(st.st_mode) ? filekind::socket
                : S_ISBLK(st.st_mode)  ? filekind::block
                : S_ISCHR(st.st_mode)  ? filekind::character
                                       : filekind::other;
    info.known = true;
    if (info.kind == filekind::block || info.kind == filekind::character) {
        info.id[0] = static_cast<std::uint64_t>(st.st_rdev);
    } else {
        info.volume = static_cast<std::uint64_t>(st.st_dev);
        info.id[0] = static_cast<std::uint64_t>(st.st_ino);
    }
}

// A loop device holds the bytes of the file it was set up over: reading
// one while writing the other destroys both. Only a loop device is asked,
// by its major number, so that no other driver sees the request.
void backing(int fd, const struct stat &st, fileinfo &info)
{
#if defined(__linux__) && defined(LOOP_MAJOR) && defined(LOOP_GET_STATUS64)
    if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != LOOP_MAJOR) {
        return;
    }
    struct loop_info64 lo {};
    if (::ioctl(fd, LOOP_GET_STATUS64, &lo) == 0) {
        info.backed = true;
        info.backvolume = lo.lo_device;
        info.backid = lo.lo_inode;
    }
#else
    (void)fd;
    (void)st;
    (void)info;
#endif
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

// Whether two files are one: the same kind, volume and id.
bool sameid(const fileinfo &a, const fileinfo &b)
{
    return a.kind == b.kind && a.volume == b.volume && a.id[0] == b.id[0] && a.id[1] == b.id[1];
}

// Whether a's disk stands for the file b, or both disks for one file.
bool backs(const fileinfo &a, const fileinfo &b)
{
    if (!a.backed) {
        return false;
    }
    if (b.backed) {
        return a.backvolume == b.backvolume && a.backid == b.backid;
    }
    return b.kind == filekind::regular && a.backvolume == b.volume && a.backid == b.id[0];
}

} // namespace

bool samefile(const fileinfo &a, const fileinfo &b)
{
    return a.known && b.known && (sameid(a, b) || backs(a, b) || backs(b, a));
}

bool mayshare(const fileinfo &stream, const fileinfo &file)
{
    return samefile(stream, file);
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
    const char *const names[][3] = {{"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"},
                                    {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"}};
    for (int n = 0; n < 2; ++n) {
        for (const char *name : names[n]) {
            if (std::strcmp(path, name) == 0) {
                return n + 1;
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

std::FILE *opentarget(const char *path)
{
    return stream(::open(path, O_WRONLY | O_CREAT, 0666), "wb");
}

bool identify(std::FILE *f, fileinfo &info)
{
    const int fd = ::fileno(f);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return false;
    }
    describe(st, info);
    backing(fd, st, info);
    return true;
}

match reaches(const char *path, const fileinfo &info)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        // Absent, or not the user's to look up (a limit: a shell run by
        // another user may have opened it).
        const bool absent =
            errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG || errno == ELOOP;
        return absent ? match::no : match::maybe;
    }
    fileinfo found{};
    describe(st, found);
    return samefile(found, info) ? match::yes : match::no;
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

void say(std::FILE *to, const char *format, const char *path)
{
    if (to != nullptr) {
        (void)std::fprintf(to, format, path);
    }
}

#endif
