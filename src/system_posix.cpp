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
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A time to the nanosecond, as a file's stat gives it.
struct stamp {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

bool operator==(const stamp &a, const stamp &b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

struct identity {
    std::uint64_t device;
    std::uint64_t node;
    backing back;
    bool opened; // told by an open descriptor, not by a name
    // A regular file on a file system that stacks on others, and whether
    // its attributes could not be had fresh from that file system.
    bool stacks;
    bool stale;
    // A name the run was not let look up (EACCES, EPERM).
    bool denied;
    std::uint64_t backdevice;
    std::uint64_t backnode;
    // A regular file's length, the last change of its bytes and the last
    // change of its inode, by which a file seen through a file system
    // that stacks on another is known.
    std::uint64_t length;
    stamp modified;
    stamp changed;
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

// Whether a regular file is on a file system that stacks on others: an
// overlay, FUSE or a network file system shows files that another file
// system, or another machine, holds, under a device and often an inode
// number of its own. tmpfs and btrfs also have devices of major 0, but
// hold their own files. Asked of the open descriptor, or else of the
// name; a file system that cannot be asked may be one.
bool stacking(int fd, const char *path)
{
#if defined(__linux__)
    static constexpr unsigned long stackers[] = {
        OVERLAYFS_SUPER_MAGIC,
        FUSE_SUPER_MAGIC,
        NFS_SUPER_MAGIC,
        SMB_SUPER_MAGIC,
        0xFE534D42 /* SMB2 */,
        0xFF534D42 /* CIFS */,
        V9FS_MAGIC,
    };
    struct statfs fsinfo {};
    if ((fd >= 0 ? ::fstatfs(fd, &fsinfo) : ::statfs(path, &fsinfo)) != 0) {
        return true;
    }
    for (const unsigned long magic : stackers) {
        if (static_cast<unsigned long>(fsinfo.f_type) == magic) {
            return true;
        }
    }
    return false;
#else
    // Other systems name no file system's kind in a way shared by all:
    // any may stack on another.
    (void)fd;
    (void)path;
    return true;
#endif
}

// A file system that stacks on another keeps its files' attributes in
// the kernel's cache, where they lag behind the file they show: they are
// asked of the file system itself. False where they cannot be, and the
// stat's own stand.
bool fresh(int fd, const char *path, struct stat &st)
{
#if defined(__linux__) && defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC)
    constexpr unsigned int wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    struct statx sx {};
    const int from = fd >= 0 ? fd : AT_FDCWD;
    const char *const name = fd >= 0 ? "" : path;
    const int flags = (fd >= 0 ? AT_EMPTY_PATH : 0) | AT_STATX_FORCE_SYNC;
    if (::statx(from, name, flags, wanted, &sx) != 0 || (sx.stx_mask & wanted) != wanted ||
        !S_ISREG(sx.stx_mode) || makedev(sx.stx_dev_major, sx.stx_dev_minor) != st.st_dev) {
        return false;
    }
    st.st_ino = static_cast<ino_t>(sx.stx_ino);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim.tv_sec = static_cast<time_t>(sx.stx_mtime.tv_sec);
    st.st_mtim.tv_nsec = static_cast<long>(sx.stx_mtime.tv_nsec);
    st.st_ctim.tv_sec = static_cast<time_t>(sx.stx_ctime.tv_sec);
    st.st_ctim.tv_nsec = static_cast<long>(sx.stx_ctime.tv_nsec);
    return true;
#else
    (void)fd;
    (void)path;
    (void)st;
    return false;
#endif
}

// Whether an open socket keeps the bounds of its messages. One whose type
// cannot be had is taken for a stream, which every socket a shell or a
// service gives a program as a stream is.
bool messages(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
           (type == SOCK_SEQPACKET || type == SOCK_DGRAM);
}

// What a stat, and the descriptor or the name it was made of, say about
// a file.
fileinfo describe(struct stat st, int fd, const char *path)
{
    filekind kind = S_ISDIR(st.st_mode)    ? filekind::directory
                    : S_ISREG(st.st_mode)  ? filekind::regular
                    : S_ISFIFO(st.st_mode) ? filekind::fifo
                    : S_ISSOCK(st.st_mode) ? filekind::socket
                    : S_ISBLK(st.st_mode)  ? filekind::block
                    : S_ISCHR(st.st_mode)  ? filekind::character
                                           : filekind::other;
    identity id{};
    if (kind == filekind::socket && fd >= 0 && messages(fd)) {
        kind = filekind::datagram;
    }
    if (kind == filekind::regular) {
        id.stacks = stacking(fd, path);
        id.stale = id.stacks && !fresh(fd, path, st);
        id.length = static_cast<std::uint64_t>(st.st_size);
        id.modified = {static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
        id.changed = {static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
    }
    if (kind == filekind::block || kind == filekind::character) {
        id.device = static_cast<std::uint64_t>(st.st_rdev);
    } else {
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.node = static_cast<std::uint64_t>(st.st_ino);
    }
    id.opened = fd >= 0;
    backingof(fd, st, id);
    return infoof(kind, id);
}

#if defined(__linux__)
// The folder of /proc that names the run's open descriptors, and the
// name there of one: it reaches the file the descriptor holds, whatever
// the name it was opened by reaches now.
constexpr const char *selffolder = "/proc/self/fd";

void selfname(char (&name)[32], int fd)
{
    (void)std::snprintf(name, sizeof name, "%s/%d", selffolder, fd);
}
#endif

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
// its number, and a loop device by its own answer.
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
// than any that is set up, and a bound on a search that meets a cycle.
constexpr int stackdepth = 16;

// How many disks one search looks at, at most: far more than any stack
// that is set up holds, and a bound on a search whose stack branches and
// joins again at every level.
constexpr int stacksteps = 4096;

// Whether a device number may be a disk's: major 0 is the kernel's number
// for file systems with no disk of their own (tmpfs, proc, btrfs, a
// network mount, FUSE, an overlay).
bool disknumber(std::uint64_t device)
{
#if defined(__linux__)
    return major(static_cast<dev_t>(device)) != 0;
#else
    (void)device;
    return true;
#endif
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

// Whether a failure to read an entry of /sys says that it is not there:
// it tells nothing, and cancels nothing that was told otherwise.
bool nofact()
{
    return errno == ENOENT || blind();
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
// name reaches now, and the node that name is (a file's is the file). No
// for a disk that is no loop device or one set up over nothing, or where
// /sys says nothing of it; maybe where the name cannot be read or no
// longer reaches the file (it was removed).
match sysbacking(std::uint64_t disk, layer &below, layer &node)
{
    char path[96];
    char name[4096 + 16];
    struct stat st {};
    if (!sysseen()) {
        return match::no;
    }
    if (!sysname(path, disk, "loop")) {
        return match::maybe;
    }
    if (::stat(path, &st) != 0) {
        return nofact() ? match::no : match::maybe;
    }
    if (!sysname(path, disk, "loop/backing_file")) {
        return match::maybe;
    }
    if (!sysread(path, name, sizeof name)) {
        return nofact() ? match::no : match::maybe;
    }
    if (::stat(name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return match::maybe;
    }
    node = layer{false, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    below = S_ISBLK(st.st_mode) ? layer{true, static_cast<std::uint64_t>(st.st_rdev), 0} : node;
    return match::yes;
}

#else

match sysbacking(std::uint64_t /*disk*/, layer & /*below*/, layer & /*node*/)
{
    return match::no;
}

#endif

// A search down a stack, for one file or disk: how many disks it may
// still look at.
struct search {
    layer sought;
    int steps;
};

// Whether a loop device's own answer of what it stands for (asked) and
// what /sys names (loop, below and node, as sysbacking gives them) leave
// its backing uncertain: /sys could not be read, or names another file
// (the device was set up again in between).
bool disagree(const layer *asked, match loop, const layer &node)
{
    return loop == match::maybe || (asked != nullptr && loop == match::yes && !(node == *asked));
}

match holds(search &s, const layer &from, const layer *asked, int depth);

// Whether what lies under a disk holds the one sought, as /sys tells it:
// the file or disk a loop device is set up over, a partition's disk, and
// the disks a mapper or RAID device is made of. A disk /sys has no entry
// for, or a /sys missing altogether, tells nothing more: the loop
// device's own answer and the disk's number still stand.
match beneath(search &s, std::uint64_t disk, const layer *asked, int depth)
{
    match found = match::no;
    const auto take = [&found](match m) {
        found = worst(found, m);
        return found == match::yes;
    };
    if (asked != nullptr && take(holds(s, *asked, nullptr, depth + 1))) {
        return found;
    }
#if defined(__linux__)
    char path[96];
    struct stat st {};
    if (!sysseen()) {
        return found;
    }
    if (!sysname(path, disk, "")) {
        return match::maybe;
    }
    if (::stat(path, &st) != 0) {
        return nofact() ? found : match::maybe;
    }
    layer below{};
    layer node{};
    const match loop = sysbacking(disk, below, node);
    if (disagree(asked, loop, node)) {
        (void)take(match::maybe);
    }
    // Over what it answered itself, a file, which was searched already,
    // or over itself, which holds nothing more.
    if (loop == match::yes && !(asked != nullptr && below == *asked) && !(below == layer{true, disk, 0}) &&
        take(holds(s, below, nullptr, depth + 1))) {
        return found;
    }
    std::uint64_t parent = 0;
    const bool named = sysname(path, disk, "partition");
    if (named && ::stat(path, &st) == 0) {
        if (sysname(path, disk, "../dev") && sysdevice(path, parent)) {
            if (take(holds(s, layer{true, parent, 0}, nullptr, depth + 1))) {
                return found;
            }
        } else if (!blind()) {
            (void)take(match::maybe);
        }
    } else if (!named || !nofact()) {
        (void)take(match::maybe);
    }
    DIR *slaves = sysname(path, disk, "slaves") ? ::opendir(path) : nullptr;
    if (slaves == nullptr) {
        if (!nofact()) {
            (void)take(match::maybe);
        }
        return found;
    }
    while (const struct dirent *e = ::readdir(slaves)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char devpath[96 + 256 + 8];
        std::uint64_t slave = 0;
        const int n = std::snprintf(devpath, sizeof devpath, "%s/%s/dev", path, e->d_name);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof devpath && sysdevice(devpath, slave)) {
            if (take(holds(s, layer{true, slave, 0}, nullptr, depth + 1))) {
                break;
            }
        } else if (!blind()) {
            (void)take(match::maybe);
        }
    }
    (void)::closedir(slaves);
#else
    (void)disk;
#endif
    return found;
}

// Whether a file or a disk, or what lies under it, is the one sought: yes,
// no, or maybe where a part of the stack could not be read, or the search
// went past its bounds (a cycle, or a stack deeper than any set up). A
// regular file's bytes lie on the disk its file system is on, which its
// device number names without /sys; asked is a loop device's own answer
// of what it stands for, the first fact of the search under it.
match holds(search &s, const layer &from, const layer *asked, int depth)
{
    if (from == s.sought) {
        return match::yes;
    }
    if (depth > stackdepth || --s.steps < 0) {
        return match::maybe;
    }
    if (!from.disk) {
        return disknumber(from.device) ? holds(s, layer{true, from.device, 0}, nullptr, depth) : match::no;
    }
    return beneath(s, from.device, asked, depth);
}

// The bytes a disk stands for: the file or the disk that a loop device is
// set up over, followed down every loop device below it, or the disk
// itself (one that is no loop device, or is set up over nothing). sure is
// maybe where a link could not be read, or the chain met its bound.
layer baseof(std::uint64_t disk, const layer *asked, match &sure)
{
    layer at{true, disk, 0};
    for (int depth = 0; depth <= stackdepth; ++depth) {
        layer below{};
        layer node{};
        const match loop = sysbacking(at.device, below, node);
        const layer *const own = depth == 0 ? asked : nullptr;
        if (disagree(own, loop, node)) {
            sure = match::maybe;
        }
        if (own != nullptr && loop != match::yes) {
            // What /sys does not say, the device said itself.
            return *own;
        }
        if (loop != match::yes) {
            return at;
        }
        if (!below.disk || below == at) {
            return below;
        }
        at = below;
    }
    sure = match::maybe;
    return at;
}

// A file as the search sees it: where a search under it starts, what it
// is itself, and what its bytes are (a loop device's, what it stands for).
struct site {
    layer self;
    layer base;
    const layer *asked;
    layer answer;
    match sure;
};

void siteof(site &p, filekind kind, const identity &id)
{
    p.sure = match::no;
    p.asked = nullptr;
    if (kind == filekind::regular) {
        p.self = layer{false, id.device, id.node};
        p.base = p.self;
        return;
    }
    p.self = layer{true, id.device, 0};
    p.answer = layer{false, id.backdevice, id.backnode};
    if (id.back == backing::file) {
        p.asked = &p.answer;
    } else if (id.back == backing::unknown) {
        p.sure = match::maybe;
    }
    p.base = baseof(id.device, p.asked, p.sure);
}

// Whether the stack under one file holds the other, or what the other's
// bytes are.
match under(const site &from, const site &other)
{
    search s{other.self, stacksteps};
    const match self = holds(s, from.self, from.asked, 0);
    if (self == match::yes || other.base == other.self) {
        return self;
    }
    s = search{other.base, stacksteps};
    return worst(self, holds(s, from.self, from.asked, 0));
}

// Whether two regular files on two devices may be one file seen twice,
// through a file system that stacks on another: a mirror that passes the
// inode number on (whatever the length and times, which a file being
// written changes between two looks), or a union or an overlay's copied-up
// file, which shows the other's length and times to the nanosecond. No
// user can set a change time, so a copy is another file. A file whose
// attributes could not be had fresh may be any.
bool seentwice(const identity &a, const identity &b)
{
    if (!a.stacks && !b.stacks) {
        return false;
    }
    if (a.stale || b.stale) {
        return true;
    }
    return a.node == b.node || (a.length == b.length && a.modified == b.modified && a.changed == b.changed);
}

} // namespace

match sameid(const fileinfo &a, const fileinfo &b)
{
    const identity ia = idof<identity>(a);
    const identity ib = idof<identity>(b);
    if (a.kind == b.kind && ia.device == ib.device && ia.node == ib.node) {
        return match::yes;
    }
    const bool regular = a.kind == filekind::regular && b.kind == filekind::regular;
    // A file system lies in none of its own files: two of its files are
    // one only as one inode.
    if (regular && ia.device == ib.device) {
        return match::no;
    }
    if (regular && seentwice(ia, ib)) {
        return match::maybe;
    }
    // Only a disk, or a regular file that a loop device stands for, holds
    // another file's bytes; a FIFO, a socket or a character device holds
    // none, and neither does a directory here.
    if (!classof(a.kind).bytes || !classof(b.kind).bytes) {
        return match::no;
    }
    // One that holds the other's bytes is not the same file, which a run
    // may write through a stream that is it: it is maybe, which refuses
    // and keeps messages off as yes does, but writes through no stream.
    site pa{};
    site pb{};
    siteof(pa, a.kind, ia);
    siteof(pb, b.kind, ib);
    const match found = worst(worst(pa.sure, pb.sure), worst(under(pa, pb), under(pb, pa)));
    return found == match::no ? match::no : match::maybe;
}

match unsteady(const fileinfo &before, const fileinfo &after, const fileinfo &other)
{
    const identity b = idof<identity>(before);
    const identity a = idof<identity>(after);
    const identity o = idof<identity>(other);
    const bool rests = before.kind == filekind::regular && other.kind == filekind::regular &&
                       b.device != o.device && (b.stacks || o.stacks);
    const bool still = after.kind == before.kind && a.device == b.device && a.node == b.node &&
                       a.length == b.length && a.modified == b.modified && a.changed == b.changed;
    return rests && !still ? match::maybe : match::no;
}

bool denied(const fileinfo &file)
{
    return file.kind == filekind::unseen && idof<identity>(file).denied;
}

// No name opens a socket, and none reaches a pipe of the pipes' device.
bool anonymous(const fileinfo &file)
{
    const identity id = idof<identity>(file);
    return id.opened && (file.kind == filekind::socket || file.kind == filekind::datagram ||
                         (file.kind == filekind::fifo && pipesdevice(id.device)));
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
    if (!folderof(path, folder) || ::stat(selffolder, &st) != 0) {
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
    selfname(self, ::fileno(f));
    // A link is made only where the name reaches nothing, a dangling
    // symbolic link among what it reaches.
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
#else
    (void)f;
    (void)path;
    return false;
#endif
}

bool appending(std::FILE *f)
{
    const int flags = ::fcntl(::fileno(f), F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

fileinfo identify(std::FILE *f)
{
    const int fd = ::fileno(f);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return ofkind(filekind::unknown);
    }
    return describe(st, fd, nullptr);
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
#if defined(__linux__) && defined(O_PATH)
    const int node = ::open(path, O_PATH | O_CLOEXEC);
    struct stat held {};
    if (node < 0 || ::fstat(node, &held) != 0 || !samenode(held, found)) {
        if (node >= 0) {
            (void)::close(node);
        }
        return -1;
    }
    char self[32];
    selfname(self, node);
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
    // A second look, where the first failed.
    bool seen = false;
    for (int look = 0; look < 2 && !seen; ++look) {
        seen = ::stat(path, &st) == 0;
    }
    if (!seen) {
        // Only a name that is not there, or cannot be (a link loop, a
        // name too long), reaches nothing; any other failure (not the
        // user's to look up, a broken mount) leaves it unseen: a shell
        // run by another user may have opened it. A name fails only if a
        // second look agrees; one made meanwhile, or that failed once,
        // is the file that the second look finds.
        const bool none = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
        const bool refused = errno == EACCES || errno == EPERM;
        fileinfo info = ofkind(none ? filekind::absent : filekind::unseen);
        identity id{};
        id.denied = refused;
        std::memcpy(info.id, &id, sizeof id);
        return info;
    }
    if (!mayback(st)) {
        return describe(st, -1, path);
    }
    const int fd = opendevice(path, st);
    fileinfo info = describe(st, fd, path);
    if (fd >= 0) {
        (void)::close(fd);
    }
    return info;
}

namespace {

std::uint64_t steadyms()
{
    struct timespec t {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// How long a run pauses between two tries of a lock that another holds,
// at first and at most, in milliseconds: a lock let go is soon had, and a
// long wait costs a few hundred tries.
constexpr std::uint64_t firstpause = 1;
constexpr std::uint64_t longestpause = 50;

// Whether open file description locks are to be had: a kernel older than
// them refuses them (EINVAL), and then every lock is a process's.
bool descriptionlocks = true;

// The lock call for a file's description: one of the description itself
// where the run opened it (an open file description lock), so that no
// lock of its process, which a caller that exec'd it may have taken, is
// changed or let go with it; one of the process where the caller opened
// it (a standard stream), since other processes may share that
// description, and would share a lock of it.
int lockcall(bool own)
{
#if defined(F_OFD_SETLK)
    return own && descriptionlocks ? F_OFD_SETLK : F_SETLK;
#else
    (void)own;
    return F_SETLK;
#endif
}

// Sets the lock byte of a file to the type (F_RDLCK, F_WRLCK or F_UNLCK)
// at once: 0, or the error.
int setbyte(const filelock &l, short type)
{
    struct flock one {};
    one.l_type = type;
    one.l_whence = SEEK_SET;
    one.l_start = static_cast<off_t>(lockbyte);
    one.l_len = 1;
    for (;;) {
        const int call = lockcall(l.own);
        if (::fcntl(::fileno(l.file), call, &one) == 0) {
            return 0;
        }
        if (errno != EINVAL || call == F_SETLK) {
            return errno;
        }
        descriptionlocks = false;
    }
}

// Whether a lock failed because another holds the byte.
bool busy(int error)
{
    return error == EAGAIN || error == EACCES || error == EINTR;
}

// Pauses before the next try, no later than until: the pause grows, and
// differs a little from process to process, so that two runs that let go
// of a lock at once do not take it again at once, time after time.
void pausebefore(std::uint64_t until, std::uint64_t &pause)
{
    const std::uint64_t now = steadyms();
    const std::uint64_t own = pause - static_cast<std::uint64_t>(::getpid()) % (pause / 2 + 1);
    const std::uint64_t nap = own < until - now ? own : until - now;
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(nap / 1000);
    t.tv_nsec = static_cast<long>(nap % 1000) * 1000000;
    (void)::nanosleep(&t, nullptr);
    pause = pause * 2 < longestpause ? pause * 2 : longestpause;
}

} // namespace

std::uint64_t deadline(int seconds)
{
    return steadyms() + static_cast<std::uint64_t>(seconds) * 1000;
}

// The one byte that runs lock, tried again until the deadline: a wait of
// tries needs no signal to end it, and leaves the caller's signals and
// timers as they are.
bool lock(const filelock &wanted, const filelock *held, std::uint64_t until)
{
    std::uint64_t pause = firstpause;
    for (;;) {
        const int error = setbyte(wanted, wanted.shared ? F_RDLCK : F_WRLCK);
        if (error == 0) {
            return true;
        }
        if (!busy(error)) {
            // A file system that keeps no locks cannot be asked to.
            return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
        }
        if (steadyms() >= until) {
            return false;
        }
        if (held != nullptr) {
            (void)setbyte(*held, F_UNLCK);
        }
        pausebefore(until, pause);
        if (held != nullptr && !lock(*held, nullptr, until)) {
            return false;
        }
    }
}

bool cut(std::FILE *f, std::uint64_t length)
{
    return length <= static_cast<std::uint64_t>(INT64_MAX) &&
           ::ftruncate(::fileno(f), static_cast<off_t>(length)) == 0;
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

bool reserve(std::FILE *f, std::uint64_t offset, std::uint64_t length)
{
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // Measured to gain only on a disk file system: on tmpfs and ramfs the
    // pages made up front cost more than they save.
    static constexpr unsigned long gains[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC};
    const int fd = ::fileno(f);
    struct statfs fsinfo {};
    constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
    if (length == 0 || offset > most || length > most - offset || ::fstatfs(fd, &fsinfo) != 0) {
        return false;
    }
    for (const unsigned long magic : gains) {
        if (static_cast<unsigned long>(fsinfo.f_type) == magic) {
            return ::fallocate(
                       fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) ==
                       0 ||
                   errno == ENOSPC;
        }
    }
#else
    (void)f;
    (void)offset;
    (void)length;
#endif
    return false;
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
    // to wait, so that a message goes out whole; and given up unless the
    // run is in the terminal's foreground.
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (fd >= 0 &&
        (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::tcgetpgrp(fd) != ::getpgrp())) {
        (void)::close(fd);
        return nullptr;
    }
    return stream(fd, "wb");
}

namespace {

// The length of the well-formed UTF-8 character that starts at s, of at
// most n bytes, and its code point; 0 where the bytes there start none
// (a stray continuation byte, an overlong form, a surrogate, past
// U+10FFFF, or cut short).
std::size_t character(const unsigned char *s, std::size_t n, std::uint32_t &c)
{
    const unsigned char b = s[0];
    std::size_t len = 0;
    std::uint32_t least = 0;
    if (b < 0x80) {
        c = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1FU;
        least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0FU;
        least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07U;
        least = 0x10000;
    } else {
        return 0;
    }
    if (len > n) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0U) != 0x80) {
            return 0;
        }
        c = c << 6 | (s[i] & 0x3FU);
    }
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    return c < least || surrogate || c > 0x10FFFF ? 0 : len;
}

// Puts a path at out, as a terminal may show it (shown) or as it was
// typed, no more than room bytes, no character cut in two; how many.
std::size_t showpath(const char *path, bool shown, char *out, std::size_t room)
{
    const auto *s = reinterpret_cast<const unsigned char *>(path);
    std::size_t left = std::strlen(path);
    std::size_t n = 0;
    while (left > 0) {
        std::uint32_t c = 0;
        const std::size_t len = shown ? character(s, left, c) : 1;
        const bool mark = shown && (len == 0 || hidden(c));
        const std::size_t take = len == 0 ? 1 : len;
        const std::size_t need = mark ? 1 : take;
        if (need > room - n) {
            break;
        }
        if (mark) {
            out[n++] = '?';
        } else {
            std::memcpy(out + n, s, take);
            n += take;
        }
        s += take;
        left -= take;
    }
    return n;
}

char message[messagesize];

// How long the rest of a message waits for room, each time a stream that
// does not wait has taken part of it, in milliseconds.
constexpr int restwait = 1000;

} // namespace

told say(std::FILE *to, const char *format, const char *path)
{
    const int fd = ::fileno(to);
    const bool terminal = ::isatty(fd) == 1;
    const std::size_t n = compose(message, format, [&](char *out, std::size_t room) {
        return path == nullptr ? 0 : showpath(path, terminal, out, room);
    });
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, message + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A stream that does not wait, and took part of the message, is
        // waited for a little while, so that its reader may make room
        // for the rest; one that took none passes it on at once.
        struct pollfd room {};
        room.fd = fd;
        room.events = POLLOUT;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done > 0 &&
            ::poll(&room, 1, restwait) > 0) {
            continue;
        }
        break;
    }
    return done == n ? told::whole : done == 0 ? told::none : told::part;
}

// A name is removed by the name alone, which another may have renamed
// its own file to since this run looked: even a file made is left.
void giveup(std::FILE *f, bool /*created*/, const char * /*path*/)
{
    (void)std::fclose(f);
}

#endif
