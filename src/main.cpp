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

// Where messages go: standard output, or standard error when standard
// output is the source or the target, or nowhere (null) when both are.
std::FILE *messages(bool outisdata, bool errisdata)
{
    return !outisdata ? stdout : !errisdata ? stderr : nullptr;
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

} // namespace

int main(int argc, char **argv)
{
    openstreams();
    const pathchar *const *const paths = args(argc, argv);
    if (argc != 3) {
        std::printf("Usage: vexmarl source.gif target.txt\n");
        return EXIT_FAILURE;
    }
    const pathchar *const sourcename = paths[1];
    const pathchar *const targetname = paths[2];

    // The program's own words never go into its data, whatever the shell
    // made of standard output and error: each is compared with the source
    // and the target as they are identified. A stream that cannot be
    // identified is the same as no file.
    fileinfo stdoutinfo{};
    fileinfo stderrinfo{};
    (void)identify(stdout, stdoutinfo);
    (void)identify(stderr, stderrinfo);
    bool outisdata = false;
    bool errisdata = false;

    // The source is only read, so it is opened for reading only: read-only
    // files, read-only media and pipes can all be encoded. What it is comes
    // from the open file, not from its name, which may change meanwhile.
    fileinfo in{};
    fpin = opensource(sourcename);
    if (fpin == nullptr || !identify(fpin, in) || in.kind == filekind::directory) {
        if (fpin != nullptr) {
            (void)std::fclose(fpin);
        }
        // Neither file is open: what their names reach decides.
        outisdata = reaches(sourcename, stdoutinfo) || reaches(targetname, stdoutinfo);
        errisdata = reaches(sourcename, stderrinfo) || reaches(targetname, stderrinfo);
        say(messages(outisdata, errisdata), "Cant open gifimage %s for reading\n", sourcename);
        return EXIT_FAILURE;
    }
    outisdata = samefile(in, stdoutinfo);
    errisdata = samefile(in, stderrinfo);

    // The target is opened without being cut, and cut only once it is known
    // not to be the source: the same file under any name, a link to it, or
    // the FIFO or disk the source was opened through. Standard output as
    // the target is written through its own descriptor, where the shell
    // put it: > has cut it already, and >> appends. Any other target that
    // has a length is cut; a FIFO or a device is written as it is.
    fileinfo out{};
    fpout = opentarget(targetname);
    bool opened = fpout != nullptr && identify(fpout, out);
    if (!opened && reaches(targetname, stdoutinfo)) {
        // Standard output by its name, though it cannot be opened again
        // (a socket, or a file the shell holds without sharing it): it is
        // written through standard output all the same.
        out = stdoutinfo;
        opened = true;
    }
    outisdata = outisdata || (opened ? samefile(out, stdoutinfo) : reaches(targetname, stdoutinfo));
    errisdata = errisdata || (opened ? samefile(out, stderrinfo) : reaches(targetname, stderrinfo));
    opened = opened && !mustrefuse(in, out);
    if (opened && samefile(out, stdoutinfo)) {
        if (fpout != nullptr) {
            (void)std::fclose(fpout);
        }
        fpout = openstdout();
        opened = fpout != nullptr;
    } else if (opened && out.kind == filekind::regular) {
        opened = cut(fpout);
    }
    if (!opened) {
        if (fpout != nullptr) {
            (void)std::fclose(fpout);
        }
        (void)std::fclose(fpin);
        say(messages(outisdata, errisdata), "Cant open target file %s for writing\n", targetname);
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
    std::FILE *const report = messages(outisdata, errisdata);
    if (readfailed && report != nullptr) {
        (void)std::fputs("Read error", report);
    }
    // Closing the target flushes what is still buffered; a failure there is
    // a failed write like any other.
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
