// One LoginType scenario for every kind of module: open, PIN, memory
// areas, key values and block operations, labels, close. Each kind gives
// what differs (its PIN, which identifiers it writes and reads back, which
// operations it supports); the steps and their checks are the same.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "token/login_type.h"
#include "token/memory_map.h"

namespace corvan::token::testing {

struct ScenarioMemory {
    MemoryOp write;
    TokenMemoryId writeId;
    MemoryOp read;
    TokenMemoryId readId;  // where the kind reads back what was written
    int length;
};

struct ScenarioSpec {
    int kind = 0;
    int openIndex = 0;
    std::string pin;
    std::vector<ScenarioMemory> memory;
    bool blockOperations = true;  // SetKV, EncryptBlock, DecryptBlock
    bool labels = true;           // SetModuleName, GetModuleName
};

inline int memoryCall(LoginType& lt, MemoryOp op, TokenMemoryId id, int len, uint8_t* buffer) {
    static const uint8_t kAccessKey[16] = {};
    switch (op) {
        case MemoryOp::ReadFree:
            return lt.ReadFreeMemory(id, len, buffer);
        case MemoryOp::WriteFree:
            return lt.WriteFreeMemory(id, len, buffer);
        case MemoryOp::Read:
            return lt.ReadMemory(id, len, buffer);
        case MemoryOp::ReadWithKey:
            return lt.ReadMemoryWithKey(id, len, kAccessKey, buffer);
        case MemoryOp::Write:
            return lt.WriteMemory(id, len, buffer);
        case MemoryOp::WriteWithKey:
            return lt.WriteMemoryWithKey(id, len, kAccessKey, buffer);
        case MemoryOp::ReadNoKey:
            return lt.ReadMemoryNoKey(id, len, buffer);
        case MemoryOp::WriteNoKey:
            return lt.WriteMemoryNoKey(id, len, buffer);
    }
    return -2;
}

// A memory area written with a pattern and read back through one family of
// calls: 0 protected, 1 free, 2 without a key, 3 with `key`.
struct ScenarioArea {
    const char* name;
    int id;
    int len;
    int family;
};

inline void checkAreasRoundTrip(LoginType& m, std::span<const ScenarioArea> areas, const uint8_t* key) {
    for (const ScenarioArea& a : areas) {
        std::vector<uint8_t> data(static_cast<size_t>(a.len)), back(data.size(), 0);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(a.id + static_cast<int>(i));
        int w = 0, r = 0;
        switch (a.family) {
            case 0:
                w = m.WriteMemory(a.id, a.len, data.data());
                r = m.ReadMemory(a.id, a.len, back.data());
                break;
            case 1:
                w = m.WriteFreeMemory(a.id, a.len, data.data());
                r = m.ReadFreeMemory(a.id, a.len, back.data());
                break;
            case 2:
                w = m.WriteMemoryNoKey(a.id, a.len, data.data());
                r = m.ReadMemoryNoKey(a.id, a.len, back.data());
                break;
            default:
                w = m.WriteMemoryWithKey(a.id, a.len, key, data.data());
                r = m.ReadMemoryWithKey(a.id, a.len, key, back.data());
                break;
        }
        EXPECT_EQ(w, 0) << a.name;
        EXPECT_EQ(r, 0) << a.name;
        EXPECT_EQ(back, data) << a.name;
    }
}

inline void runLoginTypeScenario(LoginType& lt, const ScenarioSpec& spec) {
    ASSERT_EQ(lt.GetType(), spec.kind);
    ASSERT_EQ(lt.OpenDevice(spec.openIndex), 0);
    ASSERT_EQ(lt.VerifyUserPIN(reinterpret_cast<const uint8_t*>(spec.pin.c_str()),
                               static_cast<int>(spec.pin.size())),
              0);

    // Memory areas: every area written with its own pattern, then all read back,
    // so that overlapping places would show.
    for (size_t i = 0; i < spec.memory.size(); ++i) {
        const ScenarioMemory& m = spec.memory[i];
        std::vector<uint8_t> data(static_cast<size_t>(m.length));
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(0x11 * (i + 1) + k * 7);
        EXPECT_EQ(memoryCall(lt, m.write, m.writeId, m.length, data.data()), 0) << "write " << m.writeId;
    }
    for (size_t i = 0; i < spec.memory.size(); ++i) {
        const ScenarioMemory& m = spec.memory[i];
        std::vector<uint8_t> expected(static_cast<size_t>(m.length));
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k] = static_cast<uint8_t>(0x11 * (i + 1) + k * 7);
        std::vector<uint8_t> back(expected.size(), 0xEE);
        EXPECT_EQ(memoryCall(lt, m.read, m.readId, m.length, back.data()), 0) << "read " << m.readId;
        EXPECT_EQ(back, expected) << "area " << m.writeId << " read as " << m.readId;
    }

    if (spec.blockOperations) {
        uint8_t keyA[32], keyB[32], plain[32], encA[32], encA2[32], encB[32], dec[32];
        for (int i = 0; i < 32; ++i) {
            keyA[i] = static_cast<uint8_t>(i);
            keyB[i] = static_cast<uint8_t>(0xFF - i);
            plain[i] = static_cast<uint8_t>(3 * i + 1);
        }
        ASSERT_EQ(lt.SetKV(2, keyA), 0);
        ASSERT_EQ(lt.SetKV(3, keyB), 0);
        ASSERT_EQ(lt.EncryptBlock(2, plain, encA, 32), 0);
        ASSERT_EQ(lt.EncryptBlock(2, plain, encA2, 32), 0);
        ASSERT_EQ(lt.EncryptBlock(3, plain, encB, 32), 0);
        EXPECT_EQ(std::memcmp(encA, encA2, 32), 0) << "the same key and data give the same blocks";
        EXPECT_NE(std::memcmp(encA, plain, 32), 0);
        EXPECT_NE(std::memcmp(encA, encB, 32), 0) << "each slot keeps its own key";
        ASSERT_EQ(lt.DecryptBlock(2, encA, dec, 32), 0);
        EXPECT_EQ(std::memcmp(dec, plain, 32), 0);
    }

    if (spec.labels) {
        ASSERT_EQ(lt.SetModuleName("Corvan-7"), 0);
        char name[32];
        std::memset(name, 0, sizeof name);
        ASSERT_EQ(lt.GetModuleName(name), 0);
        EXPECT_EQ(std::string(name), "Corvan-7");
    }

    EXPECT_EQ(lt.CloseDevice(), 0);
}

}  // namespace corvan::token::testing
