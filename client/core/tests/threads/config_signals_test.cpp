// The ready announcement from the session thread: the tone, the reset of the
// failed passes, and the Qt signals that reach a receiver on the main thread
// queued, in the handlers' order, with their arguments; and the client's own
// construction of one connection attempt.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <string>
#include <thread>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/auth_configurs_signals.h"
#include "client/core/session/login_attempt.h"
#include "client/core/tests/auth_proc_fakes.h"

namespace corvan::client {
namespace {

using namespace corvan::client::testing;

struct Seen {
    std::string what;
    bool onMainThread = false;
};

class ConfigSignalsTest : public ::testing::Test {
protected:
    void SetUp() override { qtApp(); }

    // Records every signal of `adapter` with the thread it ran on.
    void watch(AuthConfigursSignals& adapter) {
        QThread* main = QThread::currentThread();
        auto note = [this, main](std::string what) {
            seen.push_back({std::move(what), QThread::currentThread() == main});
        };
        QObject::connect(&adapter, QOverload<const QString&, const QString&, int>::of(&AuthConfigursSignals::showModuleName),
                         &receiver, [note](const QString& a, const QString& b, int ms) {
                             note("showModuleName " + a.toStdString() + "|" + b.toStdString() + "|" + std::to_string(ms));
                         });
        QObject::connect(&adapter, &AuthConfigursSignals::changeClientTryIcon2, &receiver,
                         [note](int s) { note("icon " + std::to_string(s)); });
        QObject::connect(&adapter, QOverload<bool, bool, uint>::of(&AuthConfigursSignals::changeLoginActStatus2),
                         &receiver, [note](bool a, bool b, uint c) {
                             note("act " + std::to_string(a) + std::to_string(b) + std::to_string(c));
                         });
        QObject::connect(&adapter, &AuthConfigursSignals::SystemConnected, &receiver,
                         [note, this](token::LoginType* l) { note(l == &login ? "connected" : "connected?"); });
        QObject::connect(&adapter, &AuthConfigursSignals::okToShowMsgGroup, &receiver, [note] { note("msgGroup"); });
    }

    QObject receiver;
    std::vector<Seen> seen;
    token::testing::AesSlotLogin login{token::kKindTovi2};
    LoginContext context;
    FakeMailbox mailbox;
};

TEST_F(ConfigSignalsTest, ReadyFromTheSessionThreadArrivesQueuedOnTheMainThread) {
    AuthConfigursSignals adapter;
    watch(adapter);
    int beeps = 0;
    std::vector<std::string> managers;
    ConfigParts parts{&context, &mailbox, [](const QString&, const QColor&, bool) {}, 1};
    parts.signals = adapter.bind();
    parts.beep = [&beeps] { ++beeps; };
    parts.writeManagerSettingInfo = [&managers](const QString& a) { managers.push_back(a.toStdString()); };
    parts.runConnectScript = [](const ScriptSettings&, bool) {};
    AuthConfigurs configurs(std::move(parts));
    context.login = &login;
    context.failedPasses = 4;
    const std::uint8_t server[4] = {192, 0, 2, 7};
    std::memcpy(&context.serverAddress, server, 4);

    std::thread session([&] { configurs.systemReady(); });
    session.join();
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(context.failedPasses, 0);
    EXPECT_EQ(managers, std::vector<std::string>{"192.0.2.7"});
    EXPECT_TRUE(seen.empty()) << "queued: nothing runs before the main thread's event loop";

    for (int i = 0; i < 100 && seen.size() < 5; ++i) QCoreApplication::processEvents();
    const std::vector<std::string> expected = {"showModuleName Info|Corvan system is ready|10000", "icon 0", "act 114",
                                               "connected", "msgGroup"};
    std::vector<std::string> names;
    for (const auto& s : seen) {
        names.push_back(s.what);
        EXPECT_TRUE(s.onMainThread) << s.what;
    }
    EXPECT_EQ(names, expected);
}

TEST_F(ConfigSignalsTest, ProductionPartsAndOneAttempt) {
    AuthConfigursSignals adapter;
    watch(adapter);
    int lines = 0;
    ConfigParts parts = productionConfigParts(
        context, mailbox, [&lines](const QString&, const QColor&, bool) { ++lines; }, adapter, {});
    EXPECT_EQ(parts.context, &context);
    EXPECT_EQ(parts.mailbox, &mailbox);
    EXPECT_EQ(parts.tries, kIpcTries);
    EXPECT_TRUE(parts.beep);
    // Token operations, scripts and the script setting keep their defaults.
    EXPECT_FALSE(parts.storeServerTable);
    EXPECT_FALSE(parts.setZoneRandomOrder);
    EXPECT_EQ(parts.scripts, nullptr);
    EXPECT_FALSE(parts.allowServerScripts.has_value());
    // The signal functions emit the adapter's signals (same thread: direct).
    parts.signals.okToShowMsgGroup();
    parts.signals.changeClientTryIcon2(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].what, "msgGroup");
    EXPECT_EQ(seen[1].what, "icon 2");
    parts.log(QStringLiteral("x"), Qt::black, true);
    EXPECT_EQ(lines, 1);

    // One attempt: its handlers start with empty script settings and an
    // empty online-policy buffer.
    setScriptSettings(ScriptSettings{true, true, true, "a", "b", "c", 1, 2, 3});
    FakeMachine machine;
    NoCpuid cpuid;
    FakeClock clock;
    LoginAttempt attempt(LoginAttemptParts{context, mailbox, machine, cpuid, clock,
                                           [](const QString&, const QColor&, bool) {}, {},
                                           [](const char*) { return std::string(); }, platform::SecretString(), {}});
    EXPECT_FALSE(scriptSettings().preconnectEnabled);
    EXPECT_TRUE(attempt.configurs().onlinePolicyBuffer().empty());
}

}  // namespace
}  // namespace corvan::client
