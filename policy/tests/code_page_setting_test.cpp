#include "common/code_page_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "common/settings.h"
#include "policy/module_policy_manager.h"
#include "policy/policy_text.h"
#include "policy/tests/fake_token_login.h"
#include "policy/tests/policy_test_util.h"

namespace corvan::policy {
namespace {

using common::ansiCodePageFrom;
using common::configuredAnsiCodePage;

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct ConfCase {
    const char* text;  // null: no file
    const char* expected;
};

TEST(CodePageSetting, ReadFromTheConfigurationFile) {
    testutil::TempDir dir;
    const auto file = dir.path() / "corvan.conf";
    const ConfCase cases[] = {
        {nullptr, "WINDOWS-1252"},
        {"[policy]\nenvelope_password = x\n", "WINDOWS-1252"},
        {"[general]\nansi_codepage = ISO-8859-7\n", "ISO-8859-7"},
        {"[General]\r\nANSI_CODEPAGE = windows-1250\r\n", "windows-1250"},
        {"[general]\nansi_codepage =\n", "WINDOWS-1252"},
        {"[general]\nother = 1\n[tovi2]\nansi_codepage = KOI8-R\n", "WINDOWS-1252"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        if (c.text != nullptr) std::ofstream(file, std::ios::binary) << c.text;
        EXPECT_EQ(ansiCodePageFrom(file), c.expected) << (c.text ? c.text : "(no file)");
    }

    // A malformed file is reported, not passed over.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[general]\nthis line is no setting\n";
    EXPECT_THROW(ansiCodePageFrom(file), common::SettingsError);

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[general]\nansi_codepage = ISO-8859-7\n";
    ScopedEnv conf("CORVAN_CONF", file.c_str());
    {
        ScopedEnv none("CORVAN_ANSI_CODEPAGE", nullptr);
        EXPECT_EQ(configuredAnsiCodePage(), "ISO-8859-7");
    }
    ScopedEnv over("CORVAN_ANSI_CODEPAGE", "KOI8-R");
    EXPECT_EQ(configuredAnsiCodePage(), "KOI8-R");
}

TEST(CodePageSetting, ShippedConfigurationNamesWindows1252) {
    ScopedEnv none("CORVAN_ANSI_CODEPAGE", nullptr);
    EXPECT_EQ(ansiCodePageFrom(CORVAN_SHIPPED_CONF), "windows-1252");
}

TEST(CodePageSetting, TextConversionsAndTheManagerUseTheSetting) {
    PolicyPublicStruct r;
    r.ID = 1;
    r.UserServerType = 1;
    r.ApplyTime = 1;
    r.ProtocolType = 6;
    setText(r.DestinationPrt, "\xC3\xA9");  // é, which Greek lacks

    auto serviceName = [&] {
        testutil::FakeTokenLogin token;
        ModulePolicyManager manager(&token);
        manager.addUserPolicy(r);
        PolicySrvStruct service{};
        EXPECT_TRUE(manager.getPolicyService(1, &service));
        return std::u16string(service.name);
    };
    {
        ScopedEnv latin("CORVAN_ANSI_CODEPAGE", "WINDOWS-1252");
        EXPECT_EQ(PolicyWizardCommon().toWideChars("\xC3\xA9"), u"\u00e9");
        EXPECT_EQ(AnsiCodePage().name(), "WINDOWS-1252");
        EXPECT_EQ(serviceName(), u"TCP:\u00e9");
    }
    {
        ScopedEnv greek("CORVAN_ANSI_CODEPAGE", "ISO-8859-7");
        EXPECT_EQ(PolicyWizardCommon().toWideChars("\xC3\xA9"), u"?");
        EXPECT_EQ(PolicyWizardCommon().toWideChars("\xCE\xB1"), u"\u03b1");  // α
        EXPECT_EQ(serviceName(), u"TCP:?");
    }
    ScopedEnv unknown("CORVAN_ANSI_CODEPAGE", "no-such-code-page");
    try {
        PolicyWizardCommon common;
        ADD_FAILURE() << "an unknown code page was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-code-page"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace corvan::policy
