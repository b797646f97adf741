// Capture, queue, workers and dispatch on the in-memory kit.
#include "service/engine/capture/capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"
#include "service/engine/engine.h"
#include "service/host/service_settings.h"
#include "test_support.h"

using namespace corvan;
using namespace corvan::service;
using namespace corvan::platform;
using namespace corvan::platform::memkit;
using namespace std::chrono_literals;
using service::test::TempFolder;

namespace {

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kMacPeer[6] = {0x02, 0, 0, 0, 0, 0x0B};
const uint8_t kMacC[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint32_t kLocal = 0xC0000207;  // 192.0.2.7, host order
constexpr uint32_t kOther = 0xC0000263;  // 192.0.2.99
constexpr uint32_t kPeer = 0xC6336401;   // 198.51.100.1

template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

struct Recorder final : FramePort {
    std::mutex mutex;
    std::vector<Frame> frames;
    void receiveFrame(Frame f) override {
        std::lock_guard g(mutex);
        frames.push_back(std::move(f));
    }
    size_t count() {
        std::lock_guard g(mutex);
        return frames.size();
    }
    Frame last() {
        std::lock_guard g(mutex);
        return frames.back();
    }
};

EngineTimings fast() {
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

Frame ipFrame(uint32_t src, uint32_t dst, uint8_t protocol = 17, std::vector<uint8_t> l4 = {0x30, 0x39, 0x00, 0x35,
                                                                                            0, 12, 0, 0, 9, 9}) {
    return frames::ethernet(kMacPeer, kMacA, 0x0800, frames::ipv4(src, dst, protocol, 7, 0, l4.data(), l4.size()));
}

// One adapter with its stack side and its wire recorded, an engine with
// capture attached.
struct Rig {
    using Extend = std::function<void(Rig&, EngineParts&)>;
    explicit Rig(int workers = 1, Extend extend = {}, CaptureOptions options = {}) {
        reg.setDword(RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, static_cast<uint32_t>(workers));
        adapter = kit.addAdapter("eth0", kMacA);
        kit.connectStack(adapter, &stack);
        wire.attach(1, &wireEnd);
        kit.connectWire(adapter, wire, 0);
        options.watchAddresses = false;
        if (!options.localAddresses) options.localAddresses = [] { return std::vector<uint32_t>{htonl(kLocal)}; };
        capture = std::make_unique<Capture>(kit, options);
        EngineParts parts;
        capture->attach(parts);
        if (extend) extend(*this, parts);
        engine = std::make_unique<Engine>(reg, dir.path(), std::move(parts), fast());
    }
    ~Rig() {
        engine.reset();
        capture.reset();
    }
    void start() {
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(engine->waitRunning(5s)) << engine->failure();
    }
    // The frame from the network side.
    void fromWire(Frame f) { wire.transmit(1, std::move(f)); }
    void fromStack(Frame f) { kit.stackSend(adapter, std::move(f)); }

    TempFolder dir;
    MemoryRegistry reg;
    std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>(Dispatch::Synchronous);
    MemoryPacketFilter kit{net, 104u};
    AdapterHandle adapter;
    Recorder stack, wireEnd;
    MemoryWire wire{*net, WireFaults{}};
    std::unique_ptr<Capture> capture;
    std::unique_ptr<Engine> engine;
};

std::vector<uint8_t> udpPayload(uint16_t sport, uint16_t dport, std::vector<uint8_t> data) {
    std::vector<uint8_t> v{uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
                           0, uint8_t(8 + data.size()), 0, 0};
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

}  // namespace

TEST(PacketResultNames, PaddedNamesOfTheTable) {
    EXPECT_EQ(ResultName(OK), std::string(" OK") + std::string(23, ' '));
    EXPECT_EQ(ResultName(CHECK_AND_FILL_FAILED), " CHECK_AND_FILL_FAILED    ");
    EXPECT_EQ(ResultName(SPI_NOT_FOUND), " SPI_NOT_FOUND            ");
    EXPECT_EQ(ResultName(GIPS_ROUTE_UPDATE), " GIPS_ROUTE_UPDATE\t");
    EXPECT_EQ(ResultName(GIPS_PACKET_TO_BE_NAT_NOT_ALLOWED), " GIPS_PACKET_TO_BE_NAT_NOT_ALLOWED\t");
    EXPECT_EQ(ResultName(CHECK_AND_FILL_FAILED_AFTER_Encap), " CHECK_AND_FILL_FAILED_AFTER_Encap");
    EXPECT_TRUE(ResultName(LAST_ERR_CODE).empty());
    EXPECT_TRUE(ResultName(-1).empty());
    EXPECT_EQ(LAST_ERR_CODE, 43);
    EXPECT_EQ(SPI_NOT_FOUND, 16);
    EXPECT_EQ(CHECK_AND_FILL_FAILED, 23);
    EXPECT_EQ(GIPS_NAVINFO_EXIST_BUT_VIRTUAL_IP_IS_NOT_SET, 40);
}

TEST(CheckAndFill, HeaderBoundsAndFields) {
    struct Row {
        uint8_t versionIhl;
        uint16_t totalLength;
        bool parses;
    } rows[] = {
        {0x45, 20, true},   {0x45, 1500, true}, {0x4F, 100, true}, {0x44, 100, false},
        {0x50, 100, false}, {0x45, 19, false},  {0x45, 1501, false}, {0x65, 100, false},
    };
    for (const auto& r : rows) {
        Frame f = ipFrame(kLocal, kPeer);
        f[14] = r.versionIhl;
        f[16] = uint8_t(r.totalLength >> 8);
        f[17] = uint8_t(r.totalLength);
        f.resize(14 + 80, 0);
        PacketBuffer p;
        p.block = std::make_unique<PacketBlock>();
        p.block->deviceFlags = kFromNetwork;
        p.block->length = static_cast<uint32_t>(f.size());
        std::copy(f.begin(), f.end(), p.block->frame);
        PacketDescriptor d;
        EXPECT_EQ(CheckAndFill(d, p), r.parses) << std::hex << int(r.versionIhl) << " " << std::dec << r.totalLength;
    }
    // Fields as they stand in the frame; ports of UDP.
    Frame f = ipFrame(kLocal, kPeer);
    PacketBuffer p;
    p.block = std::make_unique<PacketBlock>();
    p.block->deviceFlags = kFromStack;
    p.block->length = static_cast<uint32_t>(f.size());
    std::copy(f.begin(), f.end(), p.block->frame);
    PacketDescriptor d;
    ASSERT_TRUE(CheckAndFill(d, p));
    EXPECT_EQ(d.source, htonl(kLocal));
    EXPECT_EQ(d.destination, htonl(kPeer));
    EXPECT_EQ(d.sourcePort, htons(12345));
    EXPECT_EQ(d.destinationPort, htons(53));
    EXPECT_EQ(d.received, 0);
    EXPECT_EQ(d.etherTypeHost, 0x0800);
    EXPECT_EQ(d.etherType, htons(0x0800));
    // ICMP has no ports.
    f = ipFrame(kLocal, kPeer, 1, {8, 0, 0, 0, 0, 1, 0, 1});
    std::copy(f.begin(), f.end(), p.block->frame);
    p.block->length = static_cast<uint32_t>(f.size());
    ASSERT_TRUE(CheckAndFill(d, p));
    EXPECT_EQ(d.sourcePort, 0);
    EXPECT_EQ(d.destinationPort, 0);
    // ARP fields at their offsets.
    f = frames::arpRequest(kMacC, kPeer, kLocal);
    std::fill(p.block->frame, p.block->frame + kMaxFrameSize, 0);
    std::copy(f.begin(), f.end(), p.block->frame);
    p.block->length = static_cast<uint32_t>(f.size());
    p.block->deviceFlags = kFromNetwork;
    ASSERT_TRUE(CheckAndFill(d, p));
    ArpView a = ArpFields(d);
    EXPECT_EQ(a.opcode, htons(1));
    EXPECT_EQ(a.senderIp, htonl(kPeer));
    EXPECT_EQ(a.targetIp, htonl(kLocal));
    EXPECT_EQ(0, std::memcmp(a.senderMac, kMacC, 6));
    EXPECT_EQ(d.received, 1);
}

// Every frame goes through the reader, the queue and one worker; an ARP
// sentinel sent after each case in the same direction shows the case is done.
TEST(PacketDispatch, ByEthertypeAndDirection) {
    std::atomic<int> stageRuns{0};
    Rig rig(1, [&](Rig& r, EngineParts&) {
        r.capture->setStages(
            [&](PacketRef&, int, PacketDescriptor&) {
                ++stageRuns;
                return int(OK);
            },
            nullptr);
    });
    rig.engine->setClientPort(4500);
    rig.start();

    const auto tunnel = udpPayload(4500, 4500, {1, 0, 0, 0, 5, 0, 0, 0x80, 9, 0, 0, 0});
    const std::vector<uint8_t> small{1, 2, 3, 4};
    struct Row {
        const char* what;
        bool received;
        Frame frame;
        bool passes;
        bool stages;
    } rows[] = {
        {"IPv4 received", true, ipFrame(kPeer, kLocal), true, true},
        {"IPv4 sent from a local address", false, ipFrame(kLocal, kPeer), true, true},
        {"IPv4 sent from a non-local address", false, ipFrame(kOther, kPeer), true, false},
        {"tunnel packet sent from the engine port", false, ipFrame(kLocal, kPeer, 17, tunnel), true, false},
        {"ARP", true, frames::arpRequest(kMacC, kPeer, kLocal), true, false},
        {"PPPoE discovery", true, frames::ethernet(kMacA, kMacC, 0x8863, small), true, false},
        {"PPPoE session", false, frames::ethernet(kMacC, kMacA, 0x8864, small), true, false},
        {"EAPOL", true, frames::ethernet(kMacA, kMacC, 0x888E, small), true, false},
        {"IPv6", true, frames::ethernet(kMacA, kMacC, 0x86DD, small), false, false},
        {"IPv6 sent", false, frames::ethernet(kMacC, kMacA, 0x86DD, small), false, false},
        {"802.1Q", true, frames::ethernet(kMacA, kMacC, 0x8100, small), false, false},
        {"other", false, frames::ethernet(kMacC, kMacA, 0x1234, small), false, false},
    };
    const Frame sentinel = frames::arpRequest(kMacC, kPeer, kOther);
    for (auto& r : rows) {
        Recorder& out = r.received ? rig.stack : rig.wireEnd;
        const size_t before = out.count();
        const int stagesBefore = stageRuns.load();
        if (r.received) {
            rig.fromWire(r.frame);
            rig.fromWire(sentinel);
        } else {
            rig.fromStack(r.frame);
            rig.fromStack(sentinel);
        }
        ASSERT_TRUE(eventually([&] { return out.count() >= before + (r.passes ? 2 : 1); })) << r.what;
        // The sentinel is last; the case's frame (when it passed) before it, unchanged.
        EXPECT_EQ(out.last(), sentinel) << r.what;
        EXPECT_EQ(out.count(), before + (r.passes ? 2 : 1)) << r.what;
        if (r.passes) {
            std::lock_guard g(out.mutex);
            EXPECT_EQ(out.frames[out.frames.size() - 2], r.frame) << r.what;
        }
        EXPECT_EQ(stageRuns.load() - stagesBefore, r.stages ? 1 : 0) << r.what;
    }
    EXPECT_GE(rig.engine->counters().packets.load(), 2 * std::size(rows));
}

TEST(PacketDispatch, MalformedIpv4IsDroppedAsCheckAndFillFailed) {
    Rig rig;
    rig.start();
    for (uint8_t vihl : {uint8_t(0x44), uint8_t(0x50)}) {
        Frame f = ipFrame(kPeer, kLocal);
        f[14] = vihl;
        rig.fromWire(f);
    }
    for (uint16_t len : {uint16_t(19), uint16_t(1501)}) {
        Frame f = ipFrame(kPeer, kLocal);
        f[16] = uint8_t(len >> 8);
        f[17] = uint8_t(len);
        rig.fromWire(f);
    }
    Frame sentinel = frames::arpRequest(kMacC, kPeer, kLocal);
    rig.fromWire(sentinel);
    ASSERT_TRUE(eventually([&] { return rig.stack.count() == 1; }));
    EXPECT_EQ(rig.stack.last(), sentinel);
    EXPECT_EQ(rig.engine->counters().packets.load(), 5u);
}

TEST(PacketDispatch, AnExceptionInAStageWritesOneLineAndTheWorkerGoesOn) {
    Rig rig(1, [](Rig& r, EngineParts&) {
        r.capture->setStages(
            [](PacketRef&, int, PacketDescriptor& d) -> int {
                if (d.destination == htonl(kOther)) throw std::runtime_error("stage fault");
                return OK;
            },
            nullptr);
    });
    rig.start();
    rig.fromWire(ipFrame(kPeer, kOther));
    const Frame good = ipFrame(kPeer, kLocal);
    rig.fromWire(good);
    ASSERT_TRUE(eventually([&] { return rig.stack.count() == 1; }));
    EXPECT_EQ(rig.stack.last(), good);
    EXPECT_EQ(rig.engine->counters().exceptions.load(), 1u);
    const std::string ex = test::readFile(rig.dir.path() / DiagnosticFiles::kExFile);
    EXPECT_EQ(std::count(ex.begin(), ex.end(), '\n'), 1) << ex;
    EXPECT_NE(ex.find("exception "), std::string::npos);
    EXPECT_NE(ex.find("code:0 Address=0 Param =0 Info=0 Flag=0 , Thn=0 ,FoundInCacheFlag=0 \n"), std::string::npos)
        << ex;
}

// Holding worker 0's processor lock keeps the single worker from draining.
TEST(PacketQueueBound, FiftyThousandAndOneAtMost) {
    Rig rig;
    rig.start();
    // Logging on with worker 0's packet flag set, so the drop is logged. The
    // test switches the log on itself: the engine's log thread, reading the
    // switch file before it was written, could switch it off again.
    rig.engine->log().stopThread();
    test::writeFile(rig.dir.path() / ServiceLog::kSwitchFile, "YES");
    rig.engine->log().poll();
    rig.engine->log().setPacketFlag(0, true);
    {
        std::unique_lock hold(rig.engine->processorLock(0));
        auto one = [&] {
            PacketRef p = AllocatePacket(rig.adapter);
            p->block->deviceFlags = kFromNetwork;
            return p;
        };
        for (size_t i = 0; i < 50'000; ++i) rig.capture->enqueue(one());
        EXPECT_EQ(rig.capture->queue().count(), 50'000u);
        rig.capture->enqueue(one());  // the 50,001st is taken
        EXPECT_EQ(rig.capture->queue().count(), 50'001u);
        rig.capture->enqueue(one());  // and the next refused
        rig.capture->enqueue(one());
        EXPECT_EQ(rig.capture->queue().count(), 50'001u);
    }
    // Once the lock is free the worker drains everything (empty frames do not parse).
    ASSERT_TRUE(eventually([&] { return rig.capture->queue().count() == 0; }, 30s));
    ASSERT_TRUE(rig.engine->stop(5s));
    const std::string log = test::readFile(rig.dir.path() / "GIPS_LOG1.txt");
    size_t drops = 0;
    for (size_t at = log.find(" D\n"); at != std::string::npos; at = log.find(" D\n", at + 1)) ++drops;
    EXPECT_EQ(drops, 2u) << log.substr(0, 400);
}

TEST(CaptureHooking, AdapterRemovalRehooksAndQueuedPacketsGoOn) {
    // The frames are to wait in the queue: the sending thread, which holds
    // the processor lock, does not serve them itself.
    CaptureOptions options;
    options.serveOnDrain = false;
    Rig rig(1, {}, options);
    const AdapterHandle second = rig.kit.addAdapter("eth1", kMacC);
    rig.start();
    ASSERT_EQ(rig.capture->hookedAdapters(), 2u);
    {
        std::unique_lock hold(rig.engine->processorLock(0));
        for (int i = 0; i < 10; ++i) rig.fromWire(ipFrame(kPeer, kLocal));
        ASSERT_TRUE(eventually([&] { return rig.capture->queue().count() == 10; }));
        ASSERT_TRUE(rig.kit.removeAdapter(second));
        ASSERT_TRUE(eventually([&] { return rig.capture->hookedAdapters() == 1; }));
        EXPECT_EQ(rig.capture->queue().count(), 10u);
    }
    ASSERT_TRUE(eventually([&] { return rig.stack.count() == 10; }));
    // The re-hooked adapter still intercepts.
    rig.fromWire(ipFrame(kPeer, kLocal));
    ASSERT_TRUE(eventually([&] { return rig.stack.count() == 11; }));
    EXPECT_EQ(rig.capture->readerFrames(), 11u);
    // Only one watcher waits at a time.
    EXPECT_EQ(rig.capture->adapterWatchOnce(), 10);
}

// A restart of an engine holding tunnel policies keeps intercepting (control
// frames pass, IPv4 does not); without them, and after a stop, traffic passes.
TEST(CaptureHooking, RestartKeepsTunnelTrafficFromLeaking) {
    std::atomic<int> phase{0};
    Rig rig(1, [&](Rig& r, EngineParts& parts) {
        auto clear = parts.clear;
        parts.clear = [&r, &phase, clear](Engine& e) {
            if (clear) clear(e);
            if (e.stopping()) return;
            r.fromStack(ipFrame(kLocal, kPeer));
            r.fromStack(frames::arpRequest(kMacA, kLocal, kPeer));
            phase.fetch_add(1);
        };
    });
    rig.start();
    // Without tunnel policies the restart passes both.
    auto gen = rig.engine->generation();
    rig.engine->requestRestart();
    ASSERT_TRUE(rig.engine->waitRunning(5s, gen));
    ASSERT_EQ(phase.load(), 1);
    EXPECT_EQ(rig.wireEnd.count(), 2u);

    rig.capture->setHoldingTunnelPolicies(true);
    gen = rig.engine->generation();
    rig.engine->requestRestart();
    ASSERT_TRUE(rig.engine->waitRunning(5s, gen));
    ASSERT_EQ(phase.load(), 2);
    ASSERT_EQ(rig.wireEnd.count(), 3u);
    EXPECT_EQ(frames::etherType(rig.wireEnd.last()), 0x0806);

    // The service's stop returns the adapter to pass-through.
    ASSERT_TRUE(rig.engine->stop(5s));
    rig.fromStack(ipFrame(kLocal, kPeer));
    EXPECT_EQ(rig.wireEnd.count(), 4u);
    EXPECT_EQ(frames::etherType(rig.wireEnd.last()), 0x0800);
}

// Packets still queued when the engine restarts or stops are freed by the
// teardown and counted: none of them leaves through the next start's
// workers, and what arrives after the restart is served as before.
TEST(CaptureHooking, ARestartOrStopDropsEveryQueuedPacket) {
    std::atomic<bool> hold{false};
    Rig rig(1, [&](Rig&, EngineParts& parts) {
        // While `hold` is set the worker leaves the queue alone.
        auto work = parts.work;
        parts.work = [&hold, work](Engine& e, int worker) {
            if (!hold.load()) work(e, worker);
        };
        auto waiting = parts.workWaiting;
        parts.workWaiting = [&hold, waiting](Engine& e) { return !hold.load() && waiting(e); };
    });
    rig.start();
    auto queueFromWire = [&](int n) {
        for (int i = 0; i < n; ++i) rig.fromWire(ipFrame(kPeer, kLocal));
        return eventually([&] { return rig.capture->queue().count() == static_cast<size_t>(n); });
    };

    hold = true;
    ASSERT_TRUE(queueFromWire(10));
    const auto gen = rig.engine->generation();
    rig.engine->requestRestart();
    ASSERT_TRUE(rig.engine->waitRunning(5s, gen)) << rig.engine->failure();
    EXPECT_EQ(rig.capture->queue().count(), 0u);
    EXPECT_EQ(rig.engine->counters().clearedPackets.load(), 10u);
    hold = false;
    // A frame after the restart (from another source) is the first to reach
    // the stack: a kept packet would have left before it.
    rig.fromWire(ipFrame(kOther, kLocal));
    ASSERT_TRUE(eventually([&] { return rig.stack.count() >= 1; }));
    {
        std::lock_guard g(rig.stack.mutex);
        const Frame& first = rig.stack.frames.front();
        ASSERT_GE(first.size(), 30u);
        EXPECT_EQ(std::vector<uint8_t>(first.begin() + 26, first.begin() + 30),
                  (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x63}));
    }

    hold = true;
    ASSERT_TRUE(queueFromWire(3));
    ASSERT_TRUE(rig.engine->stop(5s));
    EXPECT_EQ(rig.capture->queue().count(), 0u);
    EXPECT_EQ(rig.engine->counters().clearedPackets.load(), 13u);
    EXPECT_EQ(rig.stack.count(), 1u);
}

TEST(CaptureHooking, AKitThatIsMissingOldOrTooLargeEndsTheEngine) {
    struct Row {
        const char* what;
        std::function<void(MemoryPacketFilter&)> set;
        const char* failure;
    } rows[] = {
        {"closed", [](MemoryPacketFilter& k) { k.setDevice(false); }, "Z_ERR the packet filter is not available"},
        {"version", [](MemoryPacketFilter& k) { k.setDevice(true, 0x02072000); },
         "Z_ERR the packet filter reports version 0x02072000, not 0x02073000"},
        {"65 adapters",
         [](MemoryPacketFilter& k) {
             for (int i = 0; i < 64; ++i) k.addAdapter("x" + std::to_string(i), kMacC);
         },
         "Z_ERR Too many adapters MAX number Of adapters violate."},
    };
    for (auto& r : rows) {
        Rig rig;
        r.set(rig.kit);
        ASSERT_TRUE(rig.engine->start());
        ASSERT_TRUE(rig.engine->waitStopped(5s)) << r.what;
        EXPECT_EQ(rig.engine->failure().rfind(r.failure, 0), 0u) << r.what << ": " << rig.engine->failure();
        EXPECT_EQ(rig.engine->liveWorkers(), 0);
    }
    // 64 adapters are taken.
    Rig rig;
    for (int i = 0; i < 63; ++i) rig.kit.addAdapter("x" + std::to_string(i), kMacC);
    rig.start();
    EXPECT_EQ(rig.capture->hookedAdapters(), 64u);
}

// The reader and the kit's own thread both take frames off the adapter;
// whichever does, the frames reach the callback in the order they came, and
// none after StopHooking returned.
TEST(CaptureHooking, FramesKeepTheirOrderAndNoneArriveAfterTheStop) {
    auto net = std::make_shared<MemoryNetwork>(Dispatch::Synchronous);
    MemoryPacketFilter kit{net, 104u};
    const AdapterHandle adapter = kit.addAdapter("eth0", kMacA);
    Recorder stack;
    kit.connectStack(adapter, &stack);
    CaptureOptions options;
    options.watchAddresses = false;
    options.holdPort = false;
    Capture capture(kit, options);
    for (int round = 0; round < 3; ++round) {
        std::mutex mutex;
        std::vector<uint32_t> seen;
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        capture.startHooking([&](PacketRef p) {
            if (stopped.load()) late.fetch_add(1);
            uint32_t n;
            std::memcpy(&n, p->block->frame + 14 + 20 + 8, 4);
            std::lock_guard g(mutex);
            seen.push_back(n);
            return true;
        });
        constexpr uint32_t kFrames = 3000;
        for (uint32_t i = 0; i < kFrames; ++i) {
            // UDP 1000 -> 2000, 12 bytes, the frame's number after the header.
            std::vector<uint8_t> l4{0x03, 0xE8, 0x07, 0xD0, 0, 12, 0, 0, uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 0};
            kit.stackSend(adapter, ipFrame(kLocal, kPeer, 17, l4));
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(mutex);
            return seen.size() == kFrames;
        })) << "round " << round;
        capture.stopHooking();
        stopped = true;
        for (uint32_t i = 0; i < 100; ++i) kit.stackSend(adapter, ipFrame(kLocal, kPeer));
        std::lock_guard g(mutex);
        for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(i, seen[i]) << "round " << round;
        EXPECT_EQ(0, late.load());
    }
}

// Small frames are served by the thread that drains them, with no worker
// woken; while full-size frames come (bulk) and for the quiet time after the
// last of them, the workers serve everything.
TEST(CaptureHooking, SmallFramesAreServedByTheDrainingThreadWhileNoBulkComes) {
    CaptureOptions options;
    options.bulkQuiet = 300ms;
    Rig rig(2, {}, options);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.engine->liveWorkers() == 2; }));
    auto small = [] { return ipFrame(kPeer, kLocal); };
    auto large = [] {
        std::vector<uint8_t> l4(908, 7);  // UDP 1000 -> 2000 with 900 bytes
        const uint8_t header[8] = {0x03, 0xE8, 0x07, 0xD0, 908 >> 8, 908 & 0xFF, 0, 0};
        std::copy(header, header + 8, l4.begin());
        return ipFrame(kPeer, kLocal, 17, l4);
    };
    auto send = [&](int n, const std::function<Frame()>& make) {
        const size_t before = rig.stack.count();
        for (int i = 0; i < n; ++i) rig.fromWire(make());
        return eventually([&] { return rig.stack.count() == before + static_cast<size_t>(n); });
    };

    const uint64_t here0 = rig.engine->hereRounds(), wakeUps0 = rig.engine->workerWakeUps();
    ASSERT_TRUE(send(50, small));
    EXPECT_GT(rig.engine->hereRounds(), here0);
    EXPECT_EQ(rig.engine->workerWakeUps(), wakeUps0) << "a worker was woken for small frames";

    ASSERT_TRUE(send(1, large));
    const uint64_t here1 = rig.engine->hereRounds(), wakeUps1 = rig.engine->workerWakeUps();
    ASSERT_TRUE(send(20, small));
    EXPECT_EQ(rig.engine->hereRounds(), here1) << "served by the draining thread within the quiet time";
    EXPECT_GT(rig.engine->workerWakeUps(), wakeUps1);

    std::this_thread::sleep_for(options.bulkQuiet + 50ms);
    const uint64_t here2 = rig.engine->hereRounds();
    ASSERT_TRUE(send(20, small));
    EXPECT_GT(rig.engine->hereRounds(), here2);
}

TEST(CaptureHooking, TheEnginePortIsHeldAndRebound) {
    auto freePort = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        return ntohs(sa.sin_port);
    };
    auto canBind = [](uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    };
    Rig rig;
    const uint16_t first = freePort();
    rig.engine->setClientPort(first);
    rig.start();
    EXPECT_EQ(rig.capture->heldPort(), first);
    EXPECT_FALSE(canBind(first));
    const uint16_t second = freePort();
    rig.engine->setClientPort(second);
    auto gen = rig.engine->generation();
    rig.engine->requestRestart();
    ASSERT_TRUE(rig.engine->waitRunning(5s, gen));
    EXPECT_EQ(rig.capture->heldPort(), second);
    EXPECT_FALSE(canBind(second));
    EXPECT_TRUE(canBind(first));
}

TEST(CaptureAddresses, AnAddressChangeRestartsTheEngine) {
    Rig rig;
    rig.start();
    auto gen = rig.engine->generation();
    rig.capture->addressChanged();
    ASSERT_TRUE(rig.engine->waitRunning(5s, gen));
    EXPECT_EQ(rig.engine->localAddresses()[0], htonl(kLocal));
    // The machine's own list never holds loopback addresses.
    for (uint32_t a : GetLocalIpv4List()) EXPECT_NE(ntohl(a) >> 24, 127u);
}

TEST(CaptureWorkers, FourWorkersMoveEveryFrame) {
    Rig rig(4);
    rig.start();
    EXPECT_TRUE(eventually([&] { return rig.engine->liveWorkers() == 4; }));
    constexpr int kFrames = 4000;
    std::thread a([&] {
        for (int i = 0; i < kFrames / 2; ++i) rig.fromWire(ipFrame(kPeer, kLocal));
    });
    std::thread b([&] {
        for (int i = 0; i < kFrames / 2; ++i) rig.fromStack(ipFrame(kLocal, kPeer));
    });
    a.join();
    b.join();
    ASSERT_TRUE(eventually([&] { return rig.stack.count() + rig.wireEnd.count() == kFrames; }, 30s))
        << rig.stack.count() << " + " << rig.wireEnd.count() << " kit drops "
        << rig.kit.counters().queueDropped;
    EXPECT_EQ(rig.engine->counters().packets.load(), uint64_t(kFrames));
}

TEST(PacketBuffers, CloneCopiesTheBlockAndFreeNulls) {
    PacketRef p = AllocatePacket({3, 7});
    p->block->deviceFlags = kFromStack;
    p->block->length = 60;
    p->block->frame[59] = 0xAB;
    PacketRef c = ClonePacket(*p);
    EXPECT_EQ(c->adapter, p->adapter);
    EXPECT_NE(c->block.get(), p->block.get());
    EXPECT_EQ(0, std::memcmp(c->block.get(), p->block.get(), sizeof(PacketBlock)));
    FreePacket(p);
    EXPECT_EQ(p, nullptr);
    FreePacket(p);  // null is ignored
}

TEST(CaptureSettings, TheKitAndItsInterfacesFromTheConfiguration) {
    std::string error;
    auto shipped = ServiceSettings::loadFrom(CORVAN_SHIPPED_CONF, error);
    ASSERT_TRUE(shipped) << error;
    // An installed service captures: the Linux kit, on the default route's interface.
    EXPECT_EQ(shipped->packetFilter.kind, "linux");
    EXPECT_TRUE(shipped->packetFilter.interfaces.empty());
    TempFolder dir;
    const auto conf = dir.path() / "corvan.conf";
    test::writeFile(conf, "[engine]\npacket_filter = linux\ninterfaces = eth0, eth1  wlan0\n");
    auto s = ServiceSettings::loadFrom(conf, error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->packetFilter.kind, "linux");
    EXPECT_EQ(s->packetFilter.interfaces, (std::vector<std::string>{"eth0", "eth1", "wlan0"}));
    test::writeFile(conf, "[engine]\npacket_filter = ndis\n");
    error.clear();
    EXPECT_FALSE(ServiceSettings::loadFrom(conf, error));
    EXPECT_NE(error.find("packet_filter"), std::string::npos) << error;
}

TEST(CaptureSettings, NoInterfaceNamedMeansTheDefaultRoutesInterface) {
    int asked = 0;
    auto found = [&asked](std::string&) {
        ++asked;
        return std::string("enp3s0");
    };
    auto none = [&asked](std::string& error) {
        ++asked;
        error = "there is no IPv4 default route";
        return std::string();
    };
    platform::PacketFilterSettings linux{"linux", {}};
    EXPECT_EQ(ChooseDefaultInterface(linux, found),
              "[engine] interfaces is empty: managing enp3s0, the interface of the default route");
    EXPECT_EQ(linux.interfaces, std::vector<std::string>{"enp3s0"});

    // Named interfaces, and the in-memory kit, are left alone without asking.
    platform::PacketFilterSettings named{"linux", {"eth1"}};
    platform::PacketFilterSettings memory{"memory", {}};
    asked = 0;
    EXPECT_EQ(ChooseDefaultInterface(named, found), "");
    EXPECT_EQ(ChooseDefaultInterface(memory, found), "");
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(named.interfaces, std::vector<std::string>{"eth1"});
    EXPECT_TRUE(memory.interfaces.empty());

    // No default route: the kit opens on nothing and says so; the line says why.
    platform::PacketFilterSettings lost{"linux", {}};
    const auto line = ChooseDefaultInterface(lost, none);
    EXPECT_NE(line.find("no interface of the default route was found: there is no IPv4 default route"),
              std::string::npos)
        << line;
    EXPECT_TRUE(lost.interfaces.empty());
}

// Four workers handle the frames at once; each side's frames still leave in
// the order they came (a flow's packets overtaking each other make its TCP
// retransmit).
TEST(CaptureWorkers, FourWorkersKeepTheOrderOfEachSidesFrames) {
    CaptureOptions strict;
    strict.orderStall = std::chrono::microseconds(0);  // however loaded the machine
    Rig rig(4, {}, strict);
    rig.start();
    EXPECT_TRUE(eventually([&] { return rig.engine->liveWorkers() == 4; }));
    constexpr uint32_t kFrames = 6000;
    auto numbered = [](uint32_t src, uint32_t dst, uint32_t i) {
        // Frames of varying size, so the workers take varying time.
        // UDP 1000 -> 2000, the frame's number after the header.
        const size_t length = 8 + 4 + (i * 37) % 900;
        std::vector<uint8_t> l4(length, 0x5A);
        const uint8_t header[8] = {0x03, 0xE8, 0x07, 0xD0, uint8_t(length >> 8), uint8_t(length), 0, 0};
        std::memcpy(l4.data(), header, 8);
        std::memcpy(l4.data() + 8, &i, 4);
        return ipFrame(src, dst, 17, std::move(l4));
    };
    // The senders keep the kit's adapter queue below its bound (4,096 frames,
    // beyond which the kit drops as a device would), however slowly a loaded
    // machine lets the reader run.
    auto paced = [&] {
        while (rig.kit.queued(rig.adapter) >= 2048) std::this_thread::yield();
    };
    std::thread a([&] {
        for (uint32_t i = 0; i < kFrames; ++i) {
            paced();
            rig.fromWire(numbered(kPeer, kLocal, i));
        }
    });
    std::thread b([&] {
        for (uint32_t i = 0; i < kFrames; ++i) {
            paced();
            rig.fromStack(numbered(kLocal, kPeer, i));
        }
    });
    a.join();
    b.join();
    ASSERT_TRUE(eventually([&] { return rig.stack.count() + rig.wireEnd.count() == 2 * kFrames; }, 30s))
        << rig.stack.count() << " + " << rig.wireEnd.count() << " kit drops " << rig.kit.counters().queueDropped;
    for (Recorder* side : {&rig.stack, &rig.wireEnd}) {
        std::lock_guard g(side->mutex);
        for (uint32_t i = 0; i < kFrames; ++i) {
            uint32_t n;
            std::memcpy(&n, side->frames[i].data() + 14 + 20 + 8, 4);
            ASSERT_EQ(n, i) << (side == &rig.stack ? "to the stack" : "to the wire");
        }
    }
}
