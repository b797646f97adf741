// Token detach during a session, with simulated Tovi3 tokens: removing the
// token logged in with ends the session with status 4, removing another
// one changes nothing. The detach reaches the core through the token
// library's own callback thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "client/core/tests/threads/session_test_support.h"
#include "crypto/crlib.h"
#include "sim/tovi3_card.h"
#include "testsupport/private_instance.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::client {
namespace {

using namespace corvan::client::testing;
using namespace std::chrono_literals;

// Sleeps a little of each wait, so the retrying session does not spin.
class ShortClock : public LoginClock {
public:
    void sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(2ms); }
};

class TokenDetach : public token::testing::SimTokens {
protected:
    void SetUp() override {
        SimTokens::SetUp();
        qtApp();
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        token::Tovi3Settings s;
        s.smKey.assign(profile.smKey.begin(), profile.smKey.end());
        s.identification = profile.identification;
        s.factoryValue = profile.factoryValue;
        token::Tovi3SetSettings(s);
    }
    void TearDown() override {
        token::initModule(nullptr);
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
    }
    std::string attachCard() {
        sim::DeviceSpec spec;
        spec.serial = profile.encode();
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        return path.value_or("");
    }

    sim::Tovi3CardProfile profile;
};

TEST_F(TokenDetach, RemovingTheTokenLoggedInWithEndsTheSessionAndAnotherOneChangesNothing) {
    const std::string first = attachCard();
    token::LoginTypeTovi3 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ASSERT_EQ(login.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
    const std::string second = attachCard();

    corvan::testing::ScopedEnv deadPort{"CORVAN_SERVER_PORT", "9"};
    EventLog log;
    ShortClock clock;
    FakeMailbox mailbox;
    FakeMachine machine;
    NoCpuid cpuid;
    SessionPorts p;
    p.mailbox = &mailbox;
    p.clock = &clock;
    p.machine = &machine;
    p.cpuid = &cpuid;
    p.clientOption = [](const char* k) { return std::string(k) == "ReconnectType" ? "1" : std::string(); };
    p.makeConfigurator = [](GClientCore&) { return std::make_unique<FakeConfigurator>(); };
    p.resolveHost = [](const std::string&, int&) -> std::optional<std::uint32_t> { return htonl(0x7F00000B); };
    p.runDisconnectScript = [](bool) {};
    p.mailboxTries = 1;
    RecordingFrontEnd front(log);
    GClientCore core(&front, std::move(p));
    core.registerTokenCallbacks(login);
    core.values().tovi3ModuleIndex = 0;  // the first token's slot
    core.runThreadWithParam(&login, {}, {"server.test"}, 1);

    const auto until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
        return done();
    };
    ASSERT_TRUE(until([&] { return core.values().failedPasses.load() >= 2; })) << log.dump();

    ASSERT_TRUE(control().detach(second));
    // The callback runs on the library's thread; give it the time a detach
    // of the right token takes, then the session must still be trying.
    const int passes = core.values().failedPasses.load();
    ASSERT_TRUE(until([&] { return core.values().failedPasses.load() >= passes + 3; }));
    EXPECT_EQ(core.status(), kSessionRunning);
    EXPECT_FALSE(log.contains("Module was detached from system."));

    ASSERT_TRUE(control().detach(first));
    // The session may also find the token gone on its own first; the
    // callback ends it with status 4 either way.
    ASSERT_TRUE(until([&] { return log.contains("Module was detached from system."); })) << log.dump();
    ASSERT_TRUE(waitForCore(core)) << log.dump();
    // The line is written just before the callback sets the status, and a
    // session that ended on its own does not wait for the callback.
    EXPECT_TRUE(until([&] { return core.status() == kSessionTokenDetached; })) << core.status();
    EXPECT_TRUE(until([&] { return core.values().tovi3ModuleIndex.load() == kTovi3Detached; }));
}

}  // namespace
}  // namespace corvan::client
