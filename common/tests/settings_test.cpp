#include "common/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/private_instance.h"

namespace corvan::common {
namespace {

// A temporary folder whose files get the mode a case asks for.
class TempFolder : public corvan::testing::TempFolder {
public:
    TempFolder() : corvan::testing::TempFolder("corvan-settings") {}
    std::filesystem::path write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        const auto file = corvan::testing::TempFolder::write(name, text);
        ::chmod(file.c_str(), mode);
        return file;
    }
};

// One table, read once for every section the system has: the grammar is
// the same whatever the section is called.
TEST(Settings, OneGrammarForEverySection) {
    struct Case {
        const char* what;
        std::string body;  // the lines after the section header
        const char* key;   // looked up in lower case, upper case and as written
        const char* expected;  // nullptr: the key is absent
    };
    const Case cases[] = {
        {"value ending in ;", "password = Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;\n", "password",
         "Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;"},
        {"= and # inside", "k = a=b#c ; d\n", "k", "a=b#c ; d"},
        {"blanks trimmed", "k \t=\t  spaced value  \t\n", "k", "spaced value"},
        {"quotes keep blanks", "k = \"  kept  \"\n", "k", "  kept  "},
        {"upper-case key in file", "AccessKey = v1\n", "accesskey", "v1"},
        {"CR LF lines", "k = crlf\r\nother = x\r\n", "k", "crlf"},
        {"comment lines", "; k = no\n# k = no\n  ; k = no\nk = yes\n", "k", "yes"},
        {"empty value", "k =\n", "k", ""},
        {"last of a repeated key", "k = first\nk = second\n", "k", "second"},
        {"missing key", "other = x\n", "k", nullptr},
        {"UTF-8 value", "k = gr\xC3\xBC\xC3\x9F\n", "k", "gr\xC3\xBC\xC3\x9F"},
    };
    const char* sections[] = {"policy", "tovi2", "tovi3", "engine", "client"};
    TempFolder dir;
    for (const char* section : sections) {
        for (const bool bom : {false, true}) {
            for (const Case& c : cases) {
                const std::string text =
                    std::string(bom ? "\xEF\xBB\xBF" : "") + "; header\n[" + section + "]\n" + c.body + "[zz]\nk = z\n";
                const Settings s = Settings::load(dir.write("c.conf", text));
                std::string upperKey = c.key, upperSection = section;
                for (char& ch : upperKey) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                for (char& ch : upperSection) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                for (const auto& [sec, key] : {std::pair<std::string, std::string>{section, c.key},
                                               {upperSection, upperKey}}) {
                    const auto value = s.get(sec, key);
                    SCOPED_TRACE(std::string(c.what) + " in [" + sec + "] " + key + (bom ? " with BOM" : ""));
                    if (c.expected == nullptr) {
                        EXPECT_FALSE(value);
                        EXPECT_FALSE(s.has(sec, key));
                    } else {
                        ASSERT_TRUE(value);
                        EXPECT_EQ(value->view(), c.expected);
                    }
                }
                EXPECT_FALSE(s.has("missing", c.key)) << c.what;
            }
        }
    }
}

TEST(Settings, MalformedAndUnreadableFilesNameTheFileAndLine) {
    struct Case {
        const char* what;
        const char* text;
        const char* message;  // part of the error
    };
    const Case cases[] = {
        {"no equals sign", "[a]\nk = 1\njust words\n", ":3: "},
        {"key before any section", "k = 1\n[a]\n", "outside any section"},
        {"unclosed section", "[a\nk = 1\n", "[name]"},
        {"empty section name", "[ ]\n", "[name]"},
        {"empty key", "[a]\n = 1\n", "key = value"},
        {"not UTF-8", "[a]\nk = \xFF\xFE\n", "not UTF-8"},
        {"overlong UTF-8", "[a]\nk = \xC0\xAF\n", "not UTF-8"},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        const auto file = dir.write("bad.conf", c.text);
        try {
            (void)Settings::load(file);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const SettingsError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(file.string()), std::string::npos) << c.what << ": " << m;
            const std::string part = std::string(c.message) == ":3: " ? "line 3" : c.message;
            EXPECT_NE(m.find(part), std::string::npos) << c.what << ": " << m;
        }
    }
    const auto missing = dir.path() / "none.conf";
    try {
        (void)Settings::load(missing);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    if (::geteuid() != 0) {  // root reads whatever the mode says
        const auto locked = dir.write("locked.conf", "[a]\nk = 1\n", 0);
        EXPECT_THROW((void)Settings::load(locked), SettingsError);
    }
    // An empty file is well formed and holds nothing.
    EXPECT_FALSE(Settings::load(dir.write("empty.conf", "")).has("a", "k"));
}

TEST(Settings, RequireNamesFileSectionAndKey) {
    TempFolder dir;
    const auto file = dir.write("corvan.conf", "[policy]\nempty =\nset = x\n");
    const Settings s = Settings::load(file);
    EXPECT_EQ(s.require("POLICY", "Set").view(), "x");
    for (const char* key : {"empty", "absent"}) {
        try {
            (void)s.require("policy", key);
            ADD_FAILURE() << key;
        } catch (const SettingsError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(file.string()), std::string::npos) << m;
            EXPECT_NE(m.find(std::string("[policy] ") + key), std::string::npos) << m;
        }
    }
    EXPECT_THROW((void)Settings().require("policy", "set"), SettingsError);
}

TEST(Settings, WarnsWhenOthersMayReadTheSecrets) {
    TempFolder dir;
    struct Case {
        mode_t mode;
        bool warns;
    } cases[] = {{0600, false}, {0640, false}, {0644, true}, {0604, true}, {0660, true}, {0602, true}};
    for (const Case& c : cases) {
        const auto file = dir.write("m.conf", "[a]\nk = 1\n", c.mode);
        ::chmod(file.c_str(), c.mode);
        EXPECT_EQ(!secretFileWarnings(file).empty(), c.warns) << std::oct << c.mode;
        EXPECT_EQ(!Settings::load(file).warnings().empty(), c.warns) << std::oct << c.mode;
    }
    EXPECT_TRUE(secretFileWarnings(dir.path() / "none.conf").empty());
}

TEST(Settings, TheShippedFileReadsTheSameWayForEverySection) {
    const Settings s = Settings::load(CORVAN_SHIPPED_CONF);
    EXPECT_EQ(s.require("policy", "envelope_password").view(), "Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;");
    EXPECT_EQ(s.require("tovi2", "accesskey").view(), "yvzgqxbwrclzvyjw");
    EXPECT_EQ(s.require("TOVI2", "DriverKey").view(), "38e031b32f3a6a7c13c9fca61d1b01c1");
    EXPECT_EQ(s.get("tovi3", "sm_key")->view(), "");
    EXPECT_EQ(s.require("tovi3", "pin_change_factory_value").view(), "prairie");
}

TEST(Settings, HexValues) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"00ff10Aa", true}, {"00FF10AA", true}, {"00ff10a", false}, {"00ff10aa00", false},
        {"00ff10ag", false}, {"00ff 0aa", false}, {"", false},
    };
    for (const Case& c : cases) {
        std::uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(parseHexValue(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out[0], 0x00);
            EXPECT_EQ(out[1], 0xFF);
            EXPECT_EQ(out[3], 0xAA);
        }
    }
}

TEST(Settings, ParseAndDefaultFile) {
    const Settings s = Settings::parse("[a]\nk = v\n", "inline text");
    EXPECT_EQ(s.get("a", "k")->view(), "v");
    EXPECT_EQ(s.source(), "inline text");
    EXPECT_THROW((void)Settings::parse("k = v\n"), SettingsError);

    TempFolder dir;
    const auto file = dir.write("corvan.conf", "[client]\nName = mine\n");
    const char* old = std::getenv("CORVAN_CONF");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("CORVAN_CONF", file.c_str(), 1);
    EXPECT_EQ(Settings::loadDefault().get("client", "name")->view(), "mine");
    if (old != nullptr) ::setenv("CORVAN_CONF", saved.c_str(), 1);
    else ::unsetenv("CORVAN_CONF");
}

}  // namespace
}  // namespace corvan::common
