#include "policy/policy_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "policy/tests/policy_test_util.h"

namespace corvan::policy {
namespace {

using testutil::kGoldenPassword;
using testutil::TempDir;

std::filesystem::path writeConf(const TempDir& dir, const std::string& text) {
    const auto path = dir.path() / "corvan.conf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(PolicySettings, DefaultIsTheShippedPassword) {
    EXPECT_EQ(PolicySettings().envelopePassword(), kGoldenPassword);
}

// The shipped configuration file carries the same value, and its blank, '%',
// '&', '!' and trailing ';' come through the ini parser unchanged.
TEST(PolicySettings, ShippedConfigurationRoundTripsExactly) {
    const auto shipped =
        std::filesystem::path(CORVAN_TEST_DATA_DIR) / ".." / ".." / ".." / "etc" / "corvan.conf";
    ASSERT_TRUE(std::filesystem::exists(shipped));
    PolicySettings s = PolicySettings::loadFrom(shipped);
    s.setEnvelopePassword("something else first");
    s = PolicySettings::loadFrom(shipped);
    EXPECT_EQ(s.envelopePassword(), kGoldenPassword);
}

TEST(PolicySettings, ValuesFromTheFile) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"[policy]\nenvelope_password = Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;\n", kGoldenPassword},
        {"[policy]\r\nenvelope_password=Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;\r\n", kGoldenPassword},
        {"[POLICY]\nENVELOPE_PASSWORD = other ; not a comment\n", "other ; not a comment"},
        {"[policy]\nenvelope_password = \"  blanks kept  \"\n", "  blanks kept  "},
        {"[policy]\n; envelope_password = commented out\n", kGoldenPassword},
        {"[other]\nenvelope_password = elsewhere\n", kGoldenPassword},
        {"", kGoldenPassword},
    };
    for (const auto& c : cases) {
        TempDir dir;
        EXPECT_EQ(PolicySettings::loadFrom(writeConf(dir, c.text)).envelopePassword(), c.expected) << c.text;
    }
    EXPECT_EQ(PolicySettings::loadFrom("/nonexistent/corvan.conf").envelopePassword(), kGoldenPassword);
}

TEST(PolicySettings, ConfigPathFromEnvironment) {
    const char* old = std::getenv("CORVAN_CONF");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("CORVAN_CONF", "/tmp/some/corvan.conf", 1);
    EXPECT_EQ(PolicySettings::configPath(), "/tmp/some/corvan.conf");
    ::unsetenv("CORVAN_CONF");
    EXPECT_EQ(PolicySettings::configPath(), "/etc/corvan/corvan.conf");
    if (old != nullptr) ::setenv("CORVAN_CONF", saved.c_str(), 1);
}

}  // namespace
}  // namespace corvan::policy
