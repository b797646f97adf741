// A shared section cut short while several threads of the process read and
// write it: each thread's touch of the lost pages completes (zeros), none
// ends the process, and the mapping is marked damaged once.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shared_section.h"
#include "testsupport/private_instance.h"

namespace corvan::platform {
namespace {

constexpr std::size_t kSize = 102412;

TEST(SectionCut, ThreadsTouchingACutSectionAllLiveOn) {
    corvan::testing::PrivateInstance instance("corvan-cut");
    std::error_code ec;
    std::string note;
    auto service = SharedSection::create("Global\\Cut", kSize, ec, note);
    ASSERT_TRUE(service) << note;
    auto user = SharedSection::openTrusted("Global\\Cut", kSize, ec, note);
    ASSERT_TRUE(user) << note;

    constexpr int kThreads = 4;
    std::atomic<int> running{0};
    std::atomic<bool> cut{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const SharedSection& mine = t % 2 == 0 ? *service : *user;
            ++running;
            // Round the whole section, word by word from each thread's own
            // start, until it was cut and one more round found it damaged.
            for (std::size_t round = 0;; ++round) {
                const bool after = cut.load();
                for (std::size_t i = 0; i < kSize / 4; i += 61) {
                    const std::size_t offset = ((i + static_cast<std::size_t>(t) * 1009) % (kSize / 4)) * 4;
                    if (round % 2 == 0) {
                        mine.store(offset, static_cast<std::uint32_t>(round + 1));
                    } else {
                        (void)mine.load(offset);
                    }
                }
                if (after && mine.damaged()) return;
            }
        });
    }
    while (running.load() < kThreads) std::this_thread::yield();
    ASSERT_EQ(::truncate(SharedSection::path("Global\\Cut").c_str(), 0), 0);
    cut.store(true);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(service->damaged());
    EXPECT_TRUE(user->damaged());
    // What the threads wrote after the cut stayed in the process.
    struct stat st {};
    ASSERT_EQ(::stat(SharedSection::path("Global\\Cut").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    SharedSection::unlink("Global\\Cut", ec);
}

}  // namespace
}  // namespace corvan::platform
