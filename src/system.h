// The system layer: how the two paths arrive, how the files are opened and
// told apart, and how a path is echoed in a message. This is all that
// differs between systems; the driver does not know which it runs on.
// system_posix.cpp and system_windows.cpp each hold one system's version
// and compile to nothing on the other.
#pragma once

#include <cstdint>
#include <cstdio>

// A path in the system's own form: the bytes that were typed on POSIX,
// UTF-16 on Windows.
#if defined(_WIN32)
using pathchar = wchar_t;
#else
using pathchar = char;
#endif

// What an open file is: a directory, a regular file (which has a length to
// cut), and, where the system can say, which file it is.
struct fileinfo {
    bool directory;
    bool regular;
    bool known;
    std::uint64_t volume;
    std::uint64_t index;
};

// Whether two open files are one: the target would then be cut, or
// written, while the source is read through it.
inline bool samefile(const fileinfo &a, const fileinfo &b)
{
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// The command line in the system's own path form; argc may change with it.
const pathchar *const *args(int &argc, char **argv);

// The source, for reading in binary.
std::FILE *opensource(const pathchar *path);

// The target, for writing in binary, created if it is absent but not cut:
// it may yet be the source.
std::FILE *opentarget(const pathchar *path);

// What an open file is, and which file it is. False if the system cannot
// say.
bool identify(std::FILE *f, fileinfo &info);

// Cuts an open regular file to length 0.
bool cut(std::FILE *f);

// Prints a message whose one "%s" is the path as it was typed.
void say(const char *format, const pathchar *path);

// Makes a write to a pipe whose reader has gone fail like any other,
// instead of ending the run.
void ignoresigpipe();
