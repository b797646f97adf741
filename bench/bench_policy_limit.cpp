// What a member's flood of policies costs the service, up to the engine's
// policy limit: the engine restart of command 1002 (and of a logout) and the
// stop, with N tunnel policies delivered as command 106 images, each holding
// a hash and a cipher handle per worker. Beside them, at N = 0, the same
// restart and stop with nothing to tear down. The engine's fixed pauses are
// cut to a few milliseconds, so what remains is what the policies cost; the
// service adds its 0.5 s drain and 1 s settle to every restart.
//
// Also the algorithm library's own part: opening N handles and removing
// them oldest first (the far end of the handle list), per handle.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "crypto/crlib.h"
#include "platform/registry.h"
#include "service/engine/engine.h"
#include "service/mailbox/policy_intake.h"

using namespace corvan;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> tunnelImages(size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n * service::kPolicyImageSize);
    for (size_t i = 0; i < n; ++i) {
        service::EnginePolicy p;
        p.kind = service::kKindSO;
        p.owner = 9;
        p.source = htonl(0x0A000002);
        p.sourceMask = 0xFFFFFFFFu;
        p.destination = htonl(0xAC140000u + static_cast<uint32_t>(i));
        p.destinationMask = 0xFFFFFFFFu;
        p.action = service::kActionApply;
        p.hashId = 0x5004;    // md5
        p.cipherId = 0x1119;  // vesk2fast
        p.macKey.fill(0x11);
        p.cipherKey.fill(0x22);
        p.sa.spi = 5000 + static_cast<uint32_t>(i);
        std::vector<uint8_t> image(service::kPolicyImageSize);
        service::WritePolicyImage(p, std::span<uint8_t, service::kPolicyImageSize>(image.data(), image.size()));
        out.insert(out.end(), image.begin(), image.end());
    }
    return out;
}

struct Service {
    explicit Service(int workers) {
        char tmpl[] = "/tmp/corvan-bench-limit.XXXXXX";
        dir = mkdtemp(tmpl);
        reg.setDword(platform::RegistryRoot::LocalMachine, service::kServiceKey, service::kCpuNoValue,
                     static_cast<uint32_t>(workers));
        service::EngineParts parts;
        parts.loadConfiguration = [](service::Engine&, common::EngineConfig& c) { c.setPort(4500); };
        parts.localAddresses = [](service::Engine&) { return std::vector<uint32_t>{htonl(0x0A000002)}; };
        service::EngineTimings t;
        t.logSettle = 0ms;
        t.drainAfterUnhook = 1ms;
        t.pauseAfterClear = 1ms;
        t.tick = 5ms;
        engine = std::make_unique<service::Engine>(reg, dir, std::move(parts), t);
        engine->start();
        engine->waitRunning(10s);
        intake = std::make_unique<service::mailbox::PolicyIntake>(*engine, nullptr);
    }
    ~Service() {
        intake.reset();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    platform::MemoryRegistry reg;
    std::unique_ptr<service::Engine> engine;
    std::unique_ptr<service::mailbox::PolicyIntake> intake;
};

// Args: policies, workers.
void BM_RestartWithPolicies(benchmark::State& state) {
    crypto::crlib_init();
    const auto n = static_cast<size_t>(state.range(0));
    Service s(static_cast<int>(state.range(1)));
    const auto images = tunnelImages(n);
    for (auto _ : state) {
        state.PauseTiming();
        s.intake->addPolicies(images);
        const size_t handles = crypto::crlib_open_handles();
        const uint64_t generation = s.engine->generation();
        state.ResumeTiming();
        s.engine->requestRestart();
        s.engine->waitRunning(60s, generation);
        state.counters["handles"] = static_cast<double>(handles);
    }
    crypto::crlib_finalize();
}
BENCHMARK(BM_RestartWithPolicies)
    ->ArgsProduct({{0, 512, 1024, 2048, 4096}, {4}})
    ->Args({4096, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StopWithPolicies(benchmark::State& state) {
    crypto::crlib_init();
    const auto n = static_cast<size_t>(state.range(0));
    const auto images = tunnelImages(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<Service>(static_cast<int>(state.range(1)));
        s->intake->addPolicies(images);
        state.ResumeTiming();
        s->engine->stop(60s);
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    crypto::crlib_finalize();
}
BENCHMARK(BM_StopWithPolicies)
    ->ArgsProduct({{0, 512, 1024, 2048, 4096}, {4}})
    ->Args({4096, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Per handle: open N, remove them oldest first.
void BM_HandleOpenAndRemove(benchmark::State& state) {
    crypto::crlib_init();
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<crypto::CryptoHandle*> handles(n);
    for (auto _ : state) {
        for (auto& h : handles) crypto::crlib_create_handle(&h, "md5");
        for (auto* h : handles) crypto::crlib_remove_handle(h);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    crypto::crlib_finalize();
}
BENCHMARK(BM_HandleOpenAndRemove)->Arg(1024)->Arg(16384)->Arg(262144)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
