// Policy intake through the mailbox, against a running engine and its
// policy database: simple policies with aliases, images, modern policies,
// the system policy store, advanced policies after a restart, owner
// deletion while workers look policies up, and the status counters.
#include "service/mailbox/policy_intake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "crypto/crlib.h"
#include "platform/sqlite_registry.h"
#include "service/base/address.h"
#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"
#include "service/mailbox/engine_hooks.h"
#include "service/spad/modern_policy.h"
#include "service/spad/startup_policies.h"
#include "sim/mailbox_peer.h"
#include "test_support.h"

namespace corvan::service::mailbox {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

uint32_t ip(const char* s) { return ParseDottedQuad(s); }

void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A buffer of `records` behind its length word.
Bytes lengthHeaded(const Bytes& records) {
    Bytes b(records.size() + 4);
    put32(b, 0, static_cast<uint32_t>(b.size()));
    if (!records.empty()) std::memcpy(b.data() + 4, records.data(), records.size());
    return b;
}

Bytes sessionBlock(uint32_t local, uint32_t server, uint32_t owner, const std::vector<uint32_t>& aliases) {
    Bytes b(16 + 4 * (aliases.size() + 1), 0);
    put32(b, 0, local);
    put32(b, 4, server);
    put32(b, 8, owner);
    put32(b, 12, static_cast<uint32_t>(4 * (aliases.size() + 1)));
    for (size_t i = 0; i < aliases.size(); ++i) put32(b, 16 + 4 * i, aliases[i]);
    return b;
}

Bytes simpleRecord(uint32_t peer, uint32_t mask, uint8_t protocol, uint32_t spiBase, uint32_t portLow,
                   uint32_t portHigh, uint32_t algorithms) {
    Bytes r(kSimplePolicyRecordSize, 0);
    put32(r, 0, peer);
    put32(r, 4, mask);
    r[8] = protocol;
    for (size_t i = 0; i < 64; ++i) {
        r[9 + i] = static_cast<uint8_t>(0x10 + i);
        r[73 + i] = static_cast<uint8_t>(0x20 + i);
        r[137 + i] = static_cast<uint8_t>(0x30 + i);
        r[201 + i] = static_cast<uint8_t>(0x40 + i);
    }
    put32(r, 268, spiBase);
    put32(r, 272, portLow);
    put32(r, 276, portHigh);
    put32(r, 280, algorithms);
    r[284] = 1;
    return r;
}

uint32_t algorithmWord() {
    int32_t md5 = 0, cipher = 0;
    crypto::crlib_algorithm_id("md5", &md5);
    crypto::crlib_algorithm_id("vesk2fast", &cipher);
    return (static_cast<uint32_t>(md5) << 16) | static_cast<uint32_t>(cipher);
}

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

const uint32_t kLocal = ip("10.0.0.2");
const uint32_t kServer = ip("203.0.113.1");
const uint32_t kAlias = ip("198.51.100.7");

class IntakeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 2);
        EngineParts parts;
        parts.loadConfiguration = [](Engine&, common::EngineConfig& c) { c.setPort(4500); };
        parts.localAddresses = [](Engine&) { return std::vector<uint32_t>{kLocal}; };
        parts.work = [this](Engine& e, int worker) { work(e, worker); };
        engine = std::make_unique<Engine>(reg, dir.path(), parts, fastTimings());
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(engine->waitRunning(10s));

        store = std::make_unique<policy::ModernPolicyIniStore>(dir.path(), "intake test password");
        intake = std::make_unique<PolicyIntake>(*engine, store.get());
        intake->setEngineWait(10s, 1ms);
        std::error_code ec;
        sections = MailboxSections::open(ec);
        ASSERT_TRUE(sections) << ec.message();
        MailboxHooks hooks;
        bindEngine(hooks, *engine);
        bindIntake(hooks, *intake);
        // The test reads what the handlers wrote under the same mutex (the
        // mailbox's own hand-over runs through two mappings of one section,
        // which a race detector cannot pair).
        auto guard = [this](auto f) {
            return [this, f](auto&&... a) {
                std::lock_guard g(handlerMutex);
                return f(a...);
            };
        };
        hooks.addPolicies = guard(hooks.addPolicies);
        hooks.addSimplePolicies = guard(hooks.addSimplePolicies);
        hooks.applyAdvancedPolicies = guard(hooks.applyAdvancedPolicies);
        hooks.deleteOwnerPolicies = guard(hooks.deleteOwnerPolicies);
        hooks.addWizardPolicies = guard(hooks.addWizardPolicies);
        hooks.storeSystemPolicies = guard(hooks.storeSystemPolicies);
        hooks.clearSystemPolicies = guard(hooks.clearSystemPolicies);
        server = std::make_unique<CommandServer>(*sections, hooks);
        server->setPollInterval(1ms);
        server->start();
        peer = sim::MailboxPeer::open(ec);
        ASSERT_TRUE(peer);
        peer->setPoll(1ms, 20000);
    }
    void TearDown() override {
        if (server) server->stop();
        if (engine) {
            EXPECT_TRUE(engine->stop(10s));
        }
        server.reset();
        engine.reset();
        MailboxSections::unlinkAll();
    }

    // Workers look up the flow of `probe` while the test changes the database.
    virtual void work(Engine& e, int worker) {
        PolicyPacket p;
        p.source = kLocal;
        p.destination = ip("172.16.0.9");
        p.protocol = 6;
        p.sourcePort = htons(40000);
        p.destinationPort = htons(443);
        if (e.spad().lookupOutbound(p, worker)) lookupsFound.fetch_add(1);
        lookups.fetch_add(1);
    }

    int32_t transfer(int32_t closing, const Bytes& buffer) {
        EXPECT_TRUE(peer->sendTransfer(closing, buffer));
        auto r = peer->receive();
        EXPECT_TRUE(r);
        lastText = r ? r->text() : std::string();
        return r ? r->command : 0;
    }
    void sendSession(const Bytes& block) {
        ASSERT_TRUE(peer->sendU32(IpcPolicyBegin, static_cast<uint32_t>(block.size())));
        ASSERT_TRUE(peer->send(IpcSessionInfo, block));
        for (int i = 0; i < 2000 && server->session().ownerId != readOwner(block); ++i) std::this_thread::sleep_for(1ms);
    }
    static uint32_t readOwner(const Bytes& block) {
        uint32_t v;
        std::memcpy(&v, block.data() + 8, 4);
        return v;
    }

    corvan::testing::PrivateInstance instance{"corvan-intake"};
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<policy::ModernPolicyIniStore> store;
    std::unique_ptr<PolicyIntake> intake;
    std::optional<MailboxSections> sections;
    std::unique_ptr<CommandServer> server;
    std::unique_ptr<sim::MailboxPeer> peer;
    std::string lastText;
    std::mutex handlerMutex;
    std::unique_lock<std::mutex> afterHandlers() { return std::unique_lock(handlerMutex); }
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> lookupsFound{0};
};

TEST_F(IntakeFixture, SimplePoliciesFourPerRecordAliasesReplacedAndOwnerDeleted) {
    sendSession(sessionBlock(kLocal, kServer, 42, {ip("198.51.100.6"), kAlias}));
    Bytes records = simpleRecord(kAlias, 0xFFFFFFFFu, 6, 1000, 443, 443, algorithmWord());
    Bytes second = simpleRecord(ip("172.16.0.0"), ip("255.255.0.0"), 0, 2000, 0xFFFFFFFFu, 0xFFFFFFFFu, 0);
    records.insert(records.end(), second.begin(), second.end());
    ASSERT_EQ(transfer(IpcApplySimplePolicies, lengthHeaded(records)), IpcPoliciesAdded) << lastText;

    auto held = afterHandlers();
    Spad& db = engine->spad();
    // SO and SI are filed under their source, DI and DO under their destination:
    // the local address for all four.
    auto so = db.treePolicies(Spad::Tree::SourceOut, kLocal);
    auto si = db.treePolicies(Spad::Tree::SourceIn, kLocal);
    auto di = db.treePolicies(Spad::Tree::DestinationIn, kLocal);
    ASSERT_EQ(so.size(), 2u);
    ASSERT_EQ(si.size(), 2u);
    ASSERT_EQ(di.size(), 2u);

    const EnginePolicy& apply = *so[0];
    EXPECT_EQ(apply.owner, 42u);
    EXPECT_EQ(apply.action, kActionApply);
    EXPECT_EQ(apply.destination, kServer);  // the alias became the server
    EXPECT_EQ(apply.destinationPortLow, htons(443));
    EXPECT_EQ(apply.sourcePortLow, 0u);
    EXPECT_EQ(apply.sa.spi, 1001u);
    EXPECT_EQ(apply.sa.outerSource, kLocal);
    EXPECT_EQ(apply.sa.outerDestination, kServer);
    EXPECT_EQ(apply.sa.outerDestinationPort, htons(4500));
    EXPECT_EQ(apply.compress, 1);
    EXPECT_EQ(apply.macKey[0], 0x10);
    EXPECT_EQ(apply.cipherKey[0], 0x20);
    EXPECT_EQ(apply.sa.hashHandles.size(), 2u);

    const EnginePolicy& decrypt = *di[0];
    EXPECT_EQ(decrypt.kind, kKindDI);
    EXPECT_EQ(decrypt.source, kServer);
    EXPECT_EQ(decrypt.sourcePortLow, htons(443));
    EXPECT_EQ(decrypt.macKey[0], 0x30);
    EXPECT_EQ(db.findBySpi(1002), &decrypt);
    EXPECT_EQ(si[0]->action, kActionForward);
    EXPECT_EQ(si[0]->destination, kServer);

    // The second record: Forward, any port, a /16 peer that is no alias.
    const EnginePolicy& forward = *so[1];
    EXPECT_EQ(forward.action, kActionForward);
    EXPECT_EQ(forward.destination, ip("172.16.0.0"));
    EXPECT_EQ(forward.destinationPortLow, 0xFFFFFFFFu);
    auto dout = db.treePolicies(Spad::Tree::DestinationOut, kLocal);
    ASSERT_EQ(dout.size(), 2u);
    EXPECT_EQ(dout[1]->kind, kKindDO);
    EXPECT_EQ(dout[1]->source, ip("172.16.0.0"));
    EXPECT_EQ(dout[1]->sourcePortLow, 0xFFFFFFFFu);
    // "Any port" matches a TCP flow into the peer network.
    PolicyPacket p;
    p.source = kLocal;
    p.destination = ip("172.16.3.4");
    p.protocol = 6;
    p.sourcePort = htons(40000);
    p.destinationPort = htons(8080);
    EXPECT_EQ(db.lookupOutbound(p, 0), &forward);

    EXPECT_EQ(db.treeCount(Spad::Tree::Owner), 1u);
    held.unlock();
    ASSERT_TRUE(peer->sendU32(IpcDeleteOwnerPolicies, 42));
    auto r = peer->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcOwnerPoliciesDeleted);
    held.lock();
    EXPECT_EQ(db.treeCount(Spad::Tree::Owner), 0u);
    EXPECT_EQ(db.treeCount(Spad::Tree::SourceOut), 0u);
    EXPECT_EQ(db.treeCount(Spad::Tree::DestinationIn), 0u);
    EXPECT_EQ(db.findBySpi(1002), nullptr);
}

TEST_F(IntakeFixture, SimpleRecordRejectWord) {
    sendSession(sessionBlock(kLocal, kServer, 7, {}));
    ASSERT_EQ(transfer(IpcApplySimplePolicies,
                       lengthHeaded(simpleRecord(ip("172.16.0.1"), 0xFFFFFFFFu, 17, 10, 53, 53, 0xFFFFFFFFu))),
              IpcPoliciesAdded);
    auto held = afterHandlers();
    Spad& db = engine->spad();
    auto so = db.treePolicies(Spad::Tree::SourceOut, kLocal);
    auto di = db.treePolicies(Spad::Tree::DestinationIn, kLocal);
    ASSERT_EQ(so.size(), 1u);
    ASSERT_EQ(di.size(), 1u);
    EXPECT_EQ(so[0]->action, kActionReject);
    EXPECT_EQ(di[0]->action, kActionReject);
    EXPECT_TRUE(so[0]->sa.hashHandles.empty());  // no contexts for Reject
}

TEST_F(IntakeFixture, PolicyImagesGoThroughInitEsad) {
    EnginePolicy p;
    p.kind = kKindSO;
    p.owner = 5;
    p.source = kLocal;
    p.sourceMask = 0xFFFFFFFFu;
    p.destination = ip("172.16.0.1");
    p.destinationMask = 0xFFFFFFFFu;
    p.action = kActionForward;
    Bytes image(kPolicyImageSize);
    WritePolicyImage(p, std::span<uint8_t, kPolicyImageSize>(image.data(), kPolicyImageSize));
    ASSERT_EQ(transfer(IpcPolicyBufferFull, lengthHeaded(image)), IpcPoliciesAdded);
    auto held = afterHandlers();
    auto so = engine->spad().treePolicies(Spad::Tree::SourceOut, kLocal);
    ASSERT_EQ(so.size(), 1u);
    EXPECT_EQ(so[0]->owner, 5u);
    EXPECT_EQ(so[0]->destination, ip("172.16.0.1"));
}

PolicyPublicStruct wizardTunnel(uint16_t applyTime, uint8_t enabled, uint32_t tunnelId) {
    PolicyPublicStruct p;
    p.ID = tunnelId;
    p.PolicyType = policy::kPolicyHostToHost;
    p.ApplyTime = applyTime;
    p.Enablity = enabled;
    p.sourceTunnelType = policy::kEndUser;
    policy::setText(p.sourceTunnelValue, "Me");
    p.DestinationTunnelType = policy::kEndHost;
    policy::setText(p.DestinationTunnelValue, std::to_string(ntohl(ip("172.16.0.9"))));
    p.ProtocolType = 6;
    p.AllowPackets = 1;
    return p;
}

Bytes recordsOf(const std::vector<PolicyPublicStruct>& policies) {
    Bytes b;
    for (const auto& p : policies) b.insert(b.end(), p.bytes().begin(), p.bytes().end());
    return b;
}

TEST_F(IntakeFixture, WizardPoliciesConvertedAndPrepended) {
    // Only the enabled record that applies neither at start nor with the module.
    Bytes records = recordsOf({wizardTunnel(3, 1, 0), wizardTunnel(1, 1, 0), wizardTunnel(3, 0, 0)});
    ASSERT_EQ(transfer(IpcWizardPolicies, lengthHeaded(records)), IpcWizardPoliciesAdded) << lastText;
    auto held = afterHandlers();
    Spad& db = engine->spad();
    // Algorithm words of 0 make all four records Forward.
    EXPECT_EQ(db.outbound().size(), 2u);
    EXPECT_EQ(db.inbound().size(), 2u);
    EXPECT_EQ(db.outbound()[0]->source, kAddressMe);
    EXPECT_EQ(db.outbound()[0]->destination, ip("172.16.0.9"));

    // A buffer of its length word only: nothing added, success.
    held.unlock();
    ASSERT_EQ(transfer(IpcWizardPolicies, lengthHeaded({})), IpcWizardPoliciesAdded);
    held.lock();
    EXPECT_EQ(db.outbound().size(), 2u);
}

TEST_F(IntakeFixture, SystemPoliciesStoredAndCleared) {
    PolicyPublicStruct a = wizardTunnel(0, 1, 11), b = wizardTunnel(0, 0, 12), c = wizardTunnel(0, 1, 13);
    policy::setText(a.EncryptionKey, "00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(transfer(IpcSystemPolicies, lengthHeaded(recordsOf({a, b, c}))), IpcSystemPoliciesStored) << lastText;
    policy::ModernPolicyIniStore reader(dir.path(), "intake test password");
    auto stored = reader.readAll();
    ASSERT_EQ(stored.size(), 2u);  // the disabled one is not stored
    EXPECT_EQ(stored[0], a);
    EXPECT_EQ(stored[1], c);
    // The engine itself is not changed.
    {
        auto held = afterHandlers();
        EXPECT_TRUE(engine->spad().outbound().empty());
    }

    // All disabled, and none at all: the store is emptied and no sealed
    // file is left for the next start to load.
    ASSERT_EQ(transfer(IpcSystemPolicies, lengthHeaded(recordsOf({b}))), IpcSystemPoliciesStored) << lastText;
    EXPECT_FALSE(std::filesystem::exists(store->path()));
    EXPECT_TRUE(reader.readAll().empty());
    ASSERT_EQ(transfer(IpcSystemPolicies, lengthHeaded(recordsOf({a}))), IpcSystemPoliciesStored) << lastText;
    ASSERT_EQ(reader.readAll().size(), 1u);
    ASSERT_EQ(transfer(IpcSystemPolicies, lengthHeaded({})), IpcSystemPoliciesStored) << lastText;
    EXPECT_FALSE(std::filesystem::exists(store->path()));

    // 102 with 0xFFFFFFFF (no reply) clears the stored policies: the
    // document and the file.
    ASSERT_EQ(transfer(IpcSystemPolicies, lengthHeaded(recordsOf({a, c}))), IpcSystemPoliciesStored) << lastText;
    ASSERT_EQ(reader.readAll().size(), 2u);
    ASSERT_TRUE(peer->sendU32(IpcPolicyBegin, 0xFFFFFFFFu));
    ASSERT_TRUE(peer->exchange(IpcPing));  // the 102 has been handled
    auto held = afterHandlers();
    EXPECT_EQ(store->documentText().find("[11]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(store->path()));
    EXPECT_TRUE(reader.readAll().empty());
}

Bytes engineRecords(size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        EnginePolicyRecord r;
        r.setWord(1, 1);  // outbound
        r.setWord(2, ntohl(kLocal));
        r.setWord(3, 0xFFFFFFFFu);
        r.setWord(4, ntohl(ip("172.16.1.0")) + static_cast<uint32_t>(i));
        r.setWord(5, 0xFFFFFFFFu);
        r.setWord(11, 0xFFFFFFFFu);  // Reject
        r.bytes[58] = 2;
        r.bytes[59] = 2;
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

TEST_F(IntakeFixture, AdvancedPoliciesLandAfterTheRestartAndGoWithTheNext) {
    const uint64_t generation = engine->generation();
    ASSERT_EQ(transfer(IpcAdvancedPolicies, engineRecords(2)), IpcAdvancedPoliciesAdded) << lastText;
    ASSERT_TRUE(engine->waitRunning(10s, generation));
    EXPECT_TRUE(engine->ready());
    auto held = afterHandlers();
    Spad& db = engine->spad();
    ASSERT_EQ(db.outbound().size(), 2u);
    EXPECT_EQ(db.outbound()[0]->destination, ip("172.16.1.0"));  // prepending keeps the order
    EXPECT_EQ(db.outbound()[1]->destination, ip("172.16.1.1"));

    held.unlock();
    // The next restart (a logout asks for one) drops them again. Asked for
    // from this thread, so that the race detector sees the order.
    const uint64_t again = engine->generation();
    engine->requestRestart();
    ASSERT_TRUE(engine->waitRunning(10s, again));
    held.lock();
    EXPECT_TRUE(db.outbound().empty());
}

// Two transfers right behind each other: the second restart is asked for
// while the engine still comes up from the first, and must not be lost.
TEST_F(IntakeFixture, AdvancedPoliciesTwiceInARowBothRestartTheEngine) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_THROW(intake->applyAdvancedPolicies(engineRecords(2), 2));
        ASSERT_NO_THROW(intake->applyAdvancedPolicies(engineRecords(1), 1));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!(engine->running() && !engine->restartPending()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(engine->running() && !engine->restartPending());
        auto held = afterHandlers();
        EXPECT_EQ(engine->spad().outbound().size(), 1u);  // the second transfer's, alone
    }
}

TEST_F(IntakeFixture, StatusCountersAndTheirResetAtStart) {
    engine->tunnelBytes().addFromTunnel(0, 100);
    engine->tunnelBytes().addIntoTunnel(0, 200);
    engine->tunnelBytes().addFromTunnel(9, 300);
    engine->tunnelBytes().addIntoTunnel(9, 400);
    auto r = peer->exchange(IpcStatusQuery);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcStatusReply);
    ASSERT_EQ(r->payload.size(), 56u);
    EngineStatus s;
    std::memcpy(&s, r->payload.data(), 56);
    EXPECT_EQ(s.tunnelInBytes, 100u);
    EXPECT_EQ(s.tunnelOutBytes, 200u);
    EXPECT_EQ(s.ownerInBytes, 300u);
    EXPECT_EQ(s.ownerOutBytes, 400u);
    for (uint8_t b : s.reserved0) EXPECT_EQ(b, 0);

    // A new command thread zeroes the owner-0 receive counter only.
    server->stop();
    server->start();
    r = peer->exchange(IpcStatusQuery);
    ASSERT_TRUE(r);
    std::memcpy(&s, r->payload.data(), 56);
    EXPECT_EQ(s.tunnelInBytes, 0u);
    EXPECT_EQ(s.tunnelOutBytes, 200u);
    EXPECT_EQ(s.ownerInBytes, 300u);
}

// The listing through the mailbox names each policy the session's owner
// delivered, in its tree, and none once the owner's policies are deleted.
TEST_F(IntakeFixture, PolicyListShowsTheOwnersPoliciesWithoutKeys) {
    sendSession(sessionBlock(kLocal, kServer, 77, {}));
    ASSERT_EQ(transfer(IpcApplySimplePolicies,
                       lengthHeaded(simpleRecord(ip("172.16.0.9"), 0xFFFFFFFFu, 6, 500, 443, 443, algorithmWord()))),
              IpcPoliciesAdded)
        << lastText;
    auto list = [this] {
        auto r = peer->exchange(IpcPolicyListQuery);
        EXPECT_TRUE(r);
        EXPECT_EQ(r ? r->command : 0, IpcPolicyListReply);
        std::vector<std::string> lines;
        std::istringstream text(r ? r->text() : std::string());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    };
    std::vector<std::string> owners;
    for (const auto& line : list())
        if (line.find(" ID:77 ") != std::string::npos) owners.push_back(line.substr(0, line.find(" POLNO-")));
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<std::string>{"DI", "GO/DO", "SI", "SO"}));
    for (const auto& line : list()) {
        if (line.find(" ID:77 ") == std::string::npos) continue;
        EXPECT_NE(line.find("172.16.0.9"), std::string::npos) << line;
        // Names of the algorithms, never the key bytes (10 11 12..., 20 21 22...).
        EXPECT_EQ(line.find("101112"), std::string::npos) << line;
        EXPECT_EQ(line.find("202122"), std::string::npos) << line;
    }

    ASSERT_TRUE(peer->sendU32(IpcDeleteOwnerPolicies, 77));
    auto r = peer->receive();
    ASSERT_TRUE(r);
    for (const auto& line : list()) EXPECT_EQ(line.find(" ID:77 "), std::string::npos) << line;
}

// Owners come and go while both workers look the flow up.
TEST_F(IntakeFixture, OwnerPoliciesChangeWhileWorkersRun) {
    std::atomic<bool> done{false};
    std::thread packets([&] {
        while (!done.load()) {
            engine->signalWorker();
            std::this_thread::sleep_for(100us);
        }
    });
    for (uint32_t round = 0; round < 20; ++round) {
        sendSession(sessionBlock(kLocal, kServer, 100 + round, {}));
        ASSERT_EQ(transfer(IpcApplySimplePolicies,
                           lengthHeaded(simpleRecord(ip("172.16.0.9"), 0xFFFFFFFFu, 6, 10 * round, 443, 443, 0))),
                  IpcPoliciesAdded);
        ASSERT_TRUE(peer->sendU32(IpcDeleteOwnerPolicies, 100 + round));
        auto r = peer->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, IpcOwnerPoliciesDeleted);
    }
    done = true;
    packets.join();
    EXPECT_EQ(engine->spad().treeCount(Spad::Tree::Owner), 0u);
    EXPECT_GT(lookups.load(), 0u);
}

// Policy images of SO policies towards consecutive addresses: Forward, or
// Apply with md5 and vesk2fast (a hash and a cipher handle per worker).
Bytes policyImages(size_t n, bool apply, uint32_t first = ip("172.20.0.1")) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        EnginePolicy p;
        p.kind = kKindSO;
        p.owner = 9;
        p.source = kLocal;
        p.sourceMask = 0xFFFFFFFFu;
        p.destination = htonl(ntohl(first) + static_cast<uint32_t>(i));
        p.destinationMask = 0xFFFFFFFFu;
        p.action = apply ? kActionApply : kActionForward;
        if (apply) {
            p.hashId = 0x5004;
            p.cipherId = 0x1119;
            p.macKey.fill(0x11);
            p.cipherKey.fill(0x22);
            p.sa.spi = 5000 + static_cast<uint32_t>(i);
        }
        Bytes image(kPolicyImageSize);
        WritePolicyImage(p, std::span<uint8_t, kPolicyImageSize>(image.data(), kPolicyImageSize));
        out.insert(out.end(), image.begin(), image.end());
    }
    return out;
}

std::vector<PolicyPublicStruct> wizardTunnels(size_t n, uint8_t enabled = 1) {
    std::vector<PolicyPublicStruct> out;
    for (size_t i = 0; i < n; ++i) out.push_back(wizardTunnel(enabled ? 3 : 0, enabled, static_cast<uint32_t>(20 + i)));
    return out;
}

Bytes simpleRecords(size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        Bytes r = simpleRecord(ip("172.16.0.9") + htonl(static_cast<uint32_t>(i)), 0xFFFFFFFFu, 6,
                               100 * static_cast<uint32_t>(i), 443, 443, 0);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Every transfer that would take the engine past its policy limit is refused
// whole with its command's failure reply; what fits is taken, up to the
// limit exactly, and the limit counts every source together.
TEST_F(IntakeFixture, TransfersPastThePolicyLimitAreRefusedWhole) {
    engine->spad().setPolicyLimit(12);
    sendSession(sessionBlock(kLocal, kServer, 42, {}));
    const uint64_t generation = engine->generation();
    struct Case {
        const char* what;
        int32_t closing;
        Bytes buffer;
        int32_t reply;
        const char* text;  // the failure text; null when taken
        size_t held;       // policies held afterwards
    } cases[] = {
        {"images over the limit", IpcPolicyBufferFull, lengthHeaded(policyImages(13, false)), IpcPoliciesFailed,
         "\nZ_ERR TOO MANY Policies = 13 , 12 ", 0},
        {"simple records making 16", IpcApplySimplePolicies, lengthHeaded(simpleRecords(4)), IpcPoliciesFailed,
         "\nZ_ERR TOO MANY SimplePolicies = 16 , 12 ", 0},
        {"more wizard records than the limit", IpcWizardPolicies, lengthHeaded(recordsOf(wizardTunnels(13))),
         IpcWizardPoliciesFailed, "\nZ_ERR TOO MANY WizardPolicies = 13 , 12 ", 0},
        {"wizard records converting to 16", IpcWizardPolicies, lengthHeaded(recordsOf(wizardTunnels(4))),
         IpcWizardPoliciesFailed, "\nZ_ERR TOO MANY WizardPolicies = 16 , 12 ", 0},
        {"advanced records over the limit", IpcAdvancedPolicies, engineRecords(13), IpcAdvancedPoliciesFailed,
         "\nZ_ERR TOO MANY AdvancedPolicies = 13 , 12 ", 0},
        {"system policies over the limit", IpcSystemPolicies, lengthHeaded(recordsOf(wizardTunnels(13))),
         IpcSystemPoliciesFailed, "\nZ_ERR TOO MANY SystemPolicies = 13 , 12 ", 0},
        // Disabled ones are not stored, so they do not count.
        {"system policies, the excess disabled", IpcSystemPolicies,
         lengthHeaded(recordsOf([] {
             auto all = wizardTunnels(12);
             for (const auto& off : wizardTunnels(5, 0)) all.push_back(off);
             return all;
         }())),
         IpcSystemPoliciesStored, nullptr, 0},
        {"images that fit", IpcPolicyBufferFull, lengthHeaded(policyImages(8, false)), IpcPoliciesAdded, nullptr, 8},
        {"simple records up to the limit", IpcApplySimplePolicies, lengthHeaded(simpleRecords(1)), IpcPoliciesAdded,
         nullptr, 12},
        {"one image more", IpcPolicyBufferFull, lengthHeaded(policyImages(1, false, ip("172.21.0.1"))),
         IpcPoliciesFailed, "\nZ_ERR TOO MANY Policies = 13 , 12 ", 12},
        {"an empty transfer still", IpcPolicyBufferFull, lengthHeaded({}), IpcPoliciesAdded, nullptr, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(transfer(c.closing, c.buffer), c.reply) << lastText;
        if (c.text) {
            EXPECT_EQ(lastText, c.text);
        }
        auto held = afterHandlers();
        EXPECT_EQ(engine->spad().policyCount(), c.held);
    }
    // The refused advanced transfer did not restart the engine, and the
    // refused system policies left the stored ones alone.
    EXPECT_EQ(engine->generation(), generation);
    EXPECT_EQ(policy::ModernPolicyIniStore(dir.path(), "intake test password").readAll().size(), 12u);
}

// At the limit, tunnel policies hold a bounded number of handles; a refused
// transfer makes none, and a restart or a logout gives every one back.
TEST_F(IntakeFixture, HandlesAtThePolicyLimitAreBoundedAndGoWithARestart) {
    constexpr size_t kLimit = 64;
    engine->spad().setPolicyLimit(kLimit);
    const size_t before = crypto::crlib_open_handles();
    const size_t perPolicy = 2 * static_cast<size_t>(engine->cpuNo());  // a hash and a cipher per worker
    for (int32_t end : {IpcEngineReady, IpcUserLogout}) {
        SCOPED_TRACE(end);
        ASSERT_EQ(transfer(IpcPolicyBufferFull, lengthHeaded(policyImages(kLimit, true))), IpcPoliciesAdded) << lastText;
        EXPECT_EQ(crypto::crlib_open_handles(), before + kLimit * perPolicy);
        EXPECT_EQ(transfer(IpcPolicyBufferFull, lengthHeaded(policyImages(1, true, ip("172.22.0.1")))),
                  IpcPoliciesFailed);
        EXPECT_EQ(crypto::crlib_open_handles(), before + kLimit * perPolicy);

        const uint64_t generation = engine->generation();
        ASSERT_TRUE(peer->send(end, {}));
        auto r = peer->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, end == IpcEngineReady ? IpcEngineReadyReply : IpcUserLogoutReply);
        ASSERT_TRUE(engine->waitRunning(10s, generation));
        auto held = afterHandlers();
        EXPECT_EQ(engine->spad().policyCount(), 0u);
        EXPECT_EQ(crypto::crlib_open_handles(), before);
    }
}

// The stored policies of a start are held to the limit too, however many a
// file keeps, and AddPol stops where the next record (or its inbound twin)
// would pass it.
TEST_F(IntakeFixture, StoredPoliciesAndAddPolStopAtTheLimit) {
    auto held = afterHandlers();
    Spad& db = engine->spad();
    db.setPolicyLimit(6);
    StoredModernPolicies stored;
    stored.ini = wizardTunnels(2, 0);  // disabled: nothing, and no room taken
    for (const auto& p : wizardTunnels(40)) stored.ini.push_back(p);
    for (auto& p : stored.ini) p.ApplyTime = 0;
    AddStoredModernPolicies(db, stored, std::vector<uint32_t>{kLocal});
    EXPECT_EQ(db.policyCount(), 6u);
    db.clear();

    std::vector<EnginePolicyRecord> records(4);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].setWord(1, 2);  // outbound with an inbound twin
        records[i].setWord(4, ntohl(ip("172.16.1.0")) + static_cast<uint32_t>(i));
        records[i].setWord(5, 0xFFFFFFFFu);
        records[i].bytes[58] = records[i].bytes[59] = 2;
    }
    EXPECT_FALSE(db.addRecords(records, /*append=*/true));
    EXPECT_EQ(db.policyCount(), 6u);  // three records with their twins
    EXPECT_EQ(db.outbound().size(), 3u);
    db.setPolicyLimit(100);
    EXPECT_TRUE(db.addRecords(records, /*append=*/true));
    EXPECT_EQ(db.policyCount(), 14u);
    db.clear();
}

// The engine ends with a failure while the mailbox keeps adding tunnel
// policies: the library's finalisation and the additions never overlap (the
// sanitizer runs would see it), policies added before it go with it, and
// those after it are refused because no handle can be made.
TEST(PolicyIntake, PoliciesAddedWhileAFailedEngineFinalisesTheLibrary) {
    corvan::testing::PrivateInstance instance("corvan-intake-failing");
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 2);
    crypto::crlib_finalize();  // the engine's hook starts it
    EngineParts parts;
    SetAlgorithmLibraryHooks(parts);
    parts.loadConfiguration = [](Engine&, common::EngineConfig& c) { c.setPort(4500); };
    parts.localAddresses = [](Engine&) { return std::vector<uint32_t>{kLocal}; };
    std::atomic<int> captures{0};
    parts.startCapture = [&captures](Engine&) {
        if (captures.fetch_add(1) > 0) throw std::runtime_error("Z_ERR capture failed");
    };
    Engine engine(reg, dir.path(), parts, fastTimings());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    PolicyIntake intake(engine, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread mailbox([&] {
        uint32_t first = ntohl(ip("172.20.0.1"));
        while (!done.load(std::memory_order_acquire)) {
            // Room for every round: the limit is not what this is about.
            engine.spad().setPolicyLimit(1u << 20);
            intake.addPolicies(policyImages(4, true, htonl(first)));
            first += 4;
            rounds.fetch_add(1);
        }
    });
    while (rounds.load() < 5) std::this_thread::yield();
    engine.requestRestart();  // the next start fails
    ASSERT_TRUE(engine.waitStopped(10s));
    EXPECT_EQ(engine.failure(), "Z_ERR capture failed");
    const int after = rounds.load();
    while (rounds.load() < after + 5) std::this_thread::yield();
    done.store(true, std::memory_order_release);
    mailbox.join();

    EXPECT_FALSE(crypto::crlib_initialised());
    EXPECT_EQ(crypto::crlib_open_handles(), 0u);
    EXPECT_EQ(engine.spad().policyCount(), 0u);
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
}

TEST(PolicyIntake, AdvancedPoliciesFailWhenTheEngineDoesNotRestart) {
    corvan::testing::PrivateInstance instance("corvan-intake-stopped");
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    Engine engine(reg, dir.path(), {}, fastTimings());  // never started
    PolicyIntake intake(engine, nullptr);
    intake.setEngineWait(50ms, 1ms);
    Bytes records = engineRecords(1);
    try {
        intake.applyAdvancedPolicies(records, 1);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Z_ERR engine not restarted");
    }
    EXPECT_TRUE(engine.ready());  // the next start is not held
    EXPECT_TRUE(engine.spad().outbound().empty());
    EXPECT_THROW(intake.clearSystemPolicies(), std::runtime_error);
}

TEST(PolicyIntake, ReplacePeerAliasesTable) {
    SessionInfo s;
    s.serverAddress = kServer;
    const uint32_t aliases[] = {ip("1.1.1.1"), kAlias, 0, ip("9.9.9.9")};
    std::memcpy(s.aliases, aliases, sizeof aliases);
    s.aliasBytes = sizeof aliases;
    struct Case {
        const char* what;
        uint32_t source, sourceMask, destination, destinationMask, outerMode, outer;
        uint32_t wantSource, wantDestination, wantOuterMode, wantOuter;
    } cases[] = {
        {"destination alias", 1, 0xFFFFFFFFu, kAlias, 0xFFFFFFFFu, 0, 0, 1, kServer, 0, 0},
        {"source alias", kAlias, 0xFFFFFFFFu, 2, 0xFFFFFFFFu, 0, 0, kServer, 2, 0, 0},
        {"alias under a mask stays", kAlias, 0xFFFFFF00u, kAlias, 0xFFFF0000u, 0, 0, kAlias, kAlias, 0, 0},
        {"outer mode and address", 1, 0, 2, 0, kAlias, ip("1.1.1.1"), 1, 2, kServer, kServer},
        {"after the zero entry: not an alias", 1, 0, ip("9.9.9.9"), 0xFFFFFFFFu, 0, 0, 1, ip("9.9.9.9"), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnginePolicy p;
        p.source = c.source;
        p.sourceMask = c.sourceMask;
        p.destination = c.destination;
        p.destinationMask = c.destinationMask;
        p.outerDestinationMode = c.outerMode;
        p.sa.outerDestination = c.outer;
        ReplacePeerAliases(s, p);
        EXPECT_EQ(p.source, c.wantSource);
        EXPECT_EQ(p.destination, c.wantDestination);
        EXPECT_EQ(p.outerDestinationMode, c.wantOuterMode);
        EXPECT_EQ(p.sa.outerDestination, c.wantOuter);
    }
    // No alias list: nothing changes.
    SessionInfo none;
    none.serverAddress = kServer;
    EnginePolicy p;
    p.destination = 0;
    p.destinationMask = 0xFFFFFFFFu;
    ReplacePeerAliases(none, p);
    EXPECT_EQ(p.destination, 0u);
}

}  // namespace
}  // namespace corvan::service::mailbox
