// Whole logins: AuthProc on a session thread of its own against the server
// simulator, which plays the server's side with OpenSSL (triple AES, HKDF,
// SHA-256). The log lines reach the test thread as queued signals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "client/core/auth/auth_preshared.h"
#include "client/core/session/auth_proc.h"
#include "client/core/session/config_payloads.h"
#include "client/core/session/message_io.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "crypto/crlib.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "sim/tovi3_card.h"
#include "testsupport/child_process.h"
#include "testsupport/private_instance.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"

extern char** environ;

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using sim::ScriptStep;
using namespace corvan::client::testing;
namespace wire = sim::wire;

constexpr int kZone = 1;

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
        if (programPort) {
            setenv("CORVAN_SERVER_PORT", std::to_string(programPort).c_str(), 1);
        } else if (simulator.port() == 0) {  // a later login connects again to the same script
            simulator.setScript(std::move(script));
            std::string error;
            EXPECT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
            setenv("CORVAN_SERVER_PORT", std::to_string(simulator.port()).c_str(), 1);
        }

        if (external) {
            module.reset();
        } else if (kind == token::kKindTovi3) {
            module = std::make_unique<Tovi3SlotLogin>(key, kZone);
        } else {
            module = std::make_unique<KeyedLogin>(kind, key, kZone);
        }
        ctx.login = external ? external : module.get();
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
    token::LoginType* external = nullptr;  // a real token's login type, when set
    std::uint16_t programPort = 0;          // a corvan-serversim process's port, when set
    std::int32_t userId = 4242;
    std::uint16_t enginePort = 999;
    int receiveTimeoutMs = 10000;
    QStringList lines, notices;
    int authType = -1;
};

// The simulator serves each connection as a login of its own: after the
// client has gone, its next connection (a reconnect) logs in again with
// keys of its own.
TEST_F(AuthProcLogin, ASecondConnectionLogsInAgainWithFreshKeys) {
    options["AuthType"] = "0";
    sim::LoginScriptOptions o;
    o.afterLogin = scriptsEnd();
    ASSERT_EQ(login(token::kKindUSF, sim::presharedLoginScript(server, o)), kSessionConfigured);
    const auto first = clientKeys();
    EXPECT_EQ(first, server->sessionKeys());
    ctx.serverSocket.reset();  // the client goes; the server's held connection ends
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));

    mailbox.replies = {kIpcEngineReadyReply};  // the engine is asked again
    ASSERT_EQ(login(token::kKindUSF, {}), kSessionConfigured) << lines.join("\n").toStdString();
    EXPECT_EQ(clientKeys(), server->sessionKeys());
    EXPECT_NE(clientKeys(), first);
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
}

// A User Security File that a logout closed (closing forgets its key) logs
// in again on the next connection with the PIN the session was given.
TEST_F(AuthProcLogin, AUsfClosedBetweenConnectionsLogsInAgainWithTheSessionsPin) {
    corvan::testing::TempFolder folder("corvan-usf-reconnect");
    token::UsfContents contents;
    std::copy(key.begin(), key.begin() + 16, contents.keyValue2.begin());
    std::copy(key.begin() + 16, key.end(), contents.keyValue3.begin());
    contents.moduleName = "RECON";
    const auto file = folder.path() / "user.usf";
    const std::string pin = "97531";
    std::string error;
    ASSERT_TRUE(token::buildUsf(file, pin, contents, error)) << error;
    token::LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(pin.data()), static_cast<int>(pin.size())), 0);
    external = &usf;
    ctx.usfPin.assign(pin);
    options["AuthType"] = "0";
    sim::LoginScriptOptions o;
    o.afterLogin = scriptsEnd();
    ASSERT_EQ(login(token::kKindUSF, sim::presharedLoginScript(server, o)), kSessionConfigured)
        << lines.join("\n").toStdString();
    ctx.serverSocket.reset();
    usf.CloseDevice();  // as the logout does
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));

    mailbox.replies = {kIpcEngineReadyReply};
    ASSERT_EQ(login(token::kKindUSF, {}), kSessionConfigured) << lines.join("\n").toStdString();
    EXPECT_TRUE(usf.isOpen());
    EXPECT_EQ(clientKeys(), server->sessionKeys());
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
}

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
    EXPECT_EQ(clock.shortSleeps, c.typed ? 25 : kOtpWait / kOtpPoll);
    EXPECT_TRUE(ctx.otpCode.empty());
    auto v = sentVersion();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->authType, kAuthTypePskOtp);
}

// The wait is a deadline: sleeps that each last three times what they
// asked for end it at 150 s all the same, after a third of the polls.
TEST_F(AuthProcLogin, TheOneTimePasswordWaitEndsAtItsDeadlineWhateverTheSleepsOvershoot) {
    options["AuthType"] = "4";
    sim::LoginScriptOptions o;
    o.otpField = std::array<std::uint8_t, 16>{};
    o.afterLogin = scriptsEnd();
    clock.overshoot = 3;
    std::chrono::steady_clock::time_point began, ended;
    clock.onShortSleep = [&](long n) {
        if (n == 1) began = clock.now() - kOtpPoll * 3;  // before the first poll's sleep
        ended = clock.now();
    };
    EXPECT_EQ(login(token::kKindUSF, sim::presharedLoginScript(server, o)), kSessionConfigured);
    EXPECT_GE(ended - began, kOtpWait);
    EXPECT_LT(ended - began, kOtpWait + kOtpPoll * 3);
    EXPECT_EQ(clock.shortSleeps, kOtpWait / (kOtpPoll * 3));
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
        // The refusal is an 8-bit text in the client's codec for such texts:
        // UTF-8 in GUI mode, Latin-1 in console mode.
        EndCase{"IpBindingInGuiModeIsUtf8",
                [](AuthProcLogin& rig) {
                    rig.ctx.guiMode = true;
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kIpBinding,
                                                               sim::textPayload("Gebunden an Müller-Straße → 10.0.0.9", false))});
                },
                kSessionRefused, "Gebunden an Müller-Straße → 10.0.0.9"},
        EndCase{"IpBindingInConsoleModeIsLatin1",
                [](AuthProcLogin& rig) {
                    rig.ctx.guiMode = false;
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kIpBinding,
                                                               sim::textPayload("Gebunden an M\xFCller-Stra\xDF" "e", false))});
                },
                kSessionRefused, "Gebunden an Müller-Straße"},
        EndCase{"ForcedPinChange",
                [](AuthProcLogin& rig) {
                    return fullLogin(rig, {ScriptStep::sendFrame(wire::kUserManagement,
                                                               userManagement(0x01, "Change your PIN now.")),
                                         ScriptStep::expect(wire::kChangePinAckFailed)});
                },
                kSessionPinChange, "Change your PIN now.",
                [](AuthProcLogin& rig) {
                    // The text ends at its terminator: no zero byte in the red line.
                    EXPECT_TRUE(rig.lines.contains(QStringLiteral("Change your PIN now."))) << rig.lines.join("|").toStdString();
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

// A Tovi3 login on the simulated card, reached through the token simulator
// as a real token is: the zone key is written into the card's zone slot and
// the card's own slot cipher seals the request and opens the auth message.
class Tovi3CardLogin : public AuthProcLogin, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override {
        AuthProcLogin::SetUp();
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-tovi3-login");
        const std::string socket = (instance_->root() / "tokensim.sock").string();
        std::error_code ec;
        ASSERT_TRUE(tokens_.listen(socket, ec)) << ec.message();
        platform::installProcessHidBus(platform::makeSimHidBus(socket));
        sim::Tovi3CardProfile profile;
        ASSERT_TRUE(token::testing::attachTovi3Card(sim::SimControl(socket), profile));
    }
    void TearDown() override {
        card_.reset();
        token::Tovi3SetSettings(token::Tovi3Settings{});
        platform::installProcessHidBus(nullptr);
        tokens_.stop();
        instance_.reset();
        AuthProcLogin::TearDown();
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    sim::TokenSimulator tokens_;
    std::unique_ptr<token::LoginTypeTovi3> card_;
};

// The slot holds the zone key, or another one: then the server cannot open
// the request and the login ends without keys.
TEST_P(Tovi3CardLogin, TheCardsSlotCipherEndToEnd) {
    const bool rightKey = GetParam();
    card_ = std::make_unique<token::LoginTypeTovi3>();
    ASSERT_EQ(card_->OpenDevice(0), 0);
    ASSERT_EQ(card_->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
    std::array<std::uint8_t, 32> slotKey = key;
    if (!rightKey) slotKey[0] ^= 0x80;
    ASSERT_EQ(card_->SetKV(kZone, slotKey.data()), 0);
    external = card_.get();
    server = std::make_shared<sim::PresharedServerAuth>(key, sim::PresharedServerAuth::Cipher::Tovi3Slot);
    options["AuthType"] = "0";
    sim::LoginScriptOptions o;
    o.afterLogin = scriptsEnd();
    const int result = login(token::kKindTovi3, sim::presharedLoginScript(server, o));
    auto v = sentVersion();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->loginKind, token::kKindTovi3);
    if (rightKey) {
        EXPECT_EQ(result, kSessionConfigured);
        EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
        EXPECT_EQ(clientKeys(), server->sessionKeys());
    } else {
        EXPECT_NE(result, kSessionConfigured);
        EXPECT_FALSE(simulator.failures().empty());
        EXPECT_EQ(clientKeys(), (std::array<std::uint8_t, 96>{}));
    }
    EXPECT_EQ(card_->CloseDevice(), 0);
}

INSTANTIATE_TEST_SUITE_P(SlotKeys, Tovi3CardLogin, ::testing::Values(true, false),
                         [](const auto& p) { return std::string(p.param ? "ZoneKey" : "OtherKey"); });

// corvan-serversim with a key file plays the whole login as a separate
// process; its standard input then drives the logged-in session.
class ProgramLogin : public AuthProcLogin {
public:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        AuthProcLogin::TearDown();
    }

    void start(const std::string& keyFile, const std::vector<std::string>& extra = {}) {
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Standard error (the sessions the program failed, and why) goes to
        // a file beside the key.
        if (keyFolder_) {
            errorFile_ = (keyFolder_->path() / "serversim.err").string();
            posix_spawn_file_actions_addopen(&actions, 2, errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        std::vector<const char*> argv{CORVAN_SERVERSIM, "--listen", "127.0.0.1:0", "--key-file", keyFile.c_str(),
                                      "--keepalive", "20", "--commands"};
        for (const auto& e : extra) argv.push_back(e.c_str());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, CORVAN_SERVERSIM, &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        const std::string line = readLine();
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        programPort = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }

    // Sends one command line and returns the program's answer.
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return readLine();
    }

    std::string readLine() {
        std::string line;
        char c;
        while (line.size() < 200) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(out_, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    // The zone key in a file for the program, as hexadecimal digits.
    std::string writeKeyFile() {
        keyFolder_ = std::make_unique<corvan::testing::TempFolder>("corvan-serversim-key");
        const std::string keyFile = (keyFolder_->path() / "zone.key").string();
        std::ofstream f(keyFile);
        for (auto b : key) f << "0123456789abcdef"[b >> 4] << "0123456789ABCDEF"[b & 15];
        f << "\n";
        return keyFile;
    }

    // Waits up to 10 s for the program's standard error to hold `text`.
    bool programSaid(const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(errorFile_);
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (all.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<corvan::testing::TempFolder> keyFolder_;
    std::string errorFile_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

TEST_F(ProgramLogin, WholeLoginThenTheLoggedInSession) {
    start(writeKeyFile());
    ASSERT_NE(programPort, 0);
    options["AuthType"] = "0";
    configurator.advancedBehindPolicies = true;
    ASSERT_EQ(login(token::kKindTovi2, {}), kSessionConfigured);
    EXPECT_TRUE(logged("Welcome to the Corvan network."));
    EXPECT_EQ(configurator.handled, (std::vector<std::int32_t>{wire::kPolicies, 1058, wire::kScripts}));
    ASSERT_TRUE(ctx.serverSocket);
    myTcpSocket& socket = *ctx.serverSocket;
    ASSERT_EQ(socket.setReceiveTimeout(10000), 0);

    // A keepalive, answered with the third session key the client agreed.
    ReceivedMessage m;
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    ASSERT_EQ(m.header.type, MsgKeepAlive);
    auto challenge = decodeKeepAlive(m.payload());
    ASSERT_TRUE(challenge);
    crypto::CryptoHandle* h = nullptr;
    ASSERT_EQ(crypto::crlib_create_handle(&h, "vesk2fast"), crypto::CRLIB_OK);
    std::int32_t op = crypto::OP_ENCRYPT, mode = crypto::MODE_ECB, keyLength = 32, sealedLength = 0;
    std::uint8_t* sealed = nullptr;
    crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_OPERATION, &op, nullptr);
    crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_KEY, ctx.sessionInfo.keepAliveKey.data(), &keyLength);
    crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_MODE, &mode, nullptr);
    ASSERT_EQ(crypto::crlib_transform(h, challenge->data(), 16, &sealed, &sealedLength), crypto::CRLIB_OK);
    ASSERT_EQ(sealedLength, 16);
    std::array<std::uint8_t, 16> answer{};
    std::memcpy(answer.data(), sealed, 16);
    std::free(sealed);
    crypto::crlib_remove_handle(h);
    int error = 0;
    ASSERT_TRUE(sendMessage(socket, encodeKeepAliveResponse(answer), error));

    EXPECT_EQ(ask("silent on"), "ok");
    std::string status;
    for (int i = 0; i < 500 && status.find(" answered=1 ") == std::string::npos; ++i) {
        status = ask("status");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(status.find(" answered=1 failures=0 logged-in=1"), std::string::npos) << status;
    EXPECT_EQ(ask("keepalive x"), "error: unknown command: keepalive x");

    // Drain the keepalives sent before the silence, then the message asked for.
    EXPECT_EQ(ask("admin Gr\u00fc\u00dfe"), "ok");
    EXPECT_EQ(ask("silent off"), "ok");
    do {
        ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    } while (m.header.type == MsgKeepAlive);
    EXPECT_EQ(m.header.type, MsgAdminMessage);
    EXPECT_EQ(decodeServerAdminMessage(m.payload()), std::u16string(u"Gr\u00fc\u00dfe") + u'\0');

    EXPECT_EQ(ask("close"), "ok");
    ReceiveStatus r;
    do {
        r = receiveMessage(socket, m);
    } while (r == ReceiveStatus::Ok);
    EXPECT_EQ(m.error, 0);  // the server closed the connection
}

// --user-management sends the user-management message with the chosen flag
// byte ahead of the configuration: the access-rules bit reaches the login's
// context, a forced PIN change ends the login with the server's text.
struct UserManagementCase {
    const char* name;
    std::vector<std::string> args;
    int result;
    bool accessRules;
    const char* logLine;
};

class UserManagementLogin : public ProgramLogin, public ::testing::WithParamInterface<UserManagementCase> {};

TEST_P(UserManagementLogin, FlagsReachTheClient) {
    const auto& c = GetParam();
    start(writeKeyFile(), c.args);
    ASSERT_NE(programPort, 0);
    options["AuthType"] = "0";
    configurator.advancedBehindPolicies = true;
    EXPECT_EQ(login(token::kKindTovi2, {}), c.result);
    EXPECT_EQ(ctx.accessRulesAllowed, c.accessRules);
    if (c.logLine) {
        EXPECT_TRUE(logged(QString::fromLatin1(c.logLine)));
    }
    // A forced change ends the login ahead of the configuration.
    if (c.result == kSessionPinChange) {
        EXPECT_TRUE(configurator.handled.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, UserManagementLogin,
    ::testing::Values(
        UserManagementCase{"AccessRulesAllowedTypeKept", {"--user-management", "0x28"}, kSessionConfigured, true, nullptr},
        UserManagementCase{"AccessRulesNotAllowed", {"--user-management", "8"}, kSessionConfigured, false, nullptr},
        UserManagementCase{"ForcedPinChange",
                           {"--user-management", "0x09", "--user-management-text", "Change your PIN now."},
                           kSessionPinChange, false, "Change your PIN now."}),
    [](const auto& p) { return std::string(p.param.name); });

// --server-info adds the server information message: one record naming the
// address the program listens on, its engine port left to the module (0).
TEST_F(ProgramLogin, ServerInfoNamesTheListeningAddress) {
    start(writeKeyFile(), {"--server-info"});
    ASSERT_NE(programPort, 0);
    options["AuthType"] = "0";
    configurator.advancedBehindPolicies = true;
    ASSERT_EQ(login(token::kKindTovi2, {}), kSessionConfigured);
    EXPECT_EQ(configurator.handled, (std::vector<std::int32_t>{wire::kPolicies, 1058, MsgServerInfo, wire::kScripts}));
    ASSERT_EQ(configurator.payloads.size(), 4u);
    std::vector<std::uint8_t> content;
    ASSERT_EQ(unpackPayload(configurator.payloads[2], content), UnpackResult::Ok);
    ASSERT_EQ(content.size(), 72u);
    EXPECT_EQ(std::vector<std::uint8_t>(content.begin(), content.begin() + 4), (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_TRUE(std::all_of(content.begin() + 4, content.end(), [](std::uint8_t b) { return b == 0; }));
}

// --otp-file: the pre-shared login asks for the one-time password the file
// holds (its surrounding white space dropped, as the client drops it). The
// right code logs in; a wrong one is refused with a fault the client logs,
// and the program tells why.
struct ProgramOtpCase {
    const char* name;
    const char* fileText;
    const char* typed;
    int result;
    const char* logLine;
    const char* programSays;  // on standard error, or null
};

class ProgramOneTimePassword : public ProgramLogin, public ::testing::WithParamInterface<ProgramOtpCase> {};

TEST_P(ProgramOneTimePassword, CheckedAgainstTheFile) {
    const auto& c = GetParam();
    const std::string keyFile = writeKeyFile();
    const auto otpFile = keyFolder_->path() / "otp";
    std::ofstream(otpFile) << c.fileText;
    start(keyFile, {"--otp-file", otpFile.string()});
    ASSERT_NE(programPort, 0);
    options["AuthType"] = "4";
    configurator.advancedBehindPolicies = true;
    clock.onShortSleep = [this, typed = std::string(c.typed)](long n) {
        if (n == 25) ctx.otpCode.set(typed);
    };
    EXPECT_EQ(login(token::kKindUSF, {}), c.result) << lines.join("\n").toStdString();
    EXPECT_TRUE(logged(QString::fromLatin1(c.logLine))) << lines.join("\n").toStdString();
    if (c.programSays) {
        EXPECT_TRUE(programSaid(c.programSays));
    }
    EXPECT_TRUE(ctx.otpCode.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ProgramOneTimePassword,
    ::testing::Values(
        ProgramOtpCase{"RightCode", "  493817\n", "493817", kSessionConfigured, "Welcome to the Corvan network.", nullptr},
        // The client sends the first 16 characters of a longer answer.
        ProgramOtpCase{"SixteenOfTwenty", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQRST", kSessionConfigured,
                       "Welcome to the Corvan network.", nullptr},
        ProgramOtpCase{"WrongCode", "493817\n", "493818", kSessionRefused, "The one-time password is not correct.",
                       "session failed: one-time password does not match"},
        ProgramOtpCase{"PrefixOfTheCode", "493817\n", "4938", kSessionRefused, "The one-time password is not correct.",
                       "session failed: one-time password does not match"}),
    [](const auto& p) { return std::string(p.param.name); });

// The program ends with exit code 2, before it listens, on options that do
// not fit together or files it cannot use.
TEST(ServerSimOptions, OneTimePasswordAndCertificateFilesAreChecked) {
    corvan::testing::TempFolder folder("corvan-serversim-options");
    const auto write = [&](const char* name, const std::string& text) {
        const std::string path = (folder.path() / name).string();
        std::ofstream(path) << text;
        return path;
    };
    const std::string key = write("zone.key", std::string(64, 'a') + "\n");
    const std::string empty = write("empty", " \n");
    const std::string long17 = write("long", "12345678901234567\n");
    const std::string garbage = write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    const std::string missing = (folder.path() / "missing").string();
    const std::vector<std::vector<std::string>> cases{
        {"--otp-file", write("otp", "1234")},  // the pre-shared road only
        {"--key-file", key, "--otp-file", missing},
        {"--key-file", key, "--otp-file", empty},
        {"--key-file", key, "--otp-file", long17},
        {"--certificate", missing, "--certificate-key", missing},
        {"--certificate", garbage, "--certificate-key", garbage},
        {"--certificate", garbage},
        {"--certificate-key", garbage},
        {"--authority", garbage},
        {"--certificate", garbage, "--certificate-key", garbage, "--key-file", key},
        {"--certificate", garbage, "--certificate-key", garbage, "--cipher", "tovi3"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{CORVAN_SERVERSIM, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = corvan::testing::runChild(argv, {}, {}, 30);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1] << "\n" << r.output;
        EXPECT_EQ(r.output.find("listening on"), std::string::npos) << r.output;
    }
}

TEST(ServerSimOptions, UserManagementFlagsOutOfRangeAreRefused) {
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"--user-management", "256"}, {"--user-management", "0x100"},
          {"--user-management", "0x"}, {"--user-management", "-1"}, {"--user-management-text", "alone"}}) {
        std::vector<const char*> argv{CORVAN_SERVERSIM, "--listen", "127.0.0.1:0", "--key-file", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, CORVAN_SERVERSIM, &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << args[0] << " " << args[1];
    }
}

}  // namespace
}  // namespace corvan::client
