// libFuzzer target: any block of 0 to 1080 bytes must encode to exactly
// the count the format gives, in sound lines that decode back to the
// block, and every kernel this CPU runs must give the scalar path's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode64.h"
#include "lines.h"
#include "to64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 1080) {
        size = 1080;
    }
    // Exactly sized copies, so that the sanitizer sees any read or write
    // past the block or the count.
    const std::vector<unsigned char> in(data, data + size);
    std::vector<unsigned char> out(static_cast<std::size_t>(to64size(static_cast<std::int32_t>(size))));
    const std::int16_t cnt = to64(in.data(), out.data(), static_cast<std::int16_t>(size));
    if (cnt != to64size(static_cast<std::int32_t>(size))) {
        std::abort();
    }
    std::vector<unsigned char> back;
    if (!decode64(std::string(out.begin(), out.end()), back).empty() || back != in) {
        std::abort();
    }
    std::vector<unsigned char> reference(out.size());
    (void)encodewith(lines_scalar, in.data(), reference.data(), static_cast<std::int16_t>(size));
    kernelentry list[maxkernels];
    const int n = kernels(list);
    for (int k = 0; k < n; ++k) {
        if (!list[k].runs) {
            continue;
        }
        std::vector<unsigned char> text(out.size());
        if (encodewith(list[k].lines, in.data(), text.data(), static_cast<std::int16_t>(size)) != cnt ||
            text != reference) {
            std::abort();
        }
    }
    if (out != reference) {
        std::abort();
    }
    return 0;
}
