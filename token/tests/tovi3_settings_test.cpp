#include "token/tovi3/tovi3_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "token/login_type.h"
#include "token/tovi3/login_type_tovi3.h"

// The configuration file shipped with the sources.
#define CORVAN_SOURCE_ETC CORVAN_TEST_DATA_DIR "/../../../etc"

namespace corvan::token {
namespace {

TEST(Tovi3Settings, ParsedFromTheConfigurationSection) {
    Tovi3Settings s;
    ASSERT_TRUE(
        Tovi3ParseSettings("[Other]\nsm_key = 00\n"
                           "[tovi3]\n; comment\n"
                           "sm_key = 000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F\n"
                           "identification_constant = ABCD1234\n"
                           "pin_change_factory_value = prairie\n",
                           s));
    ASSERT_EQ(s.smKey.size(), 32u);
    EXPECT_EQ(s.smKey[0], 0x00);
    EXPECT_EQ(s.smKey[31], 0x1F);
    ASSERT_TRUE(s.identification);
    EXPECT_EQ(std::string(s.identification->begin(), s.identification->end()), "ABCD1234");
    ASSERT_TRUE(s.factoryValue);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.factoryValue->data()), 8),
              std::string("prairie\0", 8));
}

TEST(Tovi3Settings, MalformedValuesKeepWhatWasSet) {
    // Nothing is built in: every value comes from the configuration file.
    const Tovi3Settings empty;
    EXPECT_TRUE(empty.smKey.empty());
    EXPECT_FALSE(empty.identification);
    EXPECT_FALSE(empty.factoryValue);

    struct Case {
        const char* text;
    } cases[] = {
        {"[tovi3]\nsm_key = 0001\n"},
        {"[tovi3]\nsm_key = zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"},
        {"[tovi3]\nidentification_constant = SHORT\n"},
        {"[tovi3]\npin_change_factory_value = Prairie\n"},
        {"[tovi3]\npin_change_factory_value = prairies\n"},
    };
    for (const Case& c : cases) {
        Tovi3Settings s;
        ASSERT_TRUE(Tovi3ParseSettings("[tovi3]\npin_change_factory_value = prairie\n", s));
        EXPECT_FALSE(Tovi3ParseSettings(c.text, s)) << c.text;
        EXPECT_TRUE(s.smKey.empty());
        EXPECT_FALSE(s.identification);
        ASSERT_TRUE(s.factoryValue);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.factoryValue->data()), 8),
                  std::string("prairie\0", 8));
    }
    // The shipped file leaves the secrets empty and holds the factory value.
    std::ifstream shippedFile(CORVAN_SOURCE_ETC "/corvan.conf");
    ASSERT_TRUE(shippedFile);
    std::stringstream text;
    text << shippedFile.rdbuf();
    Tovi3Settings shipped;
    shipped.smKey.assign(32, 1);
    EXPECT_TRUE(Tovi3ParseSettings(text.str(), shipped));
    EXPECT_TRUE(shipped.smKey.empty());
    EXPECT_FALSE(shipped.identification);
    ASSERT_TRUE(shipped.factoryValue);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shipped.factoryValue->data()), 8),
              std::string("prairie\0", 8));
    // An empty value unsets.
    EXPECT_TRUE(Tovi3ParseSettings("[tovi3]\npin_change_factory_value =\n", shipped));
    EXPECT_FALSE(shipped.factoryValue);
}

TEST(Tovi3PinMessages, RetryCountOnlyFor63Cx) {
    const std::string retries =
        "Your PIN will be blocked after [%1] more unsuccessful retries.\nRepeated failure may lock the "
        "token.";
    const std::string wrong = "The entered PIN is incorrect.\n Repeated failure may lock the token.";
    struct Case {
        int kind, result;
        std::string text;
        int tries;
    } cases[] = {
        {kKindTovi3, 0x63C2, retries, 2},
        {kKindTovi3, 0x63C0, retries, 0},
        {kKindTovi3, 0x6983, "Your PIN is blocked.", -1},
        {kKindTovi3, 4155, "Error finding proper module.", -1},
        {kKindTovi3, 0x6A82, wrong, -1},
        {kKindTovi3, 4133, wrong, -1},
        {kKindTovi3, 0x163C2, wrong, -1},
        {kKindTovi2, 0x63C2, wrong, 2},
        {kKindUSF, 1, wrong, -1},
        {kKindTovi3, 0, "", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifyUserPinMessageFormat(c.kind, c.result), c.text) << std::hex << c.result;
        EXPECT_EQ(VerifyUserPinRetries(c.result), c.tries) << std::hex << c.result;
    }
}

}  // namespace
}  // namespace corvan::token
