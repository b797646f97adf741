// The in-memory packet-filter kit: two kits joined by a faulty wire, the
// fake stack's ARP, echo and fragmentation, stale handles, the modes and the
// counters.
#include "platform/packet_filter.h"
#include "platform/packet_filter/memory_kit.h"
#include "platform/event.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace corvan::platform {
namespace {

using memkit::Dispatch;
using memkit::FakeStack;
using memkit::Frame;
using memkit::FramePort;
using memkit::MemoryNetwork;
using memkit::MemoryPacketFilter;
using memkit::MemoryWire;
using memkit::WireFaults;

constexpr uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0a};
constexpr uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0b};
constexpr uint32_t kIpA = 0x0a000001;  // 10.0.0.1
constexpr uint32_t kIpB = 0x0a000002;

// Records what reaches it.
struct Collector : FramePort {
    std::mutex mutex;
    std::vector<Frame> frames;  // read it once nothing moves any more
    void receiveFrame(Frame frame) override {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

// The simplest engine: in mode 3, re-inject every frame the way it came.
void reinjectAll(PacketFilter& kit, AdapterHandle adapter) {
    ASSERT_TRUE(kit.setPacketEvent(adapter, [&kit, adapter] {
        PacketBlock block;
        while (kit.readPacket(adapter, block)) {
            if (block.deviceFlags == kFromStack)
                kit.sendToAdapter(adapter, block);
            else
                kit.sendToStack(adapter, block);
        }
    }));
    ASSERT_TRUE(kit.setAdapterMode(adapter, kModeIntercept));
}

// A frame from A to B carrying a 4-byte sequence number and filler.
Frame numbered(uint32_t n, size_t size = 100) {
    std::vector<uint8_t> payload(size - 14);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(n * 7 + i);
    payload[0] = uint8_t(n >> 24), payload[1] = uint8_t(n >> 16), payload[2] = uint8_t(n >> 8), payload[3] = uint8_t(n);
    return memkit::frames::ethernet(kMacB, kMacA, 0x88b5, payload);
}
uint32_t numberOf(const Frame& f) { return uint32_t(f[14]) << 24 | uint32_t(f[15]) << 16 | uint32_t(f[16]) << 8 | f[17]; }

struct Pair {
    std::shared_ptr<MemoryNetwork> net;
    MemoryWire wire;
    MemoryPacketFilter kitA, kitB;
    AdapterHandle a, b;
    Pair(WireFaults faults, Dispatch dispatch = Dispatch::Synchronous)
        : net(std::make_shared<MemoryNetwork>(dispatch)), wire(*net, std::move(faults)), kitA(net, 104u),
          kitB(net, 104u) {
        a = kitA.addAdapter("eth0", kMacA);
        b = kitB.addAdapter("eth0", kMacB);
        kitA.connectWire(a, wire, 0);
        kitB.connectWire(b, wire, 1);
    }
};

TEST(MemoryPacketFilter, PingThroughTwoInterceptingKitsResolvesArpAndRoundTripsFramesByteForByte) {
    Pair p(WireFaults{});
    FakeStack stackA(p.kitA, p.a, kIpA), stackB(p.kitB, p.b, kIpB);
    reinjectAll(p.kitA, p.a);
    reinjectAll(p.kitB, p.b);

    for (uint16_t seq = 1; seq <= 3; ++seq) stackA.sendPing(kIpB, 0x1234, seq, 56);
    EXPECT_EQ(stackA.echoReplies(), 3u);
    EXPECT_EQ(stackB.arpReplies(), 1u);  // one ARP exchange, then the neighbour is known

    // What B's stack got is exactly what A's stack sent: ARP request and three echo requests.
    const auto atB = stackB.received();
    ASSERT_EQ(atB.size(), 4u);
    EXPECT_EQ(memkit::frames::etherType(atB[0]), 0x0806);
    for (size_t i = 1; i < atB.size(); ++i) {
        EXPECT_EQ(memkit::frames::etherType(atB[i]), 0x0800);
        EXPECT_EQ(atB[i].size(), 14u + 20 + 8 + 56);
        EXPECT_EQ(0, std::memcmp(atB[i].data(), kMacB, 6));
        EXPECT_EQ(0, std::memcmp(atB[i].data() + 6, kMacA, 6));
    }
    EXPECT_EQ(p.wire.counters().delivered, 8u);  // 2 ARP + 3 requests + 3 replies
}

// A batch read takes the waiting frames in their order, no more than asked,
// and leaves the rest for the next read.
TEST(MemoryPacketFilter, ReadBatchTakesWaitingFramesInOrderUpToTheCount) {
    Pair p(WireFaults{});
    Collector stackA;
    p.kitA.connectStack(p.a, &stackA);
    ASSERT_TRUE(p.kitA.setAdapterMode(p.a, kModeIntercept));
    std::vector<Frame> sent;
    for (uint8_t i = 1; i <= 5; ++i) {
        sent.push_back(numbered(i, 60 + i));
        p.kitA.stackSend(p.a, sent.back());
    }
    std::vector<PacketBlock> storage(4);
    PacketBlock* blocks[4] = {&storage[0], &storage[1], &storage[2], &storage[3]};
    ASSERT_EQ(p.kitA.readBatch(p.a, blocks, 3), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Frame(storage[i].frame, storage[i].frame + storage[i].length), sent[i]) << i;
    ASSERT_EQ(p.kitA.readBatch(p.a, blocks, 4), 2u);
    EXPECT_EQ(Frame(storage[0].frame, storage[0].frame + storage[0].length), sent[3]);
    EXPECT_EQ(Frame(storage[1].frame, storage[1].frame + storage[1].length), sent[4]);
    EXPECT_EQ(p.kitA.readBatch(p.a, blocks, 4), 0u);
}

TEST(MemoryPacketFilter, ReadPacketFillsTheBlockHeaderForBothDirections) {
    Pair p(WireFaults{});
    Collector stackA;
    p.kitA.connectStack(p.a, &stackA);
    ASSERT_TRUE(p.kitA.setAdapterMode(p.a, kModeIntercept));
    int signalled = 0;
    p.kitA.setPacketEvent(p.a, [&] { ++signalled; });

    const Frame out = numbered(1, 60), in = numbered(2, kMaxFrameSize);
    p.kitA.stackSend(p.a, out);
    p.wire.transmit(1, in);  // from B's end towards A
    EXPECT_EQ(signalled, 2);

    PacketBlock block;
    std::memset(static_cast<void*>(&block), 0xee, sizeof block);
    ASSERT_TRUE(p.kitA.readPacket(p.a, block));
    EXPECT_EQ(block.deviceFlags, kFromStack);
    EXPECT_EQ(block.length, out.size());
    EXPECT_EQ(block.flags, 0u);
    EXPECT_EQ(Frame(block.reserved, block.reserved + 32), Frame(32, 0));
    EXPECT_EQ(Frame(block.frame, block.frame + block.length), out);
    ASSERT_TRUE(p.kitA.readPacket(p.a, block));
    EXPECT_EQ(block.deviceFlags, kFromNetwork);
    EXPECT_EQ(Frame(block.frame, block.frame + block.length), in);
    EXPECT_FALSE(p.kitA.readPacket(p.a, block));

    // Re-injected towards the stack it arrives unchanged; blocks out of range are refused.
    EXPECT_TRUE(p.kitA.sendToStack(p.a, block));
    ASSERT_EQ(stackA.frames.size(), 1u);
    EXPECT_EQ(stackA.frames[0], in);
    block.length = kMaxFrameSize + 1;
    EXPECT_FALSE(p.kitA.sendToStack(p.a, block));
    block.length = 13;
    EXPECT_FALSE(p.kitA.sendToAdapter(p.a, block));
}

TEST(MemoryPacketFilter, WireFaultsLoseReorderAndDropOversizeFramesRepeatably) {
    auto run = [](std::vector<uint32_t>& order) {
        WireFaults faults;
        faults.loss = 0.1;
        faults.reorder = 0.1;
        faults.duplicate = 0.05;
        faults.mtu = 1000;
        faults.seed = 42;
        Pair p(faults);
        Collector stackB;
        p.kitB.connectStack(p.b, &stackB);
        for (uint32_t n = 0; n < 500; ++n) p.kitA.stackSend(p.a, numbered(n, n % 50 == 0 ? 1100 : 100));
        p.wire.flushHeld();
        for (const auto& f : stackB.frames) order.push_back(numberOf(f));
        return p.wire.counters();
    };
    std::vector<uint32_t> first, second;
    const auto c = run(first);
    run(second);
    EXPECT_EQ(first, second) << "a seeded wire repeats itself";

    EXPECT_EQ(c.sent, 500u);
    EXPECT_EQ(c.tooBig, 10u);  // every 50th frame is over the wire's MTU
    EXPECT_GT(c.lost, 20u);
    EXPECT_GT(c.reordered, 20u);
    EXPECT_GT(c.duplicated, 5u);
    EXPECT_EQ(first.size(), c.sent - c.tooBig - c.lost + c.duplicated);

    size_t outOfOrder = 0, duplicates = 0;
    std::map<uint32_t, int> seen;
    for (size_t i = 0; i < first.size(); ++i) {
        if (++seen[first[i]] > 1) ++duplicates;
        if (i > 0 && first[i] < first[i - 1]) ++outOfOrder;
        EXPECT_NE(first[i] % 50, 0u) << "an oversize frame got through";
    }
    EXPECT_EQ(duplicates, c.duplicated);
    // A frame held back at the very end has nothing to overtake it.
    EXPECT_LE(outOfOrder, c.reordered);
    EXPECT_GE(outOfOrder + 1, c.reordered);
}

TEST(MemoryPacketFilter, TamperHookAndPcapWriterSeeTheWire) {
    char path[] = "/tmp/corvan-pf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        WireFaults faults;
        faults.tamper = [](Frame& f) { f.back() ^= 0xff; };
        faults.pcapPath = path;
        Pair p(faults);
        Collector stackB;
        p.kitB.connectStack(p.b, &stackB);
        const Frame f = numbered(7, 64);
        p.kitA.stackSend(p.a, f);
        ASSERT_EQ(stackB.frames.size(), 1u);
        EXPECT_EQ(stackB.frames[0].back(), uint8_t(f.back() ^ 0xff));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    ASSERT_EQ(bytes.size(), 24u + 16 + 64);
    EXPECT_EQ(Frame(bytes.begin(), bytes.begin() + 4), (Frame{0xd4, 0xc3, 0xb2, 0xa1}));  // little-endian pcap
    EXPECT_EQ(bytes[20], 1);                                                               // Ethernet
    EXPECT_EQ(bytes[24 + 8], 64);                                                          // captured length
}

// An independent ones'-complement sum for checking the stack's headers.
bool headerChecksumOk(const uint8_t* h) {
    uint64_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (uint64_t(h[i]) << 8) + h[i + 1];
    sum = (sum % 0xffff);
    return sum == 0;
}

TEST(MemoryPacketFilter, FakeStackFragmentsAtTheWireMtuMinusTheDecrement) {
    Pair p(WireFaults{});
    FakeStack stackA(p.kitA, p.a, kIpA), stackB(p.kitB, p.b, kIpB);
    EXPECT_EQ(stackA.mtu(), 1500u - 104);

    std::vector<uint8_t> payload(4000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + 5);
    stackA.sendIpv4(kIpB, 17, payload);

    std::vector<uint8_t> joined;
    size_t fragments = 0;
    for (const auto& f : stackB.received()) {
        if (memkit::frames::etherType(f) != 0x0800) continue;
        const uint8_t* ip = f.data() + 14;
        const size_t total = size_t(ip[2]) << 8 | ip[3];
        const uint16_t field = uint16_t(ip[6] << 8 | ip[7]);
        EXPECT_LE(total, 1396u);
        EXPECT_TRUE(headerChecksumOk(ip));
        EXPECT_EQ(size_t(field & 0x1fff) * 8, joined.size()) << "fragments arrive in order on a clean wire";
        const bool last = (field & 0x2000) == 0;
        if (!last) {
            EXPECT_EQ((total - 20) % 8, 0u);
        }
        joined.insert(joined.end(), ip + 20, ip + total);
        ++fragments;
    }
    EXPECT_EQ(fragments, 3u);  // 1,376 + 1,376 + 1,248
    EXPECT_EQ(joined, payload);
}

TEST(MemoryPacketFilter, StaleHandleFailsAfterTheAdapterIsRemoved) {
    auto net = std::make_shared<MemoryNetwork>();
    MemoryPacketFilter kit(net, 104u);
    int changes = 0;
    ASSERT_TRUE(kit.setAdapterListChangeEvent([&] { ++changes; }));
    const AdapterHandle first = kit.addAdapter("eth0", kMacA);
    const AdapterHandle second = kit.addAdapter("eth1", kMacB, 9000);
    ASSERT_TRUE(kit.removeAdapter(first));
    const AdapterHandle third = kit.addAdapter("eth2", kMacA);
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(third.index, first.index) << "the slot is reused";
    EXPECT_NE(third.generation, first.generation);

    PacketBlock block;
    block.length = 60;
    EXPECT_FALSE(kit.setAdapterMode(first, kModeIntercept));
    EXPECT_FALSE(kit.setPacketEvent(first, [] {}));
    EXPECT_FALSE(kit.readPacket(first, block));
    EXPECT_FALSE(kit.sendToAdapter(first, block));
    EXPECT_FALSE(kit.sendToStack(first, block));
    EXPECT_FALSE(kit.flushAdapterQueue(first));
    EXPECT_FALSE(kit.removeAdapter(first));
    EXPECT_TRUE(kit.setAdapterMode(third, kModeIntercept));

    std::vector<AdapterInfo> list;
    ASSERT_TRUE(kit.adapterList(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "eth2");
    EXPECT_EQ(list[0].handle, third);
    EXPECT_EQ(list[1].name, "eth1");
    EXPECT_EQ(list[1].handle, second);
    EXPECT_EQ(list[1].mtu, 9000u);
    EXPECT_EQ(list[1].medium, kMedium8023);
    EXPECT_EQ(0, std::memcmp(list[1].mac, kMacB, 6));
    EXPECT_FALSE(kit.setAdapterMode(AdapterHandle{7, 1}, kModePass));
    EXPECT_FALSE(kit.setAdapterMode(second, 2)) << "unknown mode";
}

TEST(MemoryPacketFilter, OversizeFramesFromAJumboWireAreDroppedAndCountedNeverCut) {
    WireFaults jumbo;
    jumbo.mtu = 9000;
    Pair p(jumbo);
    Collector stackB;
    p.kitB.connectStack(p.b, &stackB);
    reinjectAll(p.kitB, p.b);
    p.wire.transmit(0, numbered(1, 2000));
    p.wire.transmit(0, numbered(2, kMaxFrameSize));
    EXPECT_EQ(p.kitB.counters().oversizeDropped, 1u);
    ASSERT_EQ(stackB.frames.size(), 1u);
    EXPECT_EQ(numberOf(stackB.frames[0]), 2u);
}

TEST(MemoryPacketFilter, PassControlModePassesArpPppoeAndEapolOnly) {
    Pair p(WireFaults{});
    Collector stackB;
    p.kitB.connectStack(p.b, &stackB);
    ASSERT_TRUE(p.kitB.setAdapterMode(p.b, kModePassControl));
    const struct {
        uint16_t type;
        bool passes;
    } cases[] = {{0x0806, true}, {0x8863, true}, {0x8864, true}, {0x888e, true}, {0x0800, false}, {0x86dd, false}};
    for (const auto& c : cases) p.wire.transmit(0, memkit::frames::ethernet(kMacB, kMacA, c.type, Frame(46, 1)));
    std::vector<uint16_t> passed;
    for (const auto& f : stackB.frames) passed.push_back(memkit::frames::etherType(f));
    EXPECT_EQ(passed, (std::vector<uint16_t>{0x0806, 0x8863, 0x8864, 0x888e}));
    EXPECT_EQ(p.kitB.counters().controlDropped, 2u);
}

TEST(MemoryPacketFilter, ManualDispatchMovesNothingUntilRunAndQueueHasALimit) {
    Pair p(WireFaults{}, Dispatch::Manual);
    ASSERT_TRUE(p.kitB.setAdapterMode(p.b, kModeIntercept));
    for (uint32_t n = 0; n < MemoryPacketFilter::kQueueLimit + 3; ++n) p.kitA.stackSend(p.a, numbered(n));
    EXPECT_EQ(p.kitB.queued(p.b), 0u);
    EXPECT_GT(p.net->runUntilIdle(), 0u);
    EXPECT_EQ(p.kitB.queued(p.b), MemoryPacketFilter::kQueueLimit);
    EXPECT_EQ(p.kitB.counters().queueDropped, 3u);
    PacketBlock block;
    ASSERT_TRUE(p.kitB.readPacket(p.b, block));
    EXPECT_EQ(numberOf(Frame(block.frame, block.frame + block.length)), 0u) << "first in, first out";
    ASSERT_TRUE(p.kitB.flushAdapterQueue(p.b));
    EXPECT_EQ(p.kitB.queued(p.b), 0u);
}

// The engine's shape: a reader thread per adapter woken by the packet event,
// frames sent from the test's thread meanwhile. Nothing is lost or reordered.
TEST(MemoryPacketFilter, ReaderThreadsReinjectWhileTheStackSends) {
    Pair p(WireFaults{});
    Collector stackB;
    p.kitB.connectStack(p.b, &stackB);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::vector<std::unique_ptr<AutoResetEvent>> events;
    for (auto [kit, handle] : {std::pair{&p.kitA, p.a}, std::pair{&p.kitB, p.b}}) {
        events.push_back(std::make_unique<AutoResetEvent>());
        AutoResetEvent* event = events.back().get();
        ASSERT_TRUE(kit->setPacketEvent(handle, [event] { event->set(); }));
        ASSERT_TRUE(kit->setAdapterMode(handle, kModeIntercept));
        readers.emplace_back([&stop, event, kit = kit, handle = handle] {
            PacketBlock block;
            while (!stop.load()) {
                event->wait(20);
                while (kit->readPacket(handle, block))
                    block.deviceFlags == kFromStack ? kit->sendToAdapter(handle, block) : kit->sendToStack(handle, block);
            }
        });
    }
    constexpr uint32_t kFrames = 2000;
    for (uint32_t n = 0; n < kFrames; ++n) p.kitA.stackSend(p.a, numbered(n));
    for (int i = 0; i < 500 && p.wire.counters().delivered < kFrames; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 500; ++i) {
        p.net->runUntilIdle();
        if (p.kitB.queued(p.b) == 0 && stackB.size() == kFrames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& r : readers) r.join();
    p.net->runUntilIdle();
    ASSERT_EQ(stackB.frames.size(), kFrames);
    for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(numberOf(stackB.frames[n]), n);
}

TEST(MemoryPacketFilter, ClosedDeviceFailsEveryCallAndSaysWhy) {
    PacketFilterSettings settings;
    auto memory = openPacketFilter(settings);
    EXPECT_TRUE(memory->isOpen());
    EXPECT_EQ(memory->version(), kPacketFilterVersion);
    EXPECT_TRUE(memory->isLoaded());

    settings.kind = "nonesuch";
    auto closed = openPacketFilter(settings);
    EXPECT_FALSE(closed->isOpen());
    EXPECT_FALSE(closed->version().has_value());
    EXPECT_FALSE(closed->isLoaded());
    EXPECT_FALSE(closed->openError().empty());
    std::vector<AdapterInfo> list;
    EXPECT_FALSE(closed->adapterList(list));
    EXPECT_FALSE(closed->setAdapterListChangeEvent([] {}));
}

TEST(MemoryPacketFilter, MtuDecrementComesFromTheRegistry) {
    auto registry = std::make_shared<MemoryRegistry>();
    installProcessRegistry(registry);
    const struct {
        std::optional<uint32_t> stored;
        uint32_t expected;
        const char* what;
    } cases[] = {
        {std::nullopt, 104, "missing: the default"},
        {104, 104, "what the service's install writes"},
        {0, 0, "no decrement"},
        {200, 200, "another value"},
        {924, 924, "leaves 576"},
        {925, 104, "would leave less than 576"},
    };
    for (const auto& c : cases) {
        if (c.stored)
            registry->setDword(RegistryRoot::LocalMachine, kMtuDecrementKey, kMtuDecrementValue, *c.stored);
        else
            registry->deleteValue(RegistryRoot::LocalMachine, kMtuDecrementKey, kMtuDecrementValue);
        EXPECT_EQ(readMtuDecrement(), c.expected) << c.what;
        EXPECT_EQ(MemoryPacketFilter(std::make_shared<MemoryNetwork>()).mtuDecrement(), c.expected) << c.what;
    }
    installProcessRegistry(std::make_shared<MemoryRegistry>());
}

}  // namespace
}  // namespace corvan::platform
