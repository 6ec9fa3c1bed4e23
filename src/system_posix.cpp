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
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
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

// How deep a stack is followed: deeper than any that is set up, and a
// bound on a walk that meets a cycle.
constexpr int stackdepth = 16;

#if defined(__linux__)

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
    if (!sysread(path, text, sizeof text) || std::sscanf(text, "%u:%u", &maj, &min) != 2) {
        return false;
    }
    disk = static_cast<std::uint64_t>(makedev(maj, min));
    return true;
}

// Whether a device number is a disk: yes, no, or maybe where /sys cannot
// say. Major 0 is the kernel's number for file systems with no disk of
// their own (tmpfs, proc, a network mount).
match isdisk(std::uint64_t device)
{
    if (major(static_cast<dev_t>(device)) == 0) {
        return match::no;
    }
    char path[96];
    struct stat st {};
    if (!sysname(path, device, "")) {
        return match::maybe;
    }
    if (::stat(path, &st) == 0) {
        return match::yes;
    }
    return errno == ENOENT && ::stat("/sys/dev/block", &st) == 0 ? match::no : match::maybe;
}

// What a loop device's backing is, as /sys names it: the file or disk the
// name reaches now. No for a disk that is no loop device or one set up
// over nothing, maybe where the name cannot be read or no longer reaches
// the file (it was removed).
match sysbacking(std::uint64_t disk, layer &below)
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
        return errno == ENOENT ? match::no : match::maybe;
    }
    if (::stat(name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return match::maybe;
    }
    below = S_ISBLK(st.st_mode)
                ? layer{true, static_cast<std::uint64_t>(st.st_rdev), 0}
                : layer{false, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return match::yes;
}

#endif

// What a file's bytes are once every loop device is followed to its
// backing: a loop device is its backing file (or the disk it was set up
// over, and so on down), any other disk or file itself. The answer is
// maybe where a backing cannot be read; below is then as far as it came.
match bottom(filekind kind, const identity &id, layer &below)
{
    if (kind != filekind::block) {
        below = layer{false, id.device, id.node};
        return match::yes;
    }
    below = layer{true, id.device, 0};
    if (id.back == backing::unknown) {
        return match::maybe;
    }
    if (id.back == backing::none) {
        return match::yes;
    }
    // The backing the loop device itself gave, and, if /sys agrees that
    // the name it has reaches that file, what that file is.
    const layer asked{false, id.backdevice, id.backnode};
#if defined(__linux__)
    layer next{};
    if (sysbacking(id.device, next) != match::yes) {
        below = asked;
        return match::maybe;
    }
    if (!next.disk) {
        below = next;
        return next == asked ? match::yes : match::maybe;
    }
    // Over a disk: that disk's own backing, down the stack.
    for (int depth = 0; depth < stackdepth; ++depth) {
        below = next;
        if (!next.disk) {
            return match::yes;
        }
        const match more = sysbacking(next.device, next);
        if (more == match::no) {
            return match::yes;
        }
        if (more == match::maybe) {
            return match::maybe;
        }
    }
    return match::maybe;
#else
    below = asked;
    return match::yes;
#endif
}

// Everything that lies under a device, down its whole stack, as far as
// it could be read: known is no where the stack was read whole (a device
// that is no disk has nothing under it), and maybe where a link of it
// could not be read. Each device's is read once in a run, for a run
// compares its files several times.
struct stack {
    std::uint64_t device;
    match unread;
    int count;
    layer under[24];
};
stack stacks[4];
int stackcount;

bool has(const stack &s, const layer &l)
{
    for (int i = 0; i < s.count; ++i) {
        if (s.under[i] == l) {
            return true;
        }
    }
    return false;
}

#if defined(__linux__)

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

// Adds a disk and all that lies under it: the file or disk a loop device
// was set up over (and a file's own disk), a partition's disk, and the
// disks a mapper or RAID device is made of.
void gather(stack &s, std::uint64_t disk, int depth)
{
    if (depth >= stackdepth) {
        s.unread = match::maybe;
        return;
    }
    // A disk met twice (two mapper devices over one disk, say) is walked
    // once.
    if (!add(s, layer{true, disk, 0})) {
        return;
    }
    layer below{};
    const match loop = sysbacking(disk, below);
    if (loop == match::maybe) {
        s.unread = match::maybe;
    } else if (loop == match::yes && below.disk) {
        // Over a disk: that disk and all under it, which the walk adds.
        gather(s, below.device, depth + 1);
    } else if (loop == match::yes) {
        // Over a file: the file, and the disk its file system is on.
        add(s, below);
        const match under = isdisk(below.device);
        if (under == match::maybe) {
            s.unread = match::maybe;
        } else if (under == match::yes) {
            gather(s, below.device, depth + 1);
        }
    }
    char path[96];
    struct stat st {};
    std::uint64_t parent = 0;
    const bool named = sysname(path, disk, "partition");
    if (named && ::stat(path, &st) == 0) {
        if (sysname(path, disk, "../dev") && sysdevice(path, parent)) {
            gather(s, parent, depth + 1);
        } else {
            s.unread = match::maybe;
        }
    } else if (!named || errno != ENOENT) {
        s.unread = match::maybe;
    }
    DIR *slaves = sysname(path, disk, "slaves") ? ::opendir(path) : nullptr;
    if (slaves == nullptr) {
        if (errno != ENOENT) {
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
            gather(s, slave, depth + 1);
        } else {
            s.unread = match::maybe;
        }
    }
    (void)::closedir(slaves);
}

#endif

// The stack under a device: a disk's, or nothing for a device that is
// none, such as a file system's with no disk of its own.
const stack &stackunder(std::uint64_t device)
{
    for (int i = 0; i < stackcount; ++i) {
        if (stacks[i].device == device) {
            return stacks[i];
        }
    }
    stack &s = stacks[stackcount < 4 ? stackcount++ : 3];
    s = stack{};
    s.device = device;
    s.unread = match::no;
#if defined(__linux__)
    const match disk = isdisk(device);
    if (disk == match::maybe) {
        s.unread = match::maybe;
    } else if (disk == match::yes) {
        gather(s, device, 0);
    }
#endif
    return s;
}

// Whether the file or disk `sought` lies under `from`: under a file is the
// disk of its file system and all under that disk, and under a disk all
// it is kept in.
match holds(const layer &sought, const layer &from)
{
    if (from == sought) {
        return match::yes;
    }
    const stack &s = stackunder(from.device);
    return has(s, sought) ? match::yes : s.unread;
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
    // Only a disk, or a regular file that a loop device stands for, holds
    // another file's bytes; a FIFO, a socket or a character device holds
    // none, and neither does a directory here.
    const auto bytes = [](filekind k) { return k == filekind::regular || k == filekind::block; };
    if (!bytes(a.kind) || !bytes(b.kind)) {
        return match::no;
    }
    layer la{};
    layer lb{};
    const match ka = bottom(a.kind, ia, la);
    const match kb = bottom(b.kind, ib, lb);
    // One that holds the other's bytes is not the same file, which a run
    // may write through a stream that is it: it is maybe, which refuses
    // and keeps messages off as yes does, but writes through no stream.
    if (la == lb) {
        return match::maybe;
    }
    const match either = worst(holds(la, lb), holds(lb, la));
    return either == match::no && ka == match::yes && kb == match::yes ? match::no : match::maybe;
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

fileinfo identify(std::FILE *f)
{
    const int fd = ::fileno(f);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return unknown();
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
        // user's to look up, a broken mount) leaves it unknown: a shell
        // run by another user may have opened it. A name is not there only
        // if a second look agrees: one that is made or removed meanwhile
        // may be anything.
        const auto none = [] {
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
        };
        if (none() && ::stat(path, &st) != 0 && none()) {
            fileinfo info{};
            info.kind = filekind::absent;
            return info;
        }
        return unknown();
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

// A name is removed by the name alone, which another may have renamed
// its own file to since this run looked: the file made is left.
void discard(std::FILE *f, const char * /*path*/)
{
    (void)std::fclose(f);
}

#endif
