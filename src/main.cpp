// vexmarl: writes the base64 text of a source file to a target file, in
// lines of 72 characters that end CR LF.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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

// The most lines one block can hold: one CR is added to each.
constexpr std::int16_t blocklines = (blocksize + linebytes - 1) / linebytes;

// Writes cnt bytes of encoded text with each LF stored as CR LF. The target
// is a binary stream and the CR is ours, so that its bytes are the same on
// every system: a text stream would add a second CR where it translates LF
// itself. Returns false when the write fails.
bool putlines(const unsigned char *outbuf, std::int16_t cnt)
{
    unsigned char crlfbuf[outbufsize + blocklines];
    std::int16_t n = 0;
    for (std::int16_t i = 0; i < cnt; ++i) {
        if (outbuf[i] == '\n') {
            crlfbuf[n++] = '\r';
        }
        crlfbuf[n++] = outbuf[i];
    }
    const std::size_t bytes_written = std::fwrite(crlfbuf, 1, static_cast<std::size_t>(n), fpout);
    return bytes_written == static_cast<std::size_t>(n);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::printf("Usage: vexmarl source.gif target.txt\n");
        return EXIT_FAILURE;
    }

    // The source is only read, so it is opened for reading only: read-only
    // files, read-only media and pipes can all be encoded.
    std::error_code ec;
    fpin = std::fopen(argv[1], "rb");
    if (fpin == nullptr || std::filesystem::is_directory(argv[1], ec)) {
        std::printf("Cant open gifimage %s for reading\n", argv[1]);
        return EXIT_FAILURE;
    }

    // Opening the target cuts it to length 0, so a target that is the source
    // under another name (the same path, a hard or a symbolic link) would
    // destroy the very file we are about to read.
    if (std::filesystem::equivalent(argv[1], argv[2], ec)) {
        std::printf("Cant open target file %s for writing\n", argv[2]);
        return EXIT_FAILURE;
    }
    fpout = std::fopen(argv[2], "wb");
    if (fpout == nullptr) {
        std::printf("Cant open target file %s for writing\n", argv[2]);
        return EXIT_FAILURE;
    }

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
        std::printf("Cant write target file %s\n", argv[2]);
    }
    std::fclose(fpin);
    return readfailed || writefailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
