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

// What an open file is. A regular file has a length to cut; a regular
// file, a FIFO or a block device read while it is written would lose its
// data or feed the program its own output, which a character device (a
// terminal, /dev/null) does not.
enum class filekind { other, directory, regular, fifo, block, character };

// What an open file is and, where the system can say, which file it is.
struct fileinfo {
    filekind kind;
    bool known; // volume and id name this file and no other
    std::uint64_t volume;
    std::uint64_t id[2];
    // On Windows, a file on disk's handle, whose final path tells it apart
    // where its id is unknown; unused elsewhere.
    void *handle;
};

// Whether two open files are one and the same.
bool samefile(const fileinfo &a, const fileinfo &b);

// Makes sure that standard input, output and error are open (on the null
// device if they came closed), so that no file the program opens takes
// their place and receives a message meant for them.
void openstreams();

// The command line in the system's own path form; argc may change with it.
const pathchar *const *args(int &argc, char **argv);

// The source, for reading in binary.
std::FILE *opensource(const pathchar *path);

// The target, for writing in binary, created if it is absent but not cut:
// it may yet be the source, or standard output.
std::FILE *opentarget(const pathchar *path);

// Standard output, on a descriptor of its own, for writing in binary: the
// target when the target is standard output, written where the shell put
// it (after what is there, for >>) and never cut.
std::FILE *openstdout();

// What an open file is, and which file it is. False if the system cannot
// say.
bool identify(std::FILE *f, fileinfo &info);

// Whether the file that path reaches now is the given one. The path is
// looked up and nothing is created.
bool reaches(const pathchar *path, const fileinfo &info);

// Cuts an open regular file to length 0.
bool cut(std::FILE *f);

// Prints a message to the stream, its one "%s" being the path as typed;
// nothing if the stream is null.
void say(std::FILE *to, const char *format, const pathchar *path);

// Makes a write to a pipe whose reader has gone fail like any other,
// instead of ending the run.
void ignoresigpipe();
