// The processing chain's cost per line of 2048 pixels with every step on (stored dark,
// nonlinearity, averaging, boxcar, absorbance against a reference), beside a plain copy of
// the line (the floor) and the chain with no step but averaging.
#include "ProcessingChain.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace kelvane_spectra;

namespace {

constexpr std::size_t kPixels = 2048;
constexpr std::size_t kAverage = 10;

std::vector<std::uint16_t> lines(std::size_t count)
{
    std::vector<std::uint16_t> out(count * kPixels);
    std::mt19937 rng(1);
    for (auto& v : out)
        v = static_cast<std::uint16_t>(1000 + rng() % 30000);
    return out;
}

ChainOptions every_step()
{
    ChainOptions o;
    o.pixels = kPixels;
    o.dark.assign(kPixels, 300.0);
    o.nonlinearity = Polynomial({1.0, -1e-6, 1e-12});
    o.boxcar = 5;
    o.quantity = Quantity::absorbance;
    o.reference.assign(kPixels, 20000.0);
    return o;
}

void BM_CopyLine(benchmark::State& state)
{
    const auto data = lines(kAverage);
    std::vector<std::uint16_t> copy(kPixels);
    std::size_t l = 0;
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data() + (l++ % kAverage) * kPixels, kPixels * 2);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void run_chain(benchmark::State& state, ChainOptions options)
{
    const auto data = lines(kAverage);
    ProcessingChain chain(std::move(options));
    std::size_t l = 0;
    for (auto _ : state) {
        chain.add_line(data.data() + (l % kAverage) * kPixels);
        if (++l % kAverage == 0)
            benchmark::DoNotOptimize(chain.finish());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ChainAveragingOnly(benchmark::State& state)
{
    ChainOptions o;
    o.pixels = kPixels;
    run_chain(state, o);
}

void BM_ChainEveryStep(benchmark::State& state)
{
    run_chain(state, every_step());
}

} // namespace

BENCHMARK(BM_CopyLine);
BENCHMARK(BM_ChainAveragingOnly);
BENCHMARK(BM_ChainEveryStep);
BENCHMARK_MAIN();
