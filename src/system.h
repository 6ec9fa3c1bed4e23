// The system layer: how the two paths arrive, how the files and the
// standard streams are opened and told apart, and how a path is echoed in
// a message. This is all that differs between systems; the driver does
// not know which it runs on. system_posix.cpp, system_windows.cpp and
// system_dos.cpp each hold one system's version and compile to nothing on
// the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A path in the system's own form: the bytes that were typed on POSIX,
// UTF-16 on Windows.
#if defined(_WIN32)
using pathchar = wchar_t;
#else
using pathchar = char;
#endif

// How much of each file its stream holds at once: much, so that a run
// makes few system calls, but on MS-DOS little, since the program's code,
// data and stack share one 64 KiB segment there.
#if defined(__MSDOS__)
inline constexpr std::size_t streambufsize = std::size_t{8} * 1024;
#else
inline constexpr std::size_t streambufsize = std::size_t{128} * 1024;
#endif

// What an open file is. A regular file has a length to cut; a regular
// file, a FIFO or a block device read while it is written would lose its
// data or feed the program its own output, which a character device (a
// terminal, /dev/null) does not. A directory is never a source or a
// target, and stands in for a standard stream that the program was
// started without (POSIX); none is such a stream where the system leaves
// its place empty (Windows).
enum class filekind { other, none, directory, regular, fifo, socket, block, character };

// What an open file is and, where the system can say, which file it is.
struct fileinfo {
    filekind kind;
    bool known; // kind, volume and id name this file and no other
    std::uint64_t volume;
    std::uint64_t id[2];
    // A disk that stands for a file (a loop device) holds that file's
    // bytes: the file's volume and id, where backed is set.
    bool backed;
    std::uint64_t backvolume;
    std::uint64_t backid;
    // On MS-DOS, which cannot say which file a redirected standard stream
    // is, the file's length when it was identified, which may tell it
    // apart; unused elsewhere.
    std::uint64_t length;
    // On Windows, a file on disk's handle, whose final path tells it apart
    // where its id is unknown; unused elsewhere. It is the handle of the
    // stream that was identified, and good only while that stream is open.
    void *handle;
};

// Whether two open files are one and the same, or hold the same bytes.
bool samefile(const fileinfo &a, const fileinfo &b);

// Whether a standard stream may be the given open file: it is, or the
// system cannot tell the two apart (MS-DOS, which does not say which file
// a redirection opened).
bool mayshare(const fileinfo &stream, const fileinfo &file);

// The answer to whether a name reaches a file: maybe where the system
// could not look the name up, for a reason other than its not being
// there or not being the user's to look at.
enum class match { no, yes, maybe };

// Makes a write to a pipe whose reader has gone, and a write past the
// file-size limit, fail like any other instead of ending the run. Comes
// before anything is printed.
void ignoresignals();

// Makes sure that standard input, output and error are open, so that no
// file the program opens takes their numbers and receives a message meant
// for them. One that came closed is opened on a directory, which can be
// neither read as a source nor written as a target.
void openstreams();

// The command line in the system's own path form; argc may change with it.
const pathchar *const *args(int &argc, char **argv);

// Which standard stream (1 for output, 2 for error) a target's name
// spells out, whatever the system says of it, or -1: /dev/stdout,
// /dev/fd/1, /proc/self/fd/1 and the same for error.
int streamnamed(const pathchar *path);

// Standard stream n (0, 1 or 2) on a descriptor of its own, in binary, as
// the shell opened it: for reading (0) or writing. Never cut.
std::FILE *openstream(int n);

// The source, for reading in binary.
std::FILE *opensource(const pathchar *path);

// The target, for writing in binary, created if it is absent but not cut:
// it may yet be the source, or a standard stream.
std::FILE *opentarget(const pathchar *path);

// What an open file is, and which file it is. False if the system cannot
// say.
bool identify(std::FILE *f, fileinfo &info);

// Whether the file that path reaches now is the given one. The path is
// looked up and nothing is created or opened but a file on disk.
match reaches(const pathchar *path, const fileinfo &info);

// Takes the target for this run alone, until it is closed, so that two
// runs on one target cannot mix their texts: a second run waits (POSIX)
// or was refused its open already (Windows). True also where the file
// system keeps no locks. False if the lock fails.
bool lock(std::FILE *f);

// Cuts an open regular file to length 0.
bool cut(std::FILE *f);

// Prints a message to the stream, its one "%s" being the path as typed;
// nothing if the stream is null.
void say(std::FILE *to, const char *format, const pathchar *path);

#if defined(_WIN32)
// The path to give the system for a path as typed: the path as typed
// where the Win32 layer takes it whole (under MAX_PATH units once made
// full), else its verbatim form (\\?\ and the full path), which has no
// length limit. A function of the path and the working folder alone; the
// result lasts until the next call.
const wchar_t *winpath(const wchar_t *path);
#endif
