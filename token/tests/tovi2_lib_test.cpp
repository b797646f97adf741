#include <cstring>
#include <fstream>
#include <numeric>

#include "token/tests/tovi2_fixture.h"

namespace corvan::token {
namespace {

using testing::Blk;
using testing::refAes;
using testing::refKeyStream;
using testing::Tovi2Tokens;
using testing::u8;

constexpr uint32_t kKeyed = 0, kPlain = 1, kFree = 2, kRegisters = 3, kKv = 4, kKv16 = 5;

class Tovi2New : public Tovi2Tokens {
protected:
    void SetUp() override {
        Tovi2Tokens::SetUp();
        path_ = attachTovi2();
        tovi_ = std::make_unique<CTovi>(1);
        ASSERT_EQ(tovi_->OpenDevice(0), 0);
    }
    void TearDown() override {
        tovi_.reset();
        Tovi2Tokens::TearDown();
    }
    void login() { ASSERT_EQ(tovi_->VerifyUserPIN(u8(testing::kUserPin), 6), 0); }

    std::string path_;
    std::unique_ptr<CTovi> tovi_;
};

TEST_F(Tovi2New, PinVerificationGivesTheTokensKeys) {
    struct Case {
        const char* pin;
        bool master;
        int expect;
    };
    const Case cases[] = {
        {testing::kUserPin, false, 0},
        {"246811", false, kT2LogonFailure},
        {"", false, kT2LogonFailure},
        {testing::kMasterPin, true, 0},
        {testing::kUserPin, true, kT2LogonFailure},
    };
    for (const Case& c : cases) {
        const auto len = static_cast<uint8_t>(std::strlen(c.pin));
        int rc = c.master ? tovi_->VerifyMasterPIN(u8(c.pin), len) : tovi_->VerifyUserPIN(u8(c.pin), len);
        EXPECT_EQ(rc, c.expect) << c.pin << (c.master ? " as master" : " as user");
        if (rc != 0) continue;
        uint8_t k[4][16];
        tovi_->transport()->GetSessionKeys(k[0], k[1], k[2], k[3]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0, std::memcmp(k[i], sk(i).data(), 16)) << c.pin << " SK" << i + 1;
        EXPECT_EQ(0, std::memcmp(k[3], c.master ? sk(3).data() : Blk{}.data(), 16)) << c.pin;
    }
    EXPECT_EQ(simCounter(path_, sim::kT2SimPinRejects), 3u);
    EXPECT_EQ(simCounter(path_, sim::kT2SimFramingErrors), 0u);
}

TEST_F(Tovi2New, OverlongPinsAreRefusedBeforeTheToken) {
    const std::string pin17(17, '7');
    const uint32_t before = simCounter(path_, sim::kT2SimProofs);
    EXPECT_EQ(tovi_->VerifyUserPIN(u8(pin17.c_str()), 17), kT2PinTooLong);
    EXPECT_EQ(tovi_->VerifyMasterPIN(u8(pin17.c_str()), 17), kT2PinTooLong);
    EXPECT_EQ(tovi_->SetUserPIN(u8(pin17.c_str()), 17), kT2PinTooLong);
    EXPECT_EQ(tovi_->SetMasterPIN(u8(pin17.c_str()), 17), kT2PinTooLong);
    EXPECT_EQ(simCounter(path_, sim::kT2SimProofs), before);
    char text[64] = "unchanged";
    tovi_->GetErrorText(kT2PinTooLong, text, sizeof text);
    EXPECT_STREQ(text, "Pin length is restricted to 16 byte!");
    char small[8];
    tovi_->GetErrorText(kT2PinTooLong, small, sizeof small);
    EXPECT_STREQ(small, "Pin len");
    char unknown[8] = "keep";
    tovi_->GetErrorText(424242, unknown, sizeof unknown);
    EXPECT_STREQ(unknown, "keep");
    EXPECT_EQ(tovi_->GetLibraryVersion(), 0x201);
}

TEST_F(Tovi2New, ServerTableMovesInPiecesAndIsKeyedOnTheToken) {
    login();
    std::vector<uint8_t> table(320);
    std::iota(table.begin(), table.end(), 0);
    const std::vector<uint8_t> original = table;
    ASSERT_EQ(tovi_->WriteMemory(1300, 320, table.data()), 0);
    EXPECT_EQ(table, original);  // the caller's buffer is not touched
    // What the token holds is the data under the access key's stream.
    std::vector<uint8_t> stored = peekRange(path_, kKeyed, 1300, 320);
    std::vector<uint8_t> stream = refKeyStream(accessKey(), handshake(), 1300, 320, true);
    for (size_t i = 0; i < 320; ++i) ASSERT_EQ(stored[i], original[i] ^ stream[i]) << "byte " << i;

    const uint32_t readsBefore = simCounter(path_, sim::kT2SimRowReads);
    const uint32_t proofsBefore = simCounter(path_, sim::kT2SimProofs);
    std::vector<uint8_t> back(320, 0xEE);
    ASSERT_EQ(tovi_->ReadMemory(1300, 320, back.data()), 0);
    EXPECT_EQ(back, original);
    // Five 64-byte pieces starting at 1300, 1364, ... each span five rows;
    // every row is read behind a challenge and a proof of its own.
    EXPECT_EQ(simCounter(path_, sim::kT2SimRowReads) - readsBefore, 25u);
    EXPECT_EQ(simCounter(path_, sim::kT2SimProofs) - proofsBefore, 25u);
    EXPECT_EQ(simCounter(path_, sim::kT2SimEchoErrors), 0u);
}

TEST_F(Tovi2New, MemoryFamiliesLandInTheirOwnSpaces) {
    // Writes without a key answer to SK4, which only the master PIN gives.
    ASSERT_EQ(tovi_->VerifyMasterPIN(u8(testing::kMasterPin), 16), 0);
    const Blk callerKey = testing::blk("000102030405060708090a0b0c0d0e0f");
    struct Case {
        const char* name;
        uint32_t space;
        int address;
        int len;
        const uint8_t* streamKey;  // null: stored as given
    };
    const Case cases[] = {
        {"keyed with the caller's key", kKeyed, 10, 20, callerKey.data()},
        {"keyed row-aligned", kKeyed, 4096, 48, callerKey.data()},
        {"no key", kPlain, 5150, 70, nullptr},
        {"free", kFree, 4096, 192, nullptr},
        {"free unaligned", kFree, 3841, 33, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(static_cast<size_t>(c.len));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i * 3);
        int w = 0;
        if (c.space == kKeyed) w = tovi_->WriteMemoryWithKey(c.address, c.len, c.streamKey, data.data());
        else if (c.space == kPlain) w = tovi_->WriteMemoryNoKey(c.address, c.len, data.data());
        else w = tovi_->WriteFreeMemory(c.address, c.len, data.data());
        ASSERT_EQ(w, 0) << c.name;
        std::vector<uint8_t> stored = peekRange(path_, c.space, static_cast<uint32_t>(c.address), data.size());
        std::vector<uint8_t> expect = data;
        if (c.streamKey) {
            Blk k;
            std::memcpy(k.data(), c.streamKey, 16);
            auto s = refKeyStream(k, handshake(), static_cast<uint32_t>(c.address), data.size(), true);
            for (size_t i = 0; i < expect.size(); ++i) expect[i] ^= s[i];
        }
        EXPECT_EQ(stored, expect) << c.name;
        std::vector<uint8_t> back(data.size(), 0);
        int r = 0;
        if (c.space == kKeyed) r = tovi_->ReadMemoryWithKey(c.address, c.len, c.streamKey, back.data());
        else if (c.space == kPlain) r = tovi_->ReadMemoryNoKey(c.address, c.len, back.data());
        else r = tovi_->ReadFreeMemory(c.address, c.len, back.data());
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(back, data) << c.name;
    }
    uint8_t none[4] = {9, 9, 9, 9};
    EXPECT_EQ(tovi_->ReadMemory(100, 0, none), 0);
    EXPECT_EQ(tovi_->WriteMemory(100, -5, none), 0);
    EXPECT_EQ(none[0], 9);
}

TEST_F(Tovi2New, ReadsBeyondTheTokensMemoryReportTheErrorMarker) {
    login();
    std::vector<uint8_t> out(16);
    EXPECT_EQ(tovi_->ReadMemoryNoKey(static_cast<int>(sim::Tovi2SimDevice::kNewMemory), 16, out.data()),
              kT2WriteProtect);
}

TEST_F(Tovi2New, KeyValuesAndBlockOperationsRunInTheToken) {
    login();
    int kv16 = 0, kv = 0;
    ASSERT_EQ(tovi_->GetKeySlotCounts(&kv16, &kv), 0);
    EXPECT_EQ(kv16, 16);
    EXPECT_EQ(kv, 16);
    const Blk value = testing::blk("2b7e151628aed2a6abf7158809cf4f3c");
    const Blk plain = testing::blk("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_EQ(tovi_->SetKV(5, value.data()), 0);
    EXPECT_EQ(peek(path_, kKv, 5), value);
    Blk out{};
    ASSERT_EQ(tovi_->EncryptBlock(5, plain.data(), out.data()), 0);
    EXPECT_EQ(out, refAes(value, plain));
    // In and out the same block.
    Blk inout = out;
    ASSERT_EQ(tovi_->DecryptBlock(5, inout.data(), inout.data()), 0);
    EXPECT_EQ(inout, plain);

    const Blk value16 = testing::blk("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(tovi_->SetKV16(15, value16.data()), 0);
    EXPECT_EQ(peek(path_, kKv16, 15), value16);
    ASSERT_EQ(tovi_->EncryptBlock16(15, plain.data(), out.data()), 0);
    EXPECT_EQ(out, refAes(value16, plain));

    // Host-side block operations after the check.
    ASSERT_EQ(tovi_->EncryptBlockEx(value.data(), plain.data(), out.data()), 0);
    EXPECT_EQ(out, refAes(value, plain));
    ASSERT_EQ(tovi_->DecryptBlockEx(value.data(), out.data(), out.data()), 0);
    EXPECT_EQ(out, plain);

    struct Limit {
        const char* name;
        int rc;
    };
    const Limit limits[] = {
        {"SetKV 16", tovi_->SetKV(16, value.data())},
        {"EncryptBlock 16", tovi_->EncryptBlock(16, plain.data(), out.data())},
        {"DecryptBlock 200", tovi_->DecryptBlock(200, plain.data(), out.data())},
        {"SetKV16 16", tovi_->SetKV16(16, value.data())},
        {"EncryptBlock16 16", tovi_->EncryptBlock16(16, plain.data(), out.data())},
    };
    for (const Limit& l : limits) EXPECT_EQ(l.rc, kT2InvalidAccess) << l.name;
}

TEST_F(Tovi2New, KeysFromTheWrongPinAreRefusedByTheToken) {
    ASSERT_EQ(tovi_->VerifyUserPIN(u8("000000"), 6), kT2LogonFailure);
    const Blk value{};
    EXPECT_EQ(tovi_->SetKV(1, value.data()), kT2InvalidAccess);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(tovi_->ReadMemory(0, 16, out.data()), kT2InvalidAccess);
    EXPECT_GT(simCounter(path_, sim::kT2SimProofFailures), 0u);
}

TEST_F(Tovi2New, ChangedPinsAreWrittenUnderTheNewPinKey) {
    login();
    ASSERT_EQ(tovi_->SetUserPIN(u8("new-pin"), 7), 0);
    const Blk p = testing::refPinKey("new-pin", handshake());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peek(path_, kRegisters, 128 + 16 * i), refAes(p, sk(i))) << i;
    EXPECT_EQ(tovi_->VerifyUserPIN(u8(testing::kUserPin), 6), kT2LogonFailure);
    EXPECT_EQ(tovi_->VerifyUserPIN(u8("new-pin"), 7), 0);

    ASSERT_EQ(tovi_->VerifyMasterPIN(u8(testing::kMasterPin), 16), 0);
    ASSERT_EQ(tovi_->SetMasterPIN(u8("m2"), 2), 0);
    const Blk pm = testing::refPinKey("m2", handshake());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(peek(path_, kRegisters, 16 * i), refAes(pm, sk(i))) << i;
    EXPECT_EQ(tovi_->VerifyMasterPIN(u8("m2"), 2), 0);
}

TEST_F(Tovi2New, SavedPinAndModuleNameAndState) {
    login();
    ASSERT_EQ(tovi_->VerifyMasterPIN(u8(testing::kMasterPin), 16), 0);  // SK4 for the master-level commands
    const Blk key = testing::blk("f0e0d0c0b0a090807060504030201000");
    EXPECT_EQ(tovi_->HasSavedPIN(), kT2NotSupported);
    EXPECT_EQ(tovi_->SavePIN(u8("12345678901234567"), 17, key.data()), kT2InvalidParameter);
    ASSERT_EQ(tovi_->SavePIN(u8(testing::kUserPin), 6, key.data()), 0);
    Blk padded{};
    std::memcpy(padded.data(), testing::kUserPin, 6);
    EXPECT_EQ(peek(path_, kRegisters, 96), refAes(key, padded));
    Blk mark = peek(path_, kRegisters, 80);
    EXPECT_EQ(mark[0], 0x49);
    EXPECT_EQ(mark[1], 6);
    EXPECT_EQ(tovi_->HasSavedPIN(), 0);
    EXPECT_EQ(tovi_->VerifySavedPIN(key.data()), 0);
    const Blk other{};
    EXPECT_EQ(tovi_->VerifySavedPIN(other.data()), kT2InvalidAccess);
    ASSERT_EQ(tovi_->VerifyMasterPIN(u8(testing::kMasterPin), 16), 0);
    ASSERT_EQ(tovi_->ClearSavedPIN(), 0);
    EXPECT_EQ(tovi_->HasSavedPIN(), kT2NotSupported);
    EXPECT_EQ(tovi_->VerifySavedPIN(key.data()), kT2NotSupported);

    const std::string longName = "Corvan token of the accounts department!";  // 40 characters
    ASSERT_EQ(longName.size(), 40u);
    ASSERT_EQ(tovi_->SetModuleName(longName.c_str()), 0);
    char name[32];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(tovi_->GetModuleName(name), 0);
    EXPECT_EQ(std::string(name, strnlen(name, 32)), longName.substr(0, 31));
    EXPECT_EQ(name[31], 0);
    ASSERT_EQ(tovi_->SetModuleName("short"), 0);
    ASSERT_EQ(tovi_->GetModuleName(name), 0);
    EXPECT_STREQ(name, "short");
    for (int i = 5; i < 32; ++i) EXPECT_EQ(name[i], 0) << i;

    ASSERT_EQ(tovi_->SetModuleState(0x5A), 0);
    uint8_t state = 0;
    ASSERT_EQ(tovi_->GetModuleState(&state), 0);
    EXPECT_EQ(state, 0x5A);
}

TEST_F(Tovi2New, InformationSerialAndSessionKeys) {
    uint8_t version = 0, i1 = 9, i2 = 9, i3 = 9, i4 = 9;
    ASSERT_EQ(tovi_->GetModuleInfo(&version, &i1, &i2, &i3, &i4), 0);
    EXPECT_EQ(version, 0x21);
    // Byte 1 of the record is 0xA0: bits 7 and 5.
    EXPECT_EQ((std::array<uint8_t, 4>{i1, i2, i3, i4}), (std::array<uint8_t, 4>{0, 1, 1, 0}));
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(tovi_->GetMemoryInfo(&a, &b, &c), 0);
    EXPECT_EQ(a, 8192);
    EXPECT_EQ(b, 8192);
    EXPECT_EQ(c, 8192);
    uint8_t serial[6] = {};
    ASSERT_EQ(tovi_->GetModuleSerial(serial), 0);
    EXPECT_EQ(0, std::memcmp(serial, "T2\0\0\x42\x01", 6));
    // Known keys loaded directly pass the token's check; wrong ones do not.
    EXPECT_EQ(tovi_->LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()), 0);
    Blk wrong = sk(1);
    wrong[0] ^= 1;
    EXPECT_EQ(tovi_->LoadSessionKeys(sk(0).data(), wrong.data(), sk(2).data(), nullptr), kT2InvalidAccess);
    // A refused challenge.
    ASSERT_TRUE(control().control(path_, sim::kT2SimOptChallengeStatus, 1));
    EXPECT_EQ(tovi_->LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()), kT2NotReady);
    ASSERT_TRUE(control().control(path_, sim::kT2SimOptChallengeStatus, 0));
    EXPECT_EQ(tovi_->CheckModulePresence(), 0);
    EXPECT_EQ(tovi_->GetModuleCount(), 1);
    EXPECT_EQ(simCounter(path_, sim::kT2SimFramingErrors), 0u);
}

TEST_F(Tovi2New, AdministrativeValuesTravelUnderTheHandshake) {
    login();
    const Blk v = testing::blk("11111111111111112222222222222222");
    EXPECT_EQ(tovi_->ModuleCommandA7(v.data(), v.data()), 0);
    EXPECT_EQ(tovi_->ModuleCommandA8(v.data(), v.data()), 0);
    uint8_t record[15] = {};
    EXPECT_EQ(tovi_->ModuleCommandAA(v.data(), record), 0);
    // A9 hands the token new transport keys.
    const Blk newKeys[4] = {sk(3), sk(2), sk(1), sk(0)};
    tovi_->transport()->SetSessionKeys(newKeys[0].data(), newKeys[1].data(), newKeys[2].data(), newKeys[3].data());
    EXPECT_EQ(tovi_->ModuleCommandA9(v.data()), 0);
    EXPECT_EQ(tovi_->LoadSessionKeys(newKeys[0].data(), newKeys[1].data(), newKeys[2].data(), newKeys[3].data()), 0);
    EXPECT_EQ(simCounter(path_, sim::kT2SimFramingErrors), 0u);
}

TEST_F(Tovi2New, OpeningFindsTokensByNumber) {
    const std::string second = attachTovi2(0x0101, 2);
    uint8_t serial[6] = {};
    ASSERT_EQ(tovi_->OpenDevice(1), 0);
    ASSERT_EQ(tovi_->GetModuleSerial(serial), 0);
    EXPECT_EQ(serial[5], 2);
    ASSERT_EQ(tovi_->OpenDevice(0), 0);
    ASSERT_EQ(tovi_->GetModuleSerial(serial), 0);
    EXPECT_EQ(serial[5], 1);
    EXPECT_EQ(tovi_->OpenDevice(2), kT2BadUnit);
    EXPECT_EQ(tovi_->GetModuleCount(), 2);
    EXPECT_EQ(tovi_->CheckModulePresence(), 0);  // nothing open
}

TEST_F(Tovi2Tokens, OldModelLimitsAndCommandBytes) {
    const std::string path = attachTovi2(0x0100);
    CTovi tovi(1);
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    int kv16 = 0, kv = 0;
    ASSERT_EQ(tovi.GetKeySlotCounts(&kv16, &kv), 0);
    EXPECT_EQ(kv16, 8);
    EXPECT_EQ(kv, 8);
    int a = -1, b = -1, c = -1;
    ASSERT_EQ(tovi.GetMemoryInfo(&a, &b, &c), 0);
    EXPECT_EQ((std::array<int, 3>{a, b, c}), (std::array<int, 3>{0, 1500, 0}));
    uint8_t version = 0, i[4];
    ASSERT_EQ(tovi.GetModuleInfo(&version, &i[0], &i[1], &i[2], &i[3]), 0);
    EXPECT_EQ(version, 0x11);
    EXPECT_EQ(i[3], 1);

    EXPECT_EQ(tovi.VerifyUserPIN(u8(testing::kUserPin), 6), kT2NotSupported);
    ASSERT_EQ(tovi.LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()), 0);

    std::vector<uint8_t> buf(64, 0x33);
    struct Case {
        const char* name;
        int rc;
        int expect;
    };
    const Case cases[] = {
        {"read 10 at 1530", tovi.ReadMemory(1530, 10, buf.data()), kT2NotSupported},
        {"read 1 at 1537", tovi.ReadMemory(1537, 1, buf.data()), kT2NotSupported},
        {"read without key", tovi.ReadMemoryNoKey(0, 16, buf.data()), kT2NotSupported},
        {"write without key", tovi.WriteMemoryNoKey(0, 16, buf.data()), kT2NotSupported},
        {"free memory", tovi.ReadFreeMemory(0, 16, buf.data()), kT2NotSupported},
        {"SetKV slot 8", tovi.SetKV(8, buf.data()), kT2InvalidAccess},
        {"EncryptBlock slot 8", tovi.EncryptBlock(8, buf.data(), buf.data()), kT2NotSupported},
        {"DecryptBlock slot 8", tovi.DecryptBlock(8, buf.data(), buf.data()), kT2NotSupported},
        {"SetKV16 slot 8", tovi.SetKV16(8, buf.data()), kT2InvalidAccess},
        {"module state", tovi.SetModuleState(1), kT2NotSupported},
        {"record command", tovi.ModuleCommandAA(buf.data(), buf.data()), kT2NotSupported},
    };
    for (const Case& k : cases) EXPECT_EQ(k.rc, k.expect) << k.name;

    // Keyed memory up to the end of the 1536 bytes, with the old model's single stream.
    std::vector<uint8_t> data(36);
    std::iota(data.begin(), data.end(), 100);
    ASSERT_EQ(tovi.WriteMemory(1500, 36, data.data()), 0);
    std::vector<uint8_t> stored = peekRange(path, kKeyed, 1500, 36);
    auto stream = refKeyStream(accessKey(), handshake(), 1500, 36, false);
    for (size_t k = 0; k < 36; ++k) ASSERT_EQ(stored[k], data[k] ^ stream[k]) << k;
    std::vector<uint8_t> back(36);
    ASSERT_EQ(tovi.ReadMemory(1500, 36, back.data()), 0);
    EXPECT_EQ(back, data);

    // The 16-slot operations use slot + 8 with the old command bytes.
    const Blk value = testing::blk("2b7e151628aed2a6abf7158809cf4f3c");
    ASSERT_EQ(tovi.SetKV16(3, value.data()), 0);
    auto last = control().stats(path)->lastCommand;
    ASSERT_EQ(last.size(), 9u);
    EXPECT_EQ(last[1], 0x16);
    EXPECT_EQ(last[8], 11);
    EXPECT_EQ(peek(path, kKv, 11), value);
    const Blk plain = testing::blk("6bc1bee22e409f96e93d7e117393172a");
    Blk out{};
    ASSERT_EQ(tovi.EncryptBlock16(3, plain.data(), out.data()), 0);
    last = control().stats(path)->lastCommand;
    EXPECT_EQ(last[1], 0x17);
    EXPECT_EQ(last[8], 11);
    EXPECT_EQ(out, refAes(value, plain));
    ASSERT_EQ(tovi.SetKV(3, plain.data()), 0);
    EXPECT_EQ(peek(path, kKv, 3), plain);
    ASSERT_EQ(tovi.DecryptBlock(3, refAes(plain, value).data(), out.data()), 0);
    EXPECT_EQ(out, value);
    uint8_t serial[6];
    ASSERT_EQ(tovi.GetModuleSerial(serial), 0);
    EXPECT_EQ(control().stats(path)->lastCommand[1], 0x13);
    EXPECT_EQ(simCounter(path, sim::kT2SimFramingErrors), 0u);
}

TEST_F(Tovi2Tokens, NoTokenAndNoSettings) {
    CTovi tovi(1);
    EXPECT_EQ(tovi.OpenDevice(0), kT2BadUnit);
    EXPECT_EQ(tovi.GetModuleCount(), 0);
    EXPECT_EQ(tovi.CheckModulePresence(), 1);
    // A token of another family does not count.
    attach();
    EXPECT_EQ(tovi.GetModuleCount(), 0);
    // Without the settings nothing protected can run.
    attachTovi2();
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    Tovi2InstallSettings(nullptr);
    setenv("CORVAN_CONF", (dir_ / "missing.conf").c_str(), 1);
    uint8_t buf[16];
    ASSERT_FALSE(Tovi2CurrentSettings());
    EXPECT_EQ(tovi.ReadMemory(0, 16, buf), kT2NotReady);
    unsetenv("CORVAN_CONF");
}

TEST_F(Tovi2Tokens, DriverTransportFindsNoToken) {
    attachTovi2();
    CTovi tovi(0);
    EXPECT_EQ(tovi.GetModuleCount(), 0);
    EXPECT_EQ(tovi.OpenDevice(0), 1167);  // no driver device: not connected
    ASSERT_EQ(tovi.SelectProtocol(1), 0);
    EXPECT_EQ(tovi.GetModuleCount(), 1);
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    EXPECT_EQ(tovi.transport()->kindFlag, kT2KindHid);
    ASSERT_EQ(tovi.SelectProtocol(0), 0);  // closes the HID token
    EXPECT_EQ(tovi.transport()->kindFlag, kT2KindDriver);
    EXPECT_EQ(tovi.SelectProtocol(1), 0);
    uint8_t serial[6];
    EXPECT_EQ(tovi.GetModuleSerial(serial), kT2GenFailure);
}

TEST_F(Tovi2New, AHeldTokenLockTimesOutWith21) {
    std::error_code ec;
    auto other = platform::NamedLock::openBreakable(Tovi2TokenLockName(infoOf(path_)), ec);
    ASSERT_TRUE(other) << ec.message();
    ASSERT_EQ(other->lock(0), platform::LockResult::Acquired);
    // Three waits of 1000 ms, then 21 without a word to the token: the
    // holder runs (it is this process), so nothing frees the lock from it.
    const uint32_t before = simCounter(path_, sim::kT2SimProofs);
    EXPECT_EQ(tovi_->LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()), kT2NotReady);
    EXPECT_EQ(simCounter(path_, sim::kT2SimProofs), before);
    EXPECT_TRUE(other->held());
    other->unlock();
    EXPECT_EQ(tovi_->LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()), 0);
}

TEST(Tovi2Settings, ReadsTheTovi2SectionAndRefusesMalformedValues) {
    const corvan::testing::TempFolder folder("corvan-tovi2-conf");
    const std::filesystem::path dir = folder.path();
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"[tovi2]\nAccessKey = abcdefghijklmnop\nHandshakeConstant = 000102030405060708090a0b0c0d0e0f\n"
         "; a comment stands on its own line: after a value it would be part of it\n"
         "DriverKey = FFEEDDCCBBAA99887766554433221100\n",
         true},
        {"[other]\nAccessKey = abcdefghijklmnop\n[tovi2]\nHandshakeConstant = 000102030405060708090a0b0c0d0e0f\n"
         "DriverKey = ffeeddccbbaa99887766554433221100\n",
         false},
        {"[tovi2]\nAccessKey = ABCDEFGHIJKLMNOP\nHandshakeConstant = 000102030405060708090a0b0c0d0e0f\n"
         "DriverKey = ffeeddccbbaa99887766554433221100\n",
         false},
        {"[tovi2]\nAccessKey = abcdefghijklmnop\nHandshakeConstant = 000102030405060708090a0b0c0d0e0g\n"
         "DriverKey = ffeeddccbbaa99887766554433221100\n",
         false},
        {"[tovi2]\nAccessKey = abcdefghijklmno\nHandshakeConstant = 000102030405060708090a0b0c0d0e0f\n"
         "DriverKey = ffeeddccbbaa99887766554433221100\n",
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto file = dir / ("c" + std::to_string(n++) + ".conf");
        std::ofstream(file) << c.text;
        auto s = Tovi2ReadSettings(file);
        EXPECT_EQ(s.has_value(), c.ok) << c.text;
        if (s) {
            EXPECT_EQ(0, std::memcmp(s->accessKey.data(), "abcdefghijklmnop", 16));
            EXPECT_EQ(s->handshakeConstant[15], 0x0f);
            EXPECT_EQ(s->driverKey[0], 0xff);
        }
    }
    EXPECT_FALSE(Tovi2ReadSettings(dir / "none.conf"));
    // The shipped configuration file is well formed.
    EXPECT_TRUE(Tovi2ReadSettings(CORVAN_SHIPPED_CONF));
}

}  // namespace
}  // namespace corvan::token
