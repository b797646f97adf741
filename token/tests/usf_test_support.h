// Test support for the User Security File and the module helpers: a
// temporary folder, the algorithm library, a file built with known values,
// and an in-memory hardware token.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "token/login_type.h"
#include "token/usf/login_type_usf.h"
#include "testsupport/private_instance.h"
#include "token/memory_map.h"
#include "token/tests/stub_login_type.h"

namespace corvan::token::testing {

using Bytes = std::vector<std::uint8_t>;

// Initialises the algorithm library once per process; a second crlib_init
// would remove the handles of live objects.
inline void ensureCryptoLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "vesk2fast") == crypto::CRLIB_NOT_INITIALISED) {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        ASSERT_EQ(crypto::crlib_create_handle(&probe, "vesk2fast"), crypto::CRLIB_OK);
    }
    crypto::crlib_remove_handle(probe);
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes pattern(std::size_t n, std::uint8_t start, std::uint8_t step = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + step * i);
    return b;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The values a test file is built with.
struct UsfContent {
    std::string pin = "2468-Secret";
    Bytes salt = pattern(64, 0x11, 3);
    Bytes kv2 = pattern(16, 0xA0);
    Bytes kv3 = pattern(16, 0x30, 7);
    Bytes serialField = pattern(16, 0x50, 5);  // bytes 12..15 are the serial tail
    Bytes zone = pattern(32, 0x01);
    Bytes servers = pattern(320, 0x40, 11);
    Bytes settings = pattern(192, 0x90, 13);
    std::string name = "Alice01";
    Bytes policy = {0x08, 0x03, 0x01};
    std::uint8_t forcedFlag = 1;
};

// A temporary folder and the algorithm library for each test.
class UsfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCryptoLibrary();
        folder_ = std::make_unique<corvan::testing::TempFolder>("corvan-usf-test");
        dir_ = folder_->path();
    }
    void TearDown() override { folder_.reset(); }

    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Builds a complete file in the order the program builds one; the object
    // is left open under the PIN.
    void build(LoginTypeUSF& usf, const std::filesystem::path& file, const UsfContent& c) {
        usf.SetFileName(file.c_str());
        ASSERT_EQ(usf.CreateFile(), 0);
        ASSERT_EQ(usf.OpenDevice(LoginTypeUSF::kOpenUnchecked), 0);
        ASSERT_EQ(usf.WriteSalt(c.salt.data(), 64), 0);
        ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(c.pin.data()),
                                    static_cast<int>(c.pin.size())),
                  0);
        ASSERT_EQ(usf.SetKV(2, c.kv2.data()), 0);
        ASSERT_EQ(usf.SetKV(3, c.kv3.data()), 0);
        Bytes serial = c.serialField;
        ASSERT_EQ(usf.SetModuleSerial(serial.data()), 0);
        ASSERT_EQ(usf.WriteMemory(kMemZoneTable, 32, c.zone.data()), 0);
        ASSERT_EQ(usf.WriteMemory(kMemServerTable, 320, c.servers.data()), 0);
        ASSERT_EQ(usf.WriteFreeMemory(kMemEngineConfig, 192, c.settings.data()), 0);
        ASSERT_EQ(usf.WriteMemory(kMemForcePinChange, 1, &c.forcedFlag), 0);
        ASSERT_EQ(usf.SetModuleName(c.name.c_str()), 0);
        ASSERT_EQ(usf.SetPINPolicy(c.policy.data()), 0);
        ASSERT_FALSE(usf.WriteHeader());
        ASSERT_FALSE(usf.CheckHeader());
    }

    std::unique_ptr<corvan::testing::TempFolder> folder_;
    std::filesystem::path dir_;
};

// An in-memory hardware token: three address spaces, a serial, presence.
// Every operation it has no use for answers 0.
class FakeToken : public StubLoginType {
public:
    explicit FakeToken(int kind = kKindTovi2) : StubLoginType(kind) {}

    std::map<int, Bytes> space;  // by MemoryPlace::file of the Tovi2 map
    std::array<std::uint8_t, 6> serial = {'T', '2', 1, 2, 3, 4};
    int presence = 0;
    int failReadsOf = -1;  // an identifier whose reads fail
    int writes = 0;

    Bytes& area(int file) {
        auto& b = space[file];
        if (b.size() < 8192) b.resize(8192, 0);
        return b;
    }
    Bytes at(int file, int offset, int len) {
        auto& b = area(file);
        return Bytes(b.begin() + offset, b.begin() + offset + len);
    }
    void put(int file, int offset, const Bytes& data) {
        std::copy(data.begin(), data.end(), area(file).begin() + offset);
    }

    int ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t* out) override {
        return read(MemoryOp::ReadFree, id, len, out);
    }
    int WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t* data) override {
        return write(MemoryOp::WriteFree, id, len, data);
    }
    int ReadMemory(TokenMemoryId id, int len, std::uint8_t* out) override {
        return read(MemoryOp::Read, id, len, out);
    }
    int ReadMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t*, std::uint8_t* out) override {
        return read(MemoryOp::ReadWithKey, id, len, out);
    }
    int WriteMemory(TokenMemoryId id, int len, const std::uint8_t* data) override {
        return write(MemoryOp::Write, id, len, data);
    }
    int WriteMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t*,
                           const std::uint8_t* data) override {
        return write(MemoryOp::WriteWithKey, id, len, data);
    }
    int ReadMemoryNoKey(TokenMemoryId id, int len, std::uint8_t* out) override {
        return read(MemoryOp::ReadNoKey, id, len, out);
    }
    int WriteMemoryNoKey(TokenMemoryId id, int len, const std::uint8_t* data) override {
        return write(MemoryOp::WriteNoKey, id, len, data);
    }
    int CheckModulePresence() override { return presence; }
    int GetModuleSerial(std::uint8_t* out) override {
        std::memcpy(out, serial.data(), serial.size());
        return 0;
    }
    int VerifySavedPIN(const std::uint8_t*) override { return 0; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 0; }
    int ReadSalt(std::uint8_t*, int) override { return 0; }
    int WriteSalt(const std::uint8_t*, int) override { return 0; }
    void* GetDevice() override { return nullptr; }

private:
    int read(MemoryOp op, TokenMemoryId id, int len, std::uint8_t* out) {
        if (id == failReadsOf) return 0x6A82;
        const auto place = lookupMemory(kKindTovi2, op, id);
        auto& b = area(place->file);
        std::memcpy(out, b.data() + place->offset, static_cast<std::size_t>(len));
        return 0;
    }
    int write(MemoryOp op, TokenMemoryId id, int len, const std::uint8_t* data) {
        const auto place = lookupMemory(kKindTovi2, op, id);
        auto& b = area(place->file);
        std::memcpy(b.data() + place->offset, data, static_cast<std::size_t>(len));
        ++writes;
        return 0;
    }
};

}  // namespace corvan::token::testing
