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

#include <cwchar>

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

// Whether a path names something other than a file on disk, which opening
// it to look it up could disturb: a device (\\.\COM1, and COM1 or NUL,
// which GetFullPathNameW makes \\.\COM1 and \\.\NUL), anything under the
// verbatim prefix but a drive or a share, or a pipe or mailslot on a
// server.
bool notondisk(const wchar_t *path)
{
    const DWORD units = ::GetFullPathNameW(path, pathunits - 8, fullpath, nullptr);
    if (units == 0 || units >= pathunits - 8) {
        return true;
    }
    const wchar_t *const f = fullpath;
    if (devicelike(f, L'.')) {
        return true;
    }
    if (devicelike(f, L'?')) {
        const bool drive = f[4] != L'\0' && f[5] == L':';
        const bool share = ::_wcsnicmp(f + 4, L"UNC\\", 4) == 0;
        return !drive && !share;
    }
    if (f[0] == L'\\' && f[1] == L'\\') {
        const wchar_t *share = std::wcschr(f + 2, L'\\');
        return share != nullptr &&
               (::_wcsnicmp(share, L"\\pipe\\", 6) == 0 || ::_wcsnicmp(share, L"\\mailslot\\", 10) == 0);
    }
    return false;
}

// What a handle is. A file on disk is known by the 64-bit serial number of
// its volume and its 128-bit ID there, or, where the system has no such
// ID, by the volume's 32-bit serial and the 64-bit file index. An ID of
// all zeros, as a redirector may give, leaves it unknown. A console, NUL
// or a pipe has no identity and no length to cut, and a stream that is not
// there is none.
bool describe(HANDLE h, fileinfo &info)
{
    info = fileinfo{};
    // A standard stream the process was started without has no handle.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        info.kind = filekind::none;
        return true;
    }
    switch (::GetFileType(h)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_CHAR:
        info.kind = filekind::character;
        return true;
    case FILE_TYPE_PIPE:
        info.kind = filekind::fifo;
        return true;
    default:
        return ::GetLastError() == NO_ERROR;
    }
    info.handle = h;
    FILE_ID_INFO fid{};
    FILE_BASIC_INFO basic{};
    DWORD attributes = 0;
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &fid, sizeof fid) != 0 &&
        ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0) {
        attributes = basic.FileAttributes;
        info.volume = fid.VolumeSerialNumber;
        for (unsigned i = 0; i < 8; ++i) {
            info.id[0] |= std::uint64_t{fid.FileId.Identifier[i]} << (8 * i);
            info.id[1] |= std::uint64_t{fid.FileId.Identifier[8 + i]} << (8 * i);
        }
    } else {
        BY_HANDLE_FILE_INFORMATION bhfi{};
        if (::GetFileInformationByHandle(h, &bhfi) == 0) {
            return false;
        }
        attributes = bhfi.dwFileAttributes;
        info.volume = bhfi.dwVolumeSerialNumber;
        info.id[0] = std::uint64_t{bhfi.nFileIndexHigh} << 32 | bhfi.nFileIndexLow;
    }
    info.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? filekind::directory : filekind::regular;
    info.known = info.id[0] != 0 || info.id[1] != 0;
    return true;
}

HANDLE handleof(std::FILE *f)
{
    // The C runtime gives a stream's handle as an integer.
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

bool samefile(const fileinfo &a, const fileinfo &b)
{
    if (a.known && b.known) {
        return a.volume == b.volume && a.id[0] == b.id[0] && a.id[1] == b.id[1];
    }
    // Two files on disk, one of them with no usable ID: the system's final
    // path of each, with every link and short name resolved, settles it.
    if (a.handle == nullptr || b.handle == nullptr) {
        return false;
    }
    // A volume mounted without a drive letter has no path in the DOS form;
    // then both are compared in the volume GUID form.
    const DWORD forms[] = {VOLUME_NAME_DOS, VOLUME_NAME_GUID};
    for (const DWORD form : forms) {
        const DWORD flags = FILE_NAME_NORMALIZED | form;
        const DWORD one = ::GetFinalPathNameByHandleW(a.handle, finalone, pathunits, flags);
        const DWORD two = ::GetFinalPathNameByHandleW(b.handle, finaltwo, pathunits, flags);
        if (one > 0 && one < pathunits && two > 0 && two < pathunits) {
            return one == two && std::wmemcmp(finalone, finaltwo, one) == 0;
        }
    }
    return false;
}

bool mayshare(const fileinfo &stream, const fileinfo &file)
{
    return samefile(stream, file);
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
// second run on it is refused its open while this one writes.
std::FILE *opentarget(const wchar_t *path)
{
    int fd = -1;
    if (::_wsopen_s(&fd, winpath(path), _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) !=
            0 ||
        fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::_wfdopen(fd, L"wb");
    if (f == nullptr) {
        (void)::_close(fd);
    }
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

bool identify(std::FILE *f, fileinfo &info)
{
    return describe(handleof(f), info);
}

match reaches(const wchar_t *path, const fileinfo &info)
{
    // Only a file on disk has an identity to meet, and only a file on disk
    // is opened to look it up: opening a pipe uses one of its instances,
    // and opening a port may reset it.
    if (info.handle == nullptr || notondisk(path)) {
        return match::no;
    }
    const HANDLE h = ::CreateFileW(winpath(path),
                                   0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_ACCESS_DENIED:
            return match::no;
        default:
            return match::maybe;
        }
    }
    fileinfo found{};
    const bool described = describe(h, found);
    const bool same = described && samefile(found, info);
    (void)::CloseHandle(h);
    return !described ? match::maybe : same ? match::yes : match::no;
}

// The share mode of the target's open keeps a second run out.
bool lock(std::FILE * /*f*/)
{
    return true;
}

bool cut(std::FILE *f)
{
    return ::_chsize_s(::_fileno(f), 0) == 0;
}

namespace {

// A message is at most its format and one path: a UTF-16 unit is at most
// three bytes of UTF-8, and a path at most 32767 units.
char sayutf8[3 * pathunits];
wchar_t saywide[pathunits + 64];

} // namespace

// A path is echoed as UTF-8 into a file or a pipe, and to a console as the
// UTF-16 it was typed in, unit for unit, so that the console shows the
// characters that were typed, even a name that is not valid Unicode.
void say(std::FILE *to, const char *format, const wchar_t *path)
{
    if (to == nullptr) {
        return;
    }
    const HANDLE console = handleof(to);
    DWORD mode = 0;
    if (::GetConsoleMode(console, &mode) == 0) {
        if (::WideCharToMultiByte(CP_UTF8, 0, path, -1, sayutf8, sizeof sayutf8, nullptr, nullptr) == 0) {
            sayutf8[0] = '\0';
        }
        (void)std::fprintf(to, format, sayutf8);
        return;
    }
    // The formats are ASCII, with "%s" for the path.
    wchar_t *out = saywide;
    wchar_t *const end = saywide + sizeof saywide / sizeof saywide[0];
    for (const char *c = format; *c != '\0' && out < end; ++c) {
        if (c[0] == '%' && c[1] == 's') {
            for (const wchar_t *p = path; *p != L'\0' && out < end; ++p) {
                *out++ = *p;
            }
            ++c;
        } else {
            *out++ = static_cast<wchar_t>(static_cast<unsigned char>(*c));
        }
    }
    // Whatever stdio still holds comes first.
    (void)std::fflush(to);
    DWORD written = 0;
    (void)::WriteConsoleW(console, saywide, static_cast<DWORD>(out - saywide), &written, nullptr);
}

#endif
