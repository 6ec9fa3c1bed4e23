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
    const int fd = ::open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        (void)::close(fd);
    }
    return f;
}

// A file is known by its device and its inode, whatever it is: a regular
// file under any of its names, a FIFO or a device.
bool identify(std::FILE *f, fileinfo &info)
{
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) {
        return false;
    }
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.known = true;
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.index = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool cut(std::FILE *f)
{
    return ::ftruncate(::fileno(f), 0) == 0;
}

void say(const char *format, const char *path)
{
    (void)std::printf(format, path);
}

void ignoresigpipe()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
}

#endif
