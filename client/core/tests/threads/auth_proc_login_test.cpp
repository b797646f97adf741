// Whole logins: AuthProc on a session thread of its own against the server
// simulator, which plays the server's side with OpenSSL (triple AES, HKDF,
// SHA-256). The log lines reach the test thread as queued signals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "client/core/auth/auth_preshared.h"
#include "client/core/session/auth_proc.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "crypto/crlib.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using sim::ScriptStep;
using namespace corvan::client::testing;
namespace wire = sim::wire;

constexpr int kZone = 1;

settings::ServerEntry loopbackEntry(std::uint16_t enginePort) {
    settings::ServerEntry e = settings::ServerEntry::fresh();
    e.bytes[0] = '1';
    e.bytes[settings::ServerEntry::kDisabledOffset] = 0;
    const std::uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(e.bytes.data() + settings::ServerEntry::kAddressOffset, address, 4);
    e.bytes[settings::ServerEntry::kPortOffset] = static_cast<std::uint8_t>(enginePort);
    e.bytes[settings::ServerEntry::kPortOffset + 1] = static_cast<std::uint8_t>(enginePort >> 8);
    return e;
}

class AuthProcLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        qtApp();
        std::mt19937 rng(29);
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        server = std::make_shared<sim::PresharedServerAuth>(key);
        mailbox.replies = {kIpcEngineReadyReply};
    }
    void TearDown() override {
        simulator.stop();
        unsetenv("CORVAN_SERVER_PORT");
        crypto::crlib_finalize();
    }

    // Runs connectToServer and the receive loop on a session thread; the
    // test thread serves the queued signals meanwhile and may act through
    // `meanwhile` (called until it returns true).
    int login(int kind, std::vector<ScriptStep> script, std::function<bool()> meanwhile = {}) {
        simulator.setScript(std::move(script));
        std::string error;
        EXPECT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
        setenv("CORVAN_SERVER_PORT", std::to_string(simulator.port()).c_str(), 1);

        module = std::make_unique<KeyedLogin>(kind, key, kZone);
        ctx.login = module.get();
        ctx.loginKind = kind;
        ctx.activeZoneNumber = kZone;
        ctx.activeZone.zoneNumber = kZone;
        ctx.activeZone.userId = userId;

        AuthProc proc(AuthProcParts{ctx, mailbox, configurator, machine, cpuid, clock,
                                    [this](const char* k) { return options.count(k) ? options[k] : std::string(); },
                                    platform::SecretString(), receiveTimeoutMs});
        QObject receiver;
        QObject::connect(&proc, &AuthProc::showMessageLog, &receiver,
                         [this](const QString& text, const QColor&) { lines << text; });
        QObject::connect(&proc, &AuthProc::showModuleName, &receiver,
                         [this](const QString&, const QString& text, int) { notices << text; });
        std::atomic<bool> done{false};
        int result = -100;
        std::thread session([&] {
            if (proc.connectToServer(loopbackEntry(enginePort))) result = proc.receiveLoop();
            done = true;
        });
        bool acted = !meanwhile;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            if (!acted) acted = meanwhile();
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        if (!done) ctx.endSession(kSessionUserLogout);  // a hung login fails instead of hanging
        session.join();
        QCoreApplication::processEvents();
        authType = proc.authType();
        return result;
    }

    std::array<std::uint8_t, 96> clientKeys() const {
        std::array<std::uint8_t, 96> k{};
        std::memcpy(k.data(), ctx.sessionInfo.cipherKey.data(), 32);
        std::memcpy(k.data() + 32, ctx.sessionInfo.macKey.data(), 32);
        std::memcpy(k.data() + 64, ctx.sessionInfo.keepAliveKey.data(), 32);
        return k;
    }
    std::optional<sim::ClientVersionView> sentVersion() const {
        for (const auto& m : simulator.received())
            if (m.type == wire::kClientVersion) return sim::parseClientVersion(m.payload);
        return std::nullopt;
    }
    bool logged(const QString& text) const {
        for (const auto& l : lines)
            if (l.contains(text)) return true;
        return false;
    }
    static std::vector<ScriptStep> scriptsEnd() {
        return {ScriptStep::sendFrame(wire::kScripts, sim::textPayload("script", false))};
    }

    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<sim::PresharedServerAuth> server;
    sim::ServerSimulator simulator;
    LoginContext ctx;
    FakeMailbox mailbox;
    FakeConfigurator configurator;
    FakeMachine machine;
    NoCpuid cpuid;
    FakeClock clock;
    std::map<std::string, std::string> options;
    std::unique_ptr<KeyedLogin> module;
    std::int32_t userId = 4242;
    std::uint16_t enginePort = 999;
    int receiveTimeoutMs = 10000;
    QStringList lines, notices;
    int authType = -1;
};

struct KindCase {
    const char* name;
    int kind;
    const char* authOption;
    std::int32_t userId;
    std::uint16_t sentType;  // in MsgClientVersion
};

class LoginKinds : public AuthProcLogin, public ::testing::WithParamInterface<KindCase> {};

// The keys both sides end with are OpenSSL's HKDF of the same inputs; the
// authentication type sent follows the zone's user ID and the login kind.
TEST_P(LoginKinds, ConfiguredWithTheServersKeys) {
    const auto& c = GetParam();
    options["AuthType"] = c.authOption;
    userId = c.userId;
    sim::LoginScriptOptions o;
    o.afterLogin = {ScriptStep::sendFrame(wire::kPolicies, Bytes(12, 0x11))};
    for (auto& s : scriptsEnd()) o.afterLogin.push_back(s);
    EXPECT_EQ(login(c.kind, sim::presharedLoginScript(server, o)), kSessionConfigured);
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    EXPECT_EQ(clientKeys(), server->sessionKeys());
    EXPECT_EQ(server->userId(), static_cast<std::uint32_t>(c.userId));
    auto v = sentVersion();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->loginKind, c.kind);
    EXPECT_EQ(v->authType, c.sentType);
    EXPECT_EQ(configurator.handled, (std::vector<std::int32_t>{wire::kPolicies, wire::kScripts}));
    EXPECT_TRUE(logged("Corvan server ver 4.7.2.1100 found."));
    EXPECT_TRUE(logged("Welcome to the Corvan network."));
    EXPECT_TRUE(logged("Client IP Address: 127.0.0.1"));
    // The engine was asked to be ready once, after the result.
    ASSERT_FALSE(mailbox.sent.empty());
    EXPECT_EQ(mailbox.sent.back().first, kIpcEngineReady);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoginKinds,
    ::testing::Values(KindCase{"Usf", token::kKindUSF, "0", 4242, 0},
                      KindCase{"UsfTypeFromOption", token::kKindUSF, "", 4242, 0},
                      KindCase{"Tovi2", token::kKindTovi2, "0", 4242, 0},
                      KindCase{"Tovi2AlwaysType0", token::kKindTovi2, "1", 4242, 0},
                      KindCase{"UserId99IsPreshared", token::kKindUSF, "1", 99, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The one-time password: the user's answer (a 20-character one sends its
// first 16) or none after the whole wait (an empty field).
struct OtpCase {
    const char* name;
    const char* typed;  // null: the user never answers
    const char* field;
};

class OneTimePassword : public AuthProcLogin, public ::testing::WithParamInterface<OtpCase> {};

TEST_P(OneTimePassword, FieldAsTheServerExpects) {
    const auto& c = GetParam();
    options["AuthType"] = "4";
    std::array<std::uint8_t, 16> field{};
    std::memcpy(field.data(), c.field, std::strlen(c.field));
    sim::LoginScriptOptions o;
    o.otpField = field;
    o.afterLogin = scriptsEnd();
    if (c.typed) {
        std::string typed = c.typed;
        clock.onShortSleep = [this, typed](long n) {
            if (n == 25) ctx.otpCode.set(typed);
        };
    }
    EXPECT_EQ(login(token::kKindUSF, sim::presharedLoginScript(server, o)), kSessionConfigured);
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    EXPECT_EQ(clientKeys(), server->sessionKeys());
    EXPECT_EQ(clock.shortSleeps, c.typed ? 25 : kOtpPolls);
    EXPECT_TRUE(ctx.otpCode.empty());
    auto v = sentVersion();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->authType, kAuthTypePskOtp);
}

INSTANTIATE_TEST_SUITE_P(Answers, OneTimePassword,
                         ::testing::Values(OtpCase{"TwentyCharacters", "12345678901234567890", "1234567890123456"},
                                           OtpCase{"Short", "4711", "4711"},
                                           OtpCase{"NoAnswer", nullptr, ""}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvan::client
