// vexmarl: writes the base64 text of a source file to a target file, in
// lines of 72 characters that end CR LF.

// Sources and targets past 2 GiB must open, read and write on 32-bit
// systems too, where file offsets are 32 bits unless asked for otherwise.
// This must come before any system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "to64.h"

// The system layer: how the two paths arrive, how the files are opened and
// told apart, and how a path is echoed in a message. This is all that
// differs between systems; the driver below does not know which it runs on.
//
//   args(argc, argv)       the command line in the system's own path form
//   opensource(path)       the source, for reading in binary
//   opentarget(path)       the target, for writing in binary, created if it
//                          is absent but not cut: it may yet be the source
//   identify(f, info)      what an open file is, and which file it is
//   cut(f)                 cuts an open regular file to length 0
//   say(format, path)      prints a message with the path as it was typed
//   ignoresigpipe()        a write to a pipe whose reader has gone fails
//                          like any other, instead of ending the run

namespace {

// What an open file is: a directory, a regular file (which has a length to
// cut), and, where the system can say, which file it is.
struct fileinfo {
    bool directory;
    bool regular;
    bool known;
    std::uint64_t volume;
    std::uint64_t index;
};

// Whether two open files are one: the target would then be cut, or
// written, while the source is read through it.
bool samefile(const fileinfo &a, const fileinfo &b)
{
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

} // namespace

#if defined(_WIN32)

// Windows holds paths as UTF-16. Narrow arguments pass through the ANSI
// code page, which loses or replaces what it cannot show, so the paths
// are taken, opened and echoed in their wide form.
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

namespace {

using pathchar = wchar_t;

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
char sayutf8[3 * 32768];
char saytext[sizeof sayutf8 + 64];
wchar_t saywide[sizeof saytext];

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

} // namespace

#else

// POSIX systems take a path as the bytes that were typed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using pathchar = char;

const char *const *args(int & /*argc*/, char **argv)
{
    return argv;
}

std::FILE *opensource(const char *path)
{
    return std::fopen(path, "rb");
}

std::FILE *opentarget(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        (void)::close(fd);
    }
    return f;
}

// A file is known by its device and its inode, whatever it is: a regular
// file under any of its names, a FIFO or a device.
bool identify(std::FILE *f, fileinfo &info)
{
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) {
        return false;
    }
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.known = true;
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.index = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool cut(std::FILE *f)
{
    return ::ftruncate(::fileno(f), 0) == 0;
}

void say(const char *format, const char *path)
{
    (void)std::printf(format, path);
}

void ignoresigpipe()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

#endif

std::FILE *fpin;
std::FILE *fpout;

namespace {

// A block is 3 x 360 bytes, whole groups, and 54 x 20 bytes, whole lines,
// so every full block ends at a line end without padding and the next
// block's first line follows on without a seam.
constexpr std::int16_t blocksize = 1080;
static_assert(blocksize % linebytes == 0, "a full block is whole lines");
static_assert(blocksize / linebytes == 20, "a full block is 20 lines");

constexpr std::int16_t outbufsize = 2000;
static_assert(to64size(blocksize) == 1460, "a full block encodes to 20 lines of 73 bytes");
static_assert(to64size(blocksize) <= outbufsize, "a full block's text fits outbuf");

// The most lines one block can hold, and the most target bytes its text
// becomes once each line end is CR LF.
constexpr std::int16_t blocklines = (blocksize + linebytes - 1) / linebytes;
constexpr std::size_t blocktarget = std::size_t{to64size(blocksize)} + std::size_t{blocklines};

// Both streams get large buffers of static storage, so that a run makes
// few system calls and takes nothing from the heap. The source's is
// stdio's own; the target's is ours, filled with CR LF text by putlines
// and written out whole, so that the text is copied once on its way out.
constexpr std::size_t streambufsize = std::size_t{128} * 1024;
static_assert(streambufsize >= blocktarget, "a block's text fits the target's buffer");
char inbuffer[streambufsize];
unsigned char target[streambufsize];
std::size_t targetlen;

// Writes out the target text gathered so far. Returns false when the
// write fails.
bool flushtarget()
{
    const std::size_t bytes_written = std::fwrite(target, 1, targetlen, fpout);
    const bool ok = bytes_written == targetlen;
    targetlen = 0;
    return ok;
}

// Adds cnt bytes of encoded text to the target with each LF stored as
// CR LF. The target is a binary stream and the CR is ours, so that its
// bytes are the same on every system: a text stream would add a second CR
// where it translates LF itself. Returns false when a write fails.
bool putlines(const unsigned char *outbuf, std::int16_t cnt)
{
    if (sizeof target - targetlen < blocktarget && !flushtarget()) {
        return false;
    }
    const unsigned char *text = outbuf;
    const unsigned char *const end = outbuf + cnt;
    unsigned char *out = target + targetlen;
    while (text < end) {
        // Nearly every line is a full one, which a copy of constant size
        // moves fastest; any other length is found by its LF.
        std::size_t len = linechars;
        if (end - text > linechars && text[linechars] == '\n') {
            std::memcpy(out, text, linechars);
        } else {
            const void *lf = std::memchr(text, '\n', static_cast<std::size_t>(end - text));
            len = lf == nullptr ? static_cast<std::size_t>(end - text)
                                : static_cast<std::size_t>(static_cast<const unsigned char *>(lf) - text);
            std::memcpy(out, text, len);
        }
        out += len;
        text += len;
        if (text < end) {
            *out++ = '\r';
            *out++ = '\n';
            ++text;
        }
    }
    targetlen = static_cast<std::size_t>(out - target);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const pathchar *const *const paths = args(argc, argv);
    if (argc != 3) {
        std::printf("Usage: vexmarl source.gif target.txt\n");
        return EXIT_FAILURE;
    }
    const pathchar *const sourcename = paths[1];
    const pathchar *const targetname = paths[2];

    // The source is only read, so it is opened for reading only: read-only
    // files, read-only media and pipes can all be encoded. What it is comes
    // from the open file, not from its name, which may change meanwhile.
    fileinfo in{};
    fpin = opensource(sourcename);
    if (fpin == nullptr || !identify(fpin, in) || in.directory) {
        if (fpin != nullptr) {
            (void)std::fclose(fpin);
        }
        say("Cant open gifimage %s for reading\n", sourcename);
        return EXIT_FAILURE;
    }

    // The target is opened without being cut, and cut only once it is known
    // not to be the source: the same file under any name, a link to it, or
    // the FIFO or device the source was opened through. A FIFO, device or
    // terminal target has no length, and is written as it is.
    fileinfo out{};
    fpout = opentarget(targetname);
    const bool opened = fpout != nullptr && identify(fpout, out) && !samefile(in, out);
    if (!opened || (out.regular && !cut(fpout))) {
        if (fpout != nullptr) {
            (void)std::fclose(fpout);
        }
        (void)std::fclose(fpin);
        say("Cant open target file %s for writing\n", targetname);
        return EXIT_FAILURE;
    }
    ignoresigpipe();
    // Should either call fail, the stream keeps stdio's own buffering: the
    // run is slower but its bytes and its checks are the same.
    (void)std::setvbuf(fpin, inbuffer, _IOFBF, sizeof inbuffer);
    (void)std::setvbuf(fpout, nullptr, _IONBF, 0);

    unsigned char inbuf[blocksize];
    unsigned char outbuf[outbufsize];
    bool writefailed = false;
    for (;;) {
        const auto bytes_read = static_cast<std::int16_t>(std::fread(inbuf, 1, blocksize, fpin));
        const std::int16_t cnt = to64(inbuf, outbuf, bytes_read);
        if (!putlines(outbuf, cnt)) {
            writefailed = true;
            break;
        }
        // Tested after the write, so that the block which meets the end of
        // the source (or a failing read) is still encoded and written.
        if (std::feof(fpin) || std::ferror(fpin)) {
            break;
        }
    }

    if (!writefailed && !flushtarget()) {
        writefailed = true;
    }
    const bool readfailed = std::ferror(fpin) != 0;
    if (readfailed) {
        std::printf("Read error");
    }
    // Closing the target flushes what is still buffered; a failure there is
    // a failed write like any other.
    if (std::fclose(fpout) != 0) {
        writefailed = true;
    }
    if (writefailed) {
        say("Cant write target file %s\n", targetname);
    }
    // Nothing was written to the source, so closing it cannot lose data.
    (void)std::fclose(fpin);
    return readfailed || writefailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
