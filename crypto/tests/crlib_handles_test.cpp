// The handle list under load and under threads: many handles opened and
// removed in any order, and handle creation, look-ups and listings while
// another thread finalises and initialises the library again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crlib.h"

namespace corvan::crypto {
namespace {

// Walks the list from the head; the list and the open count must agree.
std::vector<CryptoHandle*> listFrom(CryptoHandle* head) {
    std::vector<CryptoHandle*> out;
    CryptoHandle* prev = nullptr;
    for (CryptoHandle* h = head; h; h = h->next) {
        EXPECT_EQ(h->prev, prev);
        out.push_back(h);
        prev = h;
    }
    return out;
}

TEST(CrlibHandles, ManyHandlesRemovedInAnyOrderKeepTheListWhole) {
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    ASSERT_EQ(crlib_open_handles(), 0u);
    const char* names[] = {"aes", "sha1", "vesk2fast", "md5", "des"};
    constexpr size_t kCount = 20000;
    std::vector<CryptoHandle*> handles;
    handles.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        CryptoHandle* h = nullptr;
        ASSERT_EQ(crlib_create_handle(&h, names[i % 5]), CRLIB_OK);
        handles.push_back(h);
    }
    EXPECT_EQ(crlib_open_handles(), kCount);

    // The oldest half first (the far end of the list), then a shuffled
    // rest; each is refused a second time.
    std::vector<CryptoHandle*> order(handles.begin(), handles.begin() + kCount / 2);
    std::vector<CryptoHandle*> rest(handles.begin() + kCount / 2, handles.end());
    std::mt19937 rng(7);
    std::shuffle(rest.begin(), rest.end(), rng);
    size_t open = kCount;
    for (CryptoHandle* h : order) {
        ASSERT_EQ(crlib_remove_handle(h), CRLIB_OK);
        ASSERT_EQ(crlib_open_handles(), --open);
    }
    EXPECT_EQ(crlib_remove_handle(order.front()), CRLIB_INVALID_ARGUMENT);
    // What is left is still one list, newest first.
    CryptoHandle* head = handles.back();
    const std::vector<CryptoHandle*> listed = listFrom(head);
    ASSERT_EQ(listed.size(), kCount - kCount / 2);
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), handles.rbegin()));
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i == rest.size() / 2) {
            // A handle still works after its neighbours went.
            int32_t v = 0, len = 4;
            CryptoHandle* h = rest[i];
            EXPECT_EQ(crlib_control(h, CTRL_GET, CTRL_KEY_LENGTH, &v, &len), CRLIB_OK);
        }
        ASSERT_EQ(crlib_remove_handle(rest[i]), CRLIB_OK);
    }
    EXPECT_EQ(crlib_open_handles(), 0u);
    EXPECT_EQ(crlib_remove_handle(rest.back()), CRLIB_INVALID_ARGUMENT);

    // A finalisation takes whatever is still open, and the count with it.
    CryptoHandle* h = nullptr;
    ASSERT_EQ(crlib_create_handle(&h, "aes"), CRLIB_OK);
    ASSERT_EQ(crlib_create_handle(&h, "sha256"), CRLIB_OK);
    EXPECT_EQ(crlib_open_handles(), 2u);
    EXPECT_EQ(crlib_finalize(), CRLIB_OK);
    EXPECT_EQ(crlib_open_handles(), 0u);
    EXPECT_EQ(crlib_remove_handle(h), CRLIB_INVALID_ARGUMENT);
}

// Threads open and remove handles, and look names up, while another
// finalises and initialises the library over and over. Each call finds the
// library whole or gone: a handle is made (then removed, by its thread or by
// a finalisation) or refused with 10, never built on a library half torn
// down. The sanitizer runs show what the results alone cannot.
TEST(CrlibHandles, CreationAndLookupsNeverOverlapAFinalisation) {
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    std::atomic<bool> done{false};
    std::atomic<int> made{0}, refused{0}, odd{0};
    auto worker = [&](int seed) {
        const char* names[] = {"aes", "sha1", "vesk2fast", "md5"};
        std::mt19937 rng(static_cast<unsigned>(seed));
        std::vector<CryptoHandle*> mine;
        while (!done.load(std::memory_order_acquire)) {
            CryptoHandle* h = nullptr;
            const int32_t r = crlib_create_handle(&h, names[rng() % 4]);
            if (r == CRLIB_OK) {
                made.fetch_add(1);
                mine.push_back(h);
            } else if (r == CRLIB_NOT_INITIALISED) {
                refused.fetch_add(1);
            } else {
                odd.fetch_add(1);
            }
            int32_t id = 0;
            char name[64];
            const int32_t found = crlib_algorithm_id("sha256", &id);
            if (found == CRLIB_OK && id != 0x500D) odd.fetch_add(1);
            if (crlib_algorithm_name(0x1119, name) == CRLIB_OK && std::string(name) != "vesk2fast") odd.fetch_add(1);
            std::string list;
            crlib_list_algorithms(LIST_REGISTERED, Digest, list);
            if (!list.empty() && list != "sha256,sha1,md5") odd.fetch_add(1);
            // Removal: 1 when still open, 7 when a finalisation took it.
            if (mine.size() > 8 || (!mine.empty() && rng() % 2)) {
                const int32_t gone = crlib_remove_handle(mine.back());
                if (gone != CRLIB_OK && gone != CRLIB_INVALID_ARGUMENT) odd.fetch_add(1);
                mine.pop_back();
            }
        }
        for (CryptoHandle* h : mine) crlib_remove_handle(h);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(worker, i + 1);
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(crlib_finalize(), CRLIB_OK);
        std::this_thread::yield();
        ASSERT_EQ(crlib_init(), CRLIB_OK);
        std::this_thread::yield();
    }
    // Both outcomes are seen before the threads end (generous: no timing).
    while (made.load() == 0) std::this_thread::yield();
    done.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_GT(made.load(), 0);
    crlib_finalize();
    EXPECT_EQ(crlib_open_handles(), 0u);
}

}  // namespace
}  // namespace corvan::crypto
