// The places of the network-settings records: each record reads and writes
// the same bytes (cross-checked against the memory map), the User Security
// File keeps only what it has room for, and the move helpers use the
// place's operation, identifier, length and key.
#include "token/network_places.h"

#include <gtest/gtest.h>

#include <vector>

#include "token/tests/stub_login_type.h"

namespace corvan::token {
namespace {

using R = NetworkRecord;

TEST(NetworkPlaces, EachRecordReadsAndWritesTheSameBytes) {
    struct Case {
        R record;
        int length;
        MemoryPlace tovi3;  // file and offset on a Tovi3 token
        std::optional<std::int32_t> usfOffset;
    };
    const Case cases[] = {
        {R::ZoneTable, 224, {7, 192}, 144},  // the USF holds one 32-byte entry there
        {R::ServerTable, 320, {6, 0}, 176},
        {R::EngineConfig, 192, {7, 0}, 688},
        {R::VersionMark, 4, {6, 321}, std::nullopt},
        {R::SettingsLock, 1, {6, 325}, std::nullopt},
        {R::ServerTableV3, 512, {6, 0}, std::nullopt},
        {R::EngineConfigV3, 260, {7, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const int what = static_cast<int>(c.record);
        for (int kind : {2, 3}) {
            const auto place = networkPlace(c.record, kind);
            ASSERT_TRUE(place) << what;
            EXPECT_EQ(place->length, c.length) << what;
            if (kind == 3) {
                EXPECT_EQ(lookupMemory(3, place->readOp, place->readId), c.tovi3) << what;
                if (place->writeId) {
                    EXPECT_EQ(lookupMemory(3, place->writeOp, *place->writeId), c.tovi3) << what;
                }
            }
            // Tovi2 addresses: one identifier for both directions.
            if (place->writeId) {
                EXPECT_EQ(*place->writeId, place->readId) << what;
            }
        }
        const auto usf = networkPlace(c.record, 0);
        ASSERT_EQ(usf.has_value(), c.usfOffset.has_value()) << what;
        if (!usf) continue;
        ASSERT_TRUE(usf->writeId);
        const auto read = lookupMemory(0, usf->readOp, usf->readId);
        const auto written = lookupMemory(0, usf->writeOp, *usf->writeId);
        ASSERT_TRUE(read && written) << what;
        EXPECT_EQ(read->offset, *c.usfOffset) << what;
        EXPECT_EQ(written->offset, *c.usfOffset) << what;
    }
    EXPECT_EQ(networkPlace(R::ZoneTable, 0)->length, 32);
    EXPECT_FALSE(networkPlace(R::EngineConfigV3, 2)->writeId);
    EXPECT_FALSE(networkPlace(R::ZoneTable, 1));
}

// Records every memory call.
class RecordingModule : public testing::StubLoginType {
public:
    struct Call {
        const char* op;
        TokenMemoryId id;
        int len;
        const std::uint8_t* key;
        friend bool operator==(const Call&, const Call&) = default;
    };
    using StubLoginType::StubLoginType;
    std::vector<Call> calls;

    int ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t*) override { return log("ReadFree", id, len); }
    int WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t*) override {
        return log("WriteFree", id, len);
    }
    int ReadMemory(TokenMemoryId id, int len, std::uint8_t*) override { return log("Read", id, len); }
    int ReadMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key, std::uint8_t*) override {
        return log("ReadWithKey", id, len, key);
    }
    int WriteMemory(TokenMemoryId id, int len, const std::uint8_t*) override { return log("Write", id, len); }
    int WriteMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key, const std::uint8_t*) override {
        return log("WriteWithKey", id, len, key);
    }
    int ReadMemoryNoKey(TokenMemoryId id, int len, std::uint8_t*) override {
        return log("ReadNoKey", id, len);
    }
    int WriteMemoryNoKey(TokenMemoryId id, int len, const std::uint8_t*) override {
        return log("WriteNoKey", id, len);
    }
    int CheckModulePresence() override { return 0; }
    int GetModuleSerial(std::uint8_t*) override { return 1; }
    int VerifySavedPIN(const std::uint8_t*) override { return 1; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 1; }
    int ReadSalt(std::uint8_t*, int) override { return -1; }
    int WriteSalt(const std::uint8_t*, int) override { return -1; }
    void* GetDevice() override { return this; }

private:
    int log(const char* op, TokenMemoryId id, int len, const std::uint8_t* key = nullptr) {
        calls.push_back({op, id, len, key});
        return 0;
    }
};

TEST(NetworkPlaces, MoveHelpersUseThePlace) {
    std::uint8_t buffer[512] = {};
    const std::uint8_t key[32] = {1};
    RecordingModule tovi2(2);
    EXPECT_EQ(readNetworkRecord(tovi2, R::VersionMark, buffer, key), 0);
    EXPECT_EQ(writeNetworkRecord(tovi2, R::VersionMark, buffer, key), 0);
    EXPECT_EQ(readNetworkRecord(tovi2, R::ServerTableV3, buffer), 0);
    EXPECT_EQ(writeNetworkRecord(tovi2, R::EngineConfigV3, buffer), -1);  // never written
    using Call = RecordingModule::Call;
    const std::vector<Call> tokenCalls = {
        {"ReadWithKey", 1812, 4, key}, {"WriteWithKey", 1812, 4, key}, {"Read", 1300, 512, nullptr}};
    EXPECT_EQ(tovi2.calls, tokenCalls);

    RecordingModule usf(0);
    EXPECT_EQ(readNetworkRecord(usf, R::ZoneTable, buffer), 0);
    EXPECT_EQ(writeNetworkRecord(usf, R::ZoneTable, buffer), 0);
    EXPECT_EQ(readNetworkRecord(usf, R::ServerTable, buffer), 0);
    EXPECT_EQ(writeNetworkRecord(usf, R::ServerTable, buffer), 0);
    EXPECT_EQ(readNetworkRecord(usf, R::VersionMark, buffer, key), -1);
    const std::vector<Call> usfCalls = {{"Read", 1300, 32, nullptr},
                                        {"Write", 3841, 32, nullptr},
                                        {"Read", 1332, 320, nullptr},
                                        {"Write", 1300, 320, nullptr}};
    EXPECT_EQ(usf.calls, usfCalls);
}

}  // namespace
}  // namespace corvan::token
