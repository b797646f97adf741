#include "token/code_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace corvan::token {
namespace {

// Sets the configured code page for one test and puts the old one back.
class CodePage {
public:
    explicit CodePage(const char* name) {
        const char* old = std::getenv("CORVAN_ANSI_CODEPAGE");
        if (old != nullptr) old_ = old;
        had_ = old != nullptr;
        setenv("CORVAN_ANSI_CODEPAGE", name, 1);
    }
    ~CodePage() {
        if (had_) {
            setenv("CORVAN_ANSI_CODEPAGE", old_.c_str(), 1);
        } else {
            unsetenv("CORVAN_ANSI_CODEPAGE");
        }
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(CodePage, ConfiguredSingleByteCodePage) {
    struct Case {
        const char* codePage;
        std::string ansi;
        std::u16string wide;
    };
    const Case cases[] = {
        {"WINDOWS-1252", "\x80\xE9", u"\u20AC\u00E9"},
        {"WINDOWS-1251", "\xC0\xE9", u"\u0410\u0439"},
        {"ISO-8859-7", "\xC1\xE1", u"\u0391\u03B1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        CodePage page(c.codePage);
        EXPECT_EQ(ansiToUtf16(c.ansi), c.wide);
        EXPECT_EQ(utf16ToAnsi(c.wide), c.ansi);
    }
}

// Sets an environment variable for one test (unset when value is null) and
// puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Tokens read the code page where the policies read it: [general]
// ansi_codepage of the configuration file, overridden by the environment.
TEST(CodePage, TheConfigurationFileThenTheEnvironment) {
    char path[] = "/tmp/corvan-codepage-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[general]\nansi_codepage = WINDOWS-1251\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ScopedVariable conf("CORVAN_CONF", path);
    {
        ScopedVariable none("CORVAN_ANSI_CODEPAGE", nullptr);
        EXPECT_EQ(ansiCodePage(), "WINDOWS-1251");
        EXPECT_EQ(utf16ToAnsi(u"\u0416"), "\xC6");  // Cyrillic Zhe
        EXPECT_EQ(ansiToUtf16("\xC6"), u"\u0416");
    }
    {
        ScopedVariable koi("CORVAN_ANSI_CODEPAGE", "KOI8-R");
        EXPECT_EQ(ansiCodePage(), "KOI8-R");
        EXPECT_EQ(utf16ToAnsi(u"\u0416"), "\xF6");
    }
    {
        // No file: the default.
        ScopedVariable missing("CORVAN_CONF", "/nonexistent/corvan.conf");
        ScopedVariable none("CORVAN_ANSI_CODEPAGE", nullptr);
        EXPECT_EQ(ansiCodePage(), "WINDOWS-1252");
        EXPECT_EQ(utf16ToAnsi(u"\u00E9"), "\xE9");
    }
    unlink(path);
}

TEST(CodePage, CutsKeepWholeCharacters) {
    {
        // A multi-byte code page: 8 bytes hold four two-byte characters, never seven and a half.
        CodePage page("UTF-8");
        EXPECT_EQ(utf16ToAnsiWhole(u"\u00E9\u00E9\u00E9\u00E9\u00E9", 8), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
        EXPECT_EQ(utf16ToAnsiWhole(u"a\u00E9\u00E9\u00E9\u00E9", 8), "a\xC3\xA9\xC3\xA9\xC3\xA9");
        EXPECT_EQ(utf16ToAnsiWhole(u"abc", 8), "abc");
    }
    // A surrogate pair is never split by the cut of code units.
    EXPECT_EQ(cutUtf16(u"abc\U0001F600", 4), u"abc");
    EXPECT_EQ(cutUtf16(u"abc\U0001F600", 5), u"abc\U0001F600");
    EXPECT_EQ(cutUtf16(u"abcdef", 4), u"abcd");
}

}  // namespace
}  // namespace corvan::token
