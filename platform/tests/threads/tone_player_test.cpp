// The tone player: whoever asks for a tone returns at once, whatever the
// backends do; one tone waits behind the one playing and more are dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/beep.h"

namespace corvan::platform {
namespace {

using namespace std::chrono_literals;

// Plenty on a loaded machine; reached only when the player is broken.
constexpr auto kLimit = 60s;

struct Played {
    std::mutex mutex;
    std::vector<std::string> tones;
    void add(const char* backend, unsigned hz, unsigned ms) {
        std::lock_guard lock(mutex);
        tones.push_back(std::string(backend) + " " + std::to_string(hz) + " " + std::to_string(ms));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return tones;
    }
};

// A sound server that holds the first tone until released: the asker
// returns while it plays, a second tone waits, a third is dropped.
TEST(TonePlayer, AHangingBackendNeverHoldsTheAsker) {
    Played played;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    bool first = true;
    ToneBackends backends;
    backends.soundServer = [&](unsigned hz, unsigned ms) {
        played.add("server", hz, ms);
        if (first) {
            first = false;
            started.set_value();
            released.wait();
        }
        return true;
    };
    {
        TonePlayer player(ToneMode::Desktop, backends);
        ASSERT_TRUE(player.play(1000, 150));
        ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
        EXPECT_TRUE(player.play(2000, 100));   // waits behind the first
        EXPECT_FALSE(player.play(1000, 150));  // dropped
        EXPECT_FALSE(player.waitIdle(0ms));
        release.set_value();
        ASSERT_TRUE(player.waitIdle(kLimit));
    }
    EXPECT_EQ(played.all(), (std::vector<std::string>{"server 1000 150", "server 2000 100"}));
}

// Where nothing plays, the tone is silent and the player stays usable.
TEST(TonePlayer, NothingToPlayOnIsSilent) {
    Played played;
    ToneBackends none;
    none.soundServer = [&](unsigned hz, unsigned ms) { return played.add("server", hz, ms), false; };
    none.keyboardBell = [&](unsigned hz, unsigned ms) { return played.add("bell", hz, ms), false; };
    none.terminal = [&](unsigned hz, unsigned ms) { return played.add("terminal", hz, ms), false; };
    TonePlayer console(ToneMode::Console, none);
    TonePlayer desktop(ToneMode::Desktop, none);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(console.play(2000, 100));
        ASSERT_TRUE(console.waitIdle(kLimit));
        EXPECT_TRUE(desktop.play(1000, 150));
        ASSERT_TRUE(desktop.waitIdle(kLimit));
    }
    EXPECT_EQ(played.all(),
              (std::vector<std::string>{"terminal 2000 100", "server 1000 150", "bell 1000 150",
                                        "terminal 1000 150", "terminal 2000 100", "server 1000 150",
                                        "bell 1000 150", "terminal 1000 150"}));
}

}  // namespace
}  // namespace corvan::platform
