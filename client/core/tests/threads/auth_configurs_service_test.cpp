// A whole login against the server simulator's scripted configuration with
// the real service behind the client's own mailbox: the engine on the
// in-memory kit and the mailbox's policy intake run in this process, so the
// policies are checked where they land (the engine's database, the system
// policy store, the hosts file), and the service's log of requests gives the
// order they came in.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "client/core/net/service_mailbox.h"
#include "client/core/session/auth_configurs.h"
#include "client/core/session/auth_proc.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "platform/instance.h"
#include "platform/shared_section.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/policy_public_struct.h"
#include "service/hostnet/marked_lines.h"
#include "service/spad/engine_policy.h"
#include "sim/inproc/in_process_service.h"
#include "sim/server/config_messages.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using sim::ScriptStep;
using namespace corvan::client::testing;
namespace mb = common::mailbox;

constexpr int kZone = 1;
constexpr std::uint32_t kUser = 4242;
constexpr char kStorePassword[] = "login test store";

std::uint32_t ip(const char* text) { return ::inet_addr(text); }

void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A key-slot module whose memory areas are kept in this object, so that the
// policy model can store the module's share of the modern policies.
class MemoryKeyedLogin : public KeyedLogin {
public:
    using KeyedLogin::KeyedLogin;
    std::map<token::TokenMemoryId, Bytes> areas;

    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override { return read(id, len, out); }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* d) override { return write(id, len, d); }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override { return read(id, len, out); }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* d) override { return write(id, len, d); }
    int ReadMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t*, std::uint8_t* out) override {
        return read(id, len, out);
    }
    int WriteMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t*, const std::uint8_t* d) override {
        return write(id, len, d);
    }
    int ReadMemoryNoKey(token::TokenMemoryId id, int len, std::uint8_t* out) override { return read(id, len, out); }
    int WriteMemoryNoKey(token::TokenMemoryId id, int len, const std::uint8_t* d) override {
        return write(id, len, d);
    }

private:
    int read(token::TokenMemoryId id, int len, std::uint8_t* out) {
        if (len < 0) return kSlotError;
        Bytes& a = areas[id];
        if (a.size() < static_cast<std::size_t>(len)) a.resize(static_cast<std::size_t>(len), 0);
        std::memcpy(out, a.data(), static_cast<std::size_t>(len));
        return 0;
    }
    int write(token::TokenMemoryId id, int len, const std::uint8_t* data) {
        if (len < 0) return kSlotError;
        Bytes& a = areas[id];
        if (a.size() < static_cast<std::size_t>(len)) a.resize(static_cast<std::size_t>(len), 0);
        std::memcpy(a.data(), data, static_cast<std::size_t>(len));
        return 0;
    }
};

// One simple policy record (288 bytes): peer, mask, protocol, keys, SPI
// base, ports (0xFFFFFFFF any), algorithms (0 Forward).
Bytes simpleRecord(std::uint32_t peer, std::uint32_t mask, std::uint8_t protocol, std::uint32_t spiBase,
                   std::uint32_t portLow, std::uint32_t portHigh, std::uint32_t algorithms) {
    Bytes r(kSimplePolicyRecordSize, 0);
    put32(r, 0, peer);
    put32(r, 4, mask);
    r[8] = protocol;
    for (std::size_t i = 0; i < 256; ++i) r[9 + i] = static_cast<std::uint8_t>(0x10 + i);
    put32(r, 268, spiBase);
    put32(r, 272, portLow);
    put32(r, 276, portHigh);
    put32(r, 280, algorithms);
    return r;
}

std::uint32_t applyAlgorithms() {
    std::int32_t md5 = 0, cipher = 0;
    crypto::crlib_algorithm_id("md5", &md5);
    crypto::crlib_algorithm_id("vesk2fast", &cipher);
    return (static_cast<std::uint32_t>(md5) << 16) | static_cast<std::uint32_t>(cipher);
}

// Engine records (212 bytes): outbound Reject rules towards 172.16.1.n.
Bytes advancedRecords(std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
        service::EnginePolicyRecord r;
        r.setWord(1, 1);
        r.setWord(2, ntohl(ip("10.0.0.2")));
        r.setWord(3, 0xFFFFFFFFu);
        r.setWord(4, ntohl(ip("172.16.1.0")) + static_cast<std::uint32_t>(i));
        r.setWord(5, 0xFFFFFFFFu);
        r.setWord(11, 0xFFFFFFFFu);
        r.bytes[58] = 2;
        r.bytes[59] = 2;
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

policy::PolicyPublicStruct modernRecord(std::uint16_t applyTime, std::uint32_t id, const char* destination) {
    policy::PolicyPublicStruct p;
    p.ID = id;
    p.PolicyType = policy::kPolicyHostToHost;
    p.ApplyTime = applyTime;
    p.Enablity = 1;
    p.sourceTunnelType = policy::kEndUser;
    policy::setText(p.sourceTunnelValue, "Me");
    p.DestinationTunnelType = policy::kEndHost;
    policy::setText(p.DestinationTunnelValue, std::to_string(ntohl(ip(destination))));
    p.ProtocolType = 6;
    p.AllowPackets = 1;
    return p;
}

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LoginRun {
    int result = -100;
    QStringList lines;
    std::vector<std::pair<Bytes, int>> tables;
    std::vector<std::string> orders;
};

class ServiceLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        qtApp();
        std::mt19937 rng(31);
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        server = std::make_shared<sim::PresharedServerAuth>(key);
        module = std::make_unique<MemoryKeyedLogin>(token::kKindTovi2, key, kZone);
        sim::InProcessService::Options options;
        options.storePassword = kStorePassword;
        service = std::make_unique<sim::InProcessService>(options);
        setServicePollInterval(2ms);
        AuthConfigurs::clearAccessRules();
    }
    void TearDown() override {
        simulator.stop();
        unsetenv("CORVAN_SERVER_PORT");
        setServicePollInterval(100ms);
        std::error_code ec;
        platform::SharedSection::unlink(kUpdaterSection, ec);
        service.reset();
    }

    // The configuration's messages, each acknowledged from build 1530 on.
    // `first`: steps played ahead of the configuration's messages.
    LoginRun run(const sim::ScriptedConfiguration& config, std::size_t messages, std::vector<ScriptStep> first = {}) {
        LoginRun out;
        corvan::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
        // The token's policy files are sealed with the shipped configuration's password.
        corvan::testing::ScopedEnv conf{"CORVAN_CONF", CORVAN_SHIPPED_CONF};
        sim::LoginScriptOptions o;
        o.build = config.build;
        const auto keys = [srv = server] {
            sim::ConfigKeys k;
            std::memcpy(k.cipher.data(), srv->sessionKeys().data(), 32);
            std::memcpy(k.mac.data(), srv->sessionKeys().data() + 32, 32);
            return k;
        };
        o.afterLogin = std::move(first);
        for (std::size_t i = 0; i < messages; ++i) {
            o.afterLogin.push_back(ScriptStep::sendMade([keys, config, i] {
                return sim::configurationMessages(keys(), config).at(i);
            }));
            if (config.build >= 1530) o.afterLogin.push_back(ScriptStep::expect(MsgSuccessAck));
        }
        simulator.setScript(sim::presharedLoginScript(server, o));
        std::string error;
        EXPECT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
        setenv("CORVAN_SERVER_PORT", std::to_string(simulator.port()).c_str(), 1);

        ctx.login = module.get();
        ctx.loginKind = token::kKindTovi2;
        ctx.activeZoneNumber = kZone;
        ctx.activeZone.zoneNumber = kZone;
        ctx.activeZone.userId = kUser;
        ctx.accessRulesAllowed = true;

        ConfigParts parts{&ctx, &mailbox, [&out](const QString& t, const QColor&, bool) { out.lines << t; }, 2000};
        parts.storeServerTable = [&out](const std::uint8_t* p, std::size_t n, int zone) {
            out.tables.emplace_back(Bytes(p, p + n), zone);
            return true;
        };
        parts.setZoneRandomOrder = [&out](const std::string& order, int) {
            out.orders.push_back(order);
            return true;
        };
        parts.allowServerScripts = false;
        AuthConfigurs configurs(std::move(parts));

        AuthProc proc(AuthProcParts{ctx, mailbox, configurs, machine, cpuid, clock,
                                    [](const char*) { return std::string(); }, platform::SecretString(), 10000});
        std::atomic<bool> done{false};
        std::thread session([&] {
            if (proc.connectToServer(loopbackEntry(999))) out.result = proc.receiveLoop();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        if (!done) ctx.endSession(kSessionUserLogout);
        session.join();
        return out;
    }

    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<sim::PresharedServerAuth> server;
    std::unique_ptr<sim::InProcessService> service;
    sim::ServerSimulator simulator;
    corvan::testing::TempFolder tmp{"corvan-svc-login"};
    LoginContext ctx;
    ProcessMailbox mailbox;
    std::unique_ptr<MemoryKeyedLogin> module;
    FakeMachine machine;
    NoCpuid cpuid;
    FakeClock clock;
};

sim::ScriptedConfiguration fullConfiguration(std::uint16_t build) {
    sim::ScriptedConfiguration config;
    config.build = build;
    config.specificPolicies = Bytes(4, 0);
    const Bytes apply = simpleRecord(ip("172.16.9.0"), ip("255.255.255.0"), 6, 3000, 443, 443, applyAlgorithms());
    const Bytes forward = simpleRecord(ip("172.17.0.0"), ip("255.255.0.0"), 0, 4000, 0xFFFFFFFFu, 0xFFFFFFFFu, 0);
    config.specificPolicies.insert(config.specificPolicies.end(), apply.begin(), apply.end());
    config.specificPolicies.insert(config.specificPolicies.end(), forward.begin(), forward.end());
    put32(config.specificPolicies, 0, static_cast<std::uint32_t>(config.specificPolicies.size()));
    // Two aliases of the server: a 24-byte session block.
    config.aliases = Bytes(8, 0);
    put32(config.aliases, 0, ip("198.51.100.6"));
    put32(config.aliases, 4, ip("198.51.100.7"));
    config.advancedPolicies = advancedRecords(2);
    // A system record (the service's store), an online one (the wizard list)
    // and a module one (the token).
    Bytes modern;
    for (const auto& p : {modernRecord(0, 11, "172.18.0.1"), modernRecord(3, 12, "172.18.0.2"),
                          modernRecord(1, 13, "172.18.0.3")})
        modern.insert(modern.end(), p.bytes().begin(), p.bytes().end());
    config.modernPolicies = modern;
    config.serverInfo = Bytes(72, 0);
    (*config.serverInfo)[0] = 10;
    (*config.serverInfo)[3] = 9;
    config.serverOrder = "rnd";
    Bytes dns(2 * kDnsRecordSize, 0);
    dns[0] = 3, dns[1] = 2, dns[2] = 1, dns[3] = 10;  // a number whose top byte is the first octet
    std::memcpy(dns.data() + 4, "intranet.example", 16);
    dns[kDnsRecordSize + 0] = 9, dns[kDnsRecordSize + 3] = 10;
    std::memcpy(dns.data() + kDnsRecordSize + 4, "files", 5);
    config.dnsTable = dns;
    // The scripts end the configuration (refused here: server scripts are off).
    Bytes script(kScriptRecordSize, 0);
    std::memcpy(script.data(), "logon", 5);
    std::memcpy(script.data() + kScriptNameSize, "true", 4);
    config.scripts = script;
    return config;
}

class ServiceLoginBuilds : public ServiceLogin, public ::testing::WithParamInterface<std::uint16_t> {};

// The specific, advanced and modern policies, the session block and the DNS
// table reach the service in the handlers' order and land where the service
// keeps them. Servers before build 1530 get no acknowledgements; the service
// sees the same either way.
TEST_P(ServiceLoginBuilds, ScriptedConfigurationLandsInTheService) {
    const std::uint16_t build = GetParam();
    const sim::ScriptedConfiguration config = fullConfiguration(build);
    const std::size_t count = sim::configurationMessages(sim::ConfigKeys{}, config).size();
    ASSERT_EQ(count, 7u);  // policies, advanced, modern, server information, order, DNS table, scripts
    const LoginRun r = run(config, count);
    EXPECT_EQ(r.result, kSessionConfigured);
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    if (HasFailure())
        for (const auto& l : r.lines) std::cerr << "  " << l.toStdString() << "\n";

    const std::vector<std::int32_t> expected = {
        mb::IpcSetUdpPort,                                                   // the entry's port
        mb::IpcEngineReady,
        mb::IpcPolicyBegin, mb::IpcPolicyChunk, mb::IpcAdvancedPolicies,    // advanced policies
        mb::IpcPolicyBegin,                                                  // no online policies yet: -1
        mb::IpcPolicyBegin, mb::IpcSessionInfo,                              // session block
        mb::IpcPolicyBegin, mb::IpcPolicyChunk, mb::IpcApplySimplePolicies,  // specific policies
        mb::IpcPolicyBegin, mb::IpcPolicyChunk, mb::IpcSystemPolicies,       // modern policies
        mb::IpcDnsHosts,
    };
    const auto commands = service->receivedCommands();
    ASSERT_EQ(commands, expected);
    const auto lengths = service->receivedLengths();
    EXPECT_EQ(lengths[5], 4);   // the removal's -1
    EXPECT_EQ(lengths[7], 24);  // head and two aliases

    // The session block as the service keeps it.
    const mb::SessionInfo session = service->session();
    EXPECT_EQ(session.ownerId, kUser);
    EXPECT_EQ(session.aliasBytes, 8u);
    EXPECT_EQ(session.localAddress, ip("127.0.0.1"));
    EXPECT_EQ(session.serverAddress, ip("127.0.0.1"));

    // The engine's database: the two advanced Reject rules ahead, then the
    // user's four per specific record.
    const auto policies = service->policies();
    std::vector<std::uint32_t> ownerless, owned;
    for (const auto& p : policies) (p.owner == kUser ? owned : ownerless).push_back(p.kind);
    EXPECT_EQ(owned.size(), 8u);
    EXPECT_GE(ownerless.size(), 2u);
    std::vector<std::string> rejects;
    for (const auto& p : policies)
        if (p.owner == 0 && p.action == service::kActionReject) rejects.push_back(p.listing);
    ASSERT_EQ(rejects.size(), 2u);
    EXPECT_NE(rejects[0].find("172.16.1.0"), std::string::npos) << rejects[0];
    EXPECT_NE(rejects[1].find("172.16.1.1"), std::string::npos) << rejects[1];
    int applies = 0;
    for (const auto& p : policies) applies += p.owner == kUser && p.action == service::kActionApply;
    EXPECT_EQ(applies, 2);  // outbound and inbound twin of the one Apply record
    if (HasFailure())
        for (const auto& p : policies) std::cerr << "  " << p.list << " owner " << p.owner << ": " << p.listing << "\n";

    // The system record is in the service's store; the online one in the
    // wizard list; the module one went to the token.
    policy::ModernPolicyIniStore reader(service->policyFolder(), kStorePassword);
    const auto stored = reader.readAll();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].ID, 11u);
    const auto online = onlineWizardPolicies();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].ID, 12u);
    EXPECT_FALSE(module->areas.empty());

    // Access rules: both records, in order.
    const auto rules = accessRuleList();
    ASSERT_EQ(rules.size(), 1u);  // the Forward record has "any" ports
    EXPECT_EQ(rules[0].network, QStringLiteral("172.16.9.0/255.255.255.0"));
    EXPECT_EQ(rules[0].ports, QStringLiteral("443"));

    // The DNS table reached the service's hosts file.
    const std::string hosts = readText(service->hostsFile());
    EXPECT_NE(hosts.find("10.1.2.3   intranet.example"), std::string::npos) << hosts;
    EXPECT_NE(hosts.find("10.0.0.9   files"), std::string::npos) << hosts;
    EXPECT_TRUE(r.lines.contains(QStringLiteral("DNS table updated.")));

    ASSERT_EQ(r.tables.size(), 1u);
    EXPECT_EQ(r.orders, std::vector<std::string>{"RND"});

    // The status query answers while the session runs.
    auto status = exchangeWithService(mb::IpcStatusQuery, {}, 2000);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command, mb::IpcStatusReply);

    // One acknowledgement per configuration message from build 1530 on (the
    // last may still be on its way to the simulator's thread).
    const auto countAcks = [&] {
        std::size_t n = 0;
        for (const auto& m : simulator.received()) n += m.type == MsgSuccessAck;
        return n;
    };
    std::size_t acks = countAcks();
    for (int i = 0; i < 500 && build >= 1530 && acks < count; ++i) {
        std::this_thread::sleep_for(10ms);
        acks = countAcks();
    }
    EXPECT_EQ(acks, build >= 1530 ? count : 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, ServiceLoginBuilds, ::testing::Values(std::uint16_t{1529}, std::uint16_t{1530}));

// The user-management message's two DNS servers are numbers whose most
// significant byte is the first octet, as the DNS table's addresses are.
TEST_F(ServiceLogin, UserManagementDnsServersReachTheResolverInOctetOrder) {
    Bytes um(13, 0);
    um[0] = 2 << 2;  // mode 2: the authentication type stays
    put32(um, 5, 0xC0000235);   // 192.0.2.53
    put32(um, 9, 0xC6336435);   // 198.51.100.53
    const sim::ScriptedConfiguration config = fullConfiguration(1530);
    const LoginRun r = run(config, sim::configurationMessages(sim::ConfigKeys{}, config).size(),
                           {ScriptStep::sendFrame(sim::wire::kUserManagement, um)});
    EXPECT_EQ(r.result, kSessionConfigured);
    EXPECT_TRUE(r.lines.contains(QStringLiteral("Config DNS Server Addresses ... Done."))) << r.lines.join("\n").toStdString();
    const std::string resolv = readText(service->resolvConf());
    // The servers the service adds carry its instance's mark.
    const std::string mark = " \t" + corvan::service::hostnet::InstanceMark(corvan::platform::instanceName()) + "\n";
    EXPECT_NE(resolv.find("nameserver 192.0.2.53" + mark + "nameserver 198.51.100.53" + mark), std::string::npos)
        << resolv;
    resetDnsServersChanged();  // the process-wide mark stays with this test
}

// A sealed specific-policy block with one byte changed: the login ends,
// and nothing but the engine's ready handshake reached the service.
TEST_F(ServiceLogin, TamperedPoliciesApplyNothing) {
    sim::ScriptedConfiguration config = fullConfiguration(1530);
    config.fault = sim::ConfigFault::FlipSealedByte;
    const LoginRun r = run(config, 1);
    EXPECT_NE(r.result, kSessionConfigured);
    EXPECT_TRUE(r.lines.contains(QStringLiteral("[Received Policies Are Invalid.]"))) << r.lines.join("\n").toStdString();
    EXPECT_EQ(service->receivedCommands(), (std::vector<std::int32_t>{mb::IpcSetUdpPort, mb::IpcEngineReady}));
    EXPECT_TRUE(service->policies().empty());
    policy::ModernPolicyIniStore reader(service->policyFolder(), kStorePassword);
    EXPECT_TRUE(reader.readAll().empty());
    EXPECT_TRUE(accessRuleList().empty());
}

}  // namespace
}  // namespace corvan::client
