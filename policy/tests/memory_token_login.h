// A hardware token in memory: free and protected memory as separate spaces
// of 1409-byte areas, a log of every memory call, and switches that make
// calls fail or throw. GetType answers the kind it was built with, so the
// same double also stands for a User Security File. It needs no test
// framework, so the fuzz targets use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "token/login_type.h"
#include "token/tests/stub_login_type.h"

namespace corvan::policy::testutil {

class MemoryTokenLogin : public token::testing::StubLoginType {
public:
    static constexpr int kAreaSize = 1409;

    enum class Space { kFree, kProtected };
    struct Call {
        bool write;
        Space space;
        token::TokenMemoryId id;
        int len;
    };

    explicit MemoryTokenLogin(int kind = token::kKindTovi2) : StubLoginType(kind) {}

    std::vector<std::uint8_t>& area(Space space, token::TokenMemoryId id) {
        auto& a = memory_[{space, id}];
        if (a.empty()) a.assign(kAreaSize, 0);
        return a;
    }
    std::map<std::pair<Space, token::TokenMemoryId>, std::vector<std::uint8_t>>& memory() { return memory_; }
    std::vector<Call> calls;
    int failWith = 0;            // non-zero: every memory call returns it
    bool throwOnAccess = false;  // every memory call throws

    // Memory.
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return transfer(false, Space::kFree, id, len, out);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        return transfer(true, Space::kFree, id, len, const_cast<std::uint8_t*>(data));
    }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return transfer(false, Space::kProtected, id, len, out);
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        return transfer(true, Space::kProtected, id, len, const_cast<std::uint8_t*>(data));
    }

    // Memory calls the policy files never make, and the answers this double
    // gives where they differ from the stub's.
    int ReadMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, std::uint8_t*) override {
        return unusedCall();
    }
    int WriteMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, const std::uint8_t*) override {
        return unusedCall();
    }
    int ReadMemoryNoKey(token::TokenMemoryId, int, std::uint8_t*) override { return unusedCall(); }
    int WriteMemoryNoKey(token::TokenMemoryId, int, const std::uint8_t*) override { return unusedCall(); }
    int CheckModulePresence() override { return 0; }
    int GetModuleSerial(std::uint8_t* out) override {
        std::memset(out, 0, 6);
        return 0;
    }
    int VerifySavedPIN(const std::uint8_t*) override { return 1; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 1; }
    int ReadSalt(std::uint8_t*, int) override { return -1; }
    int WriteSalt(const std::uint8_t*, int) override { return -1; }
    void* GetDevice() override { return this; }

protected:
    // A memory operation the policy files never use: answered with an error.
    virtual int unusedCall() { return 1; }

private:
    int transfer(bool write, Space space, token::TokenMemoryId id, int len, std::uint8_t* buffer) {
        calls.push_back({write, space, id, len});
        if (throwOnAccess) throw std::runtime_error("token gone");
        if (failWith != 0) return failWith;
        if (len < 0 || len > kAreaSize) return 0x6700;  // wrong length
        auto& a = area(space, id);
        if (write) {
            std::memcpy(a.data(), buffer, std::size_t(len));
        } else {
            std::memcpy(buffer, a.data(), std::size_t(len));
        }
        return 0;
    }

    std::map<std::pair<Space, token::TokenMemoryId>, std::vector<std::uint8_t>> memory_;
};

}  // namespace corvan::policy::testutil
