// Pulling a Tovi2 token while its login object is closed or destroyed on
// another thread, with the presence watch running: the watch thread, the
// notification threads and the destruction meet on one transport.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"

namespace corvan::token {
namespace {

constexpr int kRounds = 300;
constexpr auto kTimeBudget = std::chrono::seconds(4);
// Rounds that run whatever the clock says, so a slow machine still meets the race.
constexpr int kMinRounds = 10;

std::atomic<int> gNotifications{0};
void receiver(int, void*) { gNotifications++; }

using testing::Tovi2Tokens;

TEST_F(Tovi2Tokens, RemovalWhileTheLoginObjectIsDestroyed) {
    const auto until = std::chrono::steady_clock::now() + kTimeBudget;
    int rounds = 0;
    for (; rounds < kRounds && (rounds < kMinRounds || std::chrono::steady_clock::now() < until); ++rounds) {
        const std::string path = attachTovi2();
        ASSERT_FALSE(path.empty());
        auto login = std::make_unique<LoginTypeTovi2>();
        login->SetNotifyCallback(receiver, nullptr);
        ASSERT_EQ(login->OpenDevice(0), 0) << "round " << rounds;
        std::thread puller([&] { control().detach(path); });
        if (rounds % 3 == 0) login->CloseDevice();
        login.reset();
        puller.join();
    }
    RecordProperty("rounds", rounds);
    EXPECT_GE(rounds, kMinRounds);
}

}  // namespace
}  // namespace corvan::token
