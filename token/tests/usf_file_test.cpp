#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "crypto/crlib.h"
#include "crypto/vesk2.h"
#include "token/login_type_constants.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"
#include "token/memory_map.h"
#include "testsupport/hex.h"
#include "token/tests/usf_test_support.h"

extern char** environ;

namespace corvan::token::testing {
namespace {

using corvan::testing::fromHex;
std::string hex(const Bytes& b) { return corvan::testing::toHex(b); }

Bytes slice(const Bytes& b, std::size_t offset, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + n));
}

// Bit by bit, without a table: the register started at all ones and not
// inverted at the end.
std::uint32_t bitwiseCrc(const Bytes& data) {
    std::uint32_t reg = 0xFFFFFFFFu;
    for (auto byte : data) {
        reg ^= byte;
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0);
    }
    return reg;
}

std::uint16_t seedOf(const Bytes& file) {
    return static_cast<std::uint16_t>(file[0] | (file[1] << 8));
}

// ---- Constant answers ----

// Every operation a file does not support answers what the kind's table
// says, through the interface.
TEST_F(UsfTest, UnsupportedOperationsAnswerTheTableConstants) {
    LoginTypeUSF usfObject;
    LoginType& m = usfObject;
    std::uint8_t b[64] = {};
    char t[64] = {};
    const std::map<int, std::function<int()>> calls = {
        {kSlotSelectProtocol, [&] { return m.SelectProtocol(1); }},
        {kSlotReserved3, [&] { return m.Reserved3(0); }},
        {kSlotLoadSessionKeys, [&] { return m.LoadSessionKeys(b, b, b, b); }},
        {kSlotSetNotifyCallback, [&] { return m.SetNotifyCallback(nullptr, nullptr); }},
        {kSlotSetAttachCallback, [&] { return m.SetAttachCallback(nullptr, nullptr); }},
        {kSlotSetDetachCallback, [&] { return m.SetDetachCallback(nullptr, nullptr); }},
        {kSlotModuleCommandA7, [&] { return m.ModuleCommandA7(b, b); }},
        {kSlotReserved9, [&] { return m.Reserved9(0, 0); }},
        {kSlotReserved10, [&] { return m.Reserved10(0, 0); }},
        {kSlotModuleCommandA9, [&] { return m.ModuleCommandA9(b); }},
        {kSlotReadMemoryWithKey, [&] { return m.ReadMemoryWithKey(1300, 4, b, b); }},
        {kSlotWriteMemoryWithKey, [&] { return m.WriteMemoryWithKey(1300, 4, b, b); }},
        {kSlotReadMemoryNoKey, [&] { return m.ReadMemoryNoKey(0, 4, b); }},
        {kSlotWriteMemoryNoKey, [&] { return m.WriteMemoryNoKey(0, 4, b); }},
        {kSlotSetMasterPIN, [&] { return m.SetMasterPIN(b, 4); }},
        {kSlotChangeMasterPIN, [&] { return m.ChangeMasterPIN("a", "b"); }},
        {kSlotSetUserPIN, [&] { return m.SetUserPIN(b, 4); }},
        {kSlotChangeUserPIN, [&] { return m.ChangeUserPIN("a", "b"); }},
        {kSlotVerifyMasterPIN, [&] { return m.VerifyMasterPIN(b, 4); }},
        {kSlotChangePIN1, [&] { return m.ChangePIN1("a", "b"); }},
        {kSlotVerifyPIN1, [&] { return m.VerifyPIN1(b, 4); }},
        {kSlotEncryptBlock, [&] { return m.EncryptBlock(2, b, b, 16); }},
        {kSlotDecryptBlock, [&] { return m.DecryptBlock(2, b, b, 16); }},
        {kSlotSetKV16, [&] { return m.SetKV16(4, b); }},
        {kSlotEncryptBlock16, [&] { return m.EncryptBlock16(4, b, b); }},
        {kSlotCheckModulePresence, [&] { return m.CheckModulePresence(); }},
        {kSlotGetModuleCount, [&] { return m.GetModuleCount(); }},
        {kSlotReserved36, [&] { return m.Reserved36(0, 0, 0); }},
        {kSlotGetModuleInfo, [&] { return m.GetModuleInfo(b, b, b, b, b); }},
        {kSlotGetMemoryInfo, [&] { return m.GetMemoryInfo(0, 0); }},
        {kSlotReserved39, [&] { return m.Reserved39(0); }},
        {kSlotReserved40, [&] { return m.Reserved40(0); }},
        {kSlotAesEncryptBlock, [&] { return m.AesEncryptBlock(b, b, b); }},
        {kSlotAesDecryptBlock, [&] { return m.AesDecryptBlock(b, b, b); }},
        {kSlotGetLibraryVersion, [&] { return m.GetLibraryVersion(); }},
        {kSlotVerifySavedPIN, [&] { return m.VerifySavedPIN(b); }},
        {kSlotSavePIN, [&] { return m.SavePIN(b, 4, b); }},
        {kSlotClearSavedPIN, [&] { return m.ClearSavedPIN(); }},
        {kSlotHasSavedPIN, [&] { return m.HasSavedPIN(); }},
        {kSlotGetType, [&] { return m.GetType(); }},
        {kSlotUnblockUserPIN, [&] { return m.UnblockUserPIN("a", "b"); }},
        {kSlotChangePUK, [&] { return m.ChangePUK("a", "b"); }},
    };
    for (int slot = 0; slot < kLoginSlotCount; ++slot) {
        const auto expected = constantAnswer(kKindUSF, slot);
        const auto call = calls.find(slot);
        ASSERT_EQ(expected.has_value(), call != calls.end()) << "slot " << slot;
        if (expected) {
            EXPECT_EQ(call->second(), *expected) << "slot " << slot;
        }
    }
    EXPECT_EQ(m.CloseDevice(), 0);
    EXPECT_EQ(m.GetDevice(), nullptr);
    m.GetErrorText(42, t);
    EXPECT_EQ(std::string(t), "No error text.");
}

// ---- Format, checked independently ----

// The file the C++ code writes is checked by a Python script that rebuilds
// the header, the check word, the scrambling stream and the key from its own
// CRC-32 and SHA-1; the encrypted fields are decrypted here with the
// project's cipher under the key the script derived.
TEST_F(UsfTest, FileMatchesAnIndependentModel) {
    UsfContent c;
    c.pin = "Correct-Horse-Battery";  // longer than 16: only the first 16 count
    const auto file = path("model.usf");
    {
        LoginTypeUSF usf;
        build(usf, file, c);
        usf.CloseDevice();
    }
    Bytes name16(16, 0);
    for (std::size_t i = 0; i < c.name.size() && i < 8; ++i)
        name16[2 * i] = static_cast<std::uint8_t>(c.name[i]);
    const auto params = path("params.txt");
    {
        std::ofstream p(params);
        p << "pin=" << hex(text(c.pin)) << "\n"
          << "salt=" << hex(c.salt) << "\n"
          << "zone=" << hex(c.zone) << "\n"
          << "servers=" << hex(c.servers) << "\n"
          << "name=" << hex(name16) << "\n"
          << "policy=" << hex(c.policy) << "\n"
          << "flag=" << hex(Bytes{c.forcedFlag}) << "\n"
          << "settings=" << hex(c.settings) << "\n";
    }
    const auto out = path("key.txt");
    const std::string script = std::string(CORVAN_TEST_DATA_DIR) + "/usf_check.py";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string arg0 = "python3";
    std::string arg2 = params.string();
    std::string arg3 = file.string();
    std::string scriptArg = script;
    char* argv[] = {arg0.data(), scriptArg.data(), arg2.data(), arg3.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the independent model disagrees with the file";

    std::ifstream keyIn(out);
    std::string keyHex;
    keyIn >> keyHex;
    const Bytes key = fromHex(keyHex);
    ASSERT_EQ(key.size(), 32u);

    const Bytes bytes = readFile(file);
    crypto::CVeskAlg cipher;
    cipher.setKey(key.data(), nullptr);
    const struct {
        std::size_t offset;
        const Bytes& plain;
    } encrypted[] = {{96, c.kv2}, {112, c.kv3}, {128, c.serialField}};
    for (const auto& e : encrypted) {
        Bytes plain(16);
        ASSERT_EQ(cipher.decrypt(bytes.data() + e.offset, plain.data(), 16, 0), 0);
        EXPECT_EQ(plain, e.plain) << "field at " << e.offset;
    }
}

// ---- Round trip through the asymmetric identifiers ----

TEST_F(UsfTest, ReopenedFileReadsBackThroughTheReadIdentifiers) {
    UsfContent c;
    const auto file = path("round.usf");
    {
        LoginTypeUSF usf;
        build(usf, file, c);
        usf.CloseDevice();
    }
    LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    EXPECT_TRUE(usf.isOpen());
    EXPECT_EQ(usf.seed(), seedOf(readFile(file)));
    ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(c.pin.data()), int(c.pin.size())), 0);

    Bytes zone(32), servers(320), settings(192), flag(1), policy(3), kv(16);
    EXPECT_EQ(usf.ReadMemory(kMemServerTable, 32, zone.data()), 0);
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(usf.ReadMemory(kMemUsfServerTableRead, 320, servers.data()), 0);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(usf.ReadFreeMemory(kMemEngineConfig, 192, settings.data()), 0);
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(usf.ReadMemory(kMemForcePinChange, 1, flag.data()), 0);
    EXPECT_EQ(flag[0], c.forcedFlag);
    EXPECT_EQ(usf.GetPINPolicy(policy.data()), 0);
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(usf.GetKV(2, kv.data()), 0);
    EXPECT_EQ(kv, c.kv2);
    EXPECT_EQ(usf.GetKV(3, kv.data()), 0);
    EXPECT_EQ(kv, c.kv3);
    EXPECT_EQ(usf.GetKV(7, kv.data()), 0);  // any slot but 3 is slot 2
    EXPECT_EQ(kv, c.kv2);

    std::uint8_t serial[6] = {};
    EXPECT_EQ(usf.GetModuleSerial(serial), 0);
    EXPECT_EQ(Bytes(serial, serial + 6),
              (Bytes{'M', 'L', c.serialField[12], c.serialField[13], c.serialField[14], c.serialField[15]}));

    char name[32] = {};
    EXPECT_EQ(usf.GetModuleName(name), 0);
    EXPECT_EQ(std::string(name), c.name);

    // Free memory ignores the identifier: 3841 reads the setting area.
    Bytes free(32);
    EXPECT_EQ(usf.ReadFreeMemory(kMemZoneTable, 32, free.data()), 0);
    EXPECT_EQ(free, slice(c.settings, 0, 32));
}

// Each field's stream restarts at its first byte: reading part of a field
// from its start works, reading it from another start does not.
TEST_F(UsfTest, StreamRestartsAtEveryTransfer) {
    UsfContent c;
    LoginTypeUSF usf;
    build(usf, path("s.usf"), c);
    Bytes head(8);
    EXPECT_EQ(usf.ReadMemory(kMemUsfServerTableRead, 8, head.data()), 0);
    EXPECT_EQ(head, slice(c.servers, 0, 8));
    // 1300 reads at 144 (the zone), 32 bytes later is 1332: a read that
    // starts inside the zone at 1316 sees the zone's bytes under a stream
    // that starts at 160, which is not how they were written.
    Bytes inner(16);
    EXPECT_EQ(usf.ReadMemory(1316, 16, inner.data()), 0);
    EXPECT_NE(inner, slice(c.zone, 16, 16));
}

// The same zone written under two seeds is stored differently and read back
// the same.
TEST_F(UsfTest, SeedChangesTheStoredBytes) {
    UsfContent c;
    const auto a = path("a.usf"), b = path("b.usf");
    LoginTypeUSF ua, ub;
    build(ua, a, c);
    build(ub, b, c);
    if (ua.seed() == ub.seed()) GTEST_SKIP() << "two creations picked the same seed";
    EXPECT_NE(slice(readFile(a), 144, 32), slice(readFile(b), 144, 32));
    Bytes za(32), zb(32);
    EXPECT_EQ(ua.ReadMemory(kMemServerTable, 32, za.data()), 0);
    EXPECT_EQ(ub.ReadMemory(kMemServerTable, 32, zb.data()), 0);
    EXPECT_EQ(za, c.zone);
    EXPECT_EQ(zb, c.zone);
}

// ---- Opening and the check word ----

TEST_F(UsfTest, WrongSizesAreRefusedUnlessUnchecked) {
    UsfContent c;
    const auto file = path("size.usf");
    {
        LoginTypeUSF usf;
        build(usf, file, c);
    }
    const Bytes good = readFile(file);
    for (std::size_t size : {std::size_t{947}, std::size_t{949}, std::size_t{0}}) {
        Bytes changed = good;
        changed.resize(size, 0);
        writeFile(file, changed);
        LoginTypeUSF usf;
        usf.SetFileName(file.c_str());
        EXPECT_EQ(usf.OpenDevice(0), 1) << size;
        EXPECT_FALSE(usf.isOpen());
        EXPECT_EQ(usf.OpenDevice(LoginTypeUSF::kOpenUnchecked), 0) << size;
        EXPECT_TRUE(usf.isOpen());
    }
    LoginTypeUSF missing;
    missing.SetFileName(path("none.usf").c_str());
    EXPECT_EQ(missing.OpenDevice(0), ENOENT);
}

// A body change that WriteHeader has not covered is detected exactly when
// the new body CRC differs from the stored one where the header CRC has a 1
// (the check word is the AND of the two).
TEST_F(UsfTest, BodyChangeIsDetectedWhereTheHeaderCrcHasOnes) {
    UsfContent c;
    const auto file = path("crc.usf");
    {
        LoginTypeUSF usf;
        build(usf, file, c);
    }
    const Bytes good = readFile(file);
    Bytes header(28, 0);
    header[0] = good[0];
    header[1] = good[1];
    std::memcpy(header.data() + 2, "USFgFile11", 10);
    const std::uint32_t a = bitwiseCrc(header);
    const std::uint32_t b = bitwiseCrc(slice(good, 32, 916));

    int detected = 0, missed = 0;
    for (std::size_t offset : {32u, 100u, 200u, 512u, 700u, 947u}) {
        for (std::uint8_t flip : {0x01, 0x80, 0x5A}) {
            Bytes changed = good;
            changed[offset] ^= flip;
            writeFile(file, changed);
            const std::uint32_t b2 = bitwiseCrc(slice(changed, 32, 916));
            const bool expectDetected = (a & b2) != (a & b);
            LoginTypeUSF usf;
            usf.SetFileName(file.c_str());
            EXPECT_EQ(usf.OpenDevice(0), expectDetected ? 1 : 0) << offset << " ^ " << int(flip);
            (expectDetected ? detected : missed)++;
        }
    }
    EXPECT_GT(detected, 0);
    // A change of one body byte can only go unseen by the weakened check.
    writeFile(file, good);
    LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    EXPECT_EQ(usf.OpenDevice(0), 0);
}

TEST_F(UsfTest, HeaderDamageIsDetected) {
    UsfContent c;
    const auto file = path("hdr.usf");
    {
        LoginTypeUSF usf;
        build(usf, file, c);
    }
    const Bytes good = readFile(file);
    for (std::size_t offset : {0u, 1u, 2u, 9u, 10u, 13u, 20u, 28u, 31u}) {
        Bytes changed = good;
        changed[offset] ^= 0x01;
        writeFile(file, changed);
        LoginTypeUSF usf;
        usf.SetFileName(file.c_str());
        EXPECT_EQ(usf.OpenDevice(0), 1) << offset;
    }
}

// After a write, the file opens only once WriteHeader covered it.
TEST_F(UsfTest, WritesNeedWriteHeader) {
    UsfContent c;
    const auto file = path("seal.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    Bytes zone = pattern(32, 0x77);
    ASSERT_EQ(usf.WriteMemory(kMemZoneTable, 32, zone.data()), 0);
    ASSERT_FALSE(usf.WriteHeader());
    usf.CloseDevice();
    ASSERT_EQ(usf.OpenDevice(0), 0);
    Bytes back(32);
    EXPECT_EQ(usf.ReadMemory(kMemServerTable, 32, back.data()), 0);
    EXPECT_EQ(back, zone);
}

// ---- Key derivation ----

TEST_F(UsfTest, PinCountsByItsFirst16BytesAndLongPinsAreRefused) {
    UsfContent c;
    c.pin = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes
    const auto file = path("pin.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    usf.CloseDevice();
    ASSERT_EQ(usf.OpenDevice(0), 0);

    const struct {
        std::string pin;
        bool sameKey;
    } cases[] = {{"ABCDEFGHIJKLMNOP", true},
                 {"ABCDEFGHIJKLMNOPxyz", true},
                 {"ABCDEFGHIJKLMNO", false},
                 {"abcdefghijklmnop", false}};
    for (const auto& k : cases) {
        ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(k.pin.data()), int(k.pin.size())),
                  0);
        Bytes kv(16);
        // A wrong PIN is not refused: it decrypts to other bytes.
        EXPECT_EQ(usf.GetKV(2, kv.data()), 0);
        EXPECT_EQ(kv == c.kv2, k.sameKey) << k.pin;
    }

    const std::string tooLong(256, 'x');
    EXPECT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(tooLong.data()), 256), -1);
    EXPECT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(tooLong.data()), -1), -1);
    // 256 + 16 would narrow to 16 bytes of a valid-looking PIN.
    const std::string narrowed = c.pin + std::string(256, 'y');
    EXPECT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(narrowed.data()), 16 + 256), -1);
    const std::string maximal(255, 'z');
    EXPECT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(maximal.data()), 255), 0);
}

// Closing wipes the PIN and the file key: after a reopen the key values
// decrypt only once the PIN is given again.
TEST_F(UsfTest, CloseForgetsTheKey) {
    UsfContent c;
    LoginTypeUSF usf;
    build(usf, path("wipe.usf"), c);
    usf.CloseDevice();
    ASSERT_EQ(usf.OpenDevice(0), 0);
    Bytes kv(16);
    EXPECT_EQ(usf.GetKV(2, kv.data()), 0);
    EXPECT_NE(kv, c.kv2);
    ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(c.pin.data()), int(c.pin.size())), 0);
    EXPECT_EQ(usf.GetKV(2, kv.data()), 0);
    EXPECT_EQ(kv, c.kv2);
}

// The cipher handle outlives the open file: after a close its key schedule
// must be that of the wiped key, not the file key. Checked by encrypting one
// block with the handle as it stands against a fresh handle keyed with zeros.
TEST_F(UsfTest, CloseClearsTheKeyInsideTheCipherHandle) {
    auto encryptAsItStands = [](crypto::CryptoHandle* h) {
        std::int32_t op = crypto::OP_ENCRYPT, opLength = sizeof op;
        EXPECT_EQ(crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_OPERATION, &op, &opLength),
                  crypto::CRLIB_OK);
        Bytes block(16, 0x5A);
        std::uint8_t* out = nullptr;
        std::int32_t outLength = 0;
        EXPECT_EQ(crypto::crlib_transform(h, block.data(), 16, &out, &outLength), crypto::CRLIB_OK);
        Bytes result(out, out + std::max(outLength, 0));
        std::free(out);
        return result;
    };
    crypto::CryptoHandle* zeroKeyed = nullptr;
    ASSERT_EQ(crypto::crlib_create_handle(&zeroKeyed, "vesk2fast"), crypto::CRLIB_OK);
    std::int32_t mode = crypto::MODE_ECB, modeLength = sizeof mode;
    crypto::crlib_control(zeroKeyed, crypto::CTRL_SET, crypto::CTRL_MODE, &mode, &modeLength);
    Bytes zeros(LoginTypeUSF::kFileKeySize, 0);
    std::int32_t keyLength = zeroKeyed->descriptor->keySize;
    ASSERT_EQ(crypto::crlib_control(zeroKeyed, crypto::CTRL_SET, crypto::CTRL_KEY, zeros.data(), &keyLength),
              crypto::CRLIB_OK);
    const Bytes expected = encryptAsItStands(zeroKeyed);
    crypto::crlib_remove_handle(zeroKeyed);

    UsfContent c;
    LoginTypeUSF usf;
    build(usf, path("schedule.usf"), c);
    ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(c.pin.data()), int(c.pin.size())), 0);
    Bytes kv(16);
    ASSERT_EQ(usf.GetKV(2, kv.data()), 0);
    ASSERT_EQ(kv, c.kv2);
    ASSERT_NE(usf.cipherHandleForTest(), nullptr);
    EXPECT_NE(encryptAsItStands(usf.cipherHandleForTest()), expected);  // the file key is in use
    usf.CloseDevice();
    EXPECT_EQ(encryptAsItStands(usf.cipherHandleForTest()), expected);
}

// ---- Refused and failing transfers ----

TEST_F(UsfTest, TransfersOutsideTheFileOrMapFail) {
    UsfContent c;
    const auto file = path("bounds.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    const Bytes before = readFile(file);
    Bytes big(400, 0xEE);
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"free write of 261", [&] { return usf.WriteFreeMemory(4096, 261, big.data()); }},
        {"free read of 261", [&] { return usf.ReadFreeMemory(4096, 261, big.data()); }},
        {"flag read of 293", [&] { return usf.ReadMemory(1800, 293, big.data()); }},
        {"read past the end", [&] { return usf.ReadMemory(2100, 8, big.data()); }},
        {"write of an unmapped id", [&] { return usf.WriteMemory(1816, 1, big.data()); }},
        {"write of the read id", [&] { return usf.WriteMemory(1332, 4, big.data()); }},
        {"policy-file id", [&] { return usf.WriteMemory(5150, 4, big.data()); }},
        {"negative length", [&] { return usf.WriteMemory(1300, -1, big.data()); }},
        {"salt longer than 64", [&] { return usf.WriteSalt(big.data(), 65); }},
    };
    for (const auto& k : cases) EXPECT_EQ(k.call(), -1) << k.what;
    EXPECT_EQ(usf.ReadSalt(big.data(), 917), -1);
    EXPECT_EQ(readFile(file), before);

    // The edges themselves are fine.
    Bytes area(292);
    EXPECT_EQ(usf.ReadFreeMemory(4096, 260, area.data()), 0);
    EXPECT_EQ(usf.ReadMemory(1800, 292, area.data()), 0);
}

// A file cut short under an open object: reads and writes that reach past
// its end report failure instead of success.
TEST_F(UsfTest, ShortTransfersAreFailures) {
    UsfContent c;
    const auto file = path("short.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    ASSERT_EQ(::truncate(file.c_str(), 600), 0);
    Bytes buffer(192);
    EXPECT_EQ(usf.ReadFreeMemory(4096, 192, buffer.data()), -1);
    EXPECT_EQ(usf.ReadMemory(1800, 1, buffer.data()), -1);
    EXPECT_TRUE(usf.WriteHeader());
    EXPECT_TRUE(usf.CheckHeader());
    // Reads inside what is left still work.
    EXPECT_EQ(usf.GetPINPolicy(buffer.data()), 0);
    EXPECT_EQ(slice(buffer, 0, 3), c.policy);
    ASSERT_EQ(::truncate(file.c_str(), 100), 0);
    EXPECT_EQ(usf.GetKV(2, buffer.data()), 1);
    EXPECT_EQ(usf.GetModuleSerial(buffer.data()), 1);
    EXPECT_EQ(usf.SetPINPolicy(c.policy.data()), 0);  // a write may extend the file

    LoginTypeUSF closed;
    EXPECT_EQ(closed.ReadMemory(1300, 32, buffer.data()), -1);
    EXPECT_EQ(closed.ReadSalt(buffer.data(), 64), -1);
    EXPECT_EQ(closed.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), -1);
    EXPECT_TRUE(closed.WriteHeader());
}

TEST_F(UsfTest, ReadOfFreshMemoryFillsWithFiveFirst) {
    // ReadMemory fills the caller's buffer with 5 before reading; on a
    // refused read the buffer shows it.
    LoginTypeUSF usf;
    Bytes buffer(8, 0);
    EXPECT_EQ(usf.ReadMemory(1300, 8, buffer.data()), -1);
    EXPECT_EQ(buffer, Bytes(8, 5));
}

// The builder writes the PIN rules and the forced-PIN-change flag too: an
// unwritten field reads back as whatever its scrambled bytes decrypt to under
// the file's key, which made a built file demand a random minimum PIN length
// or a PIN change.
TEST_F(UsfTest, BuiltFileReadsBackItsPinPolicyAndNoForcedChange) {
    struct Case {
        const char* pin;
        std::array<std::uint8_t, LoginTypeUSF::kPinPolicySize> policy;
    };
    const Case cases[] = {
        {"97531", {0, 0, 0}}, {"24680", {0, 0, 0}}, {"a longer PIN", {0, 0, 0}}, {"97531", {8, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        UsfContents contents;
        contents.pinPolicy = c.policy;
        contents.moduleName = "HOME";
        std::string error;
        const auto file = path("built.usf");
        ASSERT_TRUE(buildUsf(file, c.pin, contents, error)) << error;
        LoginTypeUSF usf;
        usf.SetFileName(file.c_str());
        ASSERT_EQ(usf.OpenDevice(0), 0);
        ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(c.pin), static_cast<int>(std::strlen(c.pin))),
                  0);
        std::array<std::uint8_t, LoginTypeUSF::kPinPolicySize> read{0xEE, 0xEE, 0xEE};
        ASSERT_EQ(usf.GetPINPolicy(read.data()), 0);
        EXPECT_EQ(read, c.policy);
        std::uint8_t forced = 0xEE;
        ASSERT_EQ(usf.ReadMemory(kMemForcePinChange, 1, &forced), 0);
        EXPECT_EQ(forced, 0);
        usf.CloseDevice();
    }
}

TEST_F(UsfTest, KeyValueSlotsAndSerialPlaces) {
    UsfContent c;
    const auto file = path("kv.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    const struct {
        int slot;
        std::size_t offset;
    } cases[] = {{2, 96}, {3, 112}, {7, 96}, {0x103, 112}, {0x203, 112}, {0, 96}};
    std::uint8_t start = 0;
    for (const auto& k : cases) {
        const Bytes before = readFile(file);
        const Bytes value = pattern(16, start += 16);
        ASSERT_EQ(usf.SetKV(k.slot, value.data()), 0);
        const Bytes after = readFile(file);
        for (std::size_t o = 0; o < after.size(); ++o) {
            if (o < k.offset || o >= k.offset + 16) {
                ASSERT_EQ(after[o], before[o]) << "slot " << k.slot << " @" << o;
            }
        }
        EXPECT_NE(slice(after, k.offset, 16), slice(before, k.offset, 16)) << k.slot;
    }
    // SetModuleSerial encrypts the caller's buffer in place.
    Bytes field = pattern(16, 1);
    ASSERT_EQ(usf.SetModuleSerial(field.data()), 0);
    EXPECT_EQ(slice(readFile(file), 128, 16), field);
    EXPECT_NE(field, pattern(16, 1));
}

TEST_F(UsfTest, ModuleNameConversions) {
    LoginTypeUSF usf;
    UsfContent c;
    build(usf, path("name.usf"), c);
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Bob", "Bob"},
        {"EightChr", "EightChr"},
        {"NineChars", "NineChar"},  // 8 characters are kept
        {"Caf\xe9", "Caf\xe9"},     // windows-1252 e-acute
        {"\x80uro", "\x80uro"},     // the euro sign, U+20AC
    };
    for (const auto& k : cases) {
        ASSERT_EQ(usf.SetModuleName(k.in.c_str()), 0);
        char out[32] = {};
        ASSERT_EQ(usf.GetModuleName(out), 0);
        EXPECT_EQ(std::string(out), k.out) << k.in;
    }
    // Stored as UTF-16LE under the stream of the seed: the euro sign is 0x20AC.
    ASSERT_EQ(usf.SetModuleName("\x80x"), 0);
    const Bytes file = readFile(path("name.usf"));
    std::uint32_t state = seedOf(file);
    Bytes plain(16);
    for (std::size_t i = 0; i < 16; ++i) {
        state = state * 214013u + 2531011u;
        plain[i] = static_cast<std::uint8_t>(file[496 + i] ^ (((state >> 16) & 0x7FFF) % 255));
    }
    EXPECT_EQ(plain, (Bytes{0xAC, 0x20, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UsfTest, SetFileNameKeepsExactlyTheLastPath) {
    LoginTypeUSF usf;
    usf.SetFileName("/a/very/long/path/name.usf");
    usf.SetFileName("/b.usf");
    EXPECT_EQ(usf.fileName(), "/b.usf");
    const std::string tooLong(2000, 'p');
    usf.SetFileName(tooLong.c_str());
    EXPECT_EQ(usf.fileName().size(), 1023u);
}

TEST_F(UsfTest, CreateFileReportsAnUncreatableFile) {
    LoginTypeUSF usf;
    usf.SetFileName(path("missing-dir/x.usf").c_str());
    EXPECT_EQ(usf.CreateFile(), 1);
    usf.SetFileName(path("ok.usf").c_str());
    ASSERT_EQ(usf.CreateFile(), 0);
    const Bytes created = readFile(path("ok.usf"));
    ASSERT_EQ(created.size(), 948u);
    for (auto b : created) ASSERT_LE(b, 254);
    EXPECT_LE(usf.seed() & 0xFF, 254);
    EXPECT_LE(usf.seed() >> 8, 254);
    // Until WriteHeader it has no valid header.
    EXPECT_EQ(usf.OpenDevice(0), 1);
    EXPECT_EQ(usf.OpenDevice(LoginTypeUSF::kOpenUnchecked), 0);
}

}  // namespace
}  // namespace corvan::token::testing
