// Policy look-up: the outbound search over 10, 100 and 1,000 list policies
// (the flow matches the last one) beside a SPAD cache hit for the same flow,
// measured in the same run; the hit/search ratio is printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "crypto/crlib.h"
#include "service/spad/spad.h"

using namespace corvan::service;

namespace {

std::unique_ptr<Spad> makeSpad(int policies) {
    SpadEnvironment env;
    env.workers = 1;
    auto spad = std::make_unique<Spad>(env);
    spad->setLocalAddresses({htonl(0xC0A80105)});
    for (int i = 0; i < policies; ++i) {
        auto p = std::make_unique<EnginePolicy>();
        p->kind = kKindGO;
        p->action = kActionForward;
        p->protocol = 6;
        // Each policy names one destination host; the last one names the flow's.
        p->destination = htonl(0x0A000000u + static_cast<uint32_t>(i));
        p->destinationMask = 0xFFFFFFFFu;
        spad->outbound().push_back(p.release());
    }
    return spad;
}

PolicyPacket flow(int policies) {
    PolicyPacket d;
    d.source = htonl(0xC0A80105);
    d.destination = htonl(0x0A000000u + static_cast<uint32_t>(policies - 1));
    d.protocol = 6;
    d.sourcePort = htons(40000);
    d.destinationPort = htons(443);
    return d;
}

void BM_ListSearch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto spad = makeSpad(n);
    const PolicyPacket d = flow(n);
    for (auto _ : state) benchmark::DoNotOptimize(spad->lookupOutbound(d, 0));
}
BENCHMARK(BM_ListSearch)->Arg(10)->Arg(100)->Arg(1000);

void BM_CacheHit(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto spad = makeSpad(n);
    const PolicyPacket d = flow(n);
    spad->cache().store(0, d, spad->lookupOutbound(d, 0), nullptr, spad->generation(), false, false);
    for (auto _ : state) benchmark::DoNotOptimize(spad->cache().lookup(d).outbound);
}
BENCHMARK(BM_CacheHit)->Arg(10)->Arg(100)->Arg(1000);

template <typename F>
double nsPer(F&& f, int rounds) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    corvan::crypto::crlib_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\npolicies  search ns  cache-hit ns  search/hit\n");
    for (int n : {10, 100, 1000}) {
        auto spad = makeSpad(n);
        const PolicyPacket d = flow(n);
        spad->cache().store(0, d, spad->lookupOutbound(d, 0), nullptr, spad->generation(), false, false);
        const int rounds = 200000 / n + 20000;
        double search = nsPer([&] { benchmark::DoNotOptimize(spad->lookupOutbound(d, 0)); }, rounds);
        double hit = nsPer([&] { benchmark::DoNotOptimize(spad->cache().lookup(d).outbound); }, rounds);
        std::printf("%8d  %9.1f  %12.1f  %10.1f\n", n, search, hit, search / hit);
    }
    benchmark::Shutdown();
    return 0;
}
