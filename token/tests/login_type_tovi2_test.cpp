#include "token/tovi2/login_type_tovi2.h"

#include <cstring>
#include <functional>
#include <numeric>

#include "token/memory_map.h"
#include "token/tests/login_type_scenario.h"
#include "token/tests/tovi2_fixture.h"

namespace corvan::token {
namespace {

using testing::Blk;
using testing::Tovi2Tokens;
using testing::u8;

TEST(LoginTypeTovi2Constants, AnswerWithoutAToken) {
    LoginTypeTovi2 login;
    uint8_t b[16] = {};
    char t[kTovi2ErrorTextCapacity] = {};  // the room GetErrorText may fill
    struct Case {
        const char* name;
        std::function<int()> call;
        int expect;
    };
    const Case cases[] = {
        {"Reserved3", [&] { return login.Reserved3(7); }, 0},
        {"SetAttachCallback", [&] { return login.SetAttachCallback(nullptr, nullptr); }, 0},
        {"SetDetachCallback", [&] { return login.SetDetachCallback(nullptr, nullptr); }, 0},
        {"Reserved9", [&] { return login.Reserved9(1, 2); }, 0},
        {"Reserved10", [&] { return login.Reserved10(1, 2); }, 0},
        {"ChangeMasterPIN", [&] { return login.ChangeMasterPIN("a", "b"); }, 0},
        {"ChangeUserPIN", [&] { return login.ChangeUserPIN("a", "b"); }, 0},
        {"ChangePIN1", [&] { return login.ChangePIN1("a", "b"); }, 0},
        {"VerifyPIN1", [&] { return login.VerifyPIN1(b, 4); }, 0},
        {"Reserved36", [&] { return login.Reserved36(1, 2, 3); }, 0},
        {"GetMemoryInfo", [&] { return login.GetMemoryInfo(1, 2); }, 0},
        {"Reserved39", [&] { return login.Reserved39(1); }, 0},
        {"Reserved40", [&] { return login.Reserved40(1); }, 0},
        {"GetLibraryVersion", [&] { return login.GetLibraryVersion(); }, 0},
        {"UnblockUserPIN", [&] { return login.UnblockUserPIN("a", "b"); }, 0},
        {"ChangePUK", [&] { return login.ChangePUK("a", "b"); }, 0},
        {"SetPINPolicy", [&] { return login.SetPINPolicy(b); }, 1},
        {"GetPINPolicy", [&] { return login.GetPINPolicy(b); }, 1},
        {"GetType", [&] { return login.GetType(); }, 2},
        {"CreateFile", [&] { return login.CreateFile(); }, -1},
        {"GetKV", [&] { return login.GetKV(2, b); }, -1},
        {"SetModuleSerial", [&] { return login.SetModuleSerial(b); }, -1},
        {"WriteHeader", [&] { return login.WriteHeader() ? 1 : 0; }, 0},
        {"CheckHeader", [&] { return login.CheckHeader() ? 1 : 0; }, 0},
        {"DecryptField", [&] { return login.DecryptField(b, 16) ? 1 : 0; }, 1},
        {"EncryptField", [&] { return login.EncryptField(b, 16) ? 1 : 0; }, 1},
        {"GetModuleCount", [&] { return login.GetModuleCount(); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expect) << c.name;
    login.SetFileName("/nowhere");
    login.DeriveKey();
    login.GetErrorText(kT2PinTooLong, t);
    EXPECT_STREQ(t, "Pin length is restricted to 16 byte!");
    auto* tovi = static_cast<CTovi*>(login.GetDevice());
    ASSERT_NE(tovi, nullptr);
    EXPECT_EQ(tovi->GetLibraryVersion(), 0x201);
}

// A session of the client through the login interface: open, PIN, the
// areas of the memory map, key values and the token's cipher.
TEST_F(Tovi2Tokens, LoginTypeScenario) {
    const std::string path = attachTovi2();
    LoginTypeTovi2 login;
    LoginType& m = login;
    EXPECT_EQ(m.GetType(), kKindTovi2);
    EXPECT_EQ(m.GetModuleCount(), 1);
    ASSERT_EQ(m.OpenDevice(0), 0);
    uint8_t serial[6];
    ASSERT_EQ(m.GetModuleSerial(serial), 0);
    EXPECT_EQ(serial[0], 'T');

    EXPECT_EQ(m.VerifyUserPIN(u8("999999"), 6), kT2LogonFailure);
    // A length the 8-bit argument cannot hold is refused, never cut down to
    // a length that would match: 262 would narrow to 6.
    std::string padded = std::string(testing::kUserPin) + std::string(256, 'x');
    EXPECT_EQ(m.VerifyUserPIN(u8(padded.c_str()), 262), kT2PinTooLong);
    EXPECT_EQ(m.VerifyUserPIN(u8(padded.c_str()), 17), kT2PinTooLong);
    EXPECT_EQ(m.VerifyUserPIN(u8(padded.c_str()), -1), kT2InvalidParameter);
    EXPECT_EQ(m.SetUserPIN(u8(padded.c_str()), 262), kT2PinTooLong);
    ASSERT_EQ(m.VerifyMasterPIN(u8(testing::kMasterPin), 16), 0);

    const testing::ScenarioArea areas[] = {
        {"server table", kMemServerTable, 320, 0},     {"forced PIN change", kMemForcePinChange, 1, 0}, {"version mark", kMemVersionMark, 4, 3},
        {"settings lock", kMemSettingsLock, 1, 0},      {"zone table", kMemZoneTable, 224, 1},      {"PIN policy", kMemPinPolicy, 4, 1},
        {"EngineConfig", kMemEngineConfig, 192, 1},     {"policies 0/1", kMemPolicyList0Apply1, 1409, 1},   {"policies 0/2", 5150, 1409, 0},
        {"no-key start", 0, 16, 2},
    };
    const Blk key = testing::blk("00112233445566778899aabbccddeeff");
    testing::checkAreasRoundTrip(m, areas, key.data());
    // The keyed read without a key is the read with the library's access key.
    std::vector<uint8_t> viaNull(320), viaAccess(320);
    ASSERT_EQ(m.ReadMemoryWithKey(1300, 320, nullptr, viaNull.data()), 0);
    ASSERT_EQ(m.ReadMemory(1300, 320, viaAccess.data()), 0);
    EXPECT_EQ(viaNull, viaAccess);

    const Blk value = testing::blk("2b7e151628aed2a6abf7158809cf4f3c");
    const Blk plain = testing::blk("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_EQ(m.SetKV(2, value.data()), 0);
    Blk out{};
    ASSERT_EQ(m.EncryptBlock(2, plain.data(), out.data(), 12345), 0);  // the length is not used
    EXPECT_EQ(out, testing::refAes(value, plain));
    ASSERT_EQ(m.DecryptBlock(2, out.data(), out.data(), 0), 0);
    EXPECT_EQ(out, plain);
    // Slots are narrowed to 8 bits: 258 is slot 2.
    ASSERT_EQ(m.EncryptBlock(258, plain.data(), out.data(), 16), 0);
    EXPECT_EQ(out, testing::refAes(value, plain));
    ASSERT_EQ(m.SetKV16(1, value.data()), 0);
    ASSERT_EQ(m.EncryptBlock16(1, plain.data(), out.data()), 0);
    EXPECT_EQ(out, testing::refAes(value, plain));
    ASSERT_EQ(m.AesEncryptBlock(value.data(), plain.data(), out.data()), 0);
    EXPECT_EQ(out, testing::refAes(value, plain));

    ASSERT_EQ(m.SetModuleName("Tovi2 test"), 0);
    char name[32];
    ASSERT_EQ(m.GetModuleName(name), 0);
    EXPECT_STREQ(name, "Tovi2 test");
    ASSERT_EQ(m.SavePIN(u8(testing::kUserPin), 6, key.data()), 0);
    EXPECT_EQ(m.HasSavedPIN(), 0);
    EXPECT_EQ(m.VerifySavedPIN(key.data()), 0);
    uint8_t version = 0, i[4];
    ASSERT_EQ(m.GetModuleInfo(&version, &i[0], &i[1], &i[2], &i[3]), 0);
    EXPECT_EQ(version, 0x21);
    EXPECT_EQ(m.CheckModulePresence(), 0);
    ASSERT_EQ(m.CloseDevice(), 0);
    EXPECT_EQ(simCounter(path, sim::kT2SimFramingErrors), 0u);
    EXPECT_EQ(simCounter(path, sim::kT2SimProofFailures), 1u);  // the check after the wrong PIN
}

}  // namespace
}  // namespace corvan::token
