// The converter over a simulated Tovi2 token: a token laid out as version 3
// through the real library, converted to version 4 and back, read back
// through the library afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "client/settings/module_conversion.h"
#include "client/settings/module_converter.h"
#include "client/settings/network_records.h"
#include "common/common_tools.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"

namespace corvan::client::settings {
namespace {

class ConverterOnSimulatedTovi2 : public token::testing::Tovi2Tokens {
protected:
    // The token library keys its memory with the first 16 bytes of the code.
    platform::SecureBytes accessCode() const {
        platform::SecureBytes code(32, 0xA5);
        std::memcpy(code.data(), token::testing::kAccessKeyText, 16);
        return code;
    }

    std::vector<std::string> run(ConvertJob job) {
        std::vector<std::string> lines;
        ModuleConverter converter(
            [](int kind) -> std::unique_ptr<token::LoginType> {
                if (kind == token::kKindTovi2) return std::make_unique<token::LoginTypeTovi2>();
                return std::make_unique<token::LoginTypeTovi3>();
            },
            [&](const std::string& text, LogColour) { lines.push_back(text); }, accessCode());
        std::atomic<bool> stop{false};
        converter.run(job, platform::SecretString(token::testing::kUserPin), stop);
        return lines;
    }
};

TEST_F(ConverterOnSimulatedTovi2, ThreeToFourAndBack) {
    attachTovi2();
    {
        // Lay the token out as version 3.
        token::LoginTypeTovi2 login;
        ASSERT_EQ(login.OpenDevice(0), 0);
        ASSERT_EQ(login.VerifyUserPIN(token::testing::u8(token::testing::kUserPin), 6), 0);
        ServerTableV3Bytes v3 = emptyServerTableV3();
        ServerEntryV3 e = ServerEntryV3::empty();
        e.setUserId(300);
        e.setAddressText("10.0.0.1");
        e.setFlags(0x10);
        e.setPort(999);
        std::memcpy(v3.data(), e.bytes.data(), 32);
        ASSERT_EQ(login.WriteMemory(token::kMemServerTable, 512, v3.data()), 0);
        EngineConfigV3 config;
        platform::storeLe16(config.data() + 18, 4500);
        ASSERT_EQ(login.WriteFreeMemory(token::kMemEngineConfig, EngineConfigV3::kSize, config.data()), 0);
        const std::uint8_t none[4] = {};
        ASSERT_EQ(login.WriteMemoryWithKey(token::kMemVersionMark, 4, accessCode().data(), none), 0);
        login.CloseDevice();
    }
    const std::vector<std::string> to4 = {"----------Converting module 3-->4 start----------",
                                          "Open device OK.",
                                          "User login OK.",
                                          "Read user memory OK.",
                                          "Write zone info OK.",
                                          "Write server info OK.",
                                          "Module was converted successfully."};
    EXPECT_EQ(run(ConvertJob::ThreeToFour), to4);
    {
        token::LoginTypeTovi2 login;
        ASSERT_EQ(login.OpenDevice(0), 0);
        ASSERT_EQ(login.VerifyUserPIN(token::testing::u8(token::testing::kUserPin), 6), 0);
        ModuleVersionMark mark;
        ASSERT_EQ(login.ReadMemoryWithKey(token::kMemVersionMark, 4, accessCode().data(), mark.bytes.data()),
                  0);
        EXPECT_TRUE(mark.isVersion4());
        ZoneTableBytes zones{};
        ASSERT_EQ(login.ReadFreeMemory(token::kMemZoneTable, 224, zones.data()), 0);
        const ZoneEntry zone2(zones.data() + 32);
        EXPECT_EQ(zone2.number(), 2);
        EXPECT_EQ(zone2.nameText(), "Corvan Zone2");
        ServerTableBytes servers{};
        ASSERT_EQ(login.ReadMemory(token::kMemServerTable, 320, servers.data()), 0);
        ServerEntry first;
        std::memcpy(first.bytes.data(), servers.data(), 20);
        EXPECT_EQ(common::dottedQuadText(first.address()), "10.0.0.1");
        common::EngineConfig config;
        ASSERT_EQ(login.ReadFreeMemory(token::kMemEngineConfig, 192, config.data()), 0);
        EXPECT_EQ(config.port(), 4500);
        EXPECT_EQ(config.poolNetwork(), common::EngineConfig::kDefaultPoolNetwork);
        std::uint8_t lock = 1;
        ASSERT_EQ(login.ReadMemory(token::kMemSettingsLock, 1, &lock), 0);
        EXPECT_EQ(lock, 0);
        login.CloseDevice();
    }
    // Refused a second time, then converted back.
    EXPECT_EQ(run(ConvertJob::ThreeToFour).back(), "The module is  Corvan client version 4.");
    const std::vector<std::string> to3 = {"----------Converting module 4-->3 start----------",
                                          "Open device OK.",
                                          "User login OK.",
                                          "Read zone info OK.",
                                          "Read server info OK.",
                                          "Write user memory OK.",
                                          "Module was converted successfully."};
    EXPECT_EQ(run(ConvertJob::FourToThree), to3);
    token::LoginTypeTovi2 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ASSERT_EQ(login.VerifyUserPIN(token::testing::u8(token::testing::kUserPin), 6), 0);
    ServerTableV3Bytes back{};
    ASSERT_EQ(login.ReadMemory(token::kMemServerTable, 512, back.data()), 0);
    ServerEntryV3 e;
    std::memcpy(e.bytes.data(), back.data(), 32);
    EXPECT_EQ(e.addressText(), "10.0.0.1");
    EXPECT_EQ(e.userId(), 300);
    EXPECT_EQ(e.word30(), 784);
    login.CloseDevice();
}

TEST_F(ConverterOnSimulatedTovi2, NoTokenAttached) {
    EXPECT_EQ(run(ConvertJob::ThreeToFour),
              (std::vector<std::string>{"----------Converting module 3-->4 start----------",
                                        "Module not found. Please connect module and try again."}));
}

}  // namespace
}  // namespace corvan::client::settings
