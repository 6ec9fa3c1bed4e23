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
#include <cstdio>
#include <cstring>

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace {

// Which file a POSIX file is. A regular file, a directory, a FIFO or a
// socket is its device and inode, under any of its names. A device is the
// device it stands for, whatever node it was opened through: two nodes of
// one disk are one disk. A loop device also holds the bytes of the file
// it was set up over, its backing file, which it was asked for when it
// was opened or looked up.
enum class backing : unsigned char { none, file, unknown };
struct identity {
    std::uint64_t device;
    std::uint64_t node;
    backing back;
    bool opened; // told by an open descriptor, not by a name
    std::uint64_t backdevice;
    std::uint64_t backnode;
    // A regular file's length and last change, by which a mirror's file
    // is known.
    std::uint64_t length;
    std::int64_t modified;
    std::int64_t modifiednano;
};

fileinfo ofkind(filekind kind)
{
    fileinfo info{};
    info.kind = kind;
    return info;
}

// The device that pipes with no name are on, as a pipe of the run's own
// shows it: looked at once, and only if a stream is a pipe. A FIFO is on
// the device of the file system its name is in.
int pipestate = -1; // -1 until looked at, then 1 if pipedevice holds it and 0 if not
dev_t pipedevice;

bool pipesdevice(std::uint64_t device)
{
    if (pipestate < 0) {
        int ends[2];
        struct stat own {};
        pipestate = 0;
        if (::pipe(ends) == 0) {
            pipestate = ::fstat(ends[0], &own) == 0 && S_ISFIFO(own.st_mode) ? 1 : 0;
            pipedevice = own.st_dev;
            (void)::close(ends[0]);
            (void)::close(ends[1]);
        }
    }
    return pipestate == 1 && device == static_cast<std::uint64_t>(pipedevice);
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
    if (kind == filekind::regular) {
        id.length = static_cast<std::uint64_t>(st.st_size);
        id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        id.modifiednano = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    }
    id.opened = fd >= 0;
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

// A link of a stack of disks: a file holding bytes (a regular file, by
// its device and inode) or a disk (by its number). A disk's bytes are
// kept in what lies below it: a loop device's in its backing file or
// disk, a partition's in its disk, a mapper or RAID device's in the disks
// it is made of, and a file's in the disk its file system is on. Linux
// tells these links in /sys/dev/block; elsewhere a disk is known only by
// its number.
struct layer {
    bool disk;
    std::uint64_t device;
    std::uint64_t node;
};

bool operator==(const layer &a, const layer &b)
{
    return a.disk == b.disk && a.device == b.device && (a.disk || a.node == b.node);
}

// How deep a stack is followed under the disk it starts from: deeper
// than any that is set up, and a bound on a walk that meets a cycle.
constexpr int stackdepth = 16;

// Everything that lies under a disk, the disk too, down its whole stack,
// as far as it could be read: unread is no where the stack was read
// whole, and maybe where a link of it could not be read. base is the
// disk's own bytes: for a loop device, what it was set up over, followed
// through every loop device below (a file, or a disk that is none).
struct stack {
    std::uint64_t device;
    layer base;
    layer under[24];
    match unread;
    int count;
};

bool has(const stack &s, const layer &l)
{
    for (int i = 0; i < s.count; ++i) {
        if (s.under[i] == l) {
            return true;
        }
    }
    return false;
}

// Adds a layer that is not there yet; false if it was there, or there
// is no room for it, and then what lies under it may not all be known.
bool add(stack &s, const layer &l)
{
    if (has(s, l)) {
        return false;
    }
    if (s.count == static_cast<int>(sizeof s.under / sizeof s.under[0])) {
        s.unread = match::maybe;
        return false;
    }
    s.under[s.count++] = l;
    return true;
}

#if defined(__linux__)

// Whether /sys tells how disks are stacked. Where it is missing (a
// chroot, a container that hides it), a disk is known by its number
// alone: it holds itself and nothing else that anyone can say.
int sysstate = -1; // -1 until looked at, then 1 if /sys tells and 0 if not

bool sysseen()
{
    if (sysstate < 0) {
        struct stat st {};
        sysstate = ::stat("/sys/dev/block", &st) == 0 ? 1 : 0;
    }
    return sysstate != 0;
}

// Whether a failure to read /sys came for want of a descriptor (a run
// given few): that, like a missing /sys, says nothing of the stack.
bool blind()
{
    return errno == EMFILE || errno == ENFILE;
}

// The folder /sys/dev/block holds for a disk, with a name of it after.
bool sysname(char (&path)[96], std::uint64_t disk, const char *name)
{
    const auto d = static_cast<dev_t>(disk);
    const int n = std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(d), minor(d), name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof path;
}

// A small file of /sys, its one line without the line end; false if it
// cannot be read whole.
bool sysread(const char *path, char *out, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::read(fd, out, size);
    (void)::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= size) {
        errno = EIO;
        return false;
    }
    std::size_t len = static_cast<std::size_t>(n);
    if (out[len - 1] == '\n') {
        --len;
    }
    out[len] = '\0';
    return true;
}

// A disk's number as /sys writes it ("major:minor").
bool sysdevice(const char *path, std::uint64_t &disk)
{
    char text[32];
    unsigned int maj = 0;
    unsigned int min = 0;
    if (!sysread(path, text, sizeof text)) {
        return false;
    }
    if (std::sscanf(text, "%u:%u", &maj, &min) != 2) {
        errno = EIO;
        return false;
    }
    disk = static_cast<std::uint64_t>(makedev(maj, min));
    return true;
}

// What a loop device's backing is, as /sys names it: the file or disk the
// name reaches now, and the node that name is (a file's is the file). No for a disk that is no loop device or
// one set up over nothing, or where /sys says nothing; maybe where the name cannot be read or no longer
// reaches the file (it was removed).
match sysbacking(std::uint64_t disk, layer &below, layer &node)
{
    char path[96];
    char name[4096 + 16];
    struct stat st {};
    if (!sysname(path, disk, "loop")) {
        return match::maybe;
    }
    if (::stat(path, &st) != 0) {
        return errno == ENOENT ? match::no : match::maybe;
    }
    if (!sysname(path, disk, "loop/backing_file")) {
        return match::maybe;
    }
    if (!sysread(path, name, sizeof name)) {
        return errno == ENOENT || blind() ? match::no : match::maybe;
    }
    if (::stat(name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return match::maybe;
    }
    node = layer{false, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    below = S_ISBLK(st.st_mode) ? layer{true, static_cast<std::uint64_t>(st.st_rdev), 0} : node;
    return match::yes;
}

// Whether a device number is a disk: yes, no, or maybe where /sys cannot
// say. Major 0 is the kernel's number for file systems with no disk of
// their own (tmpfs, proc, a network mount, FUSE).
match isdisk(std::uint64_t device)
{
    if (major(static_cast<dev_t>(device)) == 0) {
        return match::no;
    }
    if (!sysseen()) {
        return match::yes;
    }
    char path[96];
    struct stat st {};
    if (!sysname(path, device, "")) {
        return match::maybe;
    }
    if (::stat(path, &st) == 0) {
        return match::yes;
    }
    return errno == ENOENT ? match::no : match::maybe;
}

// Adds a disk and all that lies under it: the file or disk a loop device
// was set up over (and a file's own disk), a partition's disk, and the
// disks a mapper or RAID device is made of. A loop device that was asked
// what it stands for (asked) must be set up over what /sys names.
void gather(stack &s, std::uint64_t disk, int depth, const layer *asked, layer *base)
{
    if (depth > stackdepth) {
        s.unread = match::maybe;
        return;
    }
    // A disk met twice (two mapper devices over one disk, say) is walked
    // once.
    if (!add(s, layer{true, disk, 0})) {
        return;
    }
    if (base != nullptr) {
        *base = layer{true, disk, 0};
    }
    if (!sysseen()) {
        // The loop device's own answer is all that can be had.
        if (asked != nullptr && base != nullptr) {
            add(s, *asked);
            *base = *asked;
        }
        return;
    }
    layer below{};
    layer node{};
    const match loop = sysbacking(disk, below, node);
    // The loop device's answer names its backing by the device and inode
    // of the file or the disk's node, which the name /sys gives must reach.
    const bool agrees = asked == nullptr || (loop == match::yes && node == *asked);
    if (loop == match::maybe || !agrees) {
        s.unread = match::maybe;
    }
    if (loop == match::yes && below.disk) {
        // Over a disk: that disk and all under it, which the walk adds;
        // its bytes are that disk's.
        gather(s, below.device, depth + 1, nullptr, base);
    } else if (loop == match::yes) {
        // Over a file: the file, and the disk its file system is on.
        add(s, below);
        if (base != nullptr) {
            *base = below;
        }
        const match under = isdisk(below.device);
        if (under == match::maybe) {
            s.unread = match::maybe;
        } else if (under == match::yes) {
            gather(s, below.device, depth + 1, nullptr, nullptr);
        }
    }
    char path[96];
    struct stat st {};
    std::uint64_t parent = 0;
    const bool named = sysname(path, disk, "partition");
    if (named && ::stat(path, &st) == 0) {
        if (sysname(path, disk, "../dev") && sysdevice(path, parent)) {
            gather(s, parent, depth + 1, nullptr, nullptr);
        } else if (!blind()) {
            s.unread = match::maybe;
        }
    } else if (!named || errno != ENOENT) {
        s.unread = match::maybe;
    }
    DIR *slaves = sysname(path, disk, "slaves") ? ::opendir(path) : nullptr;
    if (slaves == nullptr) {
        if (errno != ENOENT && !blind()) {
            s.unread = match::maybe;
        }
        return;
    }
    while (const struct dirent *e = ::readdir(slaves)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char devpath[96 + 256 + 8];
        std::uint64_t slave = 0;
        const int n = std::snprintf(devpath, sizeof devpath, "%s/%s/dev", path, e->d_name);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof devpath && sysdevice(devpath, slave)) {
            gather(s, slave, depth + 1, nullptr, nullptr);
        } else if (!blind()) {
            s.unread = match::maybe;
        }
    }
    (void)::closedir(slaves);
}

#endif

// The stacks a run has read, each once, for a run compares its files
// several times: one for each device of its files and streams, and some
// to spare. A stack that finds no room is read whole but not kept.
stack stacks[8];
int stackcount;

// Reads the stack under a device, which a loop device answered (asked)
// for, or none; a device that is no disk (a file system's with no disk
// of its own) has nothing under it.
void readstack(stack &s, std::uint64_t device, const layer *asked)
{
    s = stack{};
    s.device = device;
    s.unread = match::no;
    s.base = layer{true, device, 0};
#if defined(__linux__)
    const match disk = isdisk(device);
    if (disk == match::maybe) {
        s.unread = match::maybe;
    } else if (disk == match::yes) {
        gather(s, device, 0, asked, &s.base);
    }
#else
    if (asked != nullptr) {
        add(s, *asked);
        s.base = *asked;
    }
#endif
}

// The stack under a device, the disk's own answer of what it stands for
// given (asked) or not; held until the next call.
const stack &stackunder(std::uint64_t device, const layer *asked)
{
    // A loop device's stack rests on its answer, which is the device's
    // own, so it is read again each time it is given.
    for (int i = 0; asked == nullptr && i < stackcount; ++i) {
        if (stacks[i].device == device) {
            return stacks[i];
        }
    }
    static stack spare;
    const bool room = asked == nullptr && stackcount < static_cast<int>(sizeof stacks / sizeof stacks[0]);
    stack &s = room ? stacks[stackcount++] : spare;
    readstack(s, device, asked);
    return s;
}

// Everything a file's bytes lie in, and what its own bytes are: a regular
// file is its own bytes, over the stack of its file system's disk; a disk
// is its stack, and a loop device's bytes are what it stands for, which
// it was asked (back) when it was opened or looked up.
struct layers {
    layer base;
    layer self; // a regular file's own layer
    bool file;
    stack disk;
};

layers layersof(filekind kind, const identity &id)
{
    layers l{};
    if (kind == filekind::regular) {
        l.file = true;
        l.self = layer{false, id.device, id.node};
        l.base = l.self;
        l.disk = stackunder(id.device, nullptr);
        return l;
    }
    const layer asked{false, id.backdevice, id.backnode};
    l.disk = stackunder(id.device, id.back == backing::file ? &asked : nullptr);
    if (id.back == backing::unknown) {
        l.disk.unread = match::maybe;
    }
    l.base = l.disk.base;
    return l;
}

bool within(const layers &l, const layer &sought)
{
    return (l.file && l.self == sought) || has(l.disk, sought);
}

// Whether two regular files on file systems of different devices may be
// one seen twice: a file system that names no disk (FUSE, NFS, 9p, an
// overlay: major 0) may mirror another's files, and passes on their
// inode numbers, lengths and times.
bool mirrored(filekind ka, const identity &a, filekind kb, const identity &b)
{
#if defined(__linux__)
    const bool nodisk = major(static_cast<dev_t>(a.device)) == 0 || major(static_cast<dev_t>(b.device)) == 0;
#else
    const bool nodisk = true;
#endif
    return ka == filekind::regular && kb == filekind::regular && nodisk && a.node == b.node &&
           a.length == b.length && a.modified == b.modified && a.modifiednano == b.modifiednano;
}

} // namespace

match sameid(const fileinfo &a, const fileinfo &b)
{
    const identity ia = idof<identity>(a);
    const identity ib = idof<identity>(b);
    if (a.kind == b.kind && ia.device == ib.device && ia.node == ib.node) {
        return match::yes;
    }
    // A file system lies in none of its own files: two of its files are
    // one only as one inode.
    if (a.kind == filekind::regular && b.kind == filekind::regular && ia.device == ib.device) {
        return match::no;
    }
    if (mirrored(a.kind, ia, b.kind, ib)) {
        return match::maybe;
    }
    // Only a disk, or a regular file that a loop device stands for, holds
    // another file's bytes; a FIFO, a socket or a character device holds
    // none, and neither does a directory here.
    const auto bytes = [](filekind k) { return k == filekind::regular || k == filekind::block; };
    if (!bytes(a.kind) || !bytes(b.kind)) {
        return match::no;
    }
    // One that holds the other's bytes is not the same file, which a run
    // may write through a stream that is it: it is maybe, which refuses
    // and keeps messages off as yes does, but writes through no stream.
    const layers la = layersof(a.kind, ia);
    const layers lb = layersof(b.kind, ib);
    if (la.base == lb.base || within(la, lb.base) || within(lb, la.base)) {
        return match::maybe;
    }
    return la.disk.unread == match::no && lb.disk.unread == match::no ? match::no : match::maybe;
}

// No name opens a socket, and none reaches a pipe of the pipes' device.
bool anonymous(const fileinfo &file)
{
    const identity id = idof<identity>(file);
    return id.opened &&
           (file.kind == filekind::socket || (file.kind == filekind::fifo && pipesdevice(id.device)));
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
    return stream(::fcntl(n, F_DUPFD_CLOEXEC, 0), n == STDIN_FILENO ? "rb" : "wb");
}

// A terminal opened by a run that leads its session (a service) would
// become its controlling terminal, whose hangup would end the run.
std::FILE *opensource(const char *path)
{
    return stream(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC), "rb");
}

// Opened as the shell's > opens a name, but not cut: made, which only a
// name that reaches nothing allows, and else opened with O_CREAT. The
// kernel then follows links by its own rules, makes the file a dangling
// link names (empty, and found rather than made by this run, as a file
// another made meanwhile is), and applies its protections of files and
// FIFOs in sticky folders, which an open without O_CREAT would pass by.
std::FILE *opentarget(const char *path, bool &created)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path, flags | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(path, flags, 0666);
    }
    // Should fdopen fail, a file made is left: its name may no longer be
    // this run's to remove.
    std::FILE *f = stream(fd, "wb");
    created = created && f != nullptr;
    return f;
}

namespace {

// The folder a name is in, as a name to open: "." for a name with no
// folder. False for a name that ends in "/" (no file can be made with
// it) or one too long.
bool folderof(const char *path, char (&out)[4096])
{
    const std::size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof out || path[n - 1] == '/') {
        return false;
    }
    const char *const slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::memcpy(out, ".", 2);
        return true;
    }
    const auto len = slash == path ? std::size_t{1} : static_cast<std::size_t>(slash - path);
    std::memcpy(out, path, len);
    out[len] = '\0';
    return true;
}

} // namespace

std::FILE *makeunnamed(const char *path)
{
#if defined(__linux__) && defined(O_TMPFILE)
    // The name is given through the file's own name in /proc, so without
    // it the file could never be named.
    char folder[4096];
    struct stat st {};
    if (!folderof(path, folder) || ::stat("/proc/self/fd", &st) != 0) {
        return nullptr;
    }
    // Any failure (a file system without O_TMPFILE, a folder not there or
    // not the user's to write) leaves the target to be made with its
    // name, which then fails, or not, as the shell's > would.
    const int fd = ::open(folder, O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : stream(fd, "wb");
#else
    (void)path;
    return nullptr;
#endif
}

bool place(std::FILE *f, const char *path)
{
#if defined(__linux__) && defined(O_TMPFILE)
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", ::fileno(f));
    // A link is made only where the name reaches nothing, a dangling
    // symbolic link among what it reaches.
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
#else
    (void)f;
    (void)path;
    return false;
#endif
}

bool truncating(std::FILE *f)
{
    const int flags = ::fcntl(::fileno(f), F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && (flags & O_APPEND) == 0;
}

bool cuthere(std::FILE *f)
{
    const int fd = ::fileno(f);
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    return here >= 0 && ::ftruncate(fd, here) == 0;
}

fileinfo identify(std::FILE *f)
{
    const int fd = ::fileno(f);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return ofkind(filekind::unknown);
    }
    return describe(st, fd);
}

namespace {

// Whether two stats are of one node: the same inode of the same file
// system, standing for the same device.
bool samenode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A loop device says what it stands for only to a descriptor of it: the
// device whose node a lookup found, opened read-only, which does not
// disturb it, and never as a controlling terminal. The name is held as a
// path (O_PATH), which opens no device, and must still be the node found;
// the node held is then opened through the descriptor's own name in /proc,
// so that no name swapped in meanwhile is opened. -1 where it cannot be.
int opendevice(const char *path, const struct stat &found)
{
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#if defined(O_PATH)
    const int node = ::open(path, O_PATH | O_CLOEXEC);
    struct stat held {};
    if (node < 0 || ::fstat(node, &held) != 0 || !samenode(held, found)) {
        if (node >= 0) {
            (void)::close(node);
        }
        return -1;
    }
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", node);
    const int fd = ::open(self, flags);
    (void)::close(node);
#else
    const int fd = ::open(path, flags);
#endif
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !samenode(opened, found))) {
        (void)::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

fileinfo lookup(const char *path)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        // Only a name that is not there, or cannot be (a link loop, a
        // name too long), reaches nothing; any other failure (not the
        // user's to look up, a broken mount) leaves it unseen: a shell
        // run by another user may have opened it. A name is not there only
        // if a second look agrees; one made meanwhile is the file that the
        // second look finds.
        const auto none = [] {
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
        };
        if (!none()) {
            return ofkind(filekind::unseen);
        }
        if (::stat(path, &st) != 0) {
            return ofkind(none() ? filekind::absent : filekind::unseen);
        }
        // Made meanwhile: the file it reaches now.
    }
    if (!mayback(st)) {
        return describe(st, -1);
    }
    const int fd = opendevice(path, st);
    fileinfo info = describe(st, fd);
    if (fd >= 0) {
        (void)::close(fd);
    }
    return info;
}

namespace {

// How many times a wait for a lock that some other signal broke off is
// begun again within the bound.
constexpr int lockwaits = 64;

// The alarm that ends a wait for a lock: it only breaks the wait off.
extern "C" void wakeup(int /*signal*/) {}

// Arms the alarm, or disarms it with zero: first at the bound, then every
// tenth of a second, so that an alarm that came just before the wait
// began is followed by another that breaks it off.
bool alarmin(long seconds)
{
    struct itimerval t {};
    t.it_value.tv_sec = seconds;
    t.it_interval.tv_usec = seconds > 0 ? 100000 : 0;
    return ::setitimer(ITIMER_REAL, &t, nullptr) == 0;
}

double now()
{
    struct timespec t {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

// The one byte that runs lock, waited for until the bound. The kernel
// breaks off at once a wait that would never end, as two runs that each
// hold what the other waits for (EDEADLK).
bool lock(std::FILE *f, bool shared)
{
    struct flock one {};
    one.l_type = shared ? F_RDLCK : F_WRLCK;
    one.l_whence = SEEK_SET;
    one.l_start = static_cast<off_t>(lockbyte);
    one.l_len = 1;
    struct sigaction wake {};
    wake.sa_handler = wakeup;
    (void)sigemptyset(&wake.sa_mask);
    if (::sigaction(SIGALRM, &wake, nullptr) != 0 || !alarmin(lockseconds)) {
        return false;
    }
    const double end = now() + lockseconds;
    bool held = false;
    int error = 0;
    for (int wait = 0; wait < lockwaits; ++wait) {
        held = ::fcntl(::fileno(f), F_SETLKW, &one) == 0;
        error = errno;
        if (held || error != EINTR || now() >= end) {
            break;
        }
    }
    (void)alarmin(0);
    // A file system that keeps no locks cannot be asked to.
    return held || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

bool cut(std::FILE *f)
{
    return ::ftruncate(::fileno(f), 0) == 0;
}

bool filelength(std::FILE *f, std::uint64_t &length)
{
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(st.st_size);
    return true;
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

bool reserve(std::FILE *f, std::uint64_t length)
{
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // Measured to gain only on a disk file system: on tmpfs and ramfs the
    // pages made up front cost more than they save.
    static constexpr unsigned long gains[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC};
    const int fd = ::fileno(f);
    struct statfs fsinfo {};
    if (length == 0 || length > static_cast<std::uint64_t>(INT64_MAX) || ::fstatfs(fd, &fsinfo) != 0) {
        return false;
    }
    for (const unsigned long magic : gains) {
        if (static_cast<unsigned long>(fsinfo.f_type) == magic) {
            return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0 ||
                   errno == ENOSPC;
        }
    }
#else
    (void)f;
    (void)length;
#endif
    return false;
}

void release(std::FILE *f)
{
    // A cut to its own length frees every block past the end, a
    // reservation that failed part way among them.
    // Should it fail, the target is what it would have been without the
    // reservation, but for the room.
    const int fd = ::fileno(f);
    struct stat st {};
    const bool given = ::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size) == 0;
    (void)given;
}

bool sized(std::FILE *f)
{
#if defined(__linux__)
    // The file systems whose files are made as they are read.
    static constexpr unsigned long pseudo[] = {
        PROC_SUPER_MAGIC,
        SYSFS_MAGIC,
        DEBUGFS_MAGIC,
        TRACEFS_MAGIC,
        SECURITYFS_MAGIC,
        CGROUP_SUPER_MAGIC,
        CGROUP2_SUPER_MAGIC,
        BPF_FS_MAGIC,
        EFIVARFS_MAGIC,
        PSTOREFS_MAGIC,
        0x62656570 /* configfs */,
    };
    struct statfs fsinfo {};
    if (::fstatfs(::fileno(f), &fsinfo) != 0) {
        return true;
    }
    for (const unsigned long magic : pseudo) {
        if (static_cast<unsigned long>(fsinfo.f_type) == magic) {
            return false;
        }
    }
#else
    (void)f;
#endif
    return true;
}

std::FILE *openterminal()
{
    // Opened without waiting for a line that is not ready, and then made
    // to wait, so that a message goes out whole.
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (fd >= 0 && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        (void)::close(fd);
        return nullptr;
    }
    return stream(fd, "wb");
}

bool say(std::FILE *to, const char *format, const char *path)
{
    // The formats hold at most one "%s", and nothing else of printf's.
    const bool terminal = ::isatty(::fileno(to)) == 1;
    const char *const hole = std::strstr(format, "%s");
    const std::size_t head = hole == nullptr ? std::strlen(format) : static_cast<std::size_t>(hole - format);
    bool whole = std::fwrite(format, 1, head, to) == head;
    if (hole != nullptr) {
        for (const char *c = path; whole && *c != '\0'; ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            whole = std::putc(terminal && (byte < 0x20 || byte == 0x7F) ? '?' : byte, to) != EOF;
        }
        const std::size_t tail = std::strlen(hole + 2);
        whole = whole && std::fwrite(hole + 2, 1, tail, to) == tail;
    }
    return std::fflush(to) == 0 && whole;
}

// A name is removed by the name alone, which another may have renamed
// its own file to since this run looked: even a file made is left.
void giveup(std::FILE *f, bool /*created*/, const char * /*path*/)
{
    (void)std::fclose(f);
}

#endif
