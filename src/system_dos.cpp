// The system layer on MS-DOS, built with vexmarl's own runtime (dos/).
//
// DOS has no inodes: a file opened by name is known by the drive and the
// path that TRUENAME (int 21h AH=60h) resolves the name to, with every
// spelling DOS accepts (case, ".", "..", a full path, a long name cut to
// 8.3) made one. A redirected standard stream is a file on a drive, but
// DOS does not say which: it may be the source or the target wherever it
// is on the same drive and has the same length, and then takes no
// message. Standard error, the console, is never redirected.

#include "system.h"

#if defined(__MSDOS__)

#include <cstring>

#include "dos.h"

namespace {

// Each file opened by name, by its handle, as TRUENAME names it, and
// whether this run created it: then no stream the shell opened before
// the run can be it.
struct named {
    int handle;
    fileinfo info;
    bool created;
};
named opened[4] = {{-1, {}, false}, {-1, {}, false}, {-1, {}, false}, {-1, {}, false}};

// The length given a file the run created, which no stream can have.
constexpr std::uint64_t nolength = ~std::uint64_t{0};

// 64-bit FNV-1a of a string, from a given basis: two bases give a 128-bit
// id, so that two paths are taken for one only if they are one.
std::uint64_t fnv(const char *s, std::uint64_t h)
{
    for (; *s != '\0'; ++s) {
        h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001B3ULL;
    }
    return h;
}

// The file a name resolves to: its drive and TRUENAME's path. False if
// DOS cannot resolve the name.
bool resolve(const char *path, fileinfo &info)
{
    char full[128];
    if (!dos::truename(path, full)) {
        return false;
    }
    info = fileinfo{};
    info.kind = filekind::regular;
    info.known = true;
    info.volume = static_cast<unsigned char>(full[0]);
    info.id[0] = fnv(full, 0xCBF29CE484222325ULL);
    info.id[1] = fnv(full, 0x84222325CBF29CE4ULL);
    return true;
}

// A stream on a file opened by name, which is remembered as what the name
// resolves to; null, with the handle closed, where it cannot be.
std::FILE *remember(int handle, const char *path, bool writing, bool created)
{
    if (handle < 0) {
        return nullptr;
    }
    fileinfo info{};
    std::FILE *f = resolve(path, info) ? dos::stream(handle, writing) : nullptr;
    // A handle closed before may come back: its entry, if any, is this
    // file's now, and else the first free one is.
    named *slot = nullptr;
    for (named &n : opened) {
        if (n.handle == handle || (slot == nullptr && n.handle < 0)) {
            // cppcheck-suppress useStlAlgorithm ; the runtime has no <algorithm>
            slot = &n;
        }
    }
    if (f != nullptr && slot != nullptr) {
        *slot = named{handle, info, created};
        return f;
    }
    if (f != nullptr) {
        (void)std::fclose(f);
    } else {
        (void)dos::close(handle);
    }
    return nullptr;
}

} // namespace

bool samefile(const fileinfo &a, const fileinfo &b)
{
    return a.known && b.known && a.kind == b.kind && a.volume == b.volume && a.id[0] == b.id[0] &&
           a.id[1] == b.id[1];
}

bool mayshare(const fileinfo &stream, const fileinfo &file)
{
    const bool unnamed = !stream.known && stream.kind == filekind::regular;
    return samefile(stream, file) || (unnamed && file.kind == filekind::regular &&
                                      stream.volume == file.volume && stream.length == file.length);
}

void ignoresignals() {}

// DOS gives every program its standard handles.
void openstreams() {}

const char *const *args(int & /*argc*/, char **argv)
{
    return argv;
}

// DOS has no names for the standard streams.
int streamnamed(const char * /*path*/)
{
    return -1;
}

std::FILE *openstream(int n)
{
    const int handle = dos::dup(n);
    std::FILE *f = handle < 0 ? nullptr : dos::stream(handle, n != 0);
    if (f == nullptr && handle >= 0) {
        (void)dos::close(handle);
    }
    return f;
}

std::FILE *opensource(const char *path)
{
    return remember(dos::open(path, 0), path, false, false);
}

// Opened for writing if it is there, created if it is not; never cut
// here. A read-only file cannot be opened for writing.
std::FILE *opentarget(const char *path)
{
    const int handle = dos::open(path, 1);
    if (handle < 0 && dos::lasterror == dos::filenotfound) {
        return remember(dos::createnew(path), path, true, true);
    }
    return remember(handle, path, true, false);
}

bool identify(std::FILE *f, fileinfo &info)
{
    const int device = dos::deviceinfo(f->handle);
    if (device < 0) {
        return false;
    }
    info = fileinfo{};
    bool created = false;
    for (const named &n : opened) {
        if (n.handle == f->handle) {
            info = n.info;
            created = n.created;
        }
    }
    if ((device & 0x80) != 0) {
        info.kind = filekind::character;
        return true;
    }
    // A file: its drive (0 for A:), and its length, the position kept.
    const std::int64_t here = dos::seek(f->handle, 0, 1);
    const std::int64_t end = here < 0 ? -1 : dos::seek(f->handle, 0, 2);
    if (end < 0 || dos::seek(f->handle, here, 0) != here) {
        return false;
    }
    info.kind = filekind::regular;
    info.length = created ? nolength : static_cast<std::uint64_t>(end);
    if (!info.known) {
        info.volume = std::uint64_t{'A'} + static_cast<std::uint64_t>(device & 0x3F);
    }
    return true;
}

match reaches(const char *path, const fileinfo &info)
{
    fileinfo found{};
    std::uint32_t length = 0;
    if (!resolve(path, found) || !dos::findfile(path, length)) {
        return match::no;
    }
    found.length = length;
    return samefile(found, info) ? match::yes : mayshare(info, found) ? match::maybe : match::no;
}

// DOS runs one program at a time.
bool lock(std::FILE * /*f*/)
{
    return true;
}

bool cut(std::FILE *f)
{
    return dos::cut(f->handle);
}

void say(std::FILE *to, const char *format, const char *path)
{
    if (to != nullptr) {
        (void)std::fprintf(to, format, path);
    }
}

#endif
