// The encoder alone, on the driver's full 1080-byte blocks and a short
// last one: to64 with the kernel it chose, each kernel this CPU runs, and
// memcpy of the same blocks as the yardstick.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "lines.h"
#include "to64.h"

namespace {

// 1080 bytes are 20 whole lines of 54, whose text is 20 x 73 = 1460 bytes, so outbuf has room to
// spare.
unsigned char inbuf[1080];
unsigned char outbuf[2000];

void fill()
{
    // The fixed seed gives every benchmark and every run the same bytes, so their times can be
    // compared.
    std::mt19937 rng(1);
    for (auto &b : inbuf) {
        b = static_cast<unsigned char>(rng());
    }
}

void to64_block(benchmark::State &state)
{
    const auto n = static_cast<std::int16_t>(state.range(0));
    for (auto _ : state) {
        // The compiler must take inbuf as changed on each pass, so it cannot encode once and reuse
        // the result; the clobber below keeps the stores to outbuf.
        benchmark::DoNotOptimize(inbuf);
        benchmark::DoNotOptimize(to64(inbuf, outbuf, n));
        benchmark::ClobberMemory();
    }
    // Counts source bytes, not text, so the rates compare directly with memcpy's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
// 340 is 6 lines of 54 and 16 bytes over, which times the unfinished line and its padding too.
BENCHMARK(to64_block)->Arg(1080)->Arg(340);

void kernel_block(benchmark::State &state, linekernel lines)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(inbuf);
        benchmark::DoNotOptimize(encodewith(lines, inbuf, outbuf, 1080));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1080);
}

void memcpy_block(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(inbuf);
        std::memcpy(outbuf, inbuf, 1080);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1080);
}
BENCHMARK(memcpy_block);

} // namespace

int main(int argc, char **argv)
{
    fill();
    kernelentry list[maxkernels];
    const int n = kernels(list);
    for (int k = 0; k < n; ++k) {
        // A kernel this CPU lacks the instructions for would fault.
        if (list[k].runs) {
            benchmark::RegisterBenchmark(
                (std::string("kernel_") + list[k].name + "/1080").c_str(), kernel_block, list[k].lines);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
