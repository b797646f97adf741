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
public:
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

        if (kind == token::kKindTovi3) {
            module = std::make_unique<Tovi3SlotLogin>(key, kZone);
        } else {
            module = std::make_unique<KeyedLogin>(kind, key, kZone);
        }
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
    std::unique_ptr<token::LoginType> module;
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
    if (c.kind == token::kKindTovi3)
        server = std::make_shared<sim::PresharedServerAuth>(key, sim::PresharedServerAuth::Cipher::Tovi3Slot);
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
                      KindCase{"UserId99IsPreshared", token::kKindUSF, "1", 99, 0},
                      KindCase{"Tovi3", token::kKindTovi3, "0", 4242, 0}),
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

// A login that ends early, and how.
struct EndCase {
    const char* name;
    std::function<std::vector<ScriptStep>(AuthProcLogin&)> script;
    int expected;
    const char* logText;  // a line the login must have logged, or null
    std::function<void(AuthProcLogin&)> check = {};
};

class LoginEnds : public AuthProcLogin, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LoginEnds, WithItsResultAndText) {
    const auto& c = GetParam();
    EXPECT_EQ(login(token::kKindUSF, c.script(*this)), c.expected);
    if (c.logText) {
        EXPECT_TRUE(logged(c.logText)) << lines.join("\n").toStdString();
    }
    if (c.check) c.check(*this);
}

std::vector<ScriptStep> fullLogin(AuthProcLogin& rig, std::vector<ScriptStep> after) {
    sim::LoginScriptOptions o;
    o.afterLogin = std::move(after);
    return sim::presharedLoginScript(rig.server, o);
}

std::vector<ScriptStep> opening(std::vector<ScriptStep> after) {
    std::vector<ScriptStep> s{ScriptStep::expect(wire::kClientVersion)};
    s.insert(s.end(), after.begin(), after.end());
    s.push_back(ScriptStep::hold());
    return s;
}

ScriptStep hello(std::uint16_t build) { return ScriptStep::sendFrame(wire::kHello, sim::helloPayload(4, 7, 2, build)); }

Bytes userManagement(std::uint8_t flags, const std::string& text) {
    Bytes p(13, 0);
    p[0] = flags;
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
}

void keysStayZero(AuthProcLogin& rig) { EXPECT_EQ(rig.clientKeys(), (std::array<std::uint8_t, 96>{})); }
void noHandlerRan(AuthProcLogin& rig) {
    keysStayZero(rig);
    EXPECT_TRUE(rig.configurator.handled.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginEnds,
    ::testing::Values(
        EndCase{"UserIdEcho",
                [](AuthProcLogin& rig) {
                    rig.server->spoilUserIdEcho = true;
                    return fullLogin(rig, {});
                },
                kSessionRefused, "Authentication Error.[3]", keysStayZero},
        EndCase{"NonceEcho",
                [](AuthProcLogin& rig) {
                    rig.server->spoilNonceEcho = true;
                    return fullLogin(rig, {});
                },
                kSessionRefused, "Authentication Error.[4]", keysStayZero},
        EndCase{"PinFault", [](AuthProcLogin&) { return sim::helloScript(1100, "Error in authenticating."); },
                kSessionPinChange, "Error in authenticating."},
        EndCase{"OtherFault", [](AuthProcLogin&) { return sim::helloScript(1100, "Your account is locked."); },
                kSessionRefused, "Your account is locked."},
        EndCase{"OldServerWaitsForTheNextHello",
                [](AuthProcLogin& rig) {
                    sim::LoginScriptOptions o;
                    o.build = 1015;
                    o.afterLogin = AuthProcLogin::scriptsEnd();
                    auto s = sim::presharedLoginScript(rig.server, o);
                    s.insert(s.begin() + 1, hello(1014));
                    return s;
                },
                kSessionConfigured, "Client and Server versions don't match.Please install the last SERVER version.[8:3001]",
                [](AuthProcLogin& rig) {
                    EXPECT_EQ(rig.ctx.sessionInfo.serverVersion[3], 1015);
                    EXPECT_TRUE(rig.logged("Corvan server ver 4.7.2.1015 found."));
                }},
        EndCase{"OldServerOnly", [](AuthProcLogin&) { return opening({hello(1014), ScriptStep::close()}); },
                kSessionRefused, "versions don't match",
                [](AuthProcLogin& rig) { EXPECT_EQ(rig.simulator.received().size(), 1u); }},
        EndCase{"ScriptsBeforeLogin",
                [](AuthProcLogin&) { return opening({ScriptStep::sendFrame(wire::kScripts, Bytes(4, 1))}); },
                kSessionRefused, "out of turn", noHandlerRan},
        EndCase{"PoliciesBeforeResult",
                [](AuthProcLogin&) {
                    return opening({hello(1100), ScriptStep::expect(wire::kAuthRequest),
                                    ScriptStep::sendFrame(wire::kPolicies, Bytes(32, 1))});
                },
                kSessionRefused, "out of turn", noHandlerRan},
        EndCase{"ResultBeforeAuthMessage",
                [](AuthProcLogin&) {
                    return opening({hello(1100), ScriptStep::expect(wire::kAuthRequest),
                                    ScriptStep::sendFrame(wire::kAuthResult, sim::textPayload("ok", true))});
                },
                kSessionRefused, "out of turn",
                [](AuthProcLogin& rig) {
                    keysStayZero(rig);
                    EXPECT_TRUE(rig.mailbox.sent.empty());
                }},
        EndCase{"AuthMessageBeforeRequest",
                [](AuthProcLogin&) { return opening({ScriptStep::sendFrame(wire::kAuthMessage, Bytes(84, 1))}); },
                kSessionRefused, "out of turn"},
        EndCase{"ZeroHeader", [](AuthProcLogin& rig) { return fullLogin(rig, {ScriptStep::send(Bytes(8, 0))}); },
                kSessionRefused, "Receive buffer error.[-1][0]"},
        EndCase{"UnknownType",
                [](AuthProcLogin& rig) { return fullLogin(rig, {ScriptStep::sendFrame(7777, Bytes(4, 0))}); },
                kSessionRefused, nullptr,
                [](AuthProcLogin& rig) { EXPECT_FALSE(rig.logged("Receive buffer error")); }},
        EndCase{"SilentServer",
                [](AuthProcLogin& rig) {
                    rig.receiveTimeoutMs = 300;
                    return opening({});
                },
                kSessionRefused, "Fault msg.[10060][-1]"},
        EndCase{"CloseInMidMessage",
                [](AuthProcLogin&) {
                    Bytes partial = sim::header(wire::kHello, 40);
                    partial.insert(partial.end(), 10, 0);
                    return std::vector<ScriptStep>{ScriptStep::expect(wire::kClientVersion), ScriptStep::send(partial),
                                                   ScriptStep::close()};
                },
                kSessionRefused, "Receive hello message error[0]."},
        EndCase{"PayloadOverTheBuffer",
                [](AuthProcLogin&) { return opening({ScriptStep::send(sim::header(wire::kHello, 8 + 6145))}); },
                kSessionRefused, "Authentication failed:[Error : nRequired > nBufLen]"},
        EndCase{"IpBinding",
                [](AuthProcLogin& rig) {
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kIpBinding, sim::textPayload("Bound elsewhere.", false))});
                },
                kSessionRefused, "Bound elsewhere."},
        EndCase{"ForcedPinChange",
                [](AuthProcLogin& rig) {
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kUserManagement,
                                                               userManagement(0x01, "Change your PIN now.")),
                                         ScriptStep::expect(wire::kChangePinAckFailed)});
                },
                kSessionPinChange, "Change your PIN now.",
                [](AuthProcLogin& rig) {
                    EXPECT_TRUE(rig.simulator.waitForMessages(5, 5s));
                    EXPECT_TRUE(rig.simulator.failures().empty());
                }},
        EndCase{"UserManagementTooShort",
                [](AuthProcLogin& rig) {
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kUserManagement, Bytes(12, 0))});
                },
                kSessionRefused, "Receive user management policy error"},
        EndCase{"RejectOnKeepAliveEmpty",
                [](AuthProcLogin& rig) { return fullLogin(rig, {ScriptStep::send(sim::header(wire::kRejectOnKeepAlive, 8))}); },
                kSessionRefused, "Receive reject on keep alive message error"},
        EndCase{"ServiceAnswersAtTheFifthReply",
                [](AuthProcLogin& rig) {
                    rig.mailbox.replies = {121, 121, 121, 121, kIpcEngineReadyReply};
                    return fullLogin(rig, AuthProcLogin::scriptsEnd());
                },
                kSessionConfigured, "Client IP Address: 127.0.0.1"},
        EndCase{"ServiceNeverReady",
                [](AuthProcLogin& rig) {
                    rig.mailbox.replies = {121, 121, 121, 121, 121, kIpcEngineReadyReply};
                    return fullLogin(rig, {});
                },
                kSessionRefused, "Service not responding.[121]",
                [](AuthProcLogin& rig) { EXPECT_FALSE(rig.logged("Client IP Address")); }},
        EndCase{"KeepAliveFlagAndUpdate",
                [](AuthProcLogin& rig) {
                    Bytes update(kClientUpdateSize);
                    for (std::size_t i = 0; i < update.size(); ++i) update[i] = static_cast<std::uint8_t>(i * 7);
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kRejectOnKeepAlive, Bytes{0}),
                                         ScriptStep::send(sim::header(wire::kIgnored, 8)),
                                         ScriptStep::sendFrame(wire::kClientUpdate, update),
                                         ScriptStep::sendFrame(wire::kServerInfo, Bytes(16, 3)),
                                         ScriptStep::sendFrame(wire::kScripts, Bytes(2, 0))});
                },
                kSessionConfigured, "Reject on KeepAlive set: No",
                [](AuthProcLogin& rig) {
                    EXPECT_FALSE(rig.ctx.rejectOnKeepAlive.load());
                    EXPECT_EQ(rig.mailbox.updater[0], 1);
                    EXPECT_EQ(rig.mailbox.updater[1 + 399], static_cast<std::uint8_t>(399 * 7));
                    EXPECT_EQ(rig.notices, QStringList{"Client is updating. Please wait a moment..."});
                }},
        EndCase{"ShortUpdateIsSkipped",
                [](AuthProcLogin& rig) {
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kClientUpdate, Bytes(100, 9)),
                                         ScriptStep::sendFrame(wire::kServerInfo, Bytes(16, 3)),
                                         ScriptStep::sendFrame(wire::kScripts, Bytes(2, 0))});
                },
                kSessionConfigured, nullptr,
                [](AuthProcLogin& rig) {
                    EXPECT_EQ(rig.mailbox.updater, (std::array<std::uint8_t, kUpdaterBlockSize>{}));
                    EXPECT_TRUE(rig.notices.isEmpty());
                }},
        EndCase{"ScriptsFail",
                [](AuthProcLogin& rig) {
                    rig.configurator.scriptsResult = false;
                    return fullLogin(rig, AuthProcLogin::scriptsEnd());
                },
                kSessionRefused, "Cannot execute script(s)."}),
    [](const auto& p) { return std::string(p.param.name); });

// A cancel while the loop waits for the auth message returns the cancel's
// status, not 5.
TEST_F(AuthProcLogin, CancelWhileWaitingReturnsItsStatus) {
    auto script = opening({hello(1100), ScriptStep::expect(wire::kAuthRequest)});
    const int result = login(token::kKindTovi2, script, [this] {
        if (simulator.received().size() < 2) return false;
        ctx.endSession(kSessionCancelled);
        return true;
    });
    EXPECT_EQ(result, kSessionCancelled);
}

// The engine's UDP port follows the server entry (or the module) only when
// the service publishes another one.
struct PortCase {
    const char* name;
    std::uint16_t entryPort;
    int published;
    int modulePort;
    int synced;  // the port sent with mailbox command 1000, 0 for none
};

class PortSync : public AuthProcLogin, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortSync, OnlyWhenThePublishedPortDiffers) {
    const auto& c = GetParam();
    enginePort = c.entryPort;
    mailbox.published = c.published;
    ctx.engineUdpPort = c.modulePort;
    EXPECT_EQ(login(token::kKindUSF, fullLogin(*this, scriptsEnd())), kSessionConfigured);
    std::vector<std::uint32_t> commands;
    for (const auto& [command, payload] : mailbox.sent) {
        commands.push_back(command);
        if (command == kIpcSetUdpPort) {
            ASSERT_EQ(payload.size(), 2u);
            EXPECT_EQ(payload[0] | payload[1] << 8, c.synced);
        }
    }
    const bool paused = std::find(clock.sleeps.begin(), clock.sleeps.end(), kPortSyncPause) != clock.sleeps.end();
    if (c.synced) {
        EXPECT_EQ(commands, (std::vector<std::uint32_t>{kIpcSetUdpPort, kIpcEngineReady}));
        EXPECT_TRUE(paused);
        EXPECT_TRUE(logged(QStringLiteral("Updating GIPS UDP Port to %1.").arg(c.synced)));
    } else {
        EXPECT_EQ(commands, (std::vector<std::uint32_t>{kIpcEngineReady}));
        EXPECT_FALSE(paused);
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, PortSync,
                         ::testing::Values(PortCase{"EntryEqualsPublished", 4500, 4500, 999, 0},
                                           PortCase{"EntryDiffers", 4500, 999, 999, 4500},
                                           PortCase{"NoEntryPortModuleEqual", 0, 999, 999, 0},
                                           PortCase{"NoEntryPortModuleDiffers", 0, 999, 5000, 5000}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvan::client
