// vexmarl's runtime for MS-DOS, a .COM program in one 64 KiB segment: the
// int 21h calls, the streams, the memory and string functions, and the
// start-up that hands main its arguments. It gives the shared sources
// exactly what they call, each with the contract the C standard gives it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dos.h"

// ---- int 21h

extern "C" {
volatile unsigned char breakseen;
}

namespace dos {

unsigned short lasterror;

namespace {

// One int 21h call: AX, BX, CX, DX and SI in, AX and DX out, and the
// carry flag, which DOS sets on failure with the error code in AX.
struct regs {
    unsigned short ax, bx, cx, dx, si, di;
};

bool int21(regs &r)
{
    bool failed = false;
    asm volatile("int $0x21"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=@ccc"(failed)
                 :
                 : "memory");
    if (failed) {
        lasterror = r.ax;
    }
    return !failed;
}

unsigned short offset(const void *p)
{
    return static_cast<unsigned short>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

int open(const char *path, unsigned char mode)
{
    regs r{static_cast<unsigned short>(0x3D00 | mode), 0, 0, offset(path), 0, 0};
    return int21(r) ? r.ax : -1;
}

int createnew(const char *path)
{
    regs r{0x5B00, 0, 0, offset(path), 0, 0};
    return int21(r) ? r.ax : -1;
}

bool close(int handle)
{
    regs r{0x3E00, static_cast<unsigned short>(handle), 0, 0, 0, 0};
    return int21(r);
}

bool remove(const char *path)
{
    regs r{0x4100, 0, 0, offset(path), 0, 0};
    return int21(r);
}

int dup(int handle)
{
    regs r{0x4500, static_cast<unsigned short>(handle), 0, 0, 0, 0};
    return int21(r) ? r.ax : -1;
}

long read(int handle, void *to, unsigned short n)
{
    // Once Ctrl-C or Ctrl-Break has been pressed, no read succeeds: the
    // run ends as one whose source could not be read to its end, with its
    // target closed on what was written.
    if (breakseen != 0) {
        lasterror = interrupted;
        return -1;
    }
    regs r{0x3F00, static_cast<unsigned short>(handle), n, offset(to), 0, 0};
    return int21(r) ? long{r.ax} : -1;
}

long write(int handle, const void *from, unsigned short n)
{
    if (n == 0) {
        return 0;
    }
    regs r{0x4000, static_cast<unsigned short>(handle), n, offset(from), 0, 0};
    return int21(r) ? long{r.ax} : -1;
}

bool cut(int handle, std::uint64_t length)
{
    // DOS's files end below 4 GiB.
    if (length > 0xFFFFFFFFU ||
        seek(handle, static_cast<std::int64_t>(length), 0) != static_cast<std::int64_t>(length)) {
        return false;
    }
    regs r{0x4000, static_cast<unsigned short>(handle), 0, 0, 0, 0};
    return int21(r);
}

std::int64_t seek(int handle, std::int64_t offset32, unsigned char whence)
{
    const auto o = static_cast<std::uint32_t>(offset32);
    regs r{static_cast<unsigned short>(0x4200 | whence),
           static_cast<unsigned short>(handle),
           static_cast<unsigned short>(o >> 16),
           static_cast<unsigned short>(o),
           0,
           0};
    if (!int21(r)) {
        return -1;
    }
    return std::int64_t{std::uint32_t{r.dx} << 16 | r.ax};
}

int deviceinfo(int handle)
{
    regs r{0x4400, static_cast<unsigned short>(handle), 0, 0, 0, 0};
    return int21(r) ? r.dx : -1;
}

bool setdeviceinfo(int handle, unsigned char info)
{
    regs r{0x4401, static_cast<unsigned short>(handle), 0, info, 0, 0};
    return int21(r);
}

bool truename(const char *path, char (&out)[128])
{
    regs r{0x6000, 0, 0, 0, offset(path), offset(out)};
    return int21(r);
}

namespace {
// The disk transfer area that a find fills: the file's length is at 26.
unsigned char dta[128];
} // namespace

bool findfile(const char *path, std::uint32_t &length)
{
    regs set{0x1A00, 0, 0, offset(dta), 0, 0};
    (void)int21(set);
    // Attributes: read-only, hidden, system and archive files; no folder.
    regs r{0x4E00, 0, 0x07, offset(path), 0, 0};
    if (!int21(r)) {
        return false;
    }
    length = std::uint32_t{dta[26]} | std::uint32_t{dta[27]} << 8 | std::uint32_t{dta[28]} << 16 |
             std::uint32_t{dta[29]} << 24;
    return true;
}

void exit(int status)
{
    regs r{static_cast<unsigned short>(0x4C00 | (status & 0xFF)), 0, 0, 0, 0, 0};
    (void)int21(r);
    for (;;) {
    }
}

} // namespace dos

// ---- memory and strings, which the compiler may also call itself

extern "C" {

void *memcpy(void *to, const void *from, std::size_t n)
{
    auto *d = static_cast<unsigned char *>(to);
    const auto *s = static_cast<const unsigned char *>(from);
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return to;
}

void *memmove(void *to, const void *from, std::size_t n)
{
    auto *d = static_cast<unsigned char *>(to);
    const auto *s = static_cast<const unsigned char *>(from);
    if (d <= s || d >= s + n) {
        return memcpy(to, from, n);
    }
    while (n-- > 0) {
        d[n] = s[n];
    }
    return to;
}

void *memset(void *to, int c, std::size_t n)
{
    auto *d = static_cast<unsigned char *>(to);
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return to;
}

// A 64-bit quotient, which the compiler calls for on a 32-bit machine:
// one bit a step, the remainder shifted in from the top.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
std::uint64_t __udivdi3(std::uint64_t n, std::uint64_t d)
{
    std::uint64_t q = 0;
    std::uint64_t r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r = r << 1 | (n >> bit & 1U);
        if (r >= d) {
            r -= d;
            q |= std::uint64_t{1} << bit;
        }
    }
    return q;
}

int memcmp(const void *a, const void *b, std::size_t n)
{
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

void *memchr(const void *s, int c, std::size_t n)
{
    const auto *p = static_cast<const unsigned char *>(s);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == static_cast<unsigned char>(c)) {
            return const_cast<unsigned char *>(p + i);
        }
    }
    return nullptr;
}

std::size_t strlen(const char *s)
{
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

int strcmp(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
}

// ---- streams

namespace {

// The three standard streams, whose messages are text, and room for the
// source, the target and their stand-ins.
std::FILE streams[8] = {
    {0, true, false, false, false, nullptr, 0, 0, 0},
    {1, true, true, false, false, nullptr, 0, 0, 0},
    {2, true, true, false, false, nullptr, 0, 0, 0},
    {-1, false, false, false, false, nullptr, 0, 0, 0},
    {-1, false, false, false, false, nullptr, 0, 0, 0},
    {-1, false, false, false, false, nullptr, 0, 0, 0},
    {-1, false, false, false, false, nullptr, 0, 0, 0},
    {-1, false, false, false, false, nullptr, 0, 0, 0},
};

// The largest piece one call moves: well under 64 KiB, and even.
constexpr std::size_t piece = 0x8000;

// Writes n bytes, all or fail: a short write (a full disk) is a failure.
bool writeall(int handle, const unsigned char *from, std::size_t n)
{
    while (n > 0) {
        const auto chunk = static_cast<unsigned short>(n < piece ? n : piece);
        if (dos::write(handle, from, chunk) != chunk) {
            return false;
        }
        from += chunk;
        n -= chunk;
    }
    return true;
}

} // namespace

std::FILE *const stdin = &streams[0];
std::FILE *const stdout = &streams[1];
std::FILE *const stderr = &streams[2];

namespace dos {

std::FILE *stream(int handle, bool writing)
{
    for (std::FILE &f : streams) {
        if (&f > stderr && f.handle < 0) {
            f = std::FILE{handle, false, writing, false, false, nullptr, 0, 0, 0};
            return &f;
        }
    }
    return nullptr;
}

} // namespace dos

namespace std {

size_t fread(void *to, size_t size, size_t n, FILE *f)
{
    auto *out = static_cast<unsigned char *>(to);
    const size_t want = size * n;
    size_t got = 0;
    while (got < want && !f->eof && !f->error) {
        if (f->buf != nullptr && f->pos < f->len) {
            const size_t take = want - got < f->len - f->pos ? want - got : f->len - f->pos;
            memcpy(out + got, f->buf + f->pos, take);
            f->pos += take;
            got += take;
            continue;
        }
        // Straight into the caller's memory when unbuffered, else refill.
        unsigned char *into = f->buf != nullptr ? f->buf : out + got;
        const size_t room = f->buf != nullptr ? f->size : want - got;
        const long r = dos::read(f->handle, into, static_cast<unsigned short>(room < piece ? room : piece));
        if (r < 0) {
            f->error = true;
        } else if (r == 0) {
            f->eof = true;
        } else if (f->buf != nullptr) {
            f->pos = 0;
            f->len = static_cast<size_t>(r);
        } else {
            got += static_cast<size_t>(r);
        }
    }
    return size == 0 ? 0 : got / size;
}

size_t fwrite(const void *from, size_t size, size_t n, FILE *f)
{
    const auto *in = static_cast<const unsigned char *>(from);
    const size_t want = size * n;
    if (f->error || !f->writing) {
        f->error = true;
        return 0;
    }
    // A text stream writes each LF as CR LF, in runs between them.
    size_t done = 0;
    while (done < want) {
        size_t run = want - done;
        if (f->text) {
            const void *lf = memchr(in + done, '\n', run);
            run = lf != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - (in + done))
                                : run;
        }
        if (!writeall(f->handle, in + done, run)) {
            f->error = true;
            break;
        }
        done += run;
        if (done < want) {
            static const unsigned char crlf[] = {'\r', '\n'};
            if (!writeall(f->handle, crlf, 2)) {
                f->error = true;
                break;
            }
            ++done;
        }
    }
    return size == 0 ? 0 : done / size;
}

int fflush(FILE *f)
{
    return f->error ? EOF : 0;
}

// The handle is closed whatever happened on the stream before: a failed
// write must not leave it open, so that DOS brings the file's entry up to
// date with what was written.
int fclose(FILE *f)
{
    const bool closed = f->handle >= 0 && dos::close(f->handle);
    f->handle = -1;
    return closed && !f->error ? 0 : EOF;
}

int feof(FILE *f)
{
    return f->eof ? 1 : 0;
}

int ferror(FILE *f)
{
    return f->error ? 1 : 0;
}

// A reading stream takes the buffer given; writes are never held back.
int setvbuf(FILE *f, char *buf, int mode, size_t size)
{
    if (!f->writing && mode == _IOFBF && buf != nullptr && size > 0) {
        f->buf = reinterpret_cast<unsigned char *>(buf);
        f->size = size;
        f->pos = 0;
        f->len = 0;
    }
    return 0;
}

int fprintf(FILE *f, const char *format, const char *s)
{
    int written = 0;
    for (const char *c = format; *c != '\0'; ++c) {
        const char *piece1 = c;
        size_t n = 1;
        if (c[0] == '%' && c[1] == 's') {
            piece1 = s;
            n = strlen(s);
            ++c;
        }
        if (fwrite(piece1, 1, n, f) != n) {
            return -1;
        }
        written += static_cast<int>(n);
    }
    return written;
}

} // namespace std

// ---- start-up

namespace {

// DOS passes at most 126 characters of command line, after the program's
// name, in the program segment prefix at 80h: a length and the text,
// ended by a CR. A line that long may have been cut, and a cut name must
// never be opened: the arguments are then left out, which gives the
// usage line.
constexpr std::size_t tailmax = 126;
char tail[tailmax + 1];
char name[] = "VEXMARL";
char *argv[tailmax / 2 + 2];

int arguments()
{
    // The prefix is at a fixed offset, which the compiler is not told, so
    // that it does not take the pointer for one to no object.
    const volatile unsigned char *psp = nullptr;
    asm("" : "=r"(psp) : "0"(0x80));
    std::size_t len = psp[0];
    argv[0] = name;
    if (len >= tailmax) {
        return 0;
    }
    for (std::size_t i = 0; i < len; ++i) {
        tail[i] = static_cast<char>(psp[1 + i]);
    }
    tail[len] = '\0';
    int argc = 1;
    for (std::size_t i = 0; i < len;) {
        while (i < len && (tail[i] == ' ' || tail[i] == '\t')) {
            tail[i++] = '\0';
        }
        if (i < len) {
            argv[argc++] = tail + i;
        }
        while (i < len && tail[i] != ' ' && tail[i] != '\t') {
            ++i;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

} // namespace

extern "C" {
using initializer = void (*)();
extern initializer initstart[];
extern initializer initend[];
extern char **startargv;
char **startargv = argv;

// Entered from the start-up code with the segments, the stack and the
// BSS set: takes the arguments and runs the static initialisers, and
// returns argc for the start-up code to call main with, and argv in
// startargv.
int cstart()
{
    const int argc = arguments();
    for (initializer *i = initstart; i != initend; ++i) {
        (*i)();
    }
    return argc;
}

// Called with main's result: ends the program with it as the ERRORLEVEL.
[[noreturn]] void cexit(int status)
{
    dos::exit(status);
}
}
