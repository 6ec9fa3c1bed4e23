// RUNTIME.COM: the contracts of vexmarl's MS-DOS runtime that no run of
// the program can show from outside, checked on DOS itself. Prints what
// is wrong, and ends with ERRORLEVEL 1 if anything is; prints nothing and
// ends with 0 if all is well. Run it in a folder with a file RT.TMP.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dos.h"

namespace {

bool failed = false;

void wrong(const char *what)
{
    (void)std::fprintf(stdout, "%s\n", what);
    failed = true;
}

} // namespace

int main(int /*argc*/, char ** /*argv*/)
{
    // A stream whose write failed is still closed: the handle is free
    // once fclose returns, and fclose tells of the failure.
    const int handle = dos::open("RT.TMP", 0);
    std::FILE *f = handle < 0 ? nullptr : dos::stream(handle, true);
    if (f == nullptr) {
        wrong("RT.TMP cannot be opened");
        return EXIT_FAILURE;
    }
    const char byte = 'x';
    if (std::fwrite(&byte, 1, 1, f) != 0 || std::ferror(f) == 0) {
        wrong("a write to a handle open for reading did not fail");
    }
    if (std::fclose(f) != EOF) {
        wrong("fclose of a stream whose write failed did not fail");
    }
    if (dos::close(handle)) {
        wrong("fclose of a stream whose write failed left its handle open");
    }
    // 64-bit quotients, which the compiler leaves to the runtime here.
    const struct {
        std::uint64_t n, d, q;
    } quotients[] = {
        {0, 3, 0}, {5, 7, 0}, {10000000002ULL, 3, 3333333334ULL}, {~std::uint64_t{0}, 18, 1024819115206086200ULL},
        {4294967296ULL * 5 + 1, 4294967296ULL, 5},
    };
    for (const auto &c : quotients) {
        volatile std::uint64_t n = c.n;
        volatile std::uint64_t d = c.d;
        if (n / d != c.q) {
            wrong("a 64-bit quotient is wrong");
        }
    }
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
