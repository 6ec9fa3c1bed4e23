// vexmarl: writes the base64 text of a source file to a target file, in
// lines of 72 characters that end CR LF.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system.h"
#include "to64.h"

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

// Both streams get buffers of static storage, of the system's size, so
// that a run makes few system calls and takes nothing from the heap. The
// source's is stdio's own; the target's is ours, filled with CR LF text
// by putlines and written out whole, so that the text is copied once on
// its way out.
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

// Whether a source that is also the target must be refused: a regular
// file would be cut or overwritten while it is read, and a FIFO or a block
// device would lose its data or feed the program its own output. A
// character device (a terminal, /dev/null) read and written at once loses
// nothing.
bool mustrefuse(const fileinfo &in, const fileinfo &out)
{
    return samefile(in, out) &&
           (out.kind == filekind::regular || out.kind == filekind::fifo || out.kind == filekind::block);
}

// Standard output or error as the run found it as it started.
struct stdstream {
    int number; // 1 or 2
    std::FILE *file;
    bool seen; // info says what it is; if not, it may be anything
    fileinfo info;
};

// Whether a message may go to a standard stream, given the files the run
// has open and the names it could not open: never into the source or the
// target. A terminal or another character device takes any message, for
// nothing on it can be lost. A stream the program was started without
// (none, or the directory that stands in for it) takes none, nor does one
// the system cannot say anything of, for it may be either file. Any other
// stream takes a message unless it is one of the open files, or a name
// reaches it, or may.
bool cantake(const stdstream &s, const fileinfo *const *open, int nopen, const pathchar *const *names,
             int nnames)
{
    if (!s.seen || s.info.kind == filekind::directory || s.info.kind == filekind::none) {
        return false;
    }
    if (s.info.kind == filekind::character) {
        return true;
    }
    for (int k = 0; k < nopen; ++k) {
        if (mayshare(s.info, *open[k])) {
            return false;
        }
    }
    for (int k = 0; k < nnames; ++k) {
        if (reaches(names[k], s.info) != match::no) {
            return false;
        }
    }
    return true;
}

// Where messages go: standard output, or else standard error, or else
// nowhere (null), where the exit status alone tells.
std::FILE *messages(const stdstream (&streams)[2], const fileinfo *const *open, int nopen,
                    const pathchar *const *names, int nnames)
{
    for (int k = 0; k < 2; ++k) {
        if (cantake(streams[k], open, nopen, names, nnames)) {
            return streams[k].file;
        }
    }
    return nullptr;
}

// The source, open for reading, and what it is in info; null if it cannot
// be opened or is a directory. It is opened for reading only: read-only
// files, read-only media and pipes can all be encoded. What it is comes
// from the open file, not from its name, which may change meanwhile. A
// name that reaches standard input but cannot be opened again (a socket)
// is read through standard input, which only then is looked at.
std::FILE *opensourcefor(const pathchar *name, fileinfo &info)
{
    std::FILE *f = opensource(name);
    fileinfo in{};
    if (f == nullptr && identify(stdin, in) && reaches(name, in) == match::yes) {
        f = openstream(0);
    }
    if (f != nullptr && (!identify(f, info) || info.kind == filekind::directory)) {
        (void)std::fclose(f);
        f = nullptr;
    }
    return f;
}

// The target for the source in, open for writing and ready for the text,
// and what it is in out; null if it cannot be opened or is refused.
//
// A target that is standard output or error, by its name or as the file
// the stream goes to, is written through that stream as the shell opened
// it: > has cut it already, >> appends, and a socket cannot be opened
// again. Any other target is opened without being cut, and cut only once
// it is known not to be the source (the same file under any name, a link
// to it, the FIFO or disk the source was opened through) and is this
// run's alone. A regular target is not cut where a standard stream could
// not be identified, for it may be that stream. A FIFO or a device is
// written as it is.
std::FILE *opentargetfor(const pathchar *name, const fileinfo &in, const stdstream (&streams)[2],
                         fileinfo &out)
{
    int through = streamnamed(name);
    std::FILE *f = nullptr;
    bool seen = false; // out says what f is
    if (through < 0) {
        f = opentarget(name);
        seen = f != nullptr && identify(f, out);
        for (int k = 0; k < 2 && through < 0; ++k) {
            const stdstream &s = streams[k];
            if (s.seen &&
                (seen ? samefile(out, s.info) : f == nullptr && reaches(name, s.info) == match::yes)) {
                through = s.number;
            }
        }
        if (through >= 0 && f != nullptr) {
            (void)std::fclose(f);
        }
    }
    if (through >= 0) {
        f = openstream(through);
        seen = f != nullptr && identify(f, out);
    }
    if (f == nullptr) {
        return nullptr;
    }
    bool ready =
        seen && out.kind != filekind::directory && out.kind != filekind::none && !mustrefuse(in, out);
    if (ready && through < 0 && out.kind == filekind::regular) {
        ready = streams[0].seen && streams[1].seen && lock(f) && cut(f);
    }
    if (!ready) {
        (void)std::fclose(f);
        return nullptr;
    }
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    ignoresignals();
    openstreams();
    const pathchar *const *const paths = args(argc, argv);
    stdstream streams[2] = {{1, stdout, false, {}}, {2, stderr, false, {}}};
    for (stdstream &s : streams) {
        s.seen = identify(s.file, s.info);
    }

    if (argc != 3) {
        // No file is opened; a stream that one of the names given reaches
        // takes no message.
        const int nnames = argc > 1 ? argc - 1 : 0;
        std::FILE *const report = messages(streams, nullptr, 0, nnames > 0 ? paths + 1 : nullptr, nnames);
        if (report != nullptr) {
            (void)std::fputs("Usage: vexmarl source.gif target.txt\n", report);
        }
        return EXIT_FAILURE;
    }
    const pathchar *const sourcename = paths[1];
    const pathchar *const targetname = paths[2];

    fileinfo in{};
    fpin = opensourcefor(sourcename, in);
    if (fpin == nullptr) {
        say(messages(streams, nullptr, 0, paths + 1, 2), "Cant open gifimage %s for reading\n", sourcename);
        return EXIT_FAILURE;
    }

    fileinfo out{};
    fpout = opentargetfor(targetname, in, streams, out);
    if (fpout == nullptr) {
        const fileinfo *const source[] = {&in};
        say(messages(streams, source, 1, paths + 2, 1), "Cant open target file %s for writing\n", targetname);
        (void)std::fclose(fpin);
        return EXIT_FAILURE;
    }
    const fileinfo *const both[] = {&in, &out};
    std::FILE *const report = messages(streams, both, 2, nullptr, 0);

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
    if (readfailed && report != nullptr) {
        (void)std::fputs("Read error", report);
    }
    // Closing the target flushes what is still buffered, and lets a run
    // that waits for it go on; a failure there is a failed write like any
    // other.
    if (std::fclose(fpout) != 0) {
        writefailed = true;
    }
    if (writefailed) {
        say(report, "Cant write target file %s\n", targetname);
    }
    // Nothing was written to the source, so closing it cannot lose data.
    (void)std::fclose(fpin);
    return readfailed || writefailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
