#include "client/settings/converter_settings.h"

#include <gtest/gtest.h>

namespace corvan::client::settings {
namespace {

TEST(ModuleAccessCodeSetting, ReadFromTheConfiguration) {
    const std::string digits = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
    const auto good =
        readModuleAccessCode(common::Settings::parse("[client]\nmodule_access_code = " + digits + "\n"));
    ASSERT_EQ(good.code.size(), 32u);
    EXPECT_EQ(good.code[0], 0x00);
    EXPECT_EQ(good.code[15], 0xFF);
    EXPECT_EQ(good.code[16], 0xFF);
    EXPECT_EQ(good.code[31], 0x00);
    EXPECT_TRUE(good.error.empty());

    for (const char* bad : {"0011", "zz112233445566778899aabbccddeeffffeeddccbbaa99887766554433221100",
                            "00112233445566778899aabbccddeeffffeeddccbbaa9988776655443322110011"}) {
        const auto r = readModuleAccessCode(
            common::Settings::parse(std::string("[client]\nmodule_access_code = ") + bad));
        EXPECT_TRUE(r.code.empty()) << bad;
        EXPECT_NE(r.error.find("module_access_code"), std::string::npos) << bad;
        EXPECT_EQ(r.error.find(bad), std::string::npos) << "the value is never repeated";
    }
    EXPECT_TRUE(readModuleAccessCode(common::Settings()).code.empty());
    EXPECT_TRUE(readModuleAccessCode(common::Settings()).error.empty());
}

TEST(ModuleAccessCodeSetting, ShippedEmpty) {
    const auto shipped = common::Settings::load(CORVAN_SHIPPED_CONF);
    ASSERT_TRUE(shipped.has("client", "module_access_code"));
    const auto r = readModuleAccessCode(shipped);
    EXPECT_TRUE(r.code.empty());
    EXPECT_TRUE(r.error.empty());
}

}  // namespace
}  // namespace corvan::client::settings
