// The logged-in state against the server simulator (keepalive answers
// checked against the Vesk2 block core, the watchdog on a gated clock, the
// skip rule, malformed headers), the logout's rules and its one service
// notification, token detach, and the host-to-host module session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <unistd.h>

#include "client/core/tests/threads/session_test_support.h"
#include "crypto/crlib.h"
#include "crypto/vesk2_core.h"
#include "sim/server/server_simulator.h"
#include "testsupport/private_instance.h"

#include <arpa/inet.h>

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using namespace corvan::client::testing;
using sim::ScriptStep;

std::array<std::uint8_t, 16> vesk2Block(const std::array<std::uint8_t, 32>& key, const std::uint8_t* in) {
    crypto::Vesk2Schedule* s = nullptr;
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(crypto::vesk2_alloc(&s), 0);
    EXPECT_EQ(crypto::vesk2_set_key(s, key.data(), 32), 0);
    EXPECT_EQ(crypto::vesk2_encrypt_block(s, in, out.data()), 0);
    crypto::vesk2_free(s);
    return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LoggedIn : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    void TearDown() override {
        // A test that stopped early leaves its session blocked on the socket.
        if (ownCore) ownCore->context().endSession(kSessionUserLogout);
        beats.open();
        if (session.joinable()) session.join();
        ownCore.reset();
        ownFront.reset();
        simulator.stop();
        token::initModule(nullptr);
    }

    GClientCore& makeCore() {
        ownFront = std::make_unique<RecordingFrontEnd>(log);
        ownCore = std::make_unique<GClientCore>(ownFront.get(), ports());
        return *ownCore;
    }

    SessionPorts ports() {
        SessionPorts p;
        p.mailbox = &mailbox;
        p.clock = &sessionClock;
        p.watchdogClock = &beats;
        p.machine = &machine;
        p.cpuid = &cpuid;
        p.clientOption = [this](const char* k) { return std::string(k) == "KeepAliveTimeout" ? timeout : std::string(); };
        p.makeConfigurator = [](GClientCore&) { return std::make_unique<FakeConfigurator>(); };
        p.mailboxTries = 1;
        return p;
    }

    // Connects the core's session socket to the simulator playing `steps`
    // and runs the logged-in state on a thread of its own.
    void startLoggedIn(GClientCore& core, std::vector<ScriptStep> steps) {
        simulator.setScript(std::move(steps));
        std::string error;
        ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
        auto socket = std::make_unique<myTcpSocket>();
        ASSERT_EQ(socket->createSocket(simulator.port()), 0);
        ASSERT_EQ(socket->connect("127.0.0.1", kHostDottedAddress), 0);
        core.context().setServerSocket(std::move(socket));
        core.context().sessionInfo.keepAliveKey = key;
        ASSERT_TRUE(token::initModule(&module));
        ASSERT_TRUE(core.openSessionCipher());
        core.context().sessionStatus = kSessionRunning;
        session = std::thread([&core] { core.loginState().handle(core); });
    }
    void finish() {
        beats.open();
        session.join();
    }

    std::array<std::uint8_t, 32> key{};
    std::string timeout = "10";
    EventLog log;
    RecordingClock sessionClock{log};
    GatedClock beats;
    FakeMailbox mailbox;
    FakeMachine machine;
    NoCpuid cpuid;
    token::testing::FakeToken module;
    sim::ServerSimulator simulator;
    std::unique_ptr<RecordingFrontEnd> ownFront;
    std::unique_ptr<GClientCore> ownCore;
    std::thread session;
};

const std::array<std::uint8_t, 16> kChallenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(LoggedIn, KeepAlivesAreAnsweredWithTheChallengeUnderTheThirdSessionKeyAndAFaultEndsWithFive) {
    GClientCore& core = makeCore();
    startLoggedIn(core, {ScriptStep::sendFrame(MsgKeepAlive, kChallenge), ScriptStep::expect(MsgKeepAliveResponse),
                         ScriptStep::sendFrame(MsgKeepAlive, kChallenge), ScriptStep::expect(MsgKeepAliveResponse),
                         ScriptStep::sendFrame(MsgFault, std::vector<std::uint8_t>{'G', 'o', 'n', 'e', ' ', ' '}),
                         ScriptStep::hold()});
    ASSERT_TRUE(waitUntil([&] { return core.status() != kSessionRunning; })) << log.dump();
    finish();
    EXPECT_EQ(core.status(), kSessionRefused);
    EXPECT_TRUE(log.contains("Gone")) << log.dump();
    EXPECT_EQ(log.count("Keepalive timedout: Disconnected[0s]."), 0);
    const auto received = simulator.received();
    ASSERT_EQ(received.size(), 2u);
    const auto expected = vesk2Block(key, kChallenge.data());
    for (const auto& m : received) {
        EXPECT_EQ(m.type, MsgKeepAliveResponse);
        EXPECT_EQ(m.totalLength, 24);
        EXPECT_EQ(m.payload, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    }
    EXPECT_TRUE(simulator.failures().empty());
}

TEST_F(LoggedIn, ASilentServerEndsTheSessionElevenBeatsAfterTheLastAnswerWithStatusOne) {
    GClientCore& core = makeCore();
    // Silent from the start: the count runs from the logged-in state's start,
    // and only the watchdog moves it.
    startLoggedIn(core, {ScriptStep::hold()});
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(beats.beat());
        ASSERT_TRUE(waitUntil([&] { return core.values().keepAliveCounter.load() == i; })) << i;
        EXPECT_EQ(core.status(), kSessionRunning);
    }
    ASSERT_TRUE(beats.beat());
    ASSERT_TRUE(waitUntil([&] { return core.status() != kSessionRunning; }));
    EXPECT_EQ(core.status(), kSessionConnectionLost);
    finish();
    EXPECT_TRUE(log.contains("Keepalive timedout: Disconnected[11s].")) << log.dump();
}

TEST_F(LoggedIn, KeepAliveTimeoutOption) {
    const std::pair<const char*, int> cases[] = {{"10", 10}, {"1", 1}, {"0", 30}, {"-4", 30},
                                                 {"abc", 30}, {"", 30},  {"45", 45}};
    for (const auto& [text, seconds] : cases) EXPECT_EQ(LoginState::keepAliveTimeout(text), seconds) << text;
}

TEST_F(LoggedIn, SixFailedAnswersEndTheSessionWithStatusZero) {
    module.presence = 1;  // the token is gone: no answer goes out
    GClientCore& core = makeCore();
    std::vector<ScriptStep> steps;
    for (int i = 0; i < 8; ++i) steps.push_back(ScriptStep::sendFrame(MsgKeepAlive, kChallenge));
    steps.push_back(ScriptStep::hold());
    startLoggedIn(core, std::move(steps));
    ASSERT_TRUE(waitUntil([&] { return log.count("Keepalive timedout: Disconnected[0s].") == 1; })) << log.dump();
    finish();
    EXPECT_EQ(core.status(), kSessionRunning);
    EXPECT_EQ(log.count("Send keepalive failed."), 6);
    EXPECT_EQ(log.count("Module not found.[KA]"), 6);
    EXPECT_TRUE(simulator.received().empty());
    EXPECT_FALSE(LogoutState::reconnects(kSessionRunning, true));
}

TEST_F(LoggedIn, AMessageOfAnotherTypeIsSkippedByItsLength) {
    GClientCore& core = makeCore();
    // Its payload looks like a fault: read as a header it would end the session with 5.
    const auto inner = sim::frame(MsgFault, std::vector<std::uint8_t>{'x', 'x'});
    startLoggedIn(core, {ScriptStep::sendFrame(777, inner), ScriptStep::sendFrame(MsgKeepAlive, kChallenge),
                         ScriptStep::expect(MsgKeepAliveResponse), ScriptStep::close()});
    ASSERT_TRUE(waitUntil([&] { return core.status() != kSessionRunning; })) << log.dump();
    finish();
    EXPECT_EQ(core.status(), kSessionKeepAliveLost);
    EXPECT_TRUE(log.contains("Client and server version don't match. Please install the last Corvan client version."));
    ASSERT_EQ(simulator.received().size(), 1u);
    EXPECT_EQ(simulator.received()[0].type, MsgKeepAliveResponse);
}

TEST_F(LoggedIn, AHeaderShorterThanItselfEndsTheSessionAsALostConnection) {
    GClientCore& core = makeCore();
    startLoggedIn(core, {ScriptStep::send(sim::header(MsgKeepAlive, 4)), ScriptStep::hold()});
    ASSERT_TRUE(waitUntil([&] { return core.status() != kSessionRunning; })) << log.dump();
    finish();
    EXPECT_EQ(core.status(), kSessionConnectionLost);
    // One line with the cause, and no keepalive time-out.
    EXPECT_TRUE(log.contains("Connection lost: a message of 4 bytes is shorter than its header.")) << log.dump();
    for (const auto& e : log.events()) {
        EXPECT_FALSE(e.starts_with("Keepalive timedout")) << log.dump();
        EXPECT_FALSE(e.starts_with("Receive buffer error")) << log.dump();
    }
}

TEST_F(LoggedIn, APayloadCutShortEndsTheSessionAsAMissedKeepalive) {
    GClientCore& core = makeCore();
    startLoggedIn(core, {ScriptStep::send(sim::header(MsgAdminMessage, 8 + 100)),
                         ScriptStep::send(std::vector<std::uint8_t>(10, 'a')), ScriptStep::close()});
    ASSERT_TRUE(waitUntil([&] { return core.status() != kSessionRunning; })) << log.dump();
    finish();
    EXPECT_EQ(core.status(), kSessionKeepAliveLost);
    EXPECT_TRUE(LogoutState::reconnects(core.status(), false));
}

TEST_F(LoggedIn, AnAdministratorMessageIsShownAsUtf16) {
    GClientCore& core = makeCore();
    std::vector<QString> balloons;
    QObject::connect(&core, qOverload<const QString&, const QString&, int>(&GClientCore::showModuleName), &core,
                     [&](const QString& title, const QString& text, int) {
                         if (title == QStringLiteral("Administrator Message")) balloons.push_back(text);
                     },
                     Qt::DirectConnection);
    const std::vector<std::uint8_t> text = {'H', 0, 'i', 0, ' ', 0, 0, 0, 'z', 0};
    startLoggedIn(core, {ScriptStep::sendFrame(MsgAdminMessage, text), ScriptStep::close()});
    ASSERT_TRUE(waitUntil([&] { return core.status() != kSessionRunning; })) << log.dump();
    finish();
    EXPECT_TRUE(log.contains("Administrator Message ---> Hi")) << log.dump();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0], QStringLiteral("Hi"));
}

// ---- against the simulator's logged-in phase ----

// One logged-in state against the simulator's logged-in phase, with its own
// watchdog beat.
struct PhaseRun {
    EventLog log;
    RecordingFrontEnd front{log};
    GatedClock beats;
    sim::ServerSimulator simulator;
    std::unique_ptr<GClientCore> core;
    std::thread thread;
    std::atomic<pid_t> tid{0};

    void finish() {
        beats.open();
        if (thread.joinable()) thread.join();
    }
    ~PhaseRun() {
        if (core) core->context().endSession(kSessionUserLogout);
        finish();
        simulator.stop();
    }
};

class Phase : public LoggedIn {
protected:
    // Starts the phase (keepalives under the fixture's key) and the logged-in
    // state on a thread of its own, connected to it.
    void start(PhaseRun& r, std::chrono::milliseconds interval, bool silent = false) {
        sim::KeepAliveOptions o;
        o.interval = interval;
        o.silent = silent;
        o.key = [k = key] { return k; };
        r.simulator.setScript({ScriptStep::loggedIn(o)});
        std::string error;
        ASSERT_TRUE(r.simulator.listen("127.0.0.1", 0, error)) << error;
        SessionPorts p = ports();
        p.watchdogClock = &r.beats;
        r.core = std::make_unique<GClientCore>(&r.front, std::move(p));
        auto socket = std::make_unique<myTcpSocket>();
        ASSERT_EQ(socket->createSocket(r.simulator.port()), 0);
        ASSERT_EQ(socket->connect("127.0.0.1", kHostDottedAddress), 0);
        r.core->context().setServerSocket(std::move(socket));
        r.core->context().sessionInfo.keepAliveKey = key;
        ASSERT_TRUE(token::initModule(&module));
        ASSERT_TRUE(r.core->openSessionCipher());
        r.core->context().sessionStatus = kSessionRunning;
        r.thread = std::thread([&r] {
            r.tid = static_cast<pid_t>(::gettid());
            r.core->loginState().handle(*r.core);
        });
        ASSERT_TRUE(r.simulator.waitForLoggedIn(10s));
    }
};

bool anyStartsWith(const EventLog& log, const std::string& prefix) {
    const auto events = log.events();
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

// What the server does in the middle of a session, and how the session ends.
TEST_F(Phase, ServerEventsWhileKeepalivesRun) {
    struct Case {
        const char* name;
        std::function<void(sim::ServerSimulator&)> act;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"fault", [](sim::ServerSimulator& s) { s.sendFault("Access revoked.  "); }, kSessionRefused,
         {"Access revoked."}},
        {"administrator message, then the server goes",
         [](sim::ServerSimulator& s) {
             s.sendAdminMessage(u"Maintenance at 22:00");
             s.closeSession();
         },
         kSessionKeepAliveLost, {"Administrator Message ---> Maintenance at 22:00", "Receive keep alive failed.[0]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhaseRun r;
        start(r, 10ms);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(r.simulator.waitForKeepAliveAnswers(3, 20s)) << r.log.dump();
        EXPECT_EQ(r.core->status(), kSessionRunning);
        EXPECT_EQ(r.core->values().keepAliveCounter.load(), 0);
        c.act(r.simulator);
        ASSERT_TRUE(waitUntil([&] { return r.core->status() != kSessionRunning; })) << r.log.dump();
        r.finish();
        EXPECT_EQ(r.core->status(), c.status);
        for (const auto& line : c.lines) EXPECT_TRUE(r.log.contains(line)) << line << "\n" << r.log.dump();
        EXPECT_EQ(r.log.count("Send keepalive failed."), 0);
        EXPECT_TRUE(r.simulator.failures().empty()) << r.simulator.failures().front();
    }
}

TEST_F(Phase, AServerFallingSilentEndsTheSessionElevenBeatsAfterTheLastAnswer) {
    PhaseRun r;
    start(r, 10ms);
    ASSERT_TRUE(r.simulator.waitForKeepAliveAnswers(2, 20s)) << r.log.dump();
    r.simulator.setSilent(true);
    // A challenge already on its way is still answered, which starts the
    // count again: the time-out line says how long the last silence was.
    int beatsGiven = 0;
    while (r.core->status() == kSessionRunning && beatsGiven < 40) {
        ASSERT_TRUE(r.beats.beat());
        ++beatsGiven;
        // The beat is counted once the watchdog sleeps again or has ended the session.
        ASSERT_TRUE(waitUntil([&] { return r.core->status() != kSessionRunning || r.beats.sleeping(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return r.core->status() != kSessionRunning; }));
    r.finish();
    EXPECT_EQ(r.core->status(), kSessionConnectionLost);
    EXPECT_GE(beatsGiven, 11);
    EXPECT_TRUE(r.log.contains("Keepalive timedout: Disconnected[11s].")) << r.log.dump();
    EXPECT_TRUE(r.simulator.failures().empty()) << r.simulator.failures().front();
}

// A logout or a lost connection shuts the socket down under the blocked
// receive: the loop ends with the receive's error in the log file, never as
// a missed keepalive.
TEST_F(Phase, AUserLogoutOrALostConnectionEndsTheReceiveWithABufferErrorLine) {
    struct Case {
        const char* name;
        std::function<void(GClientCore&)> end;
        int status;
        bool errorLine;
    };
    const Case cases[] = {
        {"user logout", [](GClientCore& c) { c.loginState().cancel(kSessionUserLogout); }, kSessionUserLogout, true},
        {"connection lost", [](GClientCore& c) { c.context().endSession(kSessionConnectionLost); },
         kSessionConnectionLost, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhaseRun r;
        start(r, 1h);  // no keepalive gets in between
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(waitUntil([&] { return r.tid.load() != 0; }));
        ASSERT_TRUE(waitBlockedInReceive(r.tid.load())) << r.log.dump();
        c.end(*r.core);
        r.finish();
        EXPECT_EQ(r.core->status(), c.status);
        EXPECT_EQ(anyStartsWith(r.log, "Receive buffer error."), c.errorLine) << r.log.dump();
        EXPECT_FALSE(anyStartsWith(r.log, "Receive keep alive failed")) << r.log.dump();
    }
}

// ---- logout ----

TEST(LogoutRules, PoliciesAndReconnectByStatus) {
    struct Case {
        int status;
        bool reject;
        bool exit;
        bool go;
        bool reconnect;
    } cases[] = {
        {kSessionRunning, false, false, true, false},        {kSessionConnectionLost, true, false, true, true},
        {kSessionConnectionLost, false, false, false, false}, {kSessionConnectionLost, false, true, true, false},
        {kSessionUserLogout, false, false, true, false},     {kSessionCancelled, false, false, true, true},
        {kSessionTokenDetached, true, false, true, false},   {kSessionPinChange, true, false, true, false},
        {kSessionRefused, false, false, true, true},         {kSessionKeepAliveLost, false, true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogoutState::policiesGo(c.status, c.reject, c.exit), c.go) << c.status << c.reject << c.exit;
        EXPECT_EQ(LogoutState::reconnects(c.status, c.reject), c.reconnect) << c.status << c.reject;
    }
}

class Logout : public ::testing::Test {
protected:
    void SetUp() override { qtApp(); }
    SessionPorts ports() {
        SessionPorts p;
        p.mailbox = &mailbox;
        p.clock = &clock;
        p.machine = &machine;
        p.cpuid = &cpuid;
        p.clientOption = [](const char*) { return std::string(); };
        p.makeConfigurator = [](GClientCore&) { return std::make_unique<FakeConfigurator>(); };
        p.runDisconnectScript = [this](bool) { log.add("disconnect script"); };
        p.beep = [this] { log.add("beep"); };
        p.mailboxTries = 1;
        return p;
    }
    int logoutsSent() const {
        int n = 0;
        for (const auto& [command, payload] : mailbox.sent) n += command == common::mailbox::IpcUserLogout;
        return n;
    }
    EventLog log;
    RecordingClock clock{log};
    FakeMailbox mailbox;
    FakeMachine machine;
    NoCpuid cpuid;
};

TEST_F(Logout, KeepaliveTimeoutOfAServerThatAllowsItLeavesThePoliciesAndQuittingDeletesThem) {
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.context().rejectOnKeepAlive = false;
    core.context().sessionStatus = kSessionConnectionLost;
    core.logoutState().handle(core);
    EXPECT_TRUE(log.contains("User policies remained.")) << log.dump();
    EXPECT_EQ(logoutsSent(), 0);
    EXPECT_FALSE(core.values().loggedOut.load());

    core.requestExit();
    mailbox.replies = {common::mailbox::IpcUserLogoutReply};
    core.logoutState().handle(core);
    EXPECT_TRUE(log.contains("User policies deleted.")) << log.dump();
    EXPECT_EQ(logoutsSent(), 1);
    EXPECT_TRUE(core.values().loggedOut.load());
    EXPECT_EQ(log.count("disconnect script"), 2);
}

TEST_F(Logout, TwoThreadsLoggingOutAtOnceTellTheServiceOnce) {
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.context().sessionStatus = kSessionTokenDetached;
    mailbox.replies = {common::mailbox::IpcUserLogoutReply, common::mailbox::IpcUserLogoutReply};
    std::thread a([&] { core.logoutState().handle(core); });
    std::thread b([&] { core.logoutState().handle(core); });
    a.join();
    b.join();
    EXPECT_EQ(logoutsSent(), 1);
    EXPECT_EQ(log.count("User policies deleted."), 1);
}

TEST_F(Logout, AFailureReplyLeavesOutTheFrontEndSignalsButStillClosesTheConnection) {
    sim::ServerSimulator simulator;
    simulator.setScript({ScriptStep::expect(MsgCloseConnection), ScriptStep::hold()});
    std::string error;
    ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
    auto socket = std::make_unique<myTcpSocket>();
    ASSERT_EQ(socket->createSocket(simulator.port()), 0);
    ASSERT_EQ(socket->connect("127.0.0.1", kHostDottedAddress), 0);
    myTcpSocket* raw = socket.get();

    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.context().setServerSocket(std::move(socket));
    int told = 0;
    QObject::connect(&core, &GClientCore::SetLogoutOnRegistry, &core, [&] { ++told; }, Qt::DirectConnection);
    QObject::connect(&core, qOverload<bool, bool, uint>(&GClientCore::changeLoginActStatus3), &core, [&](bool, bool, uint) { ++told; },
                     Qt::DirectConnection);
    core.context().sessionStatus = kSessionUserLogout;
    mailbox.replies = {kIpcUserLogoutFailed};
    core.logoutState().handle(core);

    EXPECT_TRUE(log.contains("Service not responding")) << log.dump();
    EXPECT_EQ(told, 0);
    EXPECT_FALSE(core.values().loggedOut.load());
    EXPECT_TRUE(raw->isCancelled());
    EXPECT_TRUE(log.contains("beep"));
    EXPECT_TRUE(simulator.waitForMessages(1, 10s));
    EXPECT_EQ(simulator.received().at(0).type, MsgCloseConnection);
    simulator.stop();
}

TEST_F(Logout, ACancelSaysGoodByeOnceAndTheLogoutAfterItAddsNoErrors) {
    sim::ServerSimulator simulator;
    simulator.setScript({ScriptStep::expect(MsgCloseConnection), ScriptStep::hold()});
    std::string error;
    ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
    auto socket = std::make_unique<myTcpSocket>();
    ASSERT_EQ(socket->createSocket(simulator.port()), 0);
    ASSERT_EQ(socket->connect("127.0.0.1", kHostDottedAddress), 0);

    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.context().setServerSocket(std::move(socket));
    mailbox.replies = {common::mailbox::IpcUserLogoutReply};
    // A front end may cancel twice (its stop request, then its teardown).
    core.loginState().cancel(kSessionUserLogout);
    core.loginState().cancel(kSessionUserLogout);
    core.logoutState().handle(core);

    EXPECT_TRUE(simulator.waitForMessages(1, 10s));
    EXPECT_EQ(simulator.received().at(0).type, MsgCloseConnection);
    const std::string lines = log.dump();
    EXPECT_EQ(lines.find("Cancel login failed"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Error on sending close connection"), std::string::npos) << lines;
    EXPECT_TRUE(log.contains("User policies deleted.")) << log.dump();
    simulator.stop();
    EXPECT_EQ(simulator.received().size(), 1u);
}

// A user's cancel whose good-bye cannot go out (here: a connection never
// made) says so in the log file, and still shuts the socket down.
TEST_F(Logout, AUsersCancelLogsAGoodByeThatDidNotGoOut) {
    int lines = 0;
    for (const int code : {kSessionUserLogout, kSessionCancelled}) {
        SCOPED_TRACE(code);
        auto socket = std::make_unique<myTcpSocket>();
        ASSERT_EQ(socket->createSocket(1), 0);
        myTcpSocket* raw = socket.get();
        RecordingFrontEnd front(log);
        GClientCore core(&front, ports());
        core.context().setServerSocket(std::move(socket));
        core.loginState().cancel(code);
        const auto events = log.events();
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const std::string& e) { return e.starts_with("Cancel login failed.["); }),
                  ++lines)
            << log.dump();
        EXPECT_TRUE(raw->isCancelled());
    }
}

// ---- the core ----

// A user stop (2), a detached token (4) and a forced PIN change (6) are
// final: later steps of the session do not replace them; only a user stop
// replaces the other two.
TEST(SessionStatus, FinalStatusesStay) {
    struct Case {
        int before, write, after;
    } cases[] = {
        {kSessionRunning, kSessionRefused, kSessionRefused},
        {kSessionKeepAliveLost, kSessionRunning, kSessionRunning},
        {kSessionUserLogout, kSessionRefused, kSessionUserLogout},
        {kSessionUserLogout, kSessionRunning, kSessionUserLogout},
        {kSessionUserLogout, kSessionTokenDetached, kSessionUserLogout},
        {kSessionTokenDetached, kSessionConnectionLost, kSessionTokenDetached},
        {kSessionTokenDetached, kSessionUserLogout, kSessionUserLogout},
        {kSessionPinChange, kSessionRunning, kSessionPinChange},
    };
    for (const auto& c : cases) {
        LoginContext ctx;
        ctx.sessionStatus = c.before;
        EXPECT_EQ(ctx.setStatus(c.write), c.after == c.write) << c.before << " " << c.write;
        EXPECT_EQ(ctx.sessionStatus.load(), c.after) << c.before << " " << c.write;
    }
}

class Core : public Logout {};

// The login's result (here: no protocol object, refused) arrives after the
// stop: the stop stays, so the logout does not reconnect.
TEST_F(Core, ALoginResultAfterAStopLeavesTheStop) {
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.context().sessionStatus = kSessionUserLogout;
    core.authenticState().handle(core);
    EXPECT_EQ(core.status(), kSessionUserLogout);
}

// Quitting after a logout that left the user's policies in the service
// deletes them, once.
TEST_F(Core, QuittingAfterPoliciesRemainedDeletesThemOnce) {
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.context().rejectOnKeepAlive = false;
    core.context().sessionStatus = kSessionConnectionLost;
    core.logoutState().handle(core);
    ASSERT_TRUE(log.contains("User policies remained.")) << log.dump();
    ASSERT_EQ(logoutsSent(), 0);

    mailbox.replies = {common::mailbox::IpcUserLogoutReply};
    core.quit();
    EXPECT_EQ(logoutsSent(), 1);
    EXPECT_EQ(log.count("User policies deleted."), 1) << log.dump();
    EXPECT_EQ(log.count("disconnect script"), 1) << "the session's logout ran once";
    core.quit();
    EXPECT_EQ(logoutsSent(), 1);
}

TEST_F(Core, DetachingTheTokenLoggedInWithEndsTheSessionAndAnotherIndexChangesNothing) {
    auto deadPort = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_SERVER_PORT", "9");
    token::testing::FakeToken module(token::kKindTovi3);
    RecordingFrontEnd front(log);
    auto p = ports();
    p.clientOption = [](const char* k) { return std::string(k) == "ReconnectType" ? "1" : std::string(); };
    p.resolveHost = [](const std::string&, int&) -> std::optional<std::uint32_t> { return htonl(0x7F00000B); };
    // The session thread moves on one sleep at a time: the detaches below
    // meet it inside its pause between passes, whatever the machine's load.
    GatedClock gate;
    p.clock = &gate;
    GClientCore core(&front, std::move(p));
    core.values().tovi3ModuleIndex = 2;
    core.runThreadWithParam(&module, {}, {"a.test"}, 1);
    while (core.values().failedPasses.load() < 2) ASSERT_TRUE(gate.beat()) << log.dump();
    ASSERT_TRUE(waitUntil([&] { return gate.sleeping(); })) << log.dump();

    EXPECT_EQ(GClientCore::onModuleDetached(&core, 5), 0);
    EXPECT_EQ(core.status(), kSessionRunning);
    EXPECT_FALSE(log.contains("Module was detached from system."));

    EXPECT_EQ(GClientCore::onModuleDetached(&core, 2), 0);
    EXPECT_EQ(core.status(), kSessionTokenDetached);
    gate.open();
    ASSERT_TRUE(waitForCore(core));
    EXPECT_EQ(core.status(), kSessionTokenDetached);
    EXPECT_TRUE(log.contains("Module was detached from system."));
    EXPECT_EQ(core.values().tovi3ModuleIndex.load(), kTovi3Detached);
    token::initModule(nullptr);
}

// The two-argument forms are signals of their own: every state's reaches the
// core's form of the same shape, queued to a receiver on the main thread when
// emitted on another, and never the three-argument forms.
TEST_F(Core, TwoArgumentFormsOfTheStatesReachTheCoresTwoArgumentForms) {
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    QObject receiver;
    QThread* main = QThread::currentThread();
    std::vector<std::string> seen;
    const auto note = [&](std::string what) {
        seen.push_back(what + (QThread::currentThread() == main ? "" : " (other thread)"));
    };
    QObject::connect(&core, qOverload<const QString&, const QString&>(&GClientCore::showModuleName), &receiver,
                     [&](const QString& a, const QString& b) { note("name " + a.toStdString() + "|" + b.toStdString()); });
    QObject::connect(&core, qOverload<bool, bool>(&GClientCore::changeLoginActStatus3), &receiver,
                     [&](bool a, bool b) { note("act " + std::to_string(a) + std::to_string(b)); });
    QObject::connect(&core, qOverload<const QString&, const QString&, int>(&GClientCore::showModuleName), &receiver,
                     [&](const QString&, const QString&, int) { note("three-argument name"); });
    QObject::connect(&core, qOverload<bool, bool, uint>(&GClientCore::changeLoginActStatus3), &receiver,
                     [&](bool, bool, uint) { note("three-argument act"); });

    const std::pair<const char*, ClientStateInterface*> states[] = {
        {"connect", &core.connectState()},    {"authentic", &core.authenticState()}, {"login", &core.loginState()},
        {"module", &core.loginToModuleState()}, {"logout", &core.logoutState()},
    };
    std::thread other([&] {
        for (const auto& [name, state] : states) {
            Q_EMIT state->showModuleName(QString::fromLatin1(name), QStringLiteral("x"));
            Q_EMIT state->changeLoginActStatus(true, false);
        }
    });
    other.join();
    EXPECT_TRUE(seen.empty()) << "queued to the receiver's thread";
    for (int i = 0; i < 100 && seen.size() < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"name connect|x", "act 10", "name authentic|x", "act 10", "name login|x",
                                              "act 10", "name module|x", "act 10", "name logout|x", "act 10"}));
}

TEST_F(Core, AnAdministratorMessageWhileNotLoggedInIsRefused) {
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    int icon = -1;
    QObject::connect(&core, &GClientCore::changeClientTryIcon3, &core, [&](int s) { icon = s; }, Qt::DirectConnection);
    core.sendMsgToClients(QStringLiteral("hello"), 5);
    EXPECT_TRUE(log.contains("No authenticated server found. You should authenticate first"));
    EXPECT_EQ(icon, 1);
}

TEST_F(Core, HostToHostModeWithNoPolicySendsNothingAndIsReady) {
    token::testing::FakeToken module;
    RecordingFrontEnd front(log);
    auto p = ports();
    p.readModulePolicies = [](int, std::vector<policy::PolicyPublicStruct>& records) {
        records.clear();
        return true;
    };
    GClientCore core(&front, std::move(p));
    core.values().loginToModule = true;
    core.runThreadWithParam(&module, {}, {}, 1);
    ASSERT_TRUE(waitForCore(core));
    EXPECT_TRUE(log.contains("Reading module policies ...Done.")) << log.dump();
    EXPECT_TRUE(log.contains("System is ready."));
    EXPECT_TRUE(mailbox.sent.empty());

    // A cancel with code 2 runs the logout on the caller's thread.
    mailbox.replies = {common::mailbox::IpcUserLogoutReply};
    core.cancelLogin(kSessionUserLogout);
    EXPECT_TRUE(log.contains("User policies deleted.")) << log.dump();
    EXPECT_EQ(logoutsSent(), 1);
    token::initModule(nullptr);
}


TEST_F(Core, ASecondLoginCancelsTheRunningSessionAndWaitsForItsThread) {
    corvan::testing::ScopedEnv deadPort{"CORVAN_SERVER_PORT", "9"};
    token::testing::FakeToken module;
    RecordingFrontEnd front(log);
    auto p = ports();
    p.clientOption = [](const char* k) { return std::string(k) == "ReconnectType" ? "1" : std::string(); };
    std::mutex m;
    std::vector<std::string> asked;
    p.resolveHost = [&](const std::string& host, int&) -> std::optional<std::uint32_t> {
        std::lock_guard g(m);
        asked.push_back(host);
        return htonl(0x7F00000B);
    };
    GClientCore core(&front, std::move(p));
    core.runThreadWithParam(&module, {}, {"first.test"}, 1);
    ASSERT_TRUE(waitUntil([&] { return core.values().failedPasses.load() >= 2; })) << log.dump();

    core.runThreadWithParam(&module, {}, {"second.test"}, 1);
    EXPECT_TRUE(core.isRunning());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard g(m);
        return !asked.empty() && asked.back() == "second.test";
    }));
    core.cancelLogin(kSessionUserLogout);
    ASSERT_TRUE(waitForCore(core));
    std::lock_guard g(m);
    // The first session asked for its name only before the second began.
    const auto firstOfSecond = std::find(asked.begin(), asked.end(), "second.test");
    EXPECT_EQ(std::find(firstOfSecond, asked.end(), "first.test"), asked.end());
    token::initModule(nullptr);
}

TEST_F(Core, TheSettingsTakingAFileEndTheSessionAndReleaseIt) {
    corvan::testing::ScopedEnv deadPort{"CORVAN_SERVER_PORT", "9"};
    struct File : token::testing::FakeToken {
        File() : FakeToken(token::kKindUSF) {}
        std::atomic<int> closes{0};
        int CloseDevice() override {
            ++closes;
            return 0;
        }
    } module;
    RecordingFrontEnd front(log);
    auto p = ports();
    p.clientOption = [](const char* k) {
        if (std::string(k) == "ReconnectType") return std::string("1");
        return std::string(k) == "ModuleLess" ? std::string("1") : std::string();
    };
    p.resolveHost = [](const std::string&, int&) -> std::optional<std::uint32_t> { return htonl(0x7F00000B); };
    GClientCore core(&front, std::move(p));
    core.runThreadWithParam(&module, {}, {"file.test"}, 1);
    ASSERT_TRUE(waitUntil([&] { return core.values().failedPasses.load() >= 2; })) << log.dump();
    const int before = module.closes.load();
    core.cancelLogin(kSessionTokenTaken);
    ASSERT_TRUE(waitForCore(core));
    EXPECT_EQ(core.status(), kSessionTokenTaken);
    // Closed by the cancel and again by the session as it ends.
    EXPECT_GE(module.closes.load(), before + 2);
    token::initModule(nullptr);
}

TEST_F(Core, StartUpChecksReportAStoppedServiceAndStillOpenTheSessionCipher) {
    RecordingFrontEnd front(log);
    auto p = ports();
    p.serviceSectionExists = [] { return false; };
    p.packetFilterLoaded = [] { return false; };
    GClientCore core(&front, std::move(p));
    std::vector<QString> boxes;
    int exits = 0;
    QObject::connect(&core, &GClientCore::showMessageLog, &core,
                     [&](const QString& t, const QColor&) { boxes.push_back(t); }, Qt::DirectConnection);
    QObject::connect(&core, &GClientCore::forcedlyExit, &core, [&](bool force) { exits += force ? 100 : 1; },
                     Qt::DirectConnection);
    core.checkSystem();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Corvan service is stopped or not working properly.")));
    EXPECT_TRUE(boxes[1].startsWith(QStringLiteral("Corvan Service is not running (Driver is not loaded).")));
    EXPECT_EQ(exits, 2);
    ASSERT_EQ(mailbox.sent.size(), 1u);
    EXPECT_EQ(mailbox.sent[0].first, static_cast<std::uint32_t>(common::mailbox::IpcPing));
    EXPECT_NE(core.sessionCipher(), nullptr);

    // A service that answers: no message at all.
    boxes.clear();
    RecordingFrontEnd front2(log);
    auto q = ports();
    q.serviceSectionExists = [] { return true; };
    GClientCore answered(&front2, std::move(q));
    QObject::connect(&answered, &GClientCore::showMessageLog, &answered,
                     [&](const QString& t, const QColor&) { boxes.push_back(t); }, Qt::DirectConnection);
    mailbox.replies = {common::mailbox::IpcPingReply};
    answered.checkSystem();
    EXPECT_TRUE(boxes.empty());
}

// The shipped core plays both announcement tones through its tone: the
// logout's 1,000 Hz for 150 ms and, through the configuration handlers'
// parts, the ready announcement's 2,000 Hz for 100 ms.
TEST_F(Core, TheLogoutAndReadyTonesGoThroughTheTone) {
    RecordingFrontEnd front(log);
    auto p = ports();
    p.beep = nullptr;
    std::vector<std::pair<unsigned, unsigned>> tones;
    p.tone = [&tones](unsigned hz, unsigned ms) { tones.emplace_back(hz, ms); };
    GClientCore core(&front, std::move(p));
    core.context().sessionStatus = kSessionUserLogout;
    mailbox.replies = {common::mailbox::IpcUserLogoutReply};
    core.logoutState().handle(core);
    ASSERT_EQ(tones, (std::vector<std::pair<unsigned, unsigned>>{{1000, 150}}));
    const ConfigParts parts = core.configParts();
    ASSERT_TRUE(parts.beep);
    parts.beep();
    EXPECT_EQ(tones, (std::vector<std::pair<unsigned, unsigned>>{{1000, 150}, {2000, 100}}));
}

}  // namespace
}  // namespace corvan::client
