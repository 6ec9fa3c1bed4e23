// The system layer on POSIX systems, which take a path as the bytes that
// were typed.

// Sources and targets past 2 GiB must open and be identified on 32-bit
// systems too, where file offsets are 32 bits unless asked for otherwise.
// This must come before any system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "system.h"

#if !defined(_WIN32)

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a stat says about a file: its kind, and its device and inode,
// which name it whatever it is, a regular file under any of its names, a
// FIFO or a device.
void describe(const struct stat &st, fileinfo &info)
{
    info = fileinfo{};
    info.kind = S_ISDIR(st.st_mode)    ? filekind::directory
                : S_ISREG(st.st_mode)  ? filekind::regular
                : S_ISFIFO(st.st_mode) ? filekind::fifo
                : S_ISBLK(st.st_mode)  ? filekind::block
                : S_ISCHR(st.st_mode)  ? filekind::character
                                       : filekind::other;
    info.known = true;
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.id[0] = static_cast<std::uint64_t>(st.st_ino);
}

// A stream on an open descriptor, or null with the descriptor closed.
std::FILE *stream(int fd)
{
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        (void)::close(fd);
    }
    return f;
}

} // namespace

bool samefile(const fileinfo &a, const fileinfo &b)
{
    return a.known && b.known && a.volume == b.volume && a.id[0] == b.id[0] && a.id[1] == b.id[1];
}

void openstreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            // The lowest free descriptor is this one. Should the open fail,
            // the stream stays closed, and so does its number.
            const int null = ::open("/dev/null", O_RDWR);
            if (null > STDERR_FILENO) {
                (void)::close(null);
            }
        }
    }
}

const char *const *args(int & /*argc*/, char **argv)
{
    return argv;
}

std::FILE *opensource(const char *path)
{
    return std::fopen(path, "rb");
}

std::FILE *opentarget(const char *path)
{
    return stream(::open(path, O_WRONLY | O_CREAT, 0666));
}

std::FILE *openstdout()
{
    return stream(::dup(STDOUT_FILENO));
}

bool identify(std::FILE *f, fileinfo &info)
{
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) {
        return false;
    }
    describe(st, info);
    return true;
}

bool reaches(const char *path, const fileinfo &info)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return false;
    }
    fileinfo found{};
    describe(st, found);
    return samefile(found, info);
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

void ignoresigpipe()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
}

#endif
