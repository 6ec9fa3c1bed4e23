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

#include "system_dos.h"

#include <cstring>

#include "dos.h"

namespace {

// Which file a DOS file is: a file opened or looked up by name is its
// drive (0 on a network drive, which TRUENAME does not name) and the path
// TRUENAME resolves the name to, hashed to 128 bits.
// A redirected standard stream is a file or a device, but DOS does not
// say which file: such a file is only its drive and its length.
struct identity {
    bool named;
    std::uint64_t volume;
    std::uint64_t id[2];
    std::uint64_t length;
};
// Each file opened by name, by its handle, as TRUENAME names it, and
// whether this run created it: then no stream the shell opened before
// the run can be it.
struct named {
    int handle;
    identity id;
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
bool resolve(const char *path, identity &id)
{
    char full[128];
    if (!dos::truename(path, full)) {
        return false;
    }
    id = identity{};
    id.named = true;
    id.volume = dosdrive(full);
    id.id[0] = fnv(full, 0xCBF29CE484222325ULL);
    id.id[1] = fnv(full, 0x84222325CBF29CE4ULL);
    return true;
}

// A character device opened by name is put in binary (raw) mode, so that
// its bytes pass unchanged: read as text, a ^Z would end it, a ^C stop
// the run, and NUL would give zeros without end. The keyboard read as
// the source is the one exception: in binary mode a read waits for as
// many keys as it asks for, and no key ends it, not even Ctrl-Break, so
// it is read as DOS reads a typist's text, to the ^Z that ends it. A
// device that cannot be switched is used as it is. Returns the handle.
int binary(int handle, bool writing)
{
    const int info = handle < 0 ? -1 : dos::deviceinfo(handle);
    const bool device = info >= 0 && (info & 0x80) != 0;
    const bool keyboard = (info & 0x01) != 0;
    if (device && (writing || !keyboard)) {
        (void)dos::setdeviceinfo(handle, static_cast<unsigned char>((info & 0xFF) | 0x20));
    }
    return handle;
}

// A stream on a file opened by name, which is remembered as what the name
// resolves to; null, with the handle closed, where it cannot be.
std::FILE *remember(int handle, const char *path, bool writing, bool created)
{
    if (handle < 0) {
        return nullptr;
    }
    identity id{};
    std::FILE *f = resolve(path, id) ? dos::stream(handle, writing) : nullptr;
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
        *slot = named{handle, id, created};
        return f;
    }
    if (f != nullptr) {
        (void)std::fclose(f);
    } else {
        (void)dos::close(handle);
    }
    return nullptr;
}

// Whether a file DOS does not name, on a stream, may be the named file b:
// a file on the same drive, or on a drive redirected to a network, with
// the same length may be.
bool mayshare(filekind akind, const identity &a, filekind bkind, const identity &b)
{
    return akind == filekind::regular && bkind == filekind::regular && !a.named &&
           dosmayshare(a.volume, a.length, b.volume, b.length);
}

} // namespace

match sameid(const fileinfo &a, const fileinfo &b)
{
    const identity ia = idof<identity>(a);
    const identity ib = idof<identity>(b);
    if (ia.named && ib.named) {
        return a.kind == b.kind && ia.volume == ib.volume && ia.id[0] == ib.id[0] && ia.id[1] == ib.id[1]
                   ? match::yes
                   : match::no;
    }
    return mayshare(a.kind, ia, b.kind, ib) || mayshare(b.kind, ib, a.kind, ia) ? match::maybe : match::no;
}

// DOS runs one program at a time: nothing writes a file while the run
// compares it.
match unsteady(const fileinfo & /*before*/, const fileinfo & /*after*/, const fileinfo & /*other*/)
{
    return match::no;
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

// Whether a name holds a wildcard, which DOS would match against the
// folder's names when it looks one up, and make a file of when it
// creates one: such a name is no file's.
bool wildcard(const char *path)
{
    for (; *path != '\0'; ++path) {
        if (*path == '*' || *path == '?') {
            return true;
        }
    }
    return false;
}

std::FILE *opensource(const char *path)
{
    if (wildcard(path)) {
        return nullptr;
    }
    return remember(binary(dos::open(path, 0), false), path, false, false);
}

// Opened for writing if it is there, created if it is not (5Bh, which
// fails if it is there after all); never cut here. A read-only file
// cannot be opened for writing.
std::FILE *opentarget(const char *path, bool &created)
{
    created = false;
    if (wildcard(path)) {
        return nullptr;
    }
    const int handle = dos::open(path, 1);
    created = handle < 0 && dos::lasterror == dos::filenotfound;
    if (created) {
        std::FILE *f = remember(dos::createnew(path), path, true, true);
        created = f != nullptr;
        return f;
    }
    return remember(binary(handle, true), path, true, false);
}

// A file is made with its name at once.
std::FILE *makeunnamed(const char * /*path*/)
{
    return nullptr;
}

bool place(std::FILE * /*f*/, const char * /*path*/)
{
    return false;
}

// Which redirection made a stream cannot be told here.
// DOS's files do not append: a >> only moves the stream to the end.
bool appending(std::FILE * /*f*/)
{
    return false;
}

fileinfo identify(std::FILE *f)
{
    fileinfo unknown{};
    unknown.kind = filekind::unknown;
    const int device = dos::deviceinfo(f->handle);
    if (device < 0) {
        return unknown;
    }
    identity id{};
    bool created = false;
    for (const named &n : opened) {
        if (n.handle == f->handle) {
            id = n.id;
            created = n.created;
        }
    }
    if ((device & 0x80) != 0) {
        return infoof(filekind::character, id);
    }
    // A file: its drive (0 for A:), and its length.
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    if (!extent(f, length, position)) {
        return unknown;
    }
    id.length = created ? nolength : length;
    if (!id.named) {
        id.volume = std::uint64_t{'A'} + static_cast<std::uint64_t>(device & 0x3F);
    }
    return infoof(filekind::regular, id);
}

fileinfo lookup(const char *path)
{
    identity id{};
    std::uint32_t length = 0;
    if (wildcard(path) || !resolve(path, id) || !dos::findfile(path, length)) {
        fileinfo absent{};
        absent.kind = filekind::absent;
        return absent;
    }
    id.length = length;
    return infoof(filekind::regular, id);
}

// DOS runs one program at a time.
// DOS runs one program at a time: no run waits for another.
std::uint64_t deadline(int /*seconds*/)
{
    return 0;
}

bool lock(const filelock & /*wanted*/, const filelock * /*held*/, std::uint64_t /*until*/)
{
    return true;
}

bool cut(std::FILE *f, std::uint64_t length)
{
    return dos::cut(f->handle, length);
}

// No file system here is measured to gain from room reserved ahead.
bool reserve(std::FILE * /*f*/, std::uint64_t /*offset*/, std::uint64_t /*length*/)
{
    return false;
}

// Every file here holds the length it reports.
bool sized(std::FILE * /*f*/)
{
    return true;
}

bool extent(std::FILE *f, std::uint64_t &length, std::uint64_t &position)
{
    const std::int64_t here = dos::seek(f->handle, 0, 1);
    const std::int64_t end = here < 0 ? -1 : dos::seek(f->handle, 0, 2);
    if (end < 0 || dos::seek(f->handle, here, 0) != here) {
        return false;
    }
    length = static_cast<std::uint64_t>(end);
    position = static_cast<std::uint64_t>(here);
    return true;
}

// DOS runs one program at a time: the name is still the file this run
// made.
void giveup(std::FILE *f, bool created, const char *path)
{
    (void)std::fclose(f);
    if (created) {
        (void)dos::remove(path);
    }
}

// No terminal but the console, which standard error always is.
std::FILE *openterminal()
{
    return nullptr;
}

bool denied(const fileinfo & /*file*/)
{
    return false;
}

bool anonymous(const fileinfo & /*file*/)
{
    return false;
}

namespace {

char message[messagesize];

} // namespace

// A path is the bytes that were typed, and is printed as they are, in one
// write of the stream's (which stores each LF as CR LF on a text stream).
told say(std::FILE *to, const char *format, const char *path)
{
    const std::size_t n = compose(message, format, [&](char *out, std::size_t room) {
        const std::size_t len = path == nullptr ? 0 : std::strlen(path);
        const std::size_t take = len < room ? len : room;
        std::memcpy(out, path, take);
        return take;
    });
    const std::size_t done = std::fwrite(message, 1, n, to);
    return done == n ? told::whole : done == 0 ? told::none : told::part;
}

#endif
