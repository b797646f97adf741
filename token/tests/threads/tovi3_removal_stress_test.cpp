// Pulling a Tovi3 token while its login object is closed or destroyed on
// another thread: the removal walk of the notification thread and the
// object's own close and free meet on one context. Each round must end with
// everything freed once, no thread left waiting, and the library usable.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "sim/tovi3_card.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_cmd.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::token {
namespace {

// Enough rounds to meet the race many times; the time limit keeps slow
// (sanitizer) builds bounded.
constexpr int kRounds = 300;
constexpr auto kTimeBudget = std::chrono::seconds(4);
// Rounds that run whatever the clock says, so a slow machine still meets the race.
constexpr int kMinRounds = 10;

class Tovi3RemovalStress : public testing::SimTokens {
protected:
    void SetUp() override {
        SimTokens::SetUp();
        Tovi3Settings s;
        s.smKey.assign(profile_.smKey.begin(), profile_.smKey.end());
        s.identification = profile_.identification;
        s.factoryValue = profile_.factoryValue;
        Tovi3SetSettings(s);
    }
    void TearDown() override {
        Tovi3SetSettings(Tovi3Settings{});
        SimTokens::TearDown();
    }
    std::string attachCard() {
        sim::DeviceSpec spec;
        spec.serial = profile_.encode();
        auto path = control().attach(spec);
        return path.value_or("");
    }

    sim::Tovi3CardProfile profile_;
};

// The library kept running by a reference of the test, so that the removal
// is seen by the notification thread while the login object goes away.
TEST_F(Tovi3RemovalStress, RemovalWhileTheLoginObjectIsDestroyed) {
    ASSERT_EQ(Tovi3LibInit(), 0);
    Tovi3Context* watch = nullptr;
    ASSERT_EQ(Tovi3CreateContext(&watch), 0);
    const auto until = std::chrono::steady_clock::now() + kTimeBudget;
    int rounds = 0;
    for (; rounds < kRounds && (rounds < kMinRounds || std::chrono::steady_clock::now() < until); ++rounds) {
        const std::string path = attachCard();
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(eventually([&] {
            uint8_t n = 0;
            return Tovi3GetModuleCount(&n, watch) == 0 && n == 1;
        }));
        auto lt = std::make_unique<LoginTypeTovi3>();
        ASSERT_EQ(lt->OpenDevice(0), 0) << "round " << rounds;
        std::atomic<bool> go{false};
        std::thread puller([&] {
            while (!go.load()) std::this_thread::yield();
            // Alternate which side starts first so both orders are met.
            if (rounds % 2 == 0) std::this_thread::yield();
            control().detach(path);
        });
        go = true;
        if (rounds % 3 == 0) {
            const int rc = lt->CloseDevice();
            // Closed before the removal, or the removal's code: never a hang.
            EXPECT_TRUE(rc == 0 || rc >= 0x1000) << rc;
        }
        lt.reset();
        puller.join();
        ASSERT_TRUE(eventually([&] {
            uint8_t n = 1;
            return Tovi3GetModuleCount(&n, watch) == 0 && n == 0;
        })) << "round " << rounds;
    }
    RecordProperty("rounds", rounds);
    EXPECT_GE(rounds, kMinRounds);
    Tovi3FreeContext(watch);
    Tovi3LibRelease();
}

// The login object holds the only reference: its destruction shuts the
// library down while the removal is being handled.
TEST_F(Tovi3RemovalStress, RemovalWhileTheLibraryShutsDown) {
    const auto until = std::chrono::steady_clock::now() + kTimeBudget;
    int rounds = 0;
    for (; rounds < kRounds && (rounds < kMinRounds || std::chrono::steady_clock::now() < until); ++rounds) {
        const std::string path = attachCard();
        ASSERT_FALSE(path.empty());
        auto lt = std::make_unique<LoginTypeTovi3>();
        ASSERT_TRUE(eventually([&] { return lt->GetModuleCount() == 1; }));
        ASSERT_EQ(lt->OpenDevice(0), 0) << "round " << rounds;
        std::thread puller([&] { control().detach(path); });
        lt.reset();
        puller.join();
    }
    RecordProperty("rounds", rounds);
    EXPECT_GE(rounds, kMinRounds);
}

}  // namespace
}  // namespace corvan::token
