// IniOption on real files: the stored forms, the UTF-8 signature, names
// without letter case, section order, the working copy, an unavailable lock,
// and two processes writing one file.
#include "client/core/settings/ini_option.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvan::client::settings {
namespace {

namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";

class IniOptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvan-ini-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("CORVAN_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVAN_RUNTIME_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    fs::path dir_;
};

TEST_F(IniOptionTest, MissingFileThenFirstSetCreatesItWithTheSignature) {
    const auto path = file("new.ini");
    IniOption store(path);
    EXPECT_EQ(store.getValue("Main", "Key", "fallback"), "fallback");
    EXPECT_TRUE(store.getAllSections().empty());
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(store.setValue("Main", "Key", "value"));
    const std::string text = read(path);
    EXPECT_EQ(text.substr(0, 3), kBom);
    EXPECT_NE(text.find("[Main]"), std::string::npos);
    EXPECT_NE(text.find("Key = value"), std::string::npos);
}

TEST_F(IniOptionTest, StoredFormsOfNumbersAndBooleans) {
    const auto path = file("forms.ini");
    IniOption store(path);
    const struct {
        bool (*set)(IniOption&);
        const char* stored;
        const char* what;
    } cases[] = {
        {[](IniOption& s) { return s.setLongValue("S", "minus", -5); }, "minus = -5", "a minus sign and 5"},
        {[](IniOption& s) { return s.setLongValue("S", "big", 2147483647); }, "big = 2147483647", "decimal"},
        {[](IniOption& s) { return s.setBoolValue("S", "yes", true); }, "yes = true", "true"},
        {[](IniOption& s) { return s.setBoolValue("S", "no", false); }, "no = false", "false"},
        {[](IniOption& s) { return s.setDoubleValue("S", "half", 1.5); }, "half = 1.500000", "six decimals"},
        {[](IniOption& s) { return s.setDoubleValue("S", "neg", -0.25); }, "neg = -0.250000", "six decimals"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.set(store)) << c.what;
        EXPECT_NE(read(path).find(c.stored), std::string::npos) << c.what << "\n" << read(path);
    }
    EXPECT_EQ(store.getLongValue("S", "minus", 0), -5);
    EXPECT_TRUE(store.getBoolValue("S", "yes", false));
    EXPECT_FALSE(store.getBoolValue("S", "no", true));
    EXPECT_DOUBLE_EQ(store.getDoubleValue("S", "half", 0), 1.5);
}

TEST_F(IniOptionTest, ReadsConvertWithTheDefaultForOtherText) {
    const auto path = file("read.ini");
    write(path, "[N]\nletters = abc\nhex = 0x10\nnum = 42\nyes = yes\non = on\none = 1\nno = no\nodd = maybe\n"
                "d = 2.75\n");
    IniOption store(path);
    EXPECT_EQ(store.getLongValue("N", "letters", 7), 7);
    EXPECT_EQ(store.getLongValue("N", "hex", 0), 16);
    EXPECT_EQ(store.getLongValue("N", "num", 0), 42);
    EXPECT_EQ(store.getLongValue("N", "missing", -1), -1);
    EXPECT_DOUBLE_EQ(store.getDoubleValue("N", "d", 0), 2.75);
    EXPECT_DOUBLE_EQ(store.getDoubleValue("N", "letters", 9.5), 9.5);
    for (const char* key : {"yes", "on", "one"}) EXPECT_TRUE(store.getBoolValue("N", key, false)) << key;
    EXPECT_FALSE(store.getBoolValue("N", "no", true));
    EXPECT_TRUE(store.getBoolValue("N", "odd", true));
    EXPECT_FALSE(store.getBoolValue("N", "odd", false));
}

TEST_F(IniOptionTest, SignatureIsReadAndNamesIgnoreLetterCase) {
    const auto path = file("bom.ini");
    write(path, kBom + "[Policies]\nFirstKey = caf\xC3\xA9\n");
    IniOption store(path);
    EXPECT_EQ(store.getValue("policies", "FIRSTKEY", ""), "caf\xC3\xA9");
    ASSERT_TRUE(store.setValue("POLICIES", "firstkey", "changed"));
    EXPECT_EQ(store.getValue("Policies", "FirstKey", ""), "changed");
    EXPECT_EQ(store.getAllSections(), std::vector<std::string>{"Policies"});
    const std::string text = read(path);
    EXPECT_EQ(text.rfind(kBom, 0), 0u);
    EXPECT_EQ(text.find(kBom, 1), std::string::npos);  // one signature only
}

TEST_F(IniOptionTest, SectionsInFileOrder) {
    const auto path = file("order.ini");
    write(path, "[zeta]\na = 1\n[alpha]\nb = 2\n[Mid]\nc = 3\n");
    IniOption store(path);
    EXPECT_EQ(store.getAllSections(), (std::vector<std::string>{"zeta", "alpha", "Mid"}));
    ASSERT_TRUE(store.setValue("beta", "d", "4"));
    EXPECT_EQ(store.getAllSections(), (std::vector<std::string>{"zeta", "alpha", "Mid", "beta"}));
}

// Gets read the working copy; a set merges with what another store saved.
TEST_F(IniOptionTest, TwoStoresOnOneFileLoseNothing) {
    const auto path = file("shared.ini");
    IniOption a(path), b(path);
    ASSERT_TRUE(a.setValue("S", "fromA", "1"));
    EXPECT_EQ(b.getValue("S", "fromA", "unseen"), "unseen");  // not reloaded yet
    ASSERT_TRUE(b.setValue("S", "fromB", "2"));
    EXPECT_EQ(b.getValue("S", "fromA", "unseen"), "1");  // the set brought it in
    IniOption c(path);
    EXPECT_EQ(c.getValue("S", "fromA", ""), "1");
    EXPECT_EQ(c.getValue("S", "fromB", ""), "2");
    EXPECT_EQ(a.getValue("S", "fromB", "unseen"), "unseen");
    a.getAllSections();
    EXPECT_EQ(a.getValue("S", "fromB", "unseen"), "2");
}

TEST_F(IniOptionTest, UnavailableLockFailsSetsButKeepsTheWorkingCopy) {
    const auto path = file("nolock.ini");
    write(path, "[S]\nold = 1\n");
    write(file("notadir"), "x");
    setenv("CORVAN_RUNTIME_DIR", file("notadir").c_str(), 1);  // no lock directory can be made here
    ::testing::internal::CaptureStdout();
    IniOption store(path);
    const bool stored = store.setValue("S", "new", "2");
    const auto sections = store.getAllSections();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stored);
    EXPECT_EQ(store.getValue("S", "new", ""), "2");
    EXPECT_EQ(store.getValue("S", "old", "none"), "none");  // the first load failed too
    EXPECT_TRUE(sections.empty());
    EXPECT_NE(out.find("OpenMutex error: "), std::string::npos);
    EXPECT_EQ(read(path), "[S]\nold = 1\n");
}

TEST_F(IniOptionTest, FailedWriteKeepsTheChangeForTheNextSave) {
    const auto path = file("later/opts.ini");
    IniOption store(path);
    EXPECT_FALSE(store.setValue("S", "first", "1"));  // no such folder yet
    EXPECT_EQ(store.getValue("S", "first", ""), "1");
    fs::create_directory(dir_ / "later");
    ASSERT_TRUE(store.setValue("S", "second", "2"));
    IniOption fresh(path);
    EXPECT_EQ(fresh.getValue("S", "first", ""), "1");
    EXPECT_EQ(fresh.getValue("S", "second", ""), "2");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "later"), fs::directory_iterator()), 1);
}

TEST_F(IniOptionTest, TwoProcessesSettingDifferentKeysLoseNothing) {
    const auto path = file("procs.ini");
    constexpr int kKeys = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            IniOption store(path);
            bool ok = true;
            for (int k = 0; k < kKeys; ++k)
                ok = store.setLongValue("P" + std::to_string(p), "k" + std::to_string(k), k * 10 + p) && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    IniOption check(path);
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(check.getLongValue("P" + std::to_string(p), "k" + std::to_string(k), -1), k * 10 + p)
                << p << " " << k;
}

}  // namespace
}  // namespace corvan::client::settings
