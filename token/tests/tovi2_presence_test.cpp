#include "token/tovi2/tovi2_presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvan::token {
namespace {

std::atomic<int> gAttached{0};
std::atomic<int> gDetached{0};

void receiver(int attached, void*) { (attached != 0 ? gAttached : gDetached)++; }

// Both transports rely on this: notifications reach the receiver while the
// watch runs, and none starts once stopping has begun.
TEST(Tovi2Presence, NotifiesUntilStopped) {
    gAttached = 0;
    gDetached = 0;
    std::atomic<int> rounds{0};
    Tovi2Presence presence;
    EXPECT_FALSE(presence.watching());
    presence.setCallback(receiver, nullptr, [&] {
        while (!presence.stopping()) {
            ++rounds;
            presence.wait(5);
        }
    });
    EXPECT_TRUE(presence.watching());
    presence.notify(1);
    presence.notify(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((rounds < 2 || gAttached + gDetached < 2) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    presence.stop();  // joins the loop and the callbacks
    EXPECT_EQ(gAttached.load(), 1);
    EXPECT_EQ(gDetached.load(), 1);
    EXPECT_GE(rounds.load(), 2);
    EXPECT_TRUE(presence.stopping());
    EXPECT_FALSE(presence.watching());
    presence.notify(1);
    EXPECT_EQ(gAttached.load(), 1);
}

}  // namespace
}  // namespace corvan::token
