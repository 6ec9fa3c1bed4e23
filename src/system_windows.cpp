// The system layer on Windows, which holds paths as UTF-16. Narrow
// arguments pass through the ANSI code page, which loses or replaces what
// it cannot show, so the paths are taken, opened and echoed in their wide
// form.

#include "system.h"

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#endif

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
    return ::_wfopen(path, L"rb");
}

std::FILE *opentarget(const wchar_t *path)
{
    const int fd = ::_wopen(path, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::_wfdopen(fd, L"wb");
    if (f == nullptr) {
        (void)::_close(fd);
    }
    return f;
}

// A file on a disk is known by its volume's serial number and its index
// on that volume. A console, a pipe or NUL has no such identity, and no
// length to cut.
bool identify(std::FILE *f, fileinfo &info)
{
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
    info = fileinfo{};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION bhfi{};
    if (::GetFileInformationByHandle(h, &bhfi) == 0) {
        return false;
    }
    info.directory = (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.regular = !info.directory;
    info.known = true;
    info.volume = bhfi.dwVolumeSerialNumber;
    info.index = std::uint64_t{bhfi.nFileIndexHigh} << 32 | bhfi.nFileIndexLow;
    return true;
}

bool cut(std::FILE *f)
{
    return ::_chsize_s(::_fileno(f), 0) == 0;
}

// A path is echoed as UTF-8 into a file or a pipe, and as UTF-16 to a
// console, which then shows the characters that were typed. A UTF-16 unit
// is at most three bytes of UTF-8, and a command line at most 32767 units.
namespace {
char sayutf8[3 * 32768];
char saytext[sizeof sayutf8 + 64];
wchar_t saywide[sizeof saytext];
} // namespace

void say(const char *format, const wchar_t *path)
{
    if (::WideCharToMultiByte(CP_UTF8, 0, path, -1, sayutf8, sizeof sayutf8, nullptr, nullptr) == 0) {
        sayutf8[0] = '\0';
    }
    const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(console, &mode) == 0) {
        (void)std::printf(format, sayutf8);
        return;
    }
    const int len = std::snprintf(saytext, sizeof saytext, format, sayutf8);
    const int units =
        ::MultiByteToWideChar(CP_UTF8, 0, saytext, -1, saywide, sizeof saywide / sizeof saywide[0]);
    if (len < 0 || units <= 1) {
        return;
    }
    // Whatever stdio still holds comes first.
    (void)std::fflush(stdout);
    DWORD written = 0;
    (void)::WriteConsoleW(console, saywide, static_cast<DWORD>(units - 1), &written, nullptr);
}

void ignoresigpipe() {}

#endif
