// A module whose memory is a map of byte areas: each (space, identifier)
// holds what was written there (a shorter write keeps the area's tail). Enough for the network records, which
// always move whole areas.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "token/tests/stub_login_type.h"

namespace corvan::client::settings::testutil {

class MemoryModule : public token::testing::StubLoginType {
public:
    enum class Space { Free, User, Keyed };
    using StubLoginType::StubLoginType;

    // A converter's worker thread writes while the test thread looks on: the
    // lock orders the two (and the race detector sees the order, which it
    // cannot through Qt's own thread hand-over).
    std::vector<std::uint8_t>& area(Space space, token::TokenMemoryId id) {
        std::lock_guard g(lock_);
        return memory_[{space, id}];
    }
    void put(Space space, token::TokenMemoryId id, const std::uint8_t* data, std::size_t len) {
        std::lock_guard g(lock_);
        memory_[{space, id}].assign(data, data + len);
    }

    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return get(Space::Free, id, len, out);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        return set(Space::Free, id, len, data);
    }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return get(Space::User, id, len, out);
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        return set(Space::User, id, len, data);
    }
    int ReadMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t*, std::uint8_t* out) override {
        return get(Space::Keyed, id, len, out);
    }
    int WriteMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t*,
                           const std::uint8_t* data) override {
        return set(Space::Keyed, id, len, data);
    }
    int ReadMemoryNoKey(token::TokenMemoryId, int, std::uint8_t*) override { return 1; }
    int WriteMemoryNoKey(token::TokenMemoryId, int, const std::uint8_t*) override { return 1; }
    int CheckModulePresence() override { return 0; }
    int GetModuleSerial(std::uint8_t*) override { return 1; }
    int VerifySavedPIN(const std::uint8_t*) override { return 1; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 1; }
    int ReadSalt(std::uint8_t*, int) override { return -1; }
    int WriteSalt(const std::uint8_t*, int) override { return -1; }
    void* GetDevice() override { return this; }

private:
    int get(Space space, token::TokenMemoryId id, int len, std::uint8_t* out) {
        std::lock_guard g(lock_);
        auto& a = memory_[{space, id}];
        if (a.size() < std::size_t(len)) a.resize(std::size_t(len), 0);
        std::memcpy(out, a.data(), std::size_t(len));
        return 0;
    }
    // Overwrites the front of the area and keeps what lies past it.
    int set(Space space, token::TokenMemoryId id, int len, const std::uint8_t* data) {
        std::lock_guard g(lock_);
        auto& a = memory_[{space, id}];
        if (a.size() < std::size_t(len)) a.resize(std::size_t(len), 0);
        std::memcpy(a.data(), data, std::size_t(len));
        return 0;
    }

    // A copy gets a lock of its own.
    struct Lock {
        std::mutex mutex;
        Lock() = default;
        Lock(const Lock&) {}
        Lock& operator=(const Lock&) { return *this; }
        void lock() { mutex.lock(); }
        void unlock() { mutex.unlock(); }
    };
    Lock lock_;
    std::map<std::pair<Space, token::TokenMemoryId>, std::vector<std::uint8_t>> memory_;
};

}  // namespace corvan::client::settings::testutil
