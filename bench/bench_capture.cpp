// Frames per second through the engine's capture path on the in-memory kit:
// reader -> queue -> workers -> re-inject, with 1, 2 and 4 workers, beside
// the kit's own mode-0 pump (frames pass the adapter without the engine) in
// the same run. The ratio engine / pump is printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"
#include "service/engine/capture/capture.h"
#include "service/engine/engine.h"

using namespace corvan;
using namespace corvan::platform;
using namespace corvan::platform::memkit;
using namespace std::chrono_literals;

namespace {

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kMacPeer[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr size_t kInFlight = 2000;  // below the kit's per-adapter queue

struct Counter final : FramePort {
    std::atomic<uint64_t> frames{0};
    void receiveFrame(Frame) override { frames.fetch_add(1, std::memory_order_relaxed); }
};

Frame udpFrame(size_t payload) {
    std::vector<uint8_t> l4(8 + payload, 0);
    l4[0] = 0x30, l4[1] = 0x39, l4[2] = 0x00, l4[3] = 0x35;
    auto ip = frames::ipv4(0xC6336401, 0xC0000207, 17, 1, 0, l4.data(), l4.size());
    return frames::ethernet(kMacA, kMacPeer, 0x0800, ip);
}

struct Setup {
    explicit Setup(int workers) {
        char tmpl[] = "/tmp/corvan-bench-capture.XXXXXX";
        dir = mkdtemp(tmpl);
        reg.setDword(RegistryRoot::LocalMachine, service::kServiceKey, service::kCpuNoValue,
                     static_cast<uint32_t>(workers));
        adapter = kit.addAdapter("eth0", kMacA);
        kit.connectStack(adapter, &stack);
        wire.attach(1, &wireEnd);
        kit.connectWire(adapter, wire, 0);
    }
    ~Setup() {
        engine.reset();
        capture.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void startEngine() {
        service::CaptureOptions o;
        o.watchAddresses = false;
        o.holdPort = false;
        o.localAddresses = [] { return std::vector<uint32_t>{0x0702000C}; };
        capture = std::make_unique<service::Capture>(kit, o);
        service::EngineParts parts;
        capture->attach(parts);
        service::EngineTimings t;
        t.logSettle = 0ms;
        t.drainAfterUnhook = 5ms;
        engine = std::make_unique<service::Engine>(reg, dir, std::move(parts), t);
        engine->start();
        engine->waitRunning(10s);
    }
    // Sends `n` frames from the wire, at most kInFlight unanswered.
    void pump(const Frame& f, uint64_t n) {
        const uint64_t base = stack.frames.load();
        for (uint64_t i = 0; i < n; ++i) {
            while (i - (stack.frames.load(std::memory_order_relaxed) - base) >= kInFlight) std::this_thread::yield();
            wire.transmit(1, f);
        }
        while (stack.frames.load() - base < n) std::this_thread::yield();
    }

    std::filesystem::path dir;
    MemoryRegistry reg;
    std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>(Dispatch::Synchronous);
    MemoryPacketFilter kit{net, 104u};
    AdapterHandle adapter;
    Counter stack, wireEnd;
    MemoryWire wire{*net, WireFaults{}};
    std::unique_ptr<service::Capture> capture;
    std::unique_ptr<service::Engine> engine;
};

std::map<std::string, double> rates;


void BM_KitPassPump(benchmark::State& state) {
    Setup s(1);
    const Frame f = udpFrame(static_cast<size_t>(state.range(0)));
    uint64_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s.pump(f, 1000);
        frames += 1000;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates["pump/" + std::to_string(state.range(0))] = static_cast<double>(frames) / secs;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

void BM_EngineCapturePath(benchmark::State& state) {
    Setup s(static_cast<int>(state.range(1)));
    s.startEngine();
    const Frame f = udpFrame(static_cast<size_t>(state.range(0)));
    uint64_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s.pump(f, 1000);
        frames += 1000;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates["engine" + std::to_string(state.range(1)) + "/" + std::to_string(state.range(0))] =
        static_cast<double>(frames) / secs;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

}  // namespace

BENCHMARK(BM_KitPassPump)->Arg(64)->Arg(1400)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCapturePath)
    ->ArgsProduct({{64, 1400}, {1, 2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nframes/s through capture -> queue -> workers -> re-inject, against the kit's mode-0 pump\n");
    for (int size : {64, 1400}) {
        const auto pump = rates.find("pump/" + std::to_string(size));
        if (pump == rates.end()) continue;
        std::printf("payload %4d: pump %10.0f/s\n", size, pump->second);
        for (int w : {1, 2, 4}) {
            const auto e = rates.find("engine" + std::to_string(w) + "/" + std::to_string(size));
            if (e == rates.end()) continue;
            std::printf("  %d worker(s): %10.0f/s  ratio %.2f\n", w, e->second, e->second / pump->second);
        }
    }
    return 0;
}
