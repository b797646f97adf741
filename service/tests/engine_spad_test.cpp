// The engine and its policy database: the start-up load sees the local
// addresses and the port, a restart empties the database (and the load runs
// again on an empty one), and the look-up takes a captured frame through the
// dispatch's parsed view.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crlib.h"
#include "platform/sqlite_registry.h"
#include "service/base/address.h"
#include "service/engine/engine.h"
#include "service/engine/stages/packet_view.h"
#include "test_support.h"

namespace corvan::service {
namespace {

using namespace std::chrono_literals;

uint32_t ip(const char* s) { return ParseDottedQuad(s); }

EngineTimings fastTimings() {
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

// An outbound Forward record from 10.0.0.2 to 172.16.0.0/16, TCP to port 443.
EnginePolicyRecord forwardRecord() {
    EnginePolicyRecord r;
    r.setWord(1, 1);
    r.setWord(2, ntohl(ip("10.0.0.2")));
    r.setWord(3, 0xFFFFFFFFu);
    r.setWord(4, ntohl(ip("172.16.0.0")));
    r.setWord(5, 0xFFFF0000u);
    r.setWord(6, 6);
    r.setWord(8, 443);
    r.setWord(10, 443);
    r.bytes[58] = 2;
    r.bytes[59] = 2;
    return r;
}

TEST(EngineSpad, StartLoadSeesAddressesAndRestartEmptiesTheDatabase) {
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
    corvan::testing::PrivateInstance instance("corvan-engspad");
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    std::atomic<int> loads{0};
    std::atomic<bool> sawSetup{true};
    EngineParts parts;
    parts.loadConfiguration = [](Engine&, common::EngineConfig& c) { c.setPort(4600); };
    parts.localAddresses = [](Engine&) { return std::vector<uint32_t>{ip("10.0.0.2"), ip("192.168.5.1")}; };
    parts.loadPolicies = [&](Engine& e) {
        Spad& db = e.spad();
        if (db.firstLocalAddress() != ip("10.0.0.2") || db.port() != 4600) sawSetup = false;
        // An empty database every time.
        if (!db.outbound().empty() || db.treeCount(Spad::Tree::Owner) != 0) sawSetup = false;
        db.addRecords({forwardRecord()}, true);
        auto owned = std::make_unique<EnginePolicy>();
        owned->kind = kKindSO;
        owned->owner = 3;
        owned->source = ip("10.0.0.2");
        owned->sourceMask = 0xFFFFFFFFu;
        owned->action = kActionForward;
        db.initEsad(std::move(owned), db.inbound(), true);  // inside the load's scope: no second lock
        loads.fetch_add(1);
    };
    Engine engine(reg, dir.path(), parts, fastTimings());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    EXPECT_EQ(engine.spad().outbound().size(), 1u);
    EXPECT_EQ(engine.spad().treeCount(Spad::Tree::Owner), 1u);
    EXPECT_EQ(engine.localAddressList(), (std::vector<uint32_t>{ip("10.0.0.2"), ip("192.168.5.1")}));

    const uint64_t generation = engine.generation();
    engine.requestRestart();
    ASSERT_TRUE(engine.waitRunning(10s, generation));
    EXPECT_EQ(loads.load(), 2);
    EXPECT_TRUE(sawSetup.load());
    EXPECT_EQ(engine.spad().outbound().size(), 1u);
    EXPECT_EQ(engine.spad().treeCount(Spad::Tree::Owner), 1u);
    EXPECT_EQ(engine.starts(), 2u);

    ASSERT_TRUE(engine.stop(10s));
    EXPECT_TRUE(engine.spad().outbound().empty());
    EXPECT_EQ(engine.spad().treeCount(Spad::Tree::Owner), 0u);
}

PacketRef frame(uint16_t etherType, const std::vector<uint8_t>& payload, bool fromStack) {
    PacketRef p = AllocatePacket({1, 1});
    uint8_t* f = p->block->frame;
    f[12] = static_cast<uint8_t>(etherType >> 8);
    f[13] = static_cast<uint8_t>(etherType);
    std::memcpy(f + 14, payload.data(), payload.size());
    p->block->length = static_cast<uint32_t>(14 + payload.size());
    p->block->deviceFlags = fromStack ? platform::kFromStack : 0;
    return p;
}

std::vector<uint8_t> ipv4Tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint16_t fragment) {
    std::vector<uint8_t> b(40, 0);
    b[0] = 0x45;
    b[3] = 40;
    b[6] = static_cast<uint8_t>(fragment >> 8);
    b[7] = static_cast<uint8_t>(fragment);
    b[8] = 64;
    b[9] = 6;
    uint32_t s = ip(src), d = ip(dst);
    std::memcpy(&b[12], &s, 4);
    std::memcpy(&b[16], &d, 4);
    b[20] = static_cast<uint8_t>(sport >> 8);
    b[21] = static_cast<uint8_t>(sport);
    b[22] = static_cast<uint8_t>(dport >> 8);
    b[23] = static_cast<uint8_t>(dport);
    return b;
}

TEST(EngineSpad, LookupTakesACapturedFrame) {
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
    SpadEnvironment env;
    Spad db(env);
    db.setLocalAddresses({ip("10.0.0.2")});
    db.addRecords({forwardRecord()}, true);

    PacketRef sent = frame(0x0800, ipv4Tcp("10.0.0.2", "172.16.9.9", 40000, 443, 0), true);
    auto view = PolicyPacketOf(*sent);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->source, ip("10.0.0.2"));
    EXPECT_EQ(view->destination, ip("172.16.9.9"));
    EXPECT_EQ(view->protocol, 6);
    EXPECT_EQ(view->sourcePort, htons(40000));
    EXPECT_EQ(view->destinationPort, htons(443));
    EXPECT_FALSE(view->received);
    EXPECT_FALSE(view->laterFragment());
    EXPECT_EQ(db.lookupOutbound(*view, 0), db.outbound()[0]);

    // Another port, and a later fragment of a flow (no ports to test against 443).
    auto other = PolicyPacketOf(*frame(0x0800, ipv4Tcp("10.0.0.2", "172.16.9.9", 40000, 80, 0), true));
    ASSERT_TRUE(other);
    EXPECT_EQ(db.lookupOutbound(*other, 0), nullptr);
    auto fragment = PolicyPacketOf(*frame(0x0800, ipv4Tcp("10.0.0.2", "172.16.9.9", 1, 2, 0x0010), false));
    ASSERT_TRUE(fragment);
    EXPECT_TRUE(fragment->laterFragment());
    EXPECT_TRUE(fragment->received);
    EXPECT_EQ(db.lookupOutbound(*fragment, 0), nullptr);
    // The cache key of a later fragment carries no ports.
    EXPECT_EQ(MakeCacheKey(*fragment).fragment, 1u);

    // Not IPv4, or not parsing: nothing to look up.
    EXPECT_FALSE(PolicyPacketOf(*frame(0x0806, std::vector<uint8_t>(28, 0), true)));
    EXPECT_FALSE(PolicyPacketOf(*frame(0x0800, std::vector<uint8_t>(10, 0x45), true)));
}

}  // namespace
}  // namespace corvan::service
