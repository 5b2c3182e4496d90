// Ring buffer benchmarks.
//
// RingBufferThroughput/<block>: a writer thread stores blocks with writebuf and a reader
// thread takes them out with waitforcondition/readbuf, through a 4 MiB ring buffer (the
// library's default size). Beside it, in the same iteration:
// - memcpy: one thread moves the same blocks the same way, from the same source into a
//   4 MiB area at the same cycling offsets and from there into a block-sized destination,
//   so the same bytes are copied the same number of times through buffers of the same
//   sizes, without a second thread or any lock. ratio = ring buffer / memcpy.
// - spsc: two threads hand the same blocks over through the same 4 MiB area with nothing
//   but two atomic positions and spinning (no mutex, no wake-up, no system call): what
//   moving the bytes from one core to another costs on this machine by itself.
//   ratio_spsc = ring buffer / spsc.
//
// WakeupLatency: the time from just before writebuf until a reader waiting in
// waitforcondition (no time-out) has returned, p50 and p99; beside it the same hand-over
// through a bare QMutex/QWaitCondition pair. ratio = ring buffer p99 / bare p99.
#include "stream/kq_fifo.h"

#include <QMutex>
#include <QWaitCondition>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int ringsize = 4194304;
constexpr size_t bytesperpass = 256u << 20;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Moves bytesperpass bytes through the ring buffer in blocks; returns the seconds taken.
double ringpass(kq_fifo& fifo, size_t block)
{
    std::vector<unsigned char> source(block, 0x5A), destination(block);
    const auto start = clock_type::now();
    std::thread writer([&] {
        for (size_t moved = 0; moved < bytesperpass; moved += block) {
            while (fifo.getcapacity() < static_cast<int>(block)) std::this_thread::yield();
            fifo.writebuf(source.data(), static_cast<unsigned int>(block));
        }
    });
    size_t taken = 0;
    while (taken < bytesperpass) {
        fifo.waitforcondition(1000);
        taken += static_cast<size_t>(fifo.readbuf(destination.data(), static_cast<unsigned int>(block)));
    }
    writer.join();
    benchmark::DoNotOptimize(destination.data());
    return seconds_since(start);
}

// The same blocks moved on one thread: into a ring-sized area at cycling offsets (in two
// pieces where a block crosses the end) and out of it again into a block-sized destination.
double memcpypass(std::vector<unsigned char>& area, size_t block)
{
    std::vector<unsigned char> source(block, 0x5A), destination(block);
    size_t offset = 0;
    const auto start = clock_type::now();
    for (size_t moved = 0; moved < bytesperpass; moved += block) {
        const size_t first = std::min(block, area.size() - offset);
        std::memcpy(area.data() + offset, source.data(), first);
        std::memcpy(area.data(), source.data() + first, block - first);
        benchmark::ClobberMemory();
        std::memcpy(destination.data(), area.data() + offset, first);
        std::memcpy(destination.data() + first, area.data(), block - first);
        benchmark::ClobberMemory();
        offset = (offset + block) % area.size();
    }
    benchmark::DoNotOptimize(area.data());
    benchmark::DoNotOptimize(destination.data());
    return seconds_since(start);
}

// The same two-thread hand-over with two atomic byte counters (each written by one side
// only, on cache lines of their own) and spinning instead of locks and a wait condition.
double spscpass(std::vector<unsigned char>& area, size_t block)
{
    struct alignas(64) counter { std::atomic<size_t> value{0}; };
    counter stored, taken;
    std::vector<unsigned char> source(block, 0x5A), destination(block);
    const size_t length = area.size();
    const auto start = clock_type::now();
    std::thread writer([&] {
        for (size_t moved = 0; moved < bytesperpass; moved += block) {
            while (moved + block - taken.value.load(std::memory_order_acquire) > length) {}
            const size_t offset = moved % length, first = std::min(block, length - offset);
            std::memcpy(area.data() + offset, source.data(), first);
            std::memcpy(area.data(), source.data() + first, block - first);
            stored.value.store(moved + block, std::memory_order_release);
        }
    });
    for (size_t done = 0; done < bytesperpass; done += block) {
        while (stored.value.load(std::memory_order_acquire) - done < block) {}
        const size_t offset = done % length, first = std::min(block, length - offset);
        std::memcpy(destination.data(), area.data() + offset, first);
        std::memcpy(destination.data() + first, area.data(), block - first);
        taken.value.store(done + block, std::memory_order_release);
    }
    writer.join();
    benchmark::DoNotOptimize(destination.data());
    return seconds_since(start);
}

void RingBufferThroughput(benchmark::State& state)
{
    const size_t block = static_cast<size_t>(state.range(0));
    kq_fifo fifo(ringsize);
    std::vector<unsigned char> area(static_cast<size_t>(fifo.getstoragelength()));
    double ringseconds = 0, memcpyseconds = 0, spscseconds = 0;
    for (auto _ : state) {
        const double r = ringpass(fifo, block);
        memcpyseconds += memcpypass(area, block);
        spscseconds += spscpass(area, block);
        ringseconds += r;
        state.SetIterationTime(r);
    }
    const double bytes = static_cast<double>(bytesperpass) * static_cast<double>(state.iterations());
    state.counters["ring_MBps"] = bytes / ringseconds / 1e6;
    state.counters["memcpy_MBps"] = bytes / memcpyseconds / 1e6;
    state.counters["spsc_MBps"] = bytes / spscseconds / 1e6;
    state.counters["ratio"] = memcpyseconds / ringseconds;
    state.counters["ratio_spsc"] = spscseconds / ringseconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(RingBufferThroughput)->Arg(4096)->Arg(65536)->UseManualTime()->Iterations(8)
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[k];
}

// Hands `rounds` wake-ups from this thread to a waiting reader; `wait` blocks the reader
// until the block is there, `post` stores it. Returns the latencies in microseconds.
template <class Wait, class Post, class Drain>
std::vector<double> handovers(int rounds, Wait wait, Post post, Drain drain)
{
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::atomic<int64_t> posted{0};
    std::vector<double> latencies(static_cast<size_t>(rounds));
    std::thread reader([&] {
        for (int round = 1; round <= rounds; ++round) {
            ready.store(round, std::memory_order_release);
            wait();
            const int64_t now = clock_type::now().time_since_epoch().count();
            latencies[static_cast<size_t>(round - 1)] =
                static_cast<double>(now - posted.load(std::memory_order_acquire)) / 1000.0;
            drain();
            done.store(round, std::memory_order_release);
        }
    });
    for (int round = 1; round <= rounds; ++round) {
        while (ready.load(std::memory_order_acquire) < round) {}
        // Give the reader time to fall asleep in its wait.
        const auto settle = clock_type::now() + std::chrono::microseconds(200);
        while (clock_type::now() < settle) {}
        posted.store(clock_type::now().time_since_epoch().count(), std::memory_order_release);
        post();
        while (done.load(std::memory_order_acquire) < round) {}
    }
    reader.join();
    return latencies;
}

void WakeupLatency(benchmark::State& state)
{
    static_assert(std::is_same<clock_type::duration, std::chrono::nanoseconds>::value, "ns clock");
    const int rounds = 5000;
    std::vector<double> ring, bare;
    for (auto _ : state) {
        kq_fifo fifo(0);
        unsigned char block[4096] = {};
        auto r = handovers(rounds,
            [&] { fifo.waitforcondition(UINT_MAX); },
            [&] { fifo.writebuf(block, sizeof block); },
            [&] { fifo.readbuf(block, sizeof block); });
        ring.insert(ring.end(), r.begin(), r.end());

        QMutex mutex;
        QWaitCondition condition;
        bool stored = false;
        auto b = handovers(rounds,
            [&] { mutex.lock(); if (!stored) condition.wait(&mutex); stored = false; mutex.unlock(); },
            [&] { mutex.lock(); stored = true; condition.wakeAll(); mutex.unlock(); },
            [] {});
        bare.insert(bare.end(), b.begin(), b.end());
    }
    state.counters["ring_p50_us"] = percentile(ring, 0.50);
    state.counters["ring_p99_us"] = percentile(ring, 0.99);
    state.counters["bare_p50_us"] = percentile(bare, 0.50);
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["ratio_p99"] = percentile(ring, 0.99) / percentile(bare, 0.99);
}
BENCHMARK(WakeupLatency)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
