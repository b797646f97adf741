// Random bytes from the process generator: the latency of generate(32), alone
// and from several threads, and what the sampling thread costs at its
// configured rate (10 ms period) while nobody asks for bytes. The sampler's
// figure is process CPU time: it includes the timer thread and the wake-ups.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "crypto/grandom.h"
#include "platform/system_state.h"

using corvan::crypto::GRandomGenerator;
using corvan::crypto::processRngPool;

namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Generate32(benchmark::State& state) {
    if (!GRandomGenerator::start()) {
        state.SkipWithError("the generator did not start");
        return;
    }
    uint8_t out[32];
    for (auto _ : state) {
        GRandomGenerator::generate(out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32);
}
BENCHMARK(BM_Generate32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generate32)->Unit(benchmark::kMicrosecond)->Threads(4)->UseRealTime();

// The pieces of one collection: the machine-wide sample and a whole Collect
// with the generator's sources (kernel bytes and system information).
void BM_SystemInfoSample(benchmark::State& state) {
    corvan::platform::SystemInfoSampler sampler;
    uint8_t out[corvan::platform::kSystemInfoSize];
    for (auto _ : state) {
        sampler.sample(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SystemInfoSample)->Unit(benchmark::kMicrosecond);

void BM_Collect(benchmark::State& state) {
    corvan::crypto::RngSettings settings;
    settings.cspSource = true;
    settings.systemInfoSource = true;
    corvan::crypto::RngPool pool;
    if (!pool.Initialize(settings)) {
        state.SkipWithError("the pool did not initialise");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(pool.Collect());
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);

// Process CPU time over two seconds of idle sampling, as a share of one core.
void BM_SamplerCpu(benchmark::State& state) {
    if (!GRandomGenerator::start()) {
        state.SkipWithError("the generator did not start");
        return;
    }
    const auto window = std::chrono::seconds(2);
    double cpuShare = 0;
    double collectionsPerSecond = 0;
    for (auto _ : state) {
        const uint64_t collections0 = processRngPool().collections();
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const double cpu1 = processCpuSeconds();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpuShare = (cpu1 - cpu0) / wall;
        collectionsPerSecond = static_cast<double>(processRngPool().collections() - collections0) / wall;
    }
    state.counters["cpu_percent_of_core"] = 100.0 * cpuShare;
    state.counters["collections_per_s"] = collectionsPerSecond;
}
BENCHMARK(BM_SamplerCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// For comparison on the same machine: a bare thread that only sleeps 10 ms
// at a time. Wake-ups alone cost this much; on a busy virtual machine they
// can dominate the sampler's figure.
void BM_BareTenMillisecondWakeups(benchmark::State& state) {
    double cpuShare = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::thread sleeper([&stop] {
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop.store(true);
        sleeper.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpuShare = (processCpuSeconds() - cpu0) / wall;
    }
    state.counters["cpu_percent_of_core"] = 100.0 * cpuShare;
}
BENCHMARK(BM_BareTenMillisecondWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
