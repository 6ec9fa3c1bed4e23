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
#include <cstring>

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

// What a file is. A regular file has a length to cut; a regular file, a
// FIFO or a block device read while it is written would lose its data or
// feed the program its own output, which a character device (a terminal,
// /dev/null) does not. A directory is never a source or a target, and
// stands in for a standard stream that the program was started without
// (POSIX); none is such a stream where the system leaves its place empty
// (Windows). A name that reaches no file is absent, and a file or a name
// the system could not look at is unknown: it may be anything. A name
// that the system would not let the run look at (POSIX: one in a folder
// not the user's to search, say) is unseen: it may reach any file too,
// but none that the run could open through it. A datagram socket keeps
// the bounds of its messages (SOCK_SEQPACKET, SOCK_DGRAM): a read of a
// buffer's size would lose the rest of a longer message, and a write
// must fit one, so it is neither read nor written as a stream of bytes.
enum class filekind {
    unknown,
    unseen,
    absent,
    none,
    directory,
    regular,
    fifo,
    socket,
    datagram,
    block,
    character,
    other
};

// What the rules ask of each kind of file, in one table: whether it is
// no file the run could read or write (nofile: one the system could not
// look at, a name that reaches none, a stream the run was started
// without, a directory), and among those whether it may be any file
// (blind) or is none at all (nothing); whether it is read and written as
// a stream of bytes (stream: all else but a datagram socket); whether
// writing it while it is read would lose its data (holds: a regular file,
// a FIFO, a disk); whether another file's bytes may lie in it or it in
// another's (bytes: a regular file, a disk); and whether nothing on it can
// be lost (safe: a terminal, /dev/null), so that it takes any message and
// may be both ends.
struct kindclass {
    bool nofile;
    bool blind;
    bool nothing;
    bool stream;
    bool holds;
    bool bytes;
    bool safe;
};

constexpr kindclass classof(filekind k)
{
    // Each kind: {nofile, blind, nothing, stream, holds, bytes, safe}.
    switch (k) {
    case filekind::unknown:
    case filekind::unseen:
        return {true, true, false, false, false, false, false};
    case filekind::absent:
    case filekind::none:
        return {true, false, true, false, false, false, false};
    case filekind::directory:
        return {true, false, false, false, false, false, false};
    case filekind::regular:
    case filekind::block:
        return {false, false, false, true, true, true, false};
    case filekind::fifo:
        return {false, false, false, true, true, false, false};
    case filekind::socket:
    case filekind::other:
        return {false, false, false, true, false, false, false};
    case filekind::datagram:
        return {false, false, false, false, false, false, false};
    case filekind::character:
        return {false, false, false, true, false, false, true};
    }
    return {true, true, false, false, false, false, false};
}

// What a file is and which file it is, for an open file and for a name
// looked up alike. Which file it is is the system layer's own business,
// in a form of its own kept in id: the driver only hands it back to same().
struct fileinfo {
    filekind kind;
    alignas(std::uint64_t) unsigned char id[96];
};

// A system layer's own identity of a file, put into a fileinfo and taken
// out again.
template <typename identity> fileinfo infoof(filekind kind, const identity &id)
{
    static_assert(sizeof(identity) <= sizeof(fileinfo::id), "an identity fits a fileinfo");
    fileinfo info{};
    info.kind = kind;
    std::memcpy(info.id, &id, sizeof id);
    return info;
}

template <typename identity> identity idof(const fileinfo &info)
{
    identity id{};
    std::memcpy(&id, info.id, sizeof id);
    return id;
}

// The answer to whether two files are one: maybe where the system cannot
// tell.
enum class match { no, yes, maybe };

// The graver of two answers: yes over maybe over no.
inline match worst(match a, match b)
{
    return a == match::yes || b == match::yes       ? match::yes
           : a == match::maybe || b == match::maybe ? match::maybe
                                                    : match::no;
}

// Whether two files that the system could look at are one and the same:
// yes for one file, maybe where either holds the other's bytes or a link
// of the chain between them cannot be read, no for two. A disk holds the
// file it stands for (a loop device's backing file, and that file's own
// backing, down the stack) and every file of a file system on it or on
// anything stacked on it; such a pair is refused and kept from messages
// as one file is, but neither is written through the other's stream.
match sameid(const fileinfo &a, const fileinfo &b);

// Whether two looks at one open file, taken before and after another file
// was looked at, leave the two files' comparison in doubt: maybe where
// sameid could tell them apart only by this file's length and times (two
// regular files, one of them seen through a file system that stacks on
// another), and those changed between the looks, for a file written while
// it is compared may be the other all the same; no where it held still,
// or where the comparison rests on no such thing.
match unsteady(const fileinfo &before, const fileinfo &after, const fileinfo &other);

// Whether two files are one. An absent name, or a stream the program was
// started without, is no file; an unknown or unseen file may be any.
inline match same(const fileinfo &a, const fileinfo &b)
{
    if (classof(a.kind).nothing || classof(b.kind).nothing) {
        return match::no;
    }
    if (classof(a.kind).blind || classof(b.kind).blind) {
        return match::maybe;
    }
    return sameid(a, b);
}

// Whether an open file is a pipe or a socket that no name in the file
// system reaches (made by pipe() or socket(), not a FIFO), so that only
// the descriptors that processes hold reach it. False where the system
// cannot say (Windows, whose pipes all have names, and MS-DOS).
bool anonymous(const fileinfo &file);

// Whether a name was not looked up for want of permission (POSIX: a
// folder on its way not the user's to search): the run could not open
// it, nor could the user's own shell have opened a stream by it. False
// where the system does not say.
bool denied(const fileinfo &file);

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

// Which standard stream (0, 1 or 2) a name spells out, whatever the
// system says of it, or -1: /dev/stdin, /dev/fd/0, /proc/self/fd/0 and the
// same for output and error.
int streamnamed(const pathchar *path);

// Standard stream n (0, 1 or 2) on a descriptor of its own, in binary, as
// the shell opened it: for reading (0) or writing. Never cut.
std::FILE *openstream(int n);

// The source, for reading in binary.
std::FILE *opensource(const pathchar *path);

// The target, for writing in binary, opened as the shell's > opens it:
// made, exclusively, where the name reaches nothing, which created then
// says, and else opened with the right to make it, so that the kernel
// follows links and applies its protections (a dangling link's file is
// made, and counts as found). Never cut here: it may yet be the source,
// or a standard stream. Null where the shell's > would fail too (a link
// into a missing folder, a link loop, a name too long, a file the kernel
// protects).
std::FILE *opentarget(const pathchar *path, bool &created);

// A file for a target whose name reaches nothing, made in the name's
// folder with no name at all, for writing in binary, where the system
// can (Linux, on a file system with O_TMPFILE, with /proc): no other
// program can open it, or see the name taken, until place() gives it the
// name, which the run does once it holds the file. Null where it cannot
// be made so; the target is then made with its name (opentarget).
std::FILE *makeunnamed(const pathchar *path);

// Gives a file that makeunnamed made the name, which must still reach
// nothing: false if another made the name meanwhile, or the name cannot
// be given this way (and the file stays nameless, to be given up).
bool place(std::FILE *f, const pathchar *path);

// Whether an open file's writes go to its end wherever that is (POSIX's
// O_APPEND, as the shell's >> opens a file).
bool appending(std::FILE *f);

// What an open file is, and which file.
fileinfo identify(std::FILE *f);

// What the file that a name reaches now is, and which file: absent where
// the name reaches none, unseen where the system will not let the run
// look, unknown where it cannot look for another cause. Nothing is
// created, and nothing is opened that opening could disturb.
fileinfo lookup(const pathchar *path);

// The one byte of a file that runs lock: the last but one that a signed
// 64-bit offset reaches, past the end of any file a system can hold, so
// that the locks of runs meet only each other and never another program's
// reads, writes or locks of a file's bytes. The same on every system.
inline constexpr std::uint64_t lockbyte = 0x7FFF'FFFF'FFFF'FFFEULL;

// How long a run waits, at most, for the locks that others hold, in
// seconds: one bound over the whole opening of the source and the target,
// every try again included.
inline constexpr int lockseconds = 10;

// The moment, by the system's monotonic clock in milliseconds, that lies
// the given seconds from now: where a run's waiting ends.
std::uint64_t deadline(int seconds);

// A lock a run takes on a file: whether it is shared, and whether the run
// opened the file's description itself, or was given it (a standard
// stream, whose description other processes may share).
struct filelock {
    std::FILE *file;
    bool shared;
    bool own;
};

// Takes a regular file for the run, until it is closed, by its lock byte:
// the target for this run alone, so that two runs on one file cannot mix
// their texts, and the source shared, so that a run writing it as its
// target waits until the read is done. A run that wants a file another
// holds tries again, after pauses that grow from 1 ms to 50 ms, until the
// deadline until (POSIX, and Windows but for a target opened by name,
// which a second writer was refused its open of already, and which is
// refused at once). While it waits it holds no other lock: held, the
// source's, is let go for each pause and taken again before the next
// try, so that two runs that each want what the other holds (each the
// other's source's writer) go one after the other, and never wait for
// each other. False if the lock fails or is not had by the deadline, and
// then held may be let go; true also where the file system keeps no
// locks.
bool lock(const filelock &wanted, const filelock *held, std::uint64_t until);

// Cuts an open regular file to the given length, and gives back any room
// reserved past it.
bool cut(std::FILE *f, std::uint64_t length);

// An open file's length now, and the position its descriptor has reached;
// false if either cannot be had.
bool extent(std::FILE *f, std::uint64_t &length, std::uint64_t &position);

// Whether an open regular file's length is the length of what it holds:
// false for a pseudo file, whose file system (proc, sysfs and their kin)
// makes its bytes as they are read and reports a length of its own (0,
// or a page).
bool sized(std::FILE *f);

// Reserves room for length bytes of a target from offset on, ahead of its
// writes, its length kept, where the file system is known to gain from
// it (ext4 and XFS, which then need not find blocks write by write, nor
// write the file out at its close). True if room was reserved; a
// reservation that fails, or a file system that does not gain, leaves
// the writes to meet what they would have met anyway.
bool reserve(std::FILE *f, std::uint64_t offset, std::uint64_t length);

// Gives up a target that is open but refused: closes it, leaving a file
// it found as it was, and removes a file this run created where the
// system makes it certain that the file removed is that one and no other
// run holds it (Windows removes it through the run's own handle, MS-DOS
// runs one program at a time). Where it cannot be made certain (POSIX
// removes by name, which another may have taken over meanwhile), the
// file made is left, empty.
void giveup(std::FILE *f, bool created, const pathchar *path);

// The terminal the run is controlled from, open for writing, for a
// message that no standard stream may take: /dev/tty on POSIX, while the
// run's process group is the terminal's foreground group (a background
// job writing there would be stopped, where stty tostop is set), and the
// console (CONOUT$) on Windows. Null where the run has none (cron, a
// service, a background job), and on MS-DOS, whose standard error is the
// console already.
std::FILE *openterminal();

// How much of a message a place took: none of it (the write failed at
// once, or a stream that does not wait was full), so that it may go on to
// the next place; part of it; or the whole.
enum class told { none, part, whole };

// The most bytes a message takes: a longer one is cut, and still ends
// with its line end. On MS-DOS a path is at most a command line long.
#if defined(__MSDOS__)
inline constexpr std::size_t messagesize = 256;
#else
inline constexpr std::size_t messagesize = 8192;
#endif

// Puts a message together in out: the format, its one "%s" (if it has
// one) replaced by the path as show gives it, cut to the buffer with the
// format's line end kept. show(out, room) puts the path's bytes at out, no
// more than room, and returns how many. The message's length.
template <typename shower> std::size_t compose(char (&out)[messagesize], const char *format, shower show)
{
    const char *hole = format;
    while (*hole != '\0' && !(hole[0] == '%' && hole[1] == 's')) {
        ++hole;
    }
    const std::size_t head = static_cast<std::size_t>(hole - format);
    if (*hole == '\0') {
        hole = nullptr;
    }
    const char *const tail = hole == nullptr ? format + head : hole + 2;
    const std::size_t taillen = std::strlen(tail);
    const std::size_t whole = std::strlen(format);
    const bool lineend = whole > 0 && format[whole - 1] == '\n';
    // All but the line end, which always fits.
    const std::size_t room = sizeof out - (lineend ? 1 : 0);
    std::size_t n = 0;
    const auto put = [&](const char *from, std::size_t len) {
        const std::size_t take = len < room - n ? len : room - n;
        std::memcpy(out + n, from, take);
        n += take;
    };
    put(format, hole == nullptr && lineend ? head - 1 : head);
    if (hole != nullptr) {
        n += show(out + n, room - n);
        put(tail, lineend ? taillen - 1 : taillen);
    }
    if (lineend) {
        out[n++] = '\n';
    }
    return n;
}

// Tells a message, its one "%s" being the path as typed, with one write
// (going on after one the stream took in part): to a stream, whose
// buffer it bypasses, or to the terminal. On a terminal, the path is
// shown character by character as UTF-8 (UTF-16 on Windows' console): a
// C0 or C1 control, a bidirectional control and a byte of no well-formed
// character each show as "?", so that a name can neither act on the
// terminal, nor pass for a line of its own, nor turn the line round; into
// a file or a pipe the path goes as it was typed (MS-DOS shows it as it
// is everywhere).
told say(std::FILE *to, const char *format, const pathchar *path);

// Whether a character, by its code point, is shown as "?" on a terminal:
// a C0 or C1 control, or a bidirectional control.
constexpr bool hidden(std::uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

#if defined(_WIN32)
// The path to give the system for a path as typed: the path as typed
// where the Win32 layer takes it whole (under MAX_PATH units once made
// full), else its verbatim form (\\?\ and the full path), which has no
// length limit. A function of the path and the working folder alone; the
// result lasts until the next call.
const wchar_t *winpath(const wchar_t *path);

// Whether a full path (as GetFullPathNameW makes it) names a file on disk,
// which may be opened to look it up: a drive path, a share, or the same
// under the device or the verbatim prefix, a volume's GUID path or a path
// of the object namespace (GLOBALROOT), but not a device, a volume named
// alone, a pipe or a mailslot.
bool ondisk(const wchar_t *full);

// Whether a 128-bit file ID names a file: all zeros, as a redirector may
// give, does not.
bool knownid(const unsigned char (&id)[16]);

// What a name whose lookup failed with the given error reaches: absent
// for a name that is not there or cannot be (a link loop among them), and
// else unseen (access denied among them).
filekind lookupfailure(unsigned long error);

// Whether two files on disk are one by their final paths, every link and
// short name resolved: how files without an ID are told apart.
match byfinalpath(const fileinfo &a, const fileinfo &b);
#endif
