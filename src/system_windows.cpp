// The system layer on Windows, which holds paths as UTF-16. Narrow
// arguments pass through the ANSI code page, which loses or replaces what
// it cannot show, so the paths are taken, opened and echoed in their wide
// form.

// FILE_ID_INFO is declared for Windows 8 and later. On an older system
// the call that fills it fails, and the file index stands in.
#if defined(_WIN32)
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#elif _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#endif

#include "system.h"

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <iterator>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#endif

namespace {

// The longest path Windows takes, in UTF-16 units, with room for the
// \\?\UNC\ prefix and the terminating zero.
constexpr DWORD pathunits = 32768 + 8;

// Paths made for the system, one at a time: a full path and its long
// form, and the final paths of two files being compared.
wchar_t fullpath[pathunits];
wchar_t longpath[pathunits];
wchar_t finalone[pathunits];
wchar_t finaltwo[pathunits];

// Whether a full path starts with the two backslashes and the character
// of the device (\\.\) or the verbatim (\\?\) form.
bool devicelike(const wchar_t *full, wchar_t which)
{
    return full[0] == L'\\' && full[1] == L'\\' && full[2] == which && full[3] == L'\\';
}

// The Win32 layer takes a path of fewer than MAX_PATH units once it is
// made full; a longer one is opened by its full path in the verbatim form
// (the prefix \\?\ and then the path), which goes to the file system as
// it stands, at any length:
// - a path already verbatim passes as typed: it is not made full;
// - a device path (\\.\ or //./, which GetFullPathNameW makes \\.\) is the
//   same object under \\?\;
// - a share, \\server\share\..., becomes \\?\UNC\server\share\...;
// - a drive path, C:\..., becomes \\?\C:\....
// GetFullPathNameW has already turned / into \, resolved . and .., and
// dropped the trailing dots and spaces that the Win32 layer drops.
const wchar_t *longform(const wchar_t *typed, const wchar_t *full, wchar_t *out)
{
    if (devicelike(typed, L'?')) {
        return typed;
    }
    const std::size_t units = std::wcslen(full);
    if (units < MAX_PATH || devicelike(full, L'?')) {
        return units < MAX_PATH ? typed : full;
    }
    const wchar_t *prefix = L"\\\\?\\";
    const wchar_t *rest = full;
    if (devicelike(full, L'.')) {
        rest = full + 4;
    } else if (full[0] == L'\\' && full[1] == L'\\') {
        prefix = L"\\\\?\\UNC\\";
        rest = full + 2;
    }
    (void)std::wcscpy(out, prefix);
    (void)std::wcscat(out, rest);
    return out;
}

} // namespace

// A path beyond any form (or whose full path cannot be made) is passed as
// typed: the open tells.
const wchar_t *winpath(const wchar_t *path)
{
    if (devicelike(path, L'?')) {
        return path;
    }
    const DWORD units = ::GetFullPathNameW(path, pathunits - 8, fullpath, nullptr);
    if (units == 0 || units >= pathunits - 8) {
        return path;
    }
    return longform(path, fullpath, longpath);
}

namespace {

// Which file a Windows file is. A file on disk is known by the 64-bit
// serial number of its volume and its 128-bit ID there, or, where the
// system has no such ID, by the volume's 32-bit serial and the 64-bit
// file index; an ID of all zeros, as a redirector may give, is no ID, and
// then the handle's final path tells. A console, NUL or a pipe is not on
// disk and has no identity.
struct identity {
    bool ondisk;
    bool known; // volume and id name this file and no other
    std::uint64_t volume;
    std::uint64_t id[2];
    // A file on disk's handle, good while the stream or the lookup that
    // made it keeps it open.
    HANDLE handle;
};
fileinfo ofkind(filekind kind)
{
    return infoof(kind, identity{});
}

// Whether what follows a share's \\ (server\share\...) is a file on
// disk: it is, unless the share is a server's pipes or mailslots.
bool sharepath(const wchar_t *rest)
{
    const wchar_t *under = std::wcschr(rest, L'\\');
    return under != nullptr && ::_wcsnicmp(under, L"\\pipe\\", 6) != 0 &&
           ::_wcsnicmp(under, L"\\mailslot\\", 10) != 0;
}

// Whether a name's first part is the given one, followed by a backslash;
// then rest is what comes after it.
bool part(const wchar_t *name, const wchar_t *first, const wchar_t *&rest)
{
    const std::size_t n = std::wcslen(first);
    if (::_wcsnicmp(name, first, n) != 0 || name[n] != L'\\') {
        return false;
    }
    rest = name + n + 1;
    return true;
}

// Whether what follows the device or the verbatim prefix (\\.\ or \\?\)
// is a file on disk: a drive path (C:\...), a share (UNC\server\share\...),
// a path on a volume by its GUID (Volume{...}\...), or a path on a device
// of the object namespace (GLOBALROOT\Device\HarddiskVolume1\..., or
// \??\ and a path of these forms), but a pipe or a mailslot. A volume or a
// device named alone (C:, Volume{...}, GLOBALROOT\Device\Serial0) is none.
bool prefixedpath(const wchar_t *rest, int depth)
{
    const wchar_t *after = nullptr;
    if (rest[0] != L'\0' && rest[1] == L':') {
        return rest[2] == L'\\';
    }
    if (part(rest, L"UNC", after)) {
        return sharepath(after);
    }
    if (::_wcsnicmp(rest, L"Volume{", 7) == 0) {
        const wchar_t *close = std::wcschr(rest, L'}');
        return close != nullptr && close[1] == L'\\';
    }
    if (depth > 0 || !part(rest, L"GLOBALROOT", after)) {
        return false;
    }
    const wchar_t *device = nullptr;
    if (part(after, L"??", device) || part(after, L"DosDevices", device)) {
        return prefixedpath(device, depth + 1);
    }
    if (!part(after, L"Device", device)) {
        return false;
    }
    const wchar_t *within = nullptr;
    if (part(device, L"Mup", within)) {
        return sharepath(within);
    }
    if (part(device, L"NamedPipe", within) || part(device, L"Mailslot", within)) {
        return false;
    }
    // A path on the device, not the device alone.
    const wchar_t *under = std::wcschr(device, L'\\');
    return under != nullptr && under != device && under[1] != L'\0';
}

// Whether a path names something other than a file on disk, which opening
// it to look it up could disturb: a device (\\.\COM1, and COM1 or NUL,
// which GetFullPathNameW makes \\.\COM1 and \\.\NUL, or a volume, \\.\C:),
// or a pipe or mailslot on a server.
bool notondisk(const wchar_t *path)
{
    const DWORD units = ::GetFullPathNameW(path, pathunits - 8, fullpath, nullptr);
    if (units == 0 || units >= pathunits - 8) {
        return true;
    }
    return !ondisk(fullpath);
}

// What a handle is.
fileinfo describe(HANDLE h)
{
    // A standard stream the process was started without has no handle.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        return ofkind(filekind::none);
    }
    switch (::GetFileType(h)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_CHAR:
        return ofkind(filekind::character);
    case FILE_TYPE_PIPE:
        return ofkind(filekind::fifo);
    default:
        return ofkind(::GetLastError() == NO_ERROR ? filekind::other : filekind::unknown);
    }
    identity id{};
    id.ondisk = true;
    id.handle = h;
    FILE_ID_INFO fid{};
    FILE_BASIC_INFO basic{};
    DWORD attributes = 0;
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &fid, sizeof fid) != 0 &&
        ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0) {
        attributes = basic.FileAttributes;
        id.volume = fid.VolumeSerialNumber;
        id.known = knownid(fid.FileId.Identifier);
        for (unsigned i = 0; i < 8; ++i) {
            id.id[0] |= std::uint64_t{fid.FileId.Identifier[i]} << (8 * i);
            id.id[1] |= std::uint64_t{fid.FileId.Identifier[8 + i]} << (8 * i);
        }
    } else {
        BY_HANDLE_FILE_INFORMATION bhfi{};
        if (::GetFileInformationByHandle(h, &bhfi) == 0) {
            return ofkind(filekind::unknown);
        }
        attributes = bhfi.dwFileAttributes;
        id.volume = bhfi.dwVolumeSerialNumber;
        id.id[0] = std::uint64_t{bhfi.nFileIndexHigh} << 32 | bhfi.nFileIndexLow;
        id.known = id.id[0] != 0;
    }
    return infoof((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? filekind::directory : filekind::regular, id);
}

// The handle of the target opened by its name, if any.
HANDLE namedtarget = INVALID_HANDLE_VALUE;

HANDLE handleof(std::FILE *f)
{
    // The C runtime gives a stream's handle as an integer.
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

bool knownid(const unsigned char (&id)[16])
{
    return std::any_of(std::begin(id), std::end(id), [](unsigned char byte) { return byte != 0; });
}

bool ondisk(const wchar_t *full)
{
    if (devicelike(full, L'.') || devicelike(full, L'?')) {
        return prefixedpath(full + 4, 0);
    }
    if (full[0] == L'\\' && full[1] == L'\\') {
        return sharepath(full + 2);
    }
    return true;
}

filekind lookupfailure(unsigned long error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_CANT_RESOLVE_FILENAME: // a symbolic link loop
        return filekind::absent;
    default:
        return filekind::unseen;
    }
}

match byfinalpath(const fileinfo &a, const fileinfo &b)
{
    const HANDLE one = idof<identity>(a).handle;
    const HANDLE two = idof<identity>(b).handle;
    if (one == nullptr || two == nullptr) {
        return match::maybe;
    }
    // A volume mounted without a drive letter has no path in the DOS form;
    // then both are compared in the volume GUID form.
    const DWORD forms[] = {VOLUME_NAME_DOS, VOLUME_NAME_GUID};
    for (const DWORD form : forms) {
        const DWORD flags = FILE_NAME_NORMALIZED | form;
        const DWORD n1 = ::GetFinalPathNameByHandleW(one, finalone, pathunits, flags);
        const DWORD n2 = ::GetFinalPathNameByHandleW(two, finaltwo, pathunits, flags);
        if (n1 > 0 && n1 < pathunits && n2 > 0 && n2 < pathunits) {
            return n1 == n2 && std::wmemcmp(finalone, finaltwo, n1) == 0 ? match::yes : match::no;
        }
    }
    return match::maybe;
}

match sameid(const fileinfo &a, const fileinfo &b)
{
    const identity ia = idof<identity>(a);
    const identity ib = idof<identity>(b);
    // A file on disk is no device or pipe; two of those cannot be told
    // apart.
    if (ia.ondisk != ib.ondisk) {
        return match::no;
    }
    if (!ia.ondisk) {
        return match::maybe;
    }
    if (ia.known && ib.known) {
        return ia.volume == ib.volume && ia.id[0] == ib.id[0] && ia.id[1] == ib.id[1] ? match::yes
                                                                                      : match::no;
    }
    // One of them with no usable ID: the system's final path of each,
    // with every link and short name resolved, settles it.
    return byfinalpath(a, b);
}

// A file is told apart by its ID or its final path, which no write
// changes.
match unsteady(const fileinfo & /*before*/, const fileinfo & /*after*/, const fileinfo & /*other*/)
{
    return match::no;
}

void ignoresignals() {}

// The C runtime keeps the numbers 0 to 2 for its streams whether or not
// the process was given them, so no file the program opens takes them; a
// stream it was not given cannot be identified, and takes neither a
// message nor the text.
void openstreams() {}

const wchar_t *const *args(int &argc, char ** /*argv*/)
{
    // Fails only when memory runs out; no arguments then gives the usage.
    wchar_t **wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (wide == nullptr) {
        argc = 0;
    }
    return wide;
}

std::FILE *opensource(const wchar_t *path)
{
    return ::_wfopen(winpath(path), L"rb");
}

// Windows has no /dev/stdout; a target that is standard output is known
// by its handle alone.
int streamnamed(const wchar_t * /*path*/)
{
    return -1;
}

// The target is opened denying others the right to write it, so that a
// second run on it is refused its open while this one writes. One that
// is not there is opened or created in one step, which says which it did
// (a file that another made meanwhile is never taken for this run's), and
// which makes the file a symbolic link to an absent name names, as cmd's
// > does; it is opened with the right to delete it through this run's
// handle should it be refused, and shared with no one: no other program
// opens it before this run holds it, nor reads it half written.
std::FILE *opentarget(const wchar_t *path, bool &created)
{
    const wchar_t *const name = winpath(path);
    int fd = -1;
    created = false;
    if (::_wsopen_s(&fd, name, _O_WRONLY | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) == ENOENT) {
        const HANDLE h = ::CreateFileW(
            name, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool made = h != INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_ALREADY_EXISTS;
        if (h != INVALID_HANDLE_VALUE) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                (void)::CloseHandle(h);
            }
            created = fd >= 0 && made;
        }
    }
    if (fd < 0) {
        created = false;
        return nullptr;
    }
    std::FILE *f = ::_wfdopen(fd, L"wb");
    if (f == nullptr) {
        (void)::_close(fd);
        created = false;
        return nullptr;
    }
    namedtarget = handleof(f);
    return f;
}

std::FILE *openstream(int n)
{
    // Binary, or every LF would gain a second CR.
    const int fd = ::_dup(n);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::_setmode(fd, _O_BINARY) == -1 ? nullptr : ::_fdopen(fd, n == 0 ? "rb" : "wb");
    if (f == nullptr) {
        (void)::_close(fd);
    }
    return f;
}

// A file is made with its name at once.
std::FILE *makeunnamed(const wchar_t * /*path*/)
{
    return nullptr;
}

bool place(std::FILE * /*f*/, const wchar_t * /*path*/)
{
    return false;
}

// Which redirection made a stream cannot be told here.
// The C runtime says whether a descriptor it opened appends; a handle it
// was given says nothing, and is watched as any other.
bool appending(std::FILE * /*f*/)
{
    return false;
}

fileinfo identify(std::FILE *f)
{
    return describe(handleof(f));
}

fileinfo lookup(const wchar_t *path)
{
    // Only a file on disk is opened to look it up: opening a pipe uses one
    // of its instances, and opening a port may reset it.
    if (notondisk(path)) {
        return ofkind(filekind::other);
    }
    const HANDLE h = ::CreateFileW(winpath(path),
                                   0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return ofkind(lookupfailure(::GetLastError()));
    }
    // A file without an ID is told apart by its final path, for which the
    // handle stays open for the run.
    fileinfo info = describe(h);
    identity id = idof<identity>(info);
    if (info.kind == filekind::unknown || id.known) {
        (void)::CloseHandle(h);
        id.handle = nullptr;
        info = infoof(info.kind, id);
    }
    return info;
}

std::uint64_t deadline(int seconds)
{
    return ::GetTickCount64() + static_cast<std::uint64_t>(seconds) * 1000;
}

namespace {

// The lock byte of a file, at once: true if it was had.
bool takebyte(const filelock &l, DWORD &error)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(lockbyte & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(lockbyte >> 32);
    const DWORD flags = (l.shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | LOCKFILE_FAIL_IMMEDIATELY;
    if (::LockFileEx(handleof(l.file), flags, 0, 1, 0, &at) != 0) {
        return true;
    }
    error = ::GetLastError();
    return false;
}

void letgo(const filelock &l)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(lockbyte & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(lockbyte >> 32);
    (void)::UnlockFileEx(handleof(l.file), 0, 1, 0, &at);
}

} // namespace

// The lock byte, taken exclusively or shared, tried again until the
// deadline while another run holds it, holding no other meanwhile.
// Windows locks are mandatory, but only on the bytes they cover, and no
// file reaches this one, so no other program's reads or writes meet it.
// Every lock here is the handle's own.
bool lock(const filelock &wanted, const filelock *held, std::uint64_t until)
{
    // A target opened by name can be held by no other writer, only by a
    // run reading it as its source: it is refused, as a second writer is,
    // rather than waited for.
    const bool once = !wanted.shared && handleof(wanted.file) == namedtarget;
    std::uint64_t pause = 1;
    for (;;) {
        DWORD error = 0;
        if (takebyte(wanted, error)) {
            return true;
        }
        if (error != ERROR_LOCK_VIOLATION || once || ::GetTickCount64() >= until) {
            // A file system that keeps no locks cannot be asked to.
            return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
        }
        if (held != nullptr) {
            letgo(*held);
        }
        const std::uint64_t now = ::GetTickCount64();
        const std::uint64_t own = pause - ::GetCurrentProcessId() % (pause / 2 + 1);
        ::Sleep(static_cast<DWORD>(now >= until ? 0 : own < until - now ? own : until - now));
        pause = pause * 2 < 50 ? pause * 2 : 50;
        if (held != nullptr && !lock(*held, nullptr, until)) {
            return false;
        }
    }
}

bool cut(std::FILE *f, std::uint64_t length)
{
    return length <= static_cast<std::uint64_t>(INT64_MAX) &&
           ::_chsize_s(::_fileno(f), static_cast<__int64>(length)) == 0;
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
    const int fd = ::_fileno(f);
    const __int64 here = ::_lseeki64(fd, 0, SEEK_CUR);
    const __int64 end = ::_filelengthi64(fd);
    if (here < 0 || end < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(end);
    position = static_cast<std::uint64_t>(here);
    return true;
}

// A file made is removed through the handle that created it, which can reach no other
// file whatever has happened to the name meanwhile: the file goes once
// the last handle to it is closed. A run that is reading it as its source
// (the only open the sharing lets another make) keeps what it reads.
void giveup(std::FILE *f, bool created, const wchar_t * /*path*/)
{
    if (created) {
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        (void)::SetFileInformationByHandle(handleof(f), FileDispositionInfo, &gone, sizeof gone);
    }
    (void)std::fclose(f);
}

namespace {

// A message is at most its format and one path: a UTF-16 unit is at most
// three bytes of UTF-8, and a path at most 32767 units.
char sayutf8[3 * pathunits];
wchar_t saywide[pathunits + 64];

} // namespace

// Its pipes all have names, which no handle tells.
bool denied(const fileinfo & /*file*/)
{
    return false;
}

bool anonymous(const fileinfo & /*file*/)
{
    return false;
}

std::FILE *openterminal()
{
    const HANDLE console = ::CreateFileW(L"CONOUT$",
                                         GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr,
                                         OPEN_EXISTING,
                                         0,
                                         nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The C runtime takes the handle over, and closes it with the stream.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(console), _O_BINARY);
    std::FILE *f = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
    if (f == nullptr && fd >= 0) {
        (void)::_close(fd);
    } else if (fd < 0) {
        (void)::CloseHandle(console);
    }
    return f;
}

namespace {

// A path on the console, in saywide from at, no more than room units:
// each character of it as typed, but "?" for a control (C0, C1 or
// bidirectional) and for a surrogate that pairs with none. How many.
std::size_t showwide(const wchar_t *path, wchar_t *at, std::size_t room)
{
    std::size_t n = 0;
    for (const wchar_t *p = path; p != nullptr && *p != L'\0';) {
        const auto unit = static_cast<std::uint32_t>(*p);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const auto next = static_cast<std::uint32_t>(p[1]);
        const bool pair = high && next >= 0xDC00 && next <= 0xDFFF;
        const bool lone = !pair && unit >= 0xD800 && unit <= 0xDFFF;
        const std::size_t len = pair ? 2 : 1;
        const std::uint32_t c = pair ? 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00) : unit;
        const bool mark = lone || hidden(c);
        if ((mark ? 1 : len) > room - n) {
            break;
        }
        if (mark) {
            at[n++] = L'?';
        } else {
            for (std::size_t i = 0; i < len; ++i) {
                at[n++] = p[i];
            }
        }
        p += len;
    }
    return n;
}

char message[messagesize];

} // namespace

// A path is echoed as UTF-8 into a file or a pipe, through the stream's
// own text mode (which stores each LF as CR LF), and to a console as the
// UTF-16 it was typed in, so that the console shows the characters that
// were typed, even a name that is not valid Unicode, but for those that
// could act on it or turn its line round.
told say(std::FILE *to, const char *format, const wchar_t *path)
{
    const HANDLE console = handleof(to);
    DWORD mode = 0;
    // Whatever stdio still holds comes first.
    (void)std::fflush(to);
    if (::GetConsoleMode(console, &mode) == 0) {
        if (path == nullptr ||
            ::WideCharToMultiByte(CP_UTF8, 0, path, -1, sayutf8, sizeof sayutf8, nullptr, nullptr) == 0) {
            sayutf8[0] = '\0';
        }
        const std::size_t n = compose(message, format, [](char *out, std::size_t room) {
            const std::size_t len = std::strlen(sayutf8);
            const std::size_t take = len < room ? len : room;
            std::memcpy(out, sayutf8, take);
            return take;
        });
        std::size_t done = 0;
        while (done < n) {
            const int w = ::_write(::_fileno(to), message + done, static_cast<unsigned int>(n - done));
            if (w <= 0) {
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        return done == n ? told::whole : done == 0 ? told::none : told::part;
    }
    // The formats are ASCII, with "%s" for the path; the line end, the
    // format's last character, is kept whatever is cut.
    constexpr std::size_t units = sizeof saywide / sizeof saywide[0];
    const std::size_t whole = std::strlen(format);
    const bool lineend = whole > 0 && format[whole - 1] == '\n';
    const std::size_t room = units - (lineend ? 1 : 0);
    std::size_t n = 0;
    for (std::size_t i = 0; i < whole - (lineend ? 1 : 0) && n < room; ++i) {
        if (format[i] == '%' && format[i + 1] == 's') {
            n += showwide(path, saywide + n, room - n);
            ++i;
        } else {
            saywide[n++] = static_cast<wchar_t>(static_cast<unsigned char>(format[i]));
        }
    }
    if (lineend) {
        saywide[n++] = L'\n';
    }
    std::size_t done = 0;
    while (done < n) {
        DWORD written = 0;
        if (::WriteConsoleW(console, saywide + done, static_cast<DWORD>(n - done), &written, nullptr) == 0 ||
            written == 0) {
            break;
        }
        done += written;
    }
    return done == n ? told::whole : done == 0 ? told::none : told::part;
}

#endif
