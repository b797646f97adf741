// The policy database: records and images, adding and deleting, the match
// test and search orders, the flow cache, the built-in policies and the
// SPAD text file.
#include "service/spad/spad.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "crypto/crlib.h"
#include "service/base/address.h"
#include "service/spad/builtin_policies.h"
#include "test_support.h"

namespace corvan::service {
namespace {

uint32_t ip(const char* s) { return ParseDottedQuad(s); }
uint32_t hostIp(const char* s) { return ntohl(ParseDottedQuad(s)); }
uint32_t portWord(uint16_t p) { return htons(p); }

PolicyPacket packet(const char* src, const char* dst, uint8_t proto, uint16_t sport = 0, uint16_t dport = 0) {
    PolicyPacket p;
    p.source = ip(src);
    p.destination = ip(dst);
    p.protocol = proto;
    p.sourcePort = htons(sport);
    p.destinationPort = htons(dport);
    return p;
}

// A database with two workers, logs kept in memory and hooks recorded.
class SpadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        SpadEnvironment env;
        env.workers = 2;
        env.port = 5000;
        env.lockAllProcessors = [this] {
            std::vector<std::unique_lock<std::mutex>> locks;
            for (auto& m : processors) locks.emplace_back(m);
            return locks;
        };
        env.log = [this](int index, std::string_view text) {
            std::lock_guard g(logMutex);
            logs[index] += text;
        };
        env.errorLine = [this](std::string_view text) { errors += text; };
        env.routeRequest = [this](uint32_t peer) {
            routeRequests.push_back(peer);
            return true;
        };
        env.releaseVirtualAddress = [this](uint32_t a) { released.push_back(a); };
        spad = std::make_unique<Spad>(env);
        spad->setLocalAddresses({ip("192.168.1.5"), ip("10.9.0.1")});
    }
    void TearDown() override { spad.reset(); }

    std::string log(int index) {
        std::lock_guard g(logMutex);
        return logs[index];
    }

    std::unique_ptr<EnginePolicy> policy(uint32_t kind, uint32_t owner, const char* src, const char* srcMask,
                                         const char* dst, const char* dstMask, uint32_t action = kActionForward) {
        auto p = std::make_unique<EnginePolicy>();
        p->kind = kind;
        p->owner = owner;
        p->source = ip(src);
        p->sourceMask = ip(srcMask);
        p->destination = ip(dst);
        p->destinationMask = ip(dstMask);
        p->action = action;
        return p;
    }

    std::array<std::mutex, 2> processors;
    std::mutex logMutex;
    std::map<int, std::string> logs;
    std::string errors;
    std::vector<uint32_t> routeRequests;
    std::vector<uint32_t> released;
    std::unique_ptr<Spad> spad;
};

uint32_t algId(const char* name) {
    int32_t id = 0;
    crypto::crlib_algorithm_id(name, &id);
    return static_cast<uint32_t>(id);
}

// --- Records and images -------------------------------------------------------

EnginePolicyRecord record(uint32_t direction, const char* src, const char* srcMask, const char* dst,
                          const char* dstMask, uint32_t proto, uint16_t sport, uint16_t dport, uint32_t algorithms) {
    EnginePolicyRecord r;
    r.setWord(1, direction);
    r.setWord(2, hostIp(src));
    r.setWord(3, hostIp(srcMask));
    r.setWord(4, hostIp(dst));
    r.setWord(5, hostIp(dstMask));
    r.setWord(6, proto);
    r.setWord(7, sport);
    r.setWord(8, dport);
    r.setWord(9, sport);
    r.setWord(10, dport);
    r.setWord(11, algorithms);
    r.bytes[58] = 2;  // explicit destination
    r.bytes[59] = 2;  // explicit source
    return r;
}

TEST(PolicyRecord, NetworkOrderSwapsTheListedWordsOnly) {
    EnginePolicyRecord r;
    for (size_t i = 0; i < 53; ++i) r.setWord(i, 0x01020304u + static_cast<uint32_t>(i));
    EnginePolicyRecord before = r;
    RecordToNetworkOrder(r);
    for (size_t i = 0; i < 53; ++i) {
        const uint32_t w = before.word(i);
        uint32_t expected = w;
        if (i == 2 || i == 3 || i == 4 || i == 5 || i == 12 || i == 13 || i == 50 || i == 51)
            expected = __builtin_bswap32(w);
        else if (i >= 7 && i <= 10)
            expected = (w & 0xFFFF0000u) | __builtin_bswap16(static_cast<uint16_t>(w));
        EXPECT_EQ(r.word(i), expected) << "word " << i;
    }
}

TEST(PolicyImage, OffsetsAndTheFieldsAnImageKeeps) {
    EnginePolicy p;
    p.macKey[0] = 0xAA;
    p.cipherKey[63] = 0xBB;
    p.owner = 7;
    p.kind = kKindSO;
    p.source = ip("10.1.2.3");
    p.hashId = 0x1234;
    p.cipherId = 0x99;
    p.sa.spi = 0x01020304;
    p.sa.outerDestination = ip("1.2.3.4");
    p.sa.outerDestinationPort = htons(5000);
    p.sa.icvLength = 16;
    p.outerDestinationMode = 0xFFFFFFFFu;
    p.replayWindow = 0x8000000000000001ull;
    p.expectedPeer = ip("9.9.9.9");
    p.virtualIp = ip("172.16.0.9");
    p.compress = 1;
    p.destinationRange = 1;
    std::array<uint8_t, kPolicyImageSize> image;
    WritePolicyImage(p, image);
    auto word = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, image.data() + off, 4);
        return v;
    };
    EXPECT_EQ(image[0], 0xAA);
    EXPECT_EQ(image[127], 0xBB);
    EXPECT_EQ(word(128), 7u);
    EXPECT_EQ(word(132), static_cast<uint32_t>(kKindSO));
    EXPECT_EQ(word(136), ip("10.1.2.3"));
    EXPECT_EQ(word(176), 0x1234u);
    EXPECT_EQ(word(180), 0x99u);
    EXPECT_EQ(word(184), 0x01020304u);
    EXPECT_EQ(word(192), 0u);  // handle pointers mean nothing outside the process
    EXPECT_EQ(word(204), 16u);
    EXPECT_EQ(word(212), ip("1.2.3.4"));
    EXPECT_EQ(image[218], 0x13);  // 5000 in network order
    EXPECT_EQ(image[219], 0x88);
    EXPECT_EQ(word(224), 0xFFFFFFFFu);
    EXPECT_EQ(image[232], 0x01);
    EXPECT_EQ(image[239], 0x80);
    EXPECT_EQ(word(240), ip("9.9.9.9"));
    EXPECT_EQ(word(280), ip("172.16.0.9"));
    EXPECT_EQ(word(284), p.number);
    EXPECT_EQ(image[288], 1);
    EXPECT_EQ(image[289], 0);
    EXPECT_EQ(image[290], 1);

    EnginePolicy q;
    ReadPolicyImage(image, q);
    EXPECT_EQ(q.macKey, p.macKey);
    EXPECT_EQ(q.cipherKey, p.cipherKey);
    EXPECT_EQ(q.owner, 7u);
    EXPECT_EQ(q.sa.spi, p.sa.spi);
    EXPECT_EQ(q.sa.outerDestinationPort, p.sa.outerDestinationPort);
    EXPECT_EQ(q.replayWindow, p.replayWindow);
    EXPECT_EQ(q.virtualIp, p.virtualIp);
    EXPECT_EQ(q.destinationRange, 1);
    EXPECT_EQ(q.expectedPeer, 0u);    // not taken over
    EXPECT_EQ(q.sa.icvLength, 0u);    // recomputed by the contexts
    EXPECT_EQ(q.number, p.number + 1);  // the counter's own
}

TEST_F(SpadFixture, TwoWayRecordGivesAnOutboundPolicyAndItsSwappedTwin) {
    const uint32_t alg = (algId("md5") << 16) | algId("vesk2fast");
    auto r = record(2, "10.0.0.1", "255.255.255.255", "10.0.0.2", "255.255.255.255", 6, 1000, 80, alg);
    r.bytes[56] = 1;
    r.setWord(13, hostIp("1.2.3.4"));
    r.setWord(49, 4242);
    spad->addRecords({r}, true);
    ASSERT_EQ(spad->outbound().size(), 1u);
    ASSERT_EQ(spad->inbound().size(), 1u);
    const EnginePolicy& out = *spad->outbound().front();
    const EnginePolicy& twin = *spad->inbound().front();
    EXPECT_EQ(out.kind, static_cast<uint32_t>(kKindGO));
    EXPECT_EQ(out.source, ip("10.0.0.1"));
    EXPECT_EQ(out.sourcePortLow, portWord(1000));
    EXPECT_EQ(out.destinationPortLow, portWord(80));
    EXPECT_EQ(out.sa.outerDestination, ip("1.2.3.4"));
    EXPECT_EQ(out.sa.outerSource, 0xFFFFFFFFu);  // mode byte 0: first local address
    EXPECT_EQ(out.sa.outerSourcePort, htons(5000));
    EXPECT_EQ(out.sa.hashHandles.size(), 2u);
    EXPECT_EQ(out.sa.icvLength, 16u);
    EXPECT_EQ(twin.kind, static_cast<uint32_t>(kKindGI));
    EXPECT_EQ(twin.source, ip("10.0.0.2"));
    EXPECT_EQ(twin.sourcePortLow, portWord(80));
    EXPECT_EQ(twin.destinationPortLow, portWord(1000));
    EXPECT_EQ(twin.sa.outerSource, ip("1.2.3.4"));
    EXPECT_EQ(twin.expectedPeer, 0u);
    EXPECT_EQ(spad->findBySpi(4242), &twin);
    EXPECT_NE(log(0).find("\nAddPol "), std::string::npos);
}

TEST_F(SpadFixture, AddPolKeepsRecordOrderWhenAppendingAndPrepending) {
    auto r = [](const char* dst) { return record(1, "0.0.0.0", "0.0.0.0", dst, "255.255.255.255", 0, 0, 0, 0); };
    spad->addRecords({r("1.0.0.1"), r("1.0.0.2")}, true);
    spad->addRecords({r("1.0.0.3"), r("1.0.0.4")}, false);
    std::vector<uint32_t> order;
    for (EnginePolicy* p : spad->outbound()) order.push_back(p->destination);
    EXPECT_EQ(order, (std::vector<uint32_t>{ip("1.0.0.3"), ip("1.0.0.4"), ip("1.0.0.1"), ip("1.0.0.2")}));
}

TEST_F(SpadFixture, RecordsThatCannotBeUsedAreSkipped) {
    auto good = record(0, "1.1.1.1", "255.255.255.255", "2.2.2.2", "255.255.255.255", 17, 0, 0, 0);
    auto badDirection = good;
    badDirection.setWord(1, 3);
    auto noHash = good;
    noHash.setWord(11, 0x7EEE0000u);  // a hash id no algorithm has
    noHash.setWord(49, 99);
    spad->addRecords({badDirection, noHash, good}, true);
    EXPECT_EQ(spad->inbound().size(), 1u);
    EXPECT_NE(log(0).find("\n Bad param in InitDSAD"), std::string::npos);
    EXPECT_EQ(spad->findBySpi(99), nullptr);
}

// A cipher whose keying fails once it has keyed `flakyKeysLeft` handles.
crypto::AlgorithmDescriptor g_flaky;
crypto::BlockSetKeyFn g_realSetKey = nullptr;
int g_flakyKeysLeft = 0;
int32_t flakySetKey(crypto::AlgorithmContext* c, const uint8_t* key, int32_t length) {
    if (g_flakyKeysLeft-- <= 0) return 0;
    return g_realSetKey(c, key, length);
}

TEST_F(SpadFixture, AFailingTwinEndsTheWholeCall) {
    crypto::CryptoHandle* h = nullptr;
    ASSERT_EQ(crypto::crlib_create_handle(&h, "aes"), crypto::CRLIB_OK);
    g_flaky = *h->descriptor;
    crypto::crlib_remove_handle(h);
    std::snprintf(g_flaky.name, sizeof g_flaky.name, "flaky");
    g_flaky.id = 0x7A01;
    g_realSetKey = g_flaky.setKey.setKey;
    g_flaky.setKey.setKey = flakySetKey;
    ASSERT_EQ(crypto::crlib_register_algorithm(&g_flaky), crypto::CRLIB_OK);
    g_flakyKeysLeft = 2;  // the outbound policy's two workers, not its twin

    const uint32_t alg = (algId("md5") << 16) | 0x7A01;
    auto twoWay = record(2, "10.0.0.1", "255.255.255.255", "10.0.0.2", "255.255.255.255", 0, 0, 0, alg);
    twoWay.setWord(49, 31);
    auto later = record(0, "1.1.1.1", "255.255.255.255", "2.2.2.2", "255.255.255.255", 0, 0, 0, 0);
    spad->addRecords({twoWay, later}, true);
    EXPECT_EQ(spad->outbound().size(), 1u);  // the outbound policy stays
    EXPECT_TRUE(spad->inbound().empty());    // no twin, and the next record is not read
    EXPECT_EQ(spad->findBySpi(31), nullptr);
    EXPECT_NE(log(0).find("\n Bad param in InitDSAD"), std::string::npos);
}

TEST_F(SpadFixture, ForwardRecordVirtualAddressSetting) {
    struct Case {
        uint8_t sourceMode;
        const char* mask;
        uint32_t word51;
        uint32_t expected;
    } cases[] = {
        {2, "255.255.255.255", hostIp("172.16.0.7"), ip("172.16.0.7")},
        {2, "255.255.255.0", 0, 0},
        {1, "255.255.255.255", 5, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        auto r = record(1, "10.0.0.1", c.mask, "0.0.0.0", "0.0.0.0", 0, 0, 0, 0);
        r.bytes[59] = c.sourceMode;
        r.setWord(51, c.word51);
        EnginePolicy p;
        ASSERT_TRUE(spad->fillPolicyFromRecord(p, r));
        EXPECT_EQ(p.virtualIp, c.expected) << int(c.sourceMode) << " " << c.mask;
    }
}

// --- Listing lines ------------------------------------------------------------

TEST_F(SpadFixture, ListingLines) {
    auto fwd = policy(kKindGO, 3, "255.255.255.255", "255.255.255.255", "10.0.0.0", "255.0.0.0");
    fwd->protocol = 6;
    fwd->destinationPortLow = fwd->destinationPortHigh = portWord(80);
    fwd->virtualIp = 0;
    EXPECT_EQ(PolicyListing(*fwd),
              " ID:3     GO SA:ME DA:10.0.0.0        DM:255.0.0.0       6   [0    -0    ] [80   -80   ] Forward C0"
              " NCP SubnetSrc SubnetDst VipAuto");
    auto rej = policy(kKindSI, 0, "0.0.0.0", "0.0.0.0", "1.2.3.4", "255.255.255.255", kActionReject);
    EXPECT_EQ(PolicyListing(*rej), " ID:0     SI SA:ANY DA:1.2.3.4         0   [0    -0    ] [0    -0    ] Reject  C0");
    auto app = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "255.255.255.255", "255.255.255.255", kActionApply);
    app->hashId = algId("md5");
    app->cipherId = algId("vesk2fast");
    app->sa.spi = 3;
    app->sourceRange = 1;
    EXPECT_EQ(PolicyListing(*app), " ID:0     GI SA:ANY DA:ME 0   [0    -0    ] [0    -0    ] Apply   C0 SPI:3        "
                                   " md5      vesk2fast NCP RangeIpSrc SubnetDst AnyNat");
    auto out = policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", kActionApply);
    out->hashId = algId("md5");
    out->sa.spi = 12;
    out->sa.outerSource = ip("1.1.1.1");
    out->sa.outerDestination = ip("2.2.2.2");
    out->sa.outerSourcePort = out->sa.outerDestinationPort = htons(5000);
    out->compress = 1;
    EXPECT_EQ(PolicyListing(*out), " ID:0     GO SA:ANY DA:ANY 0   [0    -0    ] [0    -0    ] Apply   C0 SPI:12       "
                                   " OIP:1.1.1.1         2.2.2.2         5000  5000  md5               CMP SubnetSrc"
                                   " SubnetDst NOVIP");
}

// --- The match test -----------------------------------------------------------

TEST_F(SpadFixture, PolicyMatchTable) {
    struct Case {
        const char* name;
        std::function<void(EnginePolicy&)> setup;
        PolicyPacket packet;
        uint32_t outer;
        bool match;
    };
    auto any = [](EnginePolicy&) {};
    auto withPacket = [](PolicyPacket p, auto f) {
        f(p);
        return p;
    };
    auto laterFragment = [](PolicyPacket& p) { p.flagsAndFragment = htons(0x0010); };
    const std::vector<Case> cases = {
        {"ME/24 from a local subnet host",
         [](EnginePolicy& p) {
             p.source = kAddressMe;
             p.sourceMask = ip("255.255.255.0");
         },
         packet("192.168.1.77", "8.8.8.8", 6), 0, true},
        {"ME/24 from elsewhere",
         [](EnginePolicy& p) {
             p.source = kAddressMe;
             p.sourceMask = ip("255.255.255.0");
         },
         packet("192.168.2.77", "8.8.8.8", 6), 0, false},
        {"ME as range start, inside",
         [](EnginePolicy& p) {
             p.source = kAddressMe;
             p.sourceMask = ip("192.168.1.20");
             p.sourceRange = 1;
         },
         packet("192.168.1.10", "8.8.8.8", 6), 0, true},
        {"ME as range start, below every local address",
         [](EnginePolicy& p) {
             p.source = kAddressMe;
             p.sourceMask = ip("192.168.1.20");
             p.sourceRange = 1;
         },
         packet("10.0.0.1", "8.8.8.8", 6), 0, false},
        {"destination range inside",
         [](EnginePolicy& p) {
             p.destination = ip("10.0.0.10");
             p.destinationMask = ip("10.0.0.20");
             p.destinationRange = 1;
         },
         packet("1.1.1.1", "10.0.0.20", 17), 0, true},
        {"destination range above",
         [](EnginePolicy& p) {
             p.destination = ip("10.0.0.10");
             p.destinationMask = ip("10.0.0.20");
             p.destinationRange = 1;
         },
         packet("1.1.1.1", "10.0.1.1", 17), 0, false},
        {"mask 0 matches everything", any, packet("3.3.3.3", "4.4.4.4", 50), 0, true},
        {"protocol differs", [](EnginePolicy& p) { p.protocol = 17; }, packet("3.3.3.3", "4.4.4.4", 6), 0, false},
        {"owner 7 against 9", [](EnginePolicy& p) { p.owner = 9; },
         withPacket(packet("1.1.1.1", "2.2.2.2", 6), [](PolicyPacket& d) { d.owner = 7; }), 0, false},
        {"owner 7 against 0", any, withPacket(packet("1.1.1.1", "2.2.2.2", 6), [](PolicyPacket& d) { d.owner = 7; }),
         0, true},
        {"owner 0 against 9", [](EnginePolicy& p) { p.owner = 9; }, packet("1.1.1.1", "2.2.2.2", 6), 0, true},
        {"port range inside",
         [](EnginePolicy& p) {
             p.destinationPortLow = portWord(80);
             p.destinationPortHigh = portWord(90);
         },
         packet("1.1.1.1", "2.2.2.2", 6, 5555, 85), 0, true},
        {"port range above",
         [](EnginePolicy& p) {
             p.destinationPortLow = portWord(80);
             p.destinationPortHigh = portWord(90);
         },
         packet("1.1.1.1", "2.2.2.2", 6, 5555, 91), 0, false},
        {"source port range below",
         [](EnginePolicy& p) {
             p.sourcePortLow = portWord(1000);
             p.sourcePortHigh = portWord(2000);
         },
         packet("1.1.1.1", "2.2.2.2", 17, 999, 1), 0, false},
        {"later fragment, policy without ports", any,
         withPacket(packet("1.1.1.1", "2.2.2.2", 6), laterFragment), 0, true},
        {"later fragment, policy with port 80",
         [](EnginePolicy& p) { p.destinationPortLow = p.destinationPortHigh = portWord(80); },
         withPacket(packet("1.1.1.1", "2.2.2.2", 6), laterFragment), 0, false},
        {"later fragment, low end 0xFFFFFFFF", [](EnginePolicy& p) { p.destinationPortLow = 0xFFFFFFFFu; },
         withPacket(packet("1.1.1.1", "2.2.2.2", 6), laterFragment), 0, true},
        {"ICMP against a port policy",
         [](EnginePolicy& p) { p.destinationPortLow = p.destinationPortHigh = portWord(80); },
         packet("1.1.1.1", "2.2.2.2", 1), 0, false},
        {"GRE skips the port test",
         [](EnginePolicy& p) { p.destinationPortLow = p.destinationPortHigh = portWord(80); },
         packet("1.1.1.1", "2.2.2.2", 47), 0, true},
        {"expected peer equal", [](EnginePolicy& p) { p.expectedPeer = ip("7.7.7.7"); },
         packet("1.1.1.1", "2.2.2.2", 6), ip("7.7.7.7"), true},
        {"expected peer differs", [](EnginePolicy& p) { p.expectedPeer = ip("7.7.7.7"); },
         packet("1.1.1.1", "2.2.2.2", 6), ip("8.8.8.8"), false},
        {"expected peer not asked", [](EnginePolicy& p) { p.expectedPeer = ip("7.7.7.7"); },
         packet("1.1.1.1", "2.2.2.2", 6), 0, true},
        {"expected peer = inner source", [](EnginePolicy& p) { p.expectedPeer = 0xFFFFFFFFu; },
         packet("1.1.1.1", "2.2.2.2", 6), ip("1.1.1.1"), true},
        {"expected peer = inner source, differs", [](EnginePolicy& p) { p.expectedPeer = 0xFFFFFFFFu; },
         packet("1.1.1.1", "2.2.2.2", 6), ip("1.1.1.2"), false},
        {"outbound kinds ignore the peer",
         [](EnginePolicy& p) {
             p.kind = kKindGO;
             p.expectedPeer = ip("7.7.7.7");
         },
         packet("1.1.1.1", "2.2.2.2", 6), ip("8.8.8.8"), true},
    };
    for (const auto& c : cases) {
        auto p = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
        c.setup(*p);
        EXPECT_EQ(spad->policyMatch(*p, 0, c.packet, c.outer), c.match) << c.name;
    }
}

TEST_F(SpadFixture, InboundSearchOrder) {
    const PolicyPacket d = packet("5.5.5.5", "6.6.6.6", 6);
    auto listed = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* inList = listed.get();
    spad->initEsad(std::move(listed), spad->inbound(), true);
    EXPECT_EQ(spad->lookupInbound(d, 0), inList);

    auto si = policy(kKindSI, 1, "5.5.5.5", "255.255.255.255", "0.0.0.0", "0.0.0.0");
    EnginePolicy* siP = si.get();
    spad->initEsad(std::move(si), spad->inbound(), true);
    EXPECT_EQ(spad->lookupInbound(d, 0), siP);

    // A DI item for the destination hides the SI tree, even when none of its
    // policies matches.
    auto di = policy(kKindDI, 1, "0.0.0.0", "0.0.0.0", "6.6.6.6", "255.255.255.255");
    di->protocol = 17;
    EnginePolicy* diP = di.get();
    spad->initEsad(std::move(di), spad->inbound(), true);
    EXPECT_EQ(spad->lookupInbound(d, 0), inList);
    diP->protocol = 0;
    EXPECT_EQ(spad->lookupInbound(d, 0), diP);

    auto prio = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* prioP = prio.get();
    spad->inboundPriority().push_back(prio.release());
    EXPECT_EQ(spad->lookupInbound(d, 0), prioP);
    EXPECT_EQ(spad->lookupOutbound(d, 0), nullptr);
}

TEST_F(SpadFixture, OutboundSearchOrder) {
    const PolicyPacket d = packet("5.5.5.5", "6.6.6.6", 6);
    auto add = [&](std::unique_ptr<EnginePolicy> p, PolicyList& list) {
        EnginePolicy* raw = p.get();
        spad->initEsad(std::move(p), list, true);
        return raw;
    };
    auto listed = policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* inList = listed.get();
    spad->outbound().push_back(listed.release());
    EXPECT_EQ(spad->lookupOutbound(d, 0), inList);
    EnginePolicy* go = add(policy(kKindGO, 2, "0.0.0.0", "0.0.0.0", "6.6.6.6", "255.255.255.255"), spad->inbound());
    EXPECT_EQ(spad->lookupOutbound(d, 0), go);
    EXPECT_EQ(spad->treePolicies(Spad::Tree::DestinationOut, ip("6.6.6.6")).size(), 1u);
    EnginePolicy* so = add(policy(kKindSO, 2, "5.5.5.5", "255.255.255.255", "0.0.0.0", "0.0.0.0"), spad->inbound());
    EXPECT_EQ(spad->lookupOutbound(d, 0), so);
    auto prio = policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* prioP = prio.get();
    spad->outboundPriority().push_back(prio.release());
    EXPECT_EQ(spad->lookupOutbound(d, 0), prioP);
    // Tree policies are tried only for their own address.
    EXPECT_EQ(spad->lookupOutbound(packet("5.5.5.6", "6.6.6.7", 6), 0), prioP);
    spad->deletePolicyList(spad->outboundPriority());
    EXPECT_EQ(spad->lookupOutbound(packet("5.5.5.6", "6.6.6.7", 6), 0), inList);
}

// --- Adding and deleting --------------------------------------------------------

TEST_F(SpadFixture, DelPolOfTwoOwnersSharingOneTreeItem) {
    auto a = policy(kKindSO, 1, "5.5.5.5", "255.255.255.255", "0.0.0.0", "0.0.0.0");
    auto b = policy(kKindSO, 2, "5.5.5.5", "255.255.255.255", "0.0.0.0", "0.0.0.0");
    auto a2 = policy(kKindDO, 1, "0.0.0.0", "0.0.0.0", "7.7.7.7", "255.255.255.255");
    EnginePolicy* bP = b.get();
    spad->initEsad(std::move(a), spad->inbound(), true);
    spad->initEsad(std::move(b), spad->inbound(), true);
    spad->initEsad(std::move(a2), spad->inbound(), true);
    EXPECT_EQ(spad->treeCount(Spad::Tree::SourceOut), 1u);
    EXPECT_EQ(spad->treeCount(Spad::Tree::Owner), 2u);
    EXPECT_EQ(spad->treePolicies(Spad::Tree::SourceOut, ip("5.5.5.5")).size(), 2u);
    const uint32_t before = spad->generation();
    spad->deleteOwner(1);
    EXPECT_EQ(spad->generation(), before + 1);
    EXPECT_EQ(spad->treePolicies(Spad::Tree::SourceOut, ip("5.5.5.5")), std::vector<EnginePolicy*>{bP});
    EXPECT_EQ(spad->treeCount(Spad::Tree::DestinationOut), 0u);
    EXPECT_EQ(spad->treeCount(Spad::Tree::Owner), 1u);
    EXPECT_EQ(spad->lookupOutbound(packet("5.5.5.5", "1.1.1.1", 6), 0), bP);
    spad->deleteOwner(2);
    EXPECT_EQ(spad->treeCount(Spad::Tree::SourceOut), 0u);
    EXPECT_EQ(spad->treeCount(Spad::Tree::Owner), 0u);
}

TEST_F(SpadFixture, DelPolForAnOwnerWithOnlyListPolicies) {
    spad->initEsad(policy(kKindGI, 4, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"), spad->inbound(), true);
    spad->deleteOwner(4);
    EXPECT_NE(log(0).find("\nNo IP Registered for ID = 4"), std::string::npos);
    EXPECT_EQ(spad->inbound().size(), 1u);
}

TEST_F(SpadFixture, OutboundApplyRegistrationAsksForARoute) {
    auto p = policy(kKindGO, 1, "0.0.0.0", "0.0.0.0", "6.6.6.6", "255.255.255.255", kActionApply);
    p->hashId = algId("sha1");
    p->sa.outerDestination = ip("9.9.9.9");
    spad->initEsad(std::move(p), spad->inbound(), true);
    EXPECT_EQ(routeRequests, std::vector<uint32_t>{ip("9.9.9.9")});
    EXPECT_NE(log(0).find("\n RouteRequest for 9.9.9.9 While adding Policy"), std::string::npos);
    auto noHash = policy(kKindGO, 1, "0.0.0.0", "0.0.0.0", "6.6.6.7", "255.255.255.255", kActionApply);
    spad->initEsad(std::move(noHash), spad->inbound(), true);
    EXPECT_NE(log(0).find("No Hash Alg. Policy is not added "), std::string::npos);
    EXPECT_EQ(spad->treeCount(Spad::Tree::DestinationOut), 1u);
}

TEST_F(SpadFixture, SpiEntriesWithCollidingSpis) {
    EnginePolicy a, b;
    a.sa.spi = b.sa.spi = 77;
    spad->registerSpi(a);
    spad->registerSpi(b);  // the first holder keeps the entry
    EXPECT_EQ(spad->findBySpi(77), &a);
    spad->unregisterSpi(b);
    EXPECT_EQ(spad->findBySpi(77), &a);
    spad->unregisterSpi(a);
    EXPECT_EQ(spad->findBySpi(77), nullptr);
    EnginePolicy zero;
    spad->registerSpi(zero);
    EXPECT_EQ(spad->treeCount(Spad::Tree::Spi), 0u);
}

TEST_F(SpadFixture, InboundPolicyWhoseContextsFailLeavesNoSpiEntry) {
    // Another session's policy holds SPI 55 already.
    auto held = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    held->sa.spi = 55;
    EnginePolicy* heldP = held.get();
    spad->initEsad(std::move(held), spad->inbound(), true);
    // A digest named as cipher: the cipher context cannot be made.
    for (uint32_t spi : {55u, 56u}) {
        auto bad = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", kActionApply);
        bad->hashId = algId("md5");
        bad->cipherId = algId("sha1");
        bad->sa.spi = spi;
        spad->initEsad(std::move(bad), spad->inbound(), true);
    }
    EXPECT_NE(log(0).find("\n Bad param in InitDSAD"), std::string::npos);
    EXPECT_EQ(spad->inbound().size(), 1u);
    EXPECT_EQ(spad->findBySpi(55), heldP);
    EXPECT_EQ(spad->findBySpi(56), nullptr);
}

TEST_F(SpadFixture, ClearEmptiesEverything) {
    spad->initEsad(policy(kKindSO, 1, "5.5.5.5", "255.255.255.255", "0.0.0.0", "0.0.0.0"), spad->inbound(), true);
    auto gi = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    gi->sa.spi = 9;
    spad->initEsad(std::move(gi), spad->inbound(), true);
    spad->outboundPriority().push_back(policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0").release());
    spad->clear();
    EXPECT_TRUE(spad->inbound().empty());
    EXPECT_TRUE(spad->outboundPriority().empty());
    for (auto t : {Spad::Tree::Spi, Spad::Tree::SourceOut, Spad::Tree::Owner}) EXPECT_EQ(spad->treeCount(t), 0u);
}

// --- The cache ----------------------------------------------------------------------

TEST_F(SpadFixture, CacheEntriesAgeWithTheGenerationUnlessKept) {
    auto general = policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* g = general.get();
    spad->outbound().push_back(general.release());
    auto specific = policy(kKindSO, 3, "5.5.5.5", "255.255.255.255", "0.0.0.0", "0.0.0.0");
    EnginePolicy* s = specific.get();
    spad->initEsad(std::move(specific), spad->inbound(), true);

    const PolicyPacket flow = packet("1.1.1.1", "2.2.2.2", 6, 1000, 80);
    const PolicyPacket kept = packet("5.5.5.5", "2.2.2.2", 6, 1000, 80);
    SpadCache& cache = spad->cache();
    cache.store(0, flow, g, nullptr, spad->generation(), false, false);
    cache.store(0, kept, s, nullptr, spad->generation(), true, false);
    EXPECT_EQ(cache.lookup(flow).outbound, g);
    EXPECT_EQ(cache.lookup(kept).outbound, s);
    EXPECT_NE(log(1).find(" CacheInsert"), std::string::npos);

    spad->initEsad(policy(kKindDO, 4, "0.0.0.0", "0.0.0.0", "8.8.8.8", "255.255.255.255"), spad->inbound(), true);
    EXPECT_EQ(cache.lookup(flow).outbound, nullptr);  // stale: searched again
    EXPECT_EQ(cache.lookup(kept).outbound, s);          // specific kind: kept
    cache.store(0, flow, g, nullptr, spad->generation(), false, false);
    EXPECT_NE(log(1).find(" CacheUpdate"), std::string::npos);
    EXPECT_EQ(cache.lookup(flow).outbound, g);
    EXPECT_EQ(g->cacheKeys.count(), 2u);

    // The receive direction uses the inbound stamp.
    PolicyPacket received = flow;
    received.received = true;
    EXPECT_EQ(cache.lookup(received).outbound, nullptr);
}

TEST_F(SpadFixture, FragmentKeysDropThePorts) {
    PolicyPacket a = packet("1.1.1.1", "2.2.2.2", 17, 1, 2);
    a.flagsAndFragment = htons(0x0100);
    const SpadCacheKey k = MakeCacheKey(a);
    EXPECT_EQ(k.fragment, 1u);
    EXPECT_EQ(k.sourcePort, 0);
    PolicyPacket icmp = packet("1.1.1.1", "2.2.2.2", 1);
    icmp.flagsAndFragment = htons(0x0100);
    EXPECT_EQ(MakeCacheKey(icmp).fragment, 0u);
    SpadCacheKey x = k, y = k;
    y.tunnelOrigin = 1;
    EXPECT_LT(CompareCacheKey(x, y), 0);
    y = k;
    y.fragment = 0;
    EXPECT_GT(CompareCacheKey(x, y), 0);
}

TEST_F(SpadFixture, TheFlowPastTenThousandDetachesTheFirst) {
    auto general = policy(kKindGI, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* g = general.get();
    spad->inbound().push_back(general.release());
    PolicyPacket first = packet("1.1.1.1", "2.2.2.2", 17, 1, 1);
    first.received = true;
    for (uint32_t i = 0; i <= kMaxCacheKeysPerPolicy; ++i) {
        PolicyPacket d = first;
        d.sourcePort = htons(static_cast<uint16_t>(1 + i % 60000));
        d.destinationPort = htons(static_cast<uint16_t>(1 + i / 60000));
        spad->cache().store(0, d, g, nullptr, spad->generation(), false, true);
    }
    EXPECT_EQ(g->cacheKeys.count(), kMaxCacheKeysPerPolicy);
    EXPECT_EQ(spad->cache().lookup(first).inbound, nullptr);
    EXPECT_EQ(spad->cache().count(), kMaxCacheKeysPerPolicy);
    PolicyPacket second = first;
    second.sourcePort = htons(2);
    EXPECT_EQ(spad->cache().lookup(second).inbound, g);
    spad->deletePolicyList(spad->inbound());
    EXPECT_EQ(spad->cache().count(), 0u);
}

TEST_F(SpadFixture, ASharedNavInfoLivesUntilItsLastEntryGoes) {
    auto a = policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    auto b = policy(kKindGO, 0, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0");
    EnginePolicy* aP = a.get();
    EnginePolicy* bP = b.get();
    spad->outbound().push_back(a.release());
    spad->outbound().push_back(b.release());
    auto nav = std::make_shared<NavInfo>();
    nav->svip = ip("172.16.0.5");
    std::weak_ptr<NavInfo> watch = nav;
    const PolicyPacket f1 = packet("1.1.1.1", "2.2.2.2", 6, 1, 1), f2 = packet("1.1.1.1", "2.2.2.2", 6, 2, 2);
    spad->cache().store(0, f1, aP, nav, spad->generation(), false, false);
    spad->cache().store(0, f2, bP, nav, spad->generation(), false, false);
    nav.reset();
    EXPECT_EQ(spad->cache().findVirtualAddress(MakeCacheKey(f1)), ip("172.16.0.5"));
    spad->outbound().pop_front();
    spad->deletePolicy(aP);
    EXPECT_EQ(released, std::vector<uint32_t>{ip("172.16.0.5")});
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(spad->cache().lookup(f2).nav->svip, ip("172.16.0.5"));
    spad->outbound().pop_front();
    spad->deletePolicy(bP);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace corvan::service
