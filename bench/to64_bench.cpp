// The encoder alone, on the driver's full 1080-byte blocks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "to64.h"

namespace {

void to64_block(benchmark::State &state)
{
    const auto n = static_cast<std::int16_t>(state.range(0));
    unsigned char inbuf[1080];
    unsigned char outbuf[2000];
    std::mt19937 rng(1);
    for (auto &b : inbuf) {
        b = static_cast<unsigned char>(rng());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(inbuf);
        benchmark::DoNotOptimize(to64(inbuf, outbuf, n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

BENCHMARK(to64_block)->Arg(1080)->Arg(340);

} // namespace

BENCHMARK_MAIN();
