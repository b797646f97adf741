// corvan-pfkit: runs the Linux packet-filter kit on the named interfaces
// until SIGTERM or SIGINT, for the namespace tests and the bench.
//
//   corvan-pfkit [--mode pass|intercept|control] [--decrement N] INTERFACE...
//
// "intercept" sets mode 3 with a reader that re-injects every frame the way
// it came, the smallest engine there is. Prints "ready" once the kit is open,
// and the kit's counters when it stops.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/packet_filter/linux_kit.h"

using namespace corvan::platform;

constexpr const char* kUsage = "usage: corvan-pfkit [--mode pass|intercept|control] [--decrement N] INTERFACE...\n";

int main(int argc, char** argv) {
    LinuxKitOptions options;
    uint32_t mode = kModePass;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--mode" && i + 1 < argc) {
            const std::string m = argv[++i];
            mode = m == "intercept" ? kModeIntercept : m == "control" ? kModePassControl : kModePass;
            if (m != "intercept" && m != "control" && m != "pass") {
                std::fprintf(stderr, "corvan-pfkit: unknown mode %s\n", m.c_str());
                return 2;
            }
        } else if (arg == "--decrement" && i + 1 < argc) {
            options.mtuDecrement = uint32_t(std::stoul(argv[++i]));
        } else if (!arg.empty() && arg[0] != '-') {
            options.interfaces.push_back(arg);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    // The signals are taken by sigwait below, not by a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    LinuxPacketFilter kit(options);
    if (!kit.isOpen()) {
        std::fprintf(stderr, "corvan-pfkit: %s\n", kit.openError().c_str());
        return 1;
    }
    std::vector<AdapterInfo> adapters;
    kit.adapterList(adapters);

    AutoResetEvent wake;
    std::atomic<bool> stop{false};
    std::thread reader;
    if (mode == kModeIntercept) {
        reader = std::thread([&] {
            // As the engine takes them: a batch at a time, each frame in the
            // block the kit received it in.
            constexpr size_t kSlots = 16;
            std::unique_ptr<PacketBlock> blocks[kSlots];
            std::unique_ptr<PacketBlock>* slots[kSlots];
            for (size_t i = 0; i < kSlots; ++i) {
                blocks[i] = std::make_unique<PacketBlock>(PacketBlock::ForOverwrite{});
                slots[i] = &blocks[i];
            }
            while (!stop.load()) {
                wake.wait(200);
                for (const auto& a : adapters)
                    while (const size_t n = kit.exchangeBatch(a.handle, slots, kSlots))
                        for (size_t i = 0; i < n; ++i) {
                            const PacketBlock& block = *blocks[i];
                            block.deviceFlags == kFromStack ? kit.sendToAdapter(a.handle, block)
                                                            : kit.sendToStack(a.handle, block);
                        }
            }
        });
    }
    for (const auto& a : adapters) {
        kit.setPacketEvent(a.handle, [&wake] { wake.set(); });
        if (!kit.setAdapterMode(a.handle, mode)) {
            std::fprintf(stderr, "corvan-pfkit: %s: cannot set the mode\n", a.name.c_str());
            return 1;
        }
        std::printf("adapter %s tap %s mtu %u\n", a.name.c_str(), kit.tapName(a.handle).c_str(), a.mtu);
    }
    kit.setAdapterListChangeEvent([] {
        std::printf("event adapter-list\n");
        std::fflush(stdout);
    });
    kit.setWanEvent([] {
        std::printf("event wan\n");
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    for (const auto& a : adapters) kit.setAdapterMode(a.handle, kModePass);
    stop = true;
    wake.set();
    if (reader.joinable()) reader.join();
    kit.release();
    const auto c = kit.counters();
    std::printf("stopped oversize %llu queue %llu control %llu\n", (unsigned long long)c.oversizeDropped,
                (unsigned long long)c.queueDropped, (unsigned long long)c.controlDropped);
    return 0;
}
