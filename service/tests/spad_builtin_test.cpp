// The built-in port-792 policies, their key, the pass-phrase setting, the
// SPAD text file, and workers searching while the database changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/settings.h"
#include "crypto/crlib.h"
#include "service/base/address.h"
#include "service/spad/builtin_policies.h"
#include "test_support.h"

namespace corvan::service {
namespace {

uint32_t ip(const char* s) { return ParseDottedQuad(s); }

PolicyPacket packet(const char* src, const char* dst, uint8_t proto, uint16_t sport, uint16_t dport) {
    PolicyPacket p;
    p.source = ip(src);
    p.destination = ip(dst);
    p.protocol = proto;
    p.sourcePort = htons(sport);
    p.destinationPort = htons(dport);
    return p;
}

class BuiltinFixture : public ::testing::Test {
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
            if (index == 0) engineLog += text;
        };
        spad = std::make_unique<Spad>(env);
        spad->setLocalAddresses({ip("192.168.1.5")});
    }
    void TearDown() override { spad.reset(); }

    std::array<std::mutex, 2> processors;
    std::mutex logMutex;
    std::string engineLog;
    std::unique_ptr<Spad> spad;
};

uint32_t algId(const char* name) {
    int32_t id = 0;
    crypto::crlib_algorithm_id(name, &id);
    return static_cast<uint32_t>(id);
}

// One built-in policy as a priority list should hold it: port 792 on the
// destination side (or the source side), the other side's port 0.
struct WantBuiltin {
    uint32_t kind, protocol, source, destination;
    bool destinationPort;
    uint32_t action, spi;
};

// The three policies of `list`, in order, against `want`; the keys come from
// the pass phrase "00112233445566778899AABBCCDDEEFF" and the engine port is 5000.
void CheckBuiltinList(const PolicyList& list, const WantBuiltin* want) {
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const EnginePolicy& p = *list[i];
        const WantBuiltin& w = want[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.kind, w.kind);
        EXPECT_EQ(p.protocol, w.protocol);
        EXPECT_EQ(p.source, w.source);
        EXPECT_EQ(p.destination, w.destination);
        EXPECT_EQ(w.destinationPort ? p.destinationPortLow : p.sourcePortLow, htons(792));
        EXPECT_EQ(w.destinationPort ? p.destinationPortHigh : p.sourcePortHigh, htons(792));
        EXPECT_EQ(w.destinationPort ? p.sourcePortLow : p.destinationPortLow, 0u);
        EXPECT_EQ(p.action, w.action);
        EXPECT_EQ(p.sa.spi, w.spi);
        EXPECT_EQ(p.sa.outerSourcePort, htons(5000));
        EXPECT_EQ(p.virtualIp, kNoVirtualIp);
        if (w.action == kActionApply) {
            EXPECT_EQ(p.hashId, algId("md5"));
            EXPECT_EQ(p.cipherId, algId("vesk2fast"));
            EXPECT_EQ(p.macKey[15], 0xFF);
            EXPECT_EQ(p.cipherKey[1], 0x11);
            EXPECT_EQ(p.macKey[16], 0);
            EXPECT_EQ(p.sa.cipherHandles.size(), 2u);
        }
    }
}

TEST(BuiltinKey, DerivationTable) {
    // Each byte worked out by hand from the rule: v = code - 48 for digits,
    // else code - 55, and 39 less when that is 16 or more.
    struct Case {
        const char* phrase;
        std::array<uint8_t, 16> key;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        // 'a' = 97: 97 - 55 = 42, 42 - 39 = 3; 'z' = 122: 67 - 39 = 28; 'G' = 71: 16 - 39 = -23.
        {"a0za0G!~ab0000000000000000000000",
         {0x30, static_cast<uint8_t>(16 * 28 + 3), static_cast<uint8_t>(16 * 0 - 23),
          static_cast<uint8_t>(16 * (33 - 55) + (126 - 55 - 39)), 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(DeriveBuiltinKey(c.phrase), c.key) << c.phrase;
}

TEST(BuiltinKey, TheShippedConfigurationHoldsA32CharacterPassPhrase) {
    const auto s = common::Settings::load(CORVAN_SHIPPED_CONF);
    const auto phrase = BuiltinPassphrase(s);
    ASSERT_TRUE(phrase.has_value());
    EXPECT_EQ(phrase->view().size(), kBuiltinPassphraseLength);
    EXPECT_FALSE(BuiltinPassphrase(common::Settings::parse("[engine]\n")).has_value());
}

TEST_F(BuiltinFixture, SixPoliciesInTheirListOrder) {
    ASSERT_TRUE(AddBuiltinTunnelPolicies(*spad, "00112233445566778899AABBCCDDEEFF"));
    const WantBuiltin inbound[] = {{kKindGI, 17, 0, 0, true, kActionApply, 2},
                                   {kKindGI, 6, kAddressMe, 0, true, kActionForward, 0},
                                   {kKindGI, 6, 0, kAddressMe, false, kActionApply, 3}};
    const WantBuiltin outbound[] = {{kKindGO, 17, kAddressMe, 0, true, kActionApply, 2},
                                    {kKindGO, 6, kAddressMe, 0, true, kActionApply, 3},
                                    {kKindGO, 6, 0, kAddressMe, false, kActionForward, 0}};
    CheckBuiltinList(spad->inboundPriority(), inbound);
    CheckBuiltinList(spad->outboundPriority(), outbound);
    EXPECT_EQ(spad->findBySpi(2), spad->inboundPriority()[0]);
    EXPECT_EQ(spad->findBySpi(3), spad->inboundPriority()[2]);

    // The client's connection to a peer engine's port 792 leaves through
    // outbound policy 2, and the peer's answers come in through inbound policy 3.
    EXPECT_EQ(spad->lookupOutbound(packet("192.168.1.5", "203.0.113.9", 6, 40000, 792), 0),
              spad->outboundPriority()[1]);
    EXPECT_EQ(spad->lookupInbound(packet("203.0.113.9", "192.168.1.5", 6, 792, 40000), 0),
              spad->inboundPriority()[2]);
}

// The server half: the TCP policies select port 792 on the other side of
// the packet, everything else is as in the client half.
TEST_F(BuiltinFixture, TheServerHalfAnswersAClientsPort792Connections) {
    ASSERT_TRUE(AddBuiltinTunnelPolicies(*spad, "00112233445566778899AABBCCDDEEFF", BuiltinRole::Server));
    const WantBuiltin inbound[] = {{kKindGI, 17, 0, 0, true, kActionApply, 2},
                                   {kKindGI, 6, kAddressMe, 0, false, kActionForward, 0},
                                   {kKindGI, 6, 0, kAddressMe, true, kActionApply, 3}};
    const WantBuiltin outbound[] = {{kKindGO, 17, kAddressMe, 0, true, kActionApply, 2},
                                    {kKindGO, 6, kAddressMe, 0, false, kActionApply, 3},
                                    {kKindGO, 6, 0, kAddressMe, true, kActionForward, 0}};
    CheckBuiltinList(spad->inboundPriority(), inbound);
    CheckBuiltinList(spad->outboundPriority(), outbound);
    EXPECT_EQ(spad->findBySpi(3), spad->inboundPriority()[2]);
    size_t listed = 0;
    for (size_t at = engineLog.find("\nAddPol "); at != std::string::npos; at = engineLog.find("\nAddPol ", at + 1))
        ++listed;
    EXPECT_EQ(listed, 6u);

    // Which policy each packet of a client's connection to this engine's
    // port 792 meets; an own connection to a peer's port 792 meets none.
    struct Row {
        const char* what;
        bool inboundSide;
        PolicyPacket packet;
        const EnginePolicy* policy;
    } rows[] = {
        {"the client's SYN, decrypted", true, packet("203.0.113.9", "192.168.1.5", 6, 40000, 792),
         spad->inboundPriority()[2]},
        {"the SYN on its way up", false, packet("203.0.113.9", "192.168.1.5", 6, 40000, 792),
         spad->outboundPriority()[2]},
        {"the answer leaving the stack", true, packet("192.168.1.5", "203.0.113.9", 6, 792, 40000),
         spad->inboundPriority()[1]},
        {"the answer into the tunnel", false, packet("192.168.1.5", "203.0.113.9", 6, 792, 40000),
         spad->outboundPriority()[1]},
        {"an own SYN to a peer's 792", false, packet("192.168.1.5", "203.0.113.9", 6, 40000, 792), nullptr},
        {"UDP to a peer's 792", false, packet("192.168.1.5", "203.0.113.9", 17, 792, 792),
         spad->outboundPriority()[0]},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const EnginePolicy* got =
            r.inboundSide ? spad->lookupInbound(r.packet, 0) : spad->lookupOutbound(r.packet, 0);
        EXPECT_EQ(got, r.policy);
    }
}

TEST_F(BuiltinFixture, APassPhraseOfTheWrongLengthAddsNothing) {
    EXPECT_FALSE(AddBuiltinTunnelPolicies(*spad, "short"));
    EXPECT_TRUE(spad->inboundPriority().empty());
    EXPECT_NE(engineLog.find("builtin_passphrase must be 32 characters"), std::string::npos);
}

const std::string kKey = std::string("0102030405060708") + std::string(112, '0');

TEST_F(BuiltinFixture, SpadTextTable) {
    const std::string text =
        "# a comment line GIPS_SPAD is not read here\n"
        "GIPS_SPAD OUT ME 255.255.255.255 10.0.0.0 255.0.0.0 6 0-0 80-80 255.255.255.255 forward 1 1 1 md5\n"
        "gips_spad in 1.2.3.4 255.255.255.255 ME 255.255.255.255 17 1000-2000 53-53 0.0.0.0 REJECT junk junk\n"
        "GIPS_SPAD OUT ME 255.255.255.255 8.8.8.8 255.255.255.255 0 0-0 0-0 0.0.0.0 APPLY 0 1 1 sha1 " +
        kKey + " vesk2fast " + kKey +
        " 0.0.0.0 901 ME 9.9.9.9\n"
        "GIPS_SPAD IN 8.8.8.8 255.255.255.255 ME 255.255.255.255 0 0-0 0-0 255.255.255.255 apply 0 0 0 md5 " +
        kKey + " none " + kKey +
        " 8.8.8.8 902\n"
        "GIPS_SPAD IN 1.2.x.4 255.255.255.255 ME 255.255.255.255 abc 7-x 0-0 255.255.255.255 FORWARD\n";
    LoadSpadText(*spad, text);
    ASSERT_EQ(spad->outboundPriority().size(), 2u);
    ASSERT_EQ(spad->inboundPriority().size(), 3u);

    const EnginePolicy& fwd = *spad->outboundPriority()[0];
    EXPECT_EQ(fwd.kind, static_cast<uint32_t>(kKindGO));
    EXPECT_EQ(fwd.source, kAddressMe);
    EXPECT_EQ(fwd.destinationMask, ip("255.0.0.0"));
    EXPECT_EQ(fwd.destinationPortHigh, htons(80));
    EXPECT_EQ(fwd.action, static_cast<uint32_t>(kActionForward));
    EXPECT_EQ(fwd.sourceRange, 0);  // tokens 12 and on are not read for Forward
    EXPECT_EQ(fwd.hashId, 0u);

    const EnginePolicy& rej = *spad->inboundPriority()[0];
    EXPECT_EQ(rej.kind, static_cast<uint32_t>(kKindGI));
    EXPECT_EQ(rej.action, static_cast<uint32_t>(kActionReject));
    EXPECT_EQ(rej.sourcePortLow, htons(1000));
    EXPECT_EQ(rej.sourcePortHigh, htons(2000));
    EXPECT_EQ(rej.virtualIp, 0u);

    const EnginePolicy& app = *spad->outboundPriority()[1];
    EXPECT_EQ(app.action, static_cast<uint32_t>(kActionApply));
    EXPECT_EQ(app.destinationRange, 1);
    EXPECT_EQ(app.compress, 1);
    EXPECT_EQ(app.hashId, algId("sha1"));
    EXPECT_EQ(app.cipherId, algId("vesk2fast"));
    EXPECT_EQ(app.macKey[0], 0x01);
    EXPECT_EQ(app.macKey[7], 0x08);
    EXPECT_EQ(app.macKey[8], 0x00);
    EXPECT_EQ(app.sa.spi, 901u);
    EXPECT_EQ(app.sa.outerSource, ip("192.168.1.5"));  // ME: the first local address now
    EXPECT_EQ(app.sa.outerDestination, ip("9.9.9.9"));
    EXPECT_EQ(app.sa.outerDestinationPort, htons(5000));
    EXPECT_EQ(app.sa.hashHandles.size(), 2u);

    const EnginePolicy& in = *spad->inboundPriority()[1];
    EXPECT_EQ(in.cipherId, 0u);
    EXPECT_EQ(in.expectedPeer, ip("8.8.8.8"));
    EXPECT_EQ(spad->findBySpi(902), &in);

    const EnginePolicy& bad = *spad->inboundPriority()[2];
    EXPECT_EQ(bad.source, 0u);  // tokens that do not parse give 0
    EXPECT_EQ(bad.protocol, 0u);
    EXPECT_EQ(bad.sourcePortLow, htons(7));
    EXPECT_EQ(bad.sourcePortHigh, 0u);
}

TEST_F(BuiltinFixture, SpadTextEdges) {
    // An unknown hash name gives id 1 (no such algorithm: not added); an
    // unknown cipher name refuses the policy; a very long junk line is skipped.
    const std::string text = std::string(5000, 'x') + " GIPS_SPAD\n" +
                             "GIPS_SPAD IN 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0-0 0-0 0.0.0.0 APPLY 0 0 0 nohash " + kKey +
                             " none " + kKey + " 0.0.0.0 5\n" +
                             "GIPS_SPAD IN 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0-0 0-0 0.0.0.0 APPLY 0 0 0 md5 " + kKey +
                             " vesk9 " + kKey + " 0.0.0.0 6\n" + "GIPS_SPAD OUT";
    LoadSpadText(*spad, text);
    EXPECT_NE(engineLog.find("No Hash Alg. Policy is not added "), std::string::npos);
    EXPECT_NE(engineLog.find("\n Bad param in InitDSAD"), std::string::npos);
    EXPECT_EQ(spad->inboundPriority().size(), 0u);
    ASSERT_EQ(spad->outboundPriority().size(), 1u);  // the cut-off policy: every field 0
    EXPECT_EQ(spad->outboundPriority()[0]->action, static_cast<uint32_t>(kActionReject));
    EXPECT_EQ(spad->findBySpi(5), nullptr);
    EXPECT_EQ(spad->findBySpi(6), nullptr);
}

TEST_F(BuiltinFixture, SpadFileBesideTheConfiguration) {
    test::TempFolder dir;
    const auto conf = dir.path() / "corvan.conf";
    test::writeFile(conf, "[engine]\n");
    test::writeFile(dir.path() / "HSPAD.txt", "GIPS_SPAD OUT ME 255.255.255.255 0.0.0.0 0.0.0.0 0 0-0 0-0 0.0.0.0 X\n");
    const char* old = std::getenv("CORVAN_CONF");
    const std::string saved = old ? old : "";
    ::setenv("CORVAN_CONF", conf.c_str(), 1);
    EXPECT_EQ(SpadFilePath("HSPAD.txt"), dir.path() / "HSPAD.txt");
    EXPECT_TRUE(LoadSpadFile(*spad, SpadFilePath("HSPAD.txt")));
    EXPECT_FALSE(LoadSpadFile(*spad, SpadFilePath("GSPAD.txt")));
    if (old)
        ::setenv("CORVAN_CONF", saved.c_str(), 1);
    else
        ::unsetenv("CORVAN_CONF");
    EXPECT_EQ(spad->outboundPriority().size(), 1u);
}

// Two workers search and store under their processor locks while the
// database adds and deletes policies under all of them.
TEST_F(BuiltinFixture, WorkersSearchWhileTheDatabaseChanges) {
    ASSERT_TRUE(AddBuiltinTunnelPolicies(*spad, "00112233445566778899AABBCCDDEEFF"));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hits{0};
    auto worker = [&](int w) {
        uint16_t port = 1;
        while (!stop.load(std::memory_order_acquire)) {
            std::lock_guard g(processors[static_cast<size_t>(w)]);
            PolicyPacket d = packet("5.5.5.5", "6.6.6.6", 6, port, 80);
            port = static_cast<uint16_t>(port % 50 + 1);
            CacheResult c = spad->cache().lookup(d);
            if (c.outbound) {
                hits.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (EnginePolicy* p = spad->lookupOutbound(d, w))
                spad->cache().store(w, d, p, nullptr, spad->generation(), IsSpecificKind(p->kind), false);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    for (int i = 0; i < 300; ++i) {
        auto p = std::make_unique<EnginePolicy>();
        p->kind = i % 2 ? kKindSO : kKindDO;
        p->owner = 1 + static_cast<uint32_t>(i % 3);
        p->source = p->sourceMask = i % 2 ? ip("5.5.5.5") : 0;
        if (!(i % 2)) {
            p->destination = ip("6.6.6.6");
            p->destinationMask = 0xFFFFFFFFu;
        }
        p->action = kActionForward;
        spad->initEsad(std::move(p), spad->inbound(), true);
        if (i % 7 == 6) spad->deleteOwner(1 + static_cast<uint32_t>(i % 3));
    }
    stop = true;
    a.join();
    b.join();
    for (uint32_t owner = 1; owner <= 3; ++owner) spad->deleteOwner(owner);
    EXPECT_EQ(spad->treeCount(Spad::Tree::Owner), 0u);
    EXPECT_EQ(spad->cache().count(), 0u);
}

}  // namespace
}  // namespace corvan::service
