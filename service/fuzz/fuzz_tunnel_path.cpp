// Frames through the engine's whole packet path on the in-memory kit: the
// dispatch by ethertype, the IPv4 path, the inbound stage with its tunnel,
// fragment, ICMP, route-probe and MTU handling, and the outbound stage. The
// engine holds a tunnel to one peer (203.0.113.9, SPI 902 inbound, 901
// outbound) and forwards 10.0.0.0/8.
//
// Input: byte 0 picks the form of the rest:
//   bit 0 clear: the rest is a whole frame, from the network (bit 1 clear)
//                or from the local stack (bit 1 set);
//   bit 0 set:   the rest is an inner IPv4 packet that the harness puts
//                into a tunnel frame from the peer under the peer's keys
//                (bit 2: LZO-compressed), so everything behind the MAC sees
//                the fuzzer's bytes.
// Several frames: a 0xFE 0xFF 0xFE 0xFF mark splits the rest, each piece
// taking the next byte as its own form byte.
//
// After each input: every frame the engine gave the stack or the wire fits a
// frame; and a frame that came off the network in the clear never gives the
// stack a packet from the peer, whose traffic the policy wants secured.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crlib.h"
#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"
#include "service/engine/capture/capture.h"
#include "service/engine/engine.h"
#include "service/engine/stages/stages.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/startup_config.h"

namespace cs = corvan::service;
namespace memkit = corvan::platform::memkit;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kLocal = 0x0200000A;  // 10.0.0.2, network order
const std::string kKeyHex = std::string("0102030405060708") + std::string(112, '0');

// Records every frame a port is given.
struct Recorder final : memkit::FramePort {
    std::mutex lock;
    std::vector<memkit::Frame> frames;
    void receiveFrame(memkit::Frame f) override {
        std::lock_guard g(lock);
        frames.push_back(std::move(f));
    }
    std::vector<memkit::Frame> take() {
        std::lock_guard g(lock);
        return std::exchange(frames, {});
    }
};

std::uint32_t peerAddress() { return inet_addr("203.0.113.9"); }

cs::EngineTimings quickTimings() {
    cs::EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 1ms;
    t.pauseAfterClear = 1ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

struct World {
    corvan::platform::MemoryRegistry registry;
    std::shared_ptr<memkit::MemoryNetwork> network = std::make_shared<memkit::MemoryNetwork>(memkit::Dispatch::Synchronous);
    Recorder stack, far;
    std::unique_ptr<memkit::MemoryWire> wire;
    std::unique_ptr<memkit::MemoryPacketFilter> kit;
    corvan::platform::AdapterHandle adapter;
    std::unique_ptr<cs::Capture> capture;
    std::unique_ptr<cs::Engine> engine;
    std::unique_ptr<cs::PacketStages> stages;
    std::deque<cs::PacketRef> requeued;
    // The peer's outbound SA: what the engine's inbound policy opens.
    std::unique_ptr<cs::EnginePolicy> peerOut;
    std::unique_ptr<cs::Spad> peerSpad;
    cs::CpuWorkArea area;
    std::atomic<std::uint16_t> ids{1};
    std::uint32_t sequence = 1;
};

World& world() {
    static World* w = [] {
        if (corvan::crypto::crlib_init() != corvan::crypto::CRLIB_OK) std::abort();
        auto* x = new World;
        const auto folder = std::filesystem::current_path() / "corvan-fuzz-tunnel";
        std::filesystem::create_directories(folder);
        x->wire = std::make_unique<memkit::MemoryWire>(*x->network, memkit::WireFaults{});
        x->wire->attach(1, &x->far);
        x->kit = std::make_unique<memkit::MemoryPacketFilter>(x->network, 104u);
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x31};
        x->adapter = x->kit->addAdapter("eth0", mac);
        x->kit->connectStack(x->adapter, &x->stack);
        x->kit->connectWire(x->adapter, *x->wire, 0);

        cs::CaptureOptions capture;
        capture.watchAddresses = false;
        capture.holdPort = false;
        capture.localAddresses = [] { return std::vector<std::uint32_t>{kLocal}; };
        x->capture = std::make_unique<cs::Capture>(*x->kit, capture);
        cs::EngineParts parts;
        x->capture->attach(parts);
        parts.loadConfiguration = [](cs::Engine&, corvan::common::EngineConfig& c) { c.setPort(4500); };
        parts.localAddresses = [](cs::Engine&) { return std::vector<std::uint32_t>{kLocal}; };
        {
            auto hook = parts.startCapture;
            parts.startCapture = [x, hook](cs::Engine& e) {
                if (x->stages) x->stages->onStart(cs::PatServers(e.config()));
                if (hook) hook(e);
            };
        }
        parts.releaseVirtualAddress = [x](cs::Engine&, std::uint32_t address) {
            if (x->stages) x->stages->releaseVirtualAddress(address);
        };
        x->engine = std::make_unique<cs::Engine>(x->registry, folder, std::move(parts), quickTimings());
        x->stages = std::make_unique<cs::PacketStages>(*x->engine, *x->kit);
        // Re-queued packets come back through this thread, never a worker.
        x->stages->setRequeue([x](cs::PacketRef packet) {
            if (x->requeued.size() < 16) x->requeued.push_back(std::move(packet));
        });
        x->capture->setStages(x->stages->inboundStage(), x->stages->outboundStage(), x->stages->earlyStep());
        if (!x->engine->start() || !x->engine->waitRunning(10s)) std::abort();

        const std::string peer = "203.0.113.9";
        const std::string text =
            "GIPS_SPAD OUT ME 255.255.255.255 " + peer + " 255.255.255.255 0 0-0 0-0 0.0.0.0 APPLY 0 1 1 sha1 " +
            kKeyHex + " vesk2fast " + kKeyHex + " 0.0.0.0 901 ME " + peer +
            "\n"
            "GIPS_SPAD IN " + peer + " 255.255.255.255 ME 255.255.255.255 0 0-0 0-0 255.255.255.255 APPLY 0 1 1 sha1 " +
            kKeyHex + " vesk2fast " + kKeyHex + " " + peer +
            " 902\n"
            "GIPS_SPAD OUT ME 255.255.255.255 10.0.0.0 255.0.0.0 0 0-0 0-0 255.255.255.255 forward\n"
            "GIPS_SPAD IN 10.0.0.0 255.0.0.0 ME 255.255.255.255 0 0-0 0-0 255.255.255.255 forward\n";
        {
            auto changes = x->engine->spad().beginChanges();
            cs::LoadSpadText(x->engine->spad(), text);
        }

        cs::SpadEnvironment env;
        env.workers = 1;
        x->peerSpad = std::make_unique<cs::Spad>(env);
        x->peerOut = std::make_unique<cs::EnginePolicy>();
        for (std::size_t k = 0; k < 64; ++k) {
            const std::string byte = kKeyHex.substr(2 * k, 2);
            x->peerOut->macKey[k] = x->peerOut->cipherKey[k] = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
        }
        if (x->peerSpad->createSaContexts(*x->peerOut, "vesk2fast", "sha1") != corvan::crypto::CRLIB_OK) std::abort();
        x->peerOut->sa.spi = 902;
        x->peerOut->sa.outerSource = peerAddress();
        x->peerOut->sa.outerDestination = kLocal;
        x->peerOut->sa.outerSourcePort = htons(4500);
        x->peerOut->sa.outerDestinationPort = htons(4500);
        return x;
    }();
    return *w;
}

std::uint32_t ipv4Source(const memkit::Frame& f) {
    if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00) return 0;
    std::uint32_t v;
    std::memcpy(&v, f.data() + 26, 4);
    return v;
}

// Dispatches one piece; false when it was anything but a clear frame from the network.
bool feed(World& w, std::uint8_t form, const std::uint8_t* data, std::size_t size) {
    cs::PacketRef packet = cs::AllocatePacket(w.adapter);
    bool clear = false;
    if ((form & 1) == 0) {
        if (size > corvan::platform::kMaxFrameSize) return false;
        std::memcpy(packet->block->frame, data, size);
        packet->block->length = static_cast<std::uint32_t>(size);
        packet->block->deviceFlags = (form & 2) != 0 ? corvan::platform::kFromStack : corvan::platform::kFromNetwork;
        clear = (form & 2) == 0;
    } else {
        if (size + 14 > cs::kEthernetHeaderSize + cs::kMaxInnerPacket) return false;
        std::uint8_t* f = packet->block->frame;
        f[12] = 0x08;
        std::memcpy(f + 14, data, size);
        packet->block->length = static_cast<std::uint32_t>(14 + size);
        cs::SaState sa = w.peerOut->sa;
        sa.sequence = ++w.sequence;
        if (cs::Encapsulate(sa, w.area, (form & 4) != 0, *packet, 0, w.ids) != cs::OK) return false;
        packet->block->deviceFlags = corvan::platform::kFromNetwork;
    }
    cs::PacketPath* path = w.capture->path();
    path->dispatch(std::move(packet), 0);
    for (int i = 0; i < 16 && !w.requeued.empty(); ++i) {
        cs::PacketRef again = std::move(w.requeued.front());
        w.requeued.pop_front();
        path->dispatch(std::move(again), 0);
    }
    w.requeued.clear();
    return clear;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    World& w = world();
    static const std::uint8_t kMark[4] = {0xFE, 0xFF, 0xFE, 0xFF};
    bool onlyClear = true;
    std::size_t at = 0;
    int pieces = 0;
    while (at < size && pieces++ < 8) {
        const std::uint8_t form = data[at++];
        std::size_t end = at;
        while (end < size && !(end + 4 <= size && std::memcmp(data + end, kMark, 4) == 0)) ++end;
        onlyClear &= feed(w, form, data + at, end - at);
        at = end + 4;
    }
    for (const memkit::Frame& f : w.stack.take()) {
        if (f.size() > corvan::platform::kMaxFrameSize) std::abort();
        if (onlyClear && ipv4Source(f) == peerAddress()) std::abort();
    }
    for (const memkit::Frame& f : w.far.take()) {
        if (f.size() > corvan::platform::kMaxFrameSize) std::abort();
    }
    return 0;
}
