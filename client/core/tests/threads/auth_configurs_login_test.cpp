// A whole login with the real configuration handlers: AuthProc on a session
// thread against the server simulator, which sends the scripted
// configuration sealed under the session keys it agreed with the client.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/auth_proc.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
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

class ConfiguredLogin : public ::testing::TestWithParam<std::uint16_t> {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        qtApp();
        std::mt19937 rng(31);
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        server = std::make_shared<sim::PresharedServerAuth>(key);
        char pattern[] = "/tmp/corvan-cfg-login-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    void TearDown() override {
        simulator.stop();
        unsetenv("CORVAN_SERVER_PORT");
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<sim::PresharedServerAuth> server;
    sim::ServerSimulator simulator;
    std::string tmp;
    LoginContext ctx;
    FakeMailbox mailbox;
    FakeMachine machine;
    NoCpuid cpuid;
    FakeClock clock;
    QStringList lines;
};

// Each configuration message is acknowledged from build 1530 on, and the
// service receives the same commands whatever the build.
TEST_P(ConfiguredLogin, ScriptedConfigurationReachesTheService) {
    const std::uint16_t build = GetParam();
    corvan::testing::ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
    // The token's policy files are sealed with the shipped configuration's password.
    corvan::testing::ScopedEnv conf{"CORVAN_CONF", CORVAN_SHIPPED_CONF};

    sim::ScriptedConfiguration config;
    config.build = build;
    config.specificPolicies = Bytes(4 + 288, 0);
    config.aliases = {'a', 'b'};
    config.advancedPolicies = {'e', 'n', 'g'};
    // (Modern policies are stored in the token, which this login's fake cannot do.)
    config.serverInfo = Bytes(72, 0);
    (*config.serverInfo)[0] = 10;
    (*config.serverInfo)[3] = 9;
    config.serverOrder = "rnd";
    Bytes dns(68, 0);
    dns[0] = 1;
    dns[3] = 10;
    dns[4] = 'h';
    config.dnsTable = dns;
    Bytes script(520, 0);
    std::memcpy(script.data(), "logon", 5);
    std::memcpy(script.data() + 20, "true", 4);
    config.scripts = script;

    sim::LoginScriptOptions o;
    o.build = build;
    const auto keys = [srv = server] {
        sim::ConfigKeys k;
        std::memcpy(k.cipher.data(), srv->sessionKeys().data(), 32);
        std::memcpy(k.mac.data(), srv->sessionKeys().data() + 32, 32);
        return k;
    };
    const std::size_t count = sim::configurationMessages(sim::ConfigKeys{}, config).size();
    ASSERT_EQ(count, 6u);
    for (std::size_t i = 0; i < count; ++i) {
        o.afterLogin.push_back(ScriptStep::sendMade([keys, config, i] {
            return sim::configurationMessages(keys(), config).at(i);
        }));
        if (build >= 1530) o.afterLogin.push_back(ScriptStep::expect(MsgSuccessAck));
    }
    simulator.setScript(sim::presharedLoginScript(server, o));
    std::string error;
    ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
    setenv("CORVAN_SERVER_PORT", std::to_string(simulator.port()).c_str(), 1);

    KeyedLogin module(token::kKindTovi2, key, kZone);
    ctx.login = &module;
    ctx.loginKind = token::kKindTovi2;
    ctx.activeZoneNumber = kZone;
    ctx.activeZone.zoneNumber = kZone;
    ctx.activeZone.userId = 4242;
    mailbox.replies = {kIpcEngineReadyReply, mb::IpcAdvancedPoliciesAdded, mb::IpcPoliciesAdded,
                       mb::IpcDnsHostsUpdated};

    std::vector<std::pair<Bytes, int>> tables;
    std::vector<std::string> orders;
    ConfigParts parts{&ctx, &mailbox, [this](const QString& t, const QColor&, bool) { lines << t; }, 1};
    parts.storeServerTable = [&](const std::uint8_t* p, std::size_t n, int zone) {
        tables.emplace_back(Bytes(p, p + n), zone);
        return true;
    };
    parts.setZoneRandomOrder = [&](const std::string& order, int) {
        orders.push_back(order);
        return true;
    };
    parts.allowServerScripts = false;
    AuthConfigurs configurs(std::move(parts));

    int result = -100;
    {
        AuthProc proc(AuthProcParts{ctx, mailbox, configurs, machine, cpuid, clock,
                                    [](const char*) { return std::string(); }, platform::SecretString(), 10000});
        std::atomic<bool> done{false};
        std::thread session([&] {
            if (proc.connectToServer(loopbackEntry(999))) result = proc.receiveLoop();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        if (!done) ctx.endSession(kSessionUserLogout);
        session.join();
    }
    EXPECT_EQ(result, kSessionConfigured);
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    if (HasFailure())
        for (const auto& l : lines) std::cerr << "  " << l.toStdString() << "\n";

    std::vector<std::uint32_t> commands;
    for (const auto& [command, payload] : mailbox.sent) commands.push_back(command);
    const std::vector<std::uint32_t> expected = {
        kIpcEngineReady,
        mb::IpcPolicyBegin, mb::IpcPolicyChunk, mb::IpcAdvancedPolicies,           // advanced policies
        mb::IpcPolicyBegin,                                                         // no online policies
        mb::IpcPolicyBegin, mb::IpcSessionInfo,                                     // session block
        mb::IpcPolicyBegin, mb::IpcPolicyChunk, mb::IpcApplySimplePolicies,         // specific policies
        mb::IpcDnsHosts,
    };
    ASSERT_EQ(commands, expected);
    EXPECT_EQ(mailbox.sent[6].second.size(), 16u + 2);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].first, *config.serverInfo);
    EXPECT_EQ(orders, std::vector<std::string>{"RND"});
    EXPECT_TRUE(lines.contains(QStringLiteral("DNS table updated.")));

    // The last acknowledgement may still be on its way to the simulator's thread.
    const auto countAcks = [&] {
        int n = 0;
        for (const auto& m : simulator.received()) n += m.type == MsgSuccessAck;
        return n;
    };
    int acks = countAcks();
    for (int i = 0; i < 500 && build >= 1530 && acks < 6; ++i) {
        std::this_thread::sleep_for(10ms);
        acks = countAcks();
    }
    EXPECT_EQ(acks, build >= 1530 ? 6 : 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, ConfiguredLogin, ::testing::Values(std::uint16_t{1529}, std::uint16_t{1530}));

}  // namespace
}  // namespace corvan::client
