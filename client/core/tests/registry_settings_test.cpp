// RegistrySettings, the option readers, readModuleLessOption and
// isModuleVersion4, on the in-memory registry and on a temporary SQLite
// database.
#include "client/core/settings/registry_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "common/common_tools.h"
#include "token/module_helpers.h"
#include "platform/registry.h"
#include "platform/sqlite_registry.h"
#include "token/tests/usf_test_support.h"

namespace corvan::client::settings {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr const char* kOptions = "Software\\Telmoris Co.\\Corvan\\ClientOptions";

enum class Store { Memory, Sqlite };

class RegistrySettingsTest : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvan-regset-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (GetParam() == Store::Memory) {
            registry_ = std::make_shared<platform::MemoryRegistry>();
        } else {
            std::string error;
            auto db = platform::SqliteRegistry::open(dir_ / "machine.db", dir_ / "user.db", error);
            ASSERT_TRUE(db) << error;
            registry_ = std::shared_ptr<platform::Registry>(std::move(db));
        }
        platform::installProcessRegistry(registry_);
    }
    void TearDown() override {
        platform::installProcessRegistry(nullptr);
        registry_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::shared_ptr<platform::Registry> registry_;
};

// The options dialog's table written through the accessor and read back, with
// the stored forms checked in the registry itself.
TEST_P(RegistrySettingsTest, KeyTableWrittenAndReadBack) {
    RegistrySettings plain;
    const std::map<std::string, SettingValue> options = {
        {keys::kLoginTypeTovi2, 1},  {keys::kReconnectType, 0},  {keys::kLoginToWindows, 0},
        {keys::kStartByService, 1},  {keys::kAttachModule, 1},   {keys::kLogEnable, 1},
        {keys::kClientLog, 1},       {keys::kLogSize, 30},       {keys::kModuleLess, 1},
        {keys::kAuthType, std::string("4")}, {keys::kStyle, std::string("Fusion")},
        {keys::kLogPath, std::string("/var/log/corvan")}, {keys::kFilePath, std::string("/home/a/alice.usf")},
        {keys::kH2HLoginStatus, true},
    };
    ASSERT_TRUE(plain.writeValues(keys::kClientOptions, options));
    const struct {
        const char* key;
        const char* text;
        platform::RegistryType type;
    } expected[] = {
        {keys::kLoginTypeTovi2, "1", platform::RegistryType::Dword},
        {keys::kReconnectType, "0", platform::RegistryType::Dword},
        {keys::kLogSize, "30", platform::RegistryType::Dword},
        {keys::kModuleLess, "1", platform::RegistryType::Dword},
        {keys::kAuthType, "4", platform::RegistryType::String},
        {keys::kStyle, "Fusion", platform::RegistryType::String},
        {keys::kFilePath, "/home/a/alice.usf", platform::RegistryType::String},
        {keys::kH2HLoginStatus, "true", platform::RegistryType::String},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(plain.readValue(keys::kClientOptions, e.key), e.text) << e.key;
        const auto v = registry_->value(RegistryRoot::CurrentUser, kOptions, e.key);
        ASSERT_TRUE(v) << e.key;
        EXPECT_EQ(v->type, e.type) << e.key;
    }
    // Written in the map's key order.
    const auto all = registry_->values(RegistryRoot::CurrentUser, kOptions);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), options.size());
    auto it = options.begin();
    for (const auto& v : *all) EXPECT_EQ(v.name, (it++)->first);
    // Scripts through the fixed group, whatever group the caller names.
    RegistrySettings scripts;
    scripts.setGroup(keys::kScripts);
    ASSERT_TRUE(scripts.writeValue("Ignored", keys::kAllowConnectScript, 1));
    ASSERT_TRUE(scripts.writeValue("", keys::kConnectScript, std::string("/opt/up.sh")));
    EXPECT_EQ(registry_->dword(RegistryRoot::CurrentUser, std::string(kOptions) + "\\Scripts",
                               keys::kAllowConnectScript),
              1u);
    EXPECT_EQ(plain.readValues("ClientOptions/Scripts", {keys::kConnectScript, "Missing", keys::kAllowConnectScript}),
              (std::vector<std::string>{"/opt/up.sh", "", "1"}));
    EXPECT_TRUE(scriptAllowed(keys::kAllowConnectScript));
    EXPECT_FALSE(scriptAllowed(keys::kAllowDisconnectScript));
}

TEST_P(RegistrySettingsTest, GroupsCollapseTheirSeparators) {
    RegistrySettings s;
    ASSERT_TRUE(s.writeValue("ClientOptions//ZoneHostName//", "Zone3", std::string("a.example$b.example")));
    EXPECT_EQ(registry_->string(RegistryRoot::CurrentUser, std::string(kOptions) + "\\ZoneHostName", "Zone3"),
              "a.example$b.example");
    EXPECT_EQ(s.readValue("ClientOptions/ZoneHostName", "Zone3"), "a.example$b.example");
    EXPECT_EQ(s.readValue("/ClientOptions\\ZoneHostName/", "Zone3"), "a.example$b.example");
    // A slash in the key names a subkey.
    EXPECT_EQ(s.readValue("ClientOptions", "ZoneHostName/Zone3"), "a.example$b.example");
}

TEST_P(RegistrySettingsTest, EmptyKeyAndEmptyMapAreRefused) {
    RegistrySettings s;
    EXPECT_FALSE(s.writeValue(keys::kClientOptions, "", 1));
    EXPECT_FALSE(s.writeValues(keys::kClientOptions, {}));
    EXPECT_EQ(s.readValue(keys::kClientOptions, ""), "");
    EXPECT_TRUE(s.readValues(keys::kClientOptions, {}).empty());
    EXPECT_FALSE(registry_->values(RegistryRoot::CurrentUser, kOptions));  // nothing was created
    EXPECT_EQ(s.readValue(keys::kClientOptions, "Missing"), "");
}

TEST_P(RegistrySettingsTest, NegativeNumbersReadAsSignedDecimal) {
    RegistrySettings s;
    ASSERT_TRUE(s.writeValue(keys::kClientOptions, "Negative", -5));
    EXPECT_EQ(registry_->dword(RegistryRoot::CurrentUser, kOptions, "Negative"), 0xFFFFFFFBu);
    EXPECT_EQ(s.readValue(keys::kClientOptions, "Negative"), "-5");
    // A text literal is stored as text, not as a boolean.
    ASSERT_TRUE(s.writeValue(keys::kClientOptions, "Literal", "yes"));
    EXPECT_EQ(registry_->string(RegistryRoot::CurrentUser, kOptions, "Literal"), "yes");
}

TEST_P(RegistrySettingsTest, KeepAliveTimeoutReader) {
    const struct {
        std::function<void(platform::Registry&)> store;
        int seconds;
        const char* what;
    } cases[] = {
        {[](platform::Registry&) {}, 30, "missing"},
        {[](platform::Registry& r) { r.setDword(RegistryRoot::CurrentUser, kOptions, "KeepAliveTimeout", 0); }, 30,
         "zero"},
        {[](platform::Registry& r) { r.setString(RegistryRoot::CurrentUser, kOptions, "KeepAliveTimeout", "abc"); },
         30, "letters"},
        {[](platform::Registry& r) { r.setString(RegistryRoot::CurrentUser, kOptions, "KeepAliveTimeout", "-4"); },
         30, "negative"},
        {[](platform::Registry& r) { r.setString(RegistryRoot::CurrentUser, kOptions, "KeepAliveTimeout", "45"); },
         45, "text 45"},
        {[](platform::Registry& r) { r.setDword(RegistryRoot::CurrentUser, kOptions, "KeepAliveTimeout", 45); }, 45,
         "number 45"},
    };
    for (const auto& c : cases) {
        registry_->deleteValue(RegistryRoot::CurrentUser, kOptions, "KeepAliveTimeout");
        c.store(*registry_);
        EXPECT_EQ(keepAliveTimeoutSeconds(), c.seconds) << c.what;
    }
}

TEST_P(RegistrySettingsTest, OtherOptionReaders) {
    EXPECT_FALSE(reconnectEnabled());
    EXPECT_FALSE(h2hLoginEnabled());
    EXPECT_EQ(styleName(), "Plastique");
    EXPECT_EQ(scriptTimeout(keys::kConnectScriptTimeout), 0);
    RegistrySettings s;
    s.writeValue(keys::kClientOptions, keys::kReconnectType, 1);
    s.writeValue(keys::kClientOptions, keys::kH2HLoginStatus, false);
    s.writeValue(keys::kClientOptions, keys::kStyle, std::string("Windows"));
    s.writeValue(keys::kScripts, keys::kConnectScriptTimeout, std::string("12"));
    s.writeValue(keys::kScripts, keys::kDisconnectScriptTimeout, std::string("x1"));
    EXPECT_TRUE(reconnectEnabled());
    EXPECT_FALSE(h2hLoginEnabled());
    EXPECT_EQ(styleName(), "Windows");
    EXPECT_EQ(scriptTimeout(keys::kConnectScriptTimeout), 12);
    EXPECT_EQ(scriptTimeout(keys::kDisconnectScriptTimeout), 0);
    s.writeValue(keys::kClientOptions, keys::kH2HLoginStatus, true);
    EXPECT_TRUE(h2hLoginEnabled());
}

// ModuleLess as text "1" is file mode for the session states but not for
// readModuleLessOption, which takes only the number.
TEST_P(RegistrySettingsTest, ModuleLessAsTextAgainstNumber) {
    std::string message, path;
    EXPECT_FALSE(common::readModuleLessOption(message, path));
    EXPECT_EQ(message, "Accessing registry failed.");  // no ClientOptions key yet

    const struct {
        std::function<void(platform::Registry&)> store;
        bool byText;
        bool byNumber;
        const char* what;
    } cases[] = {
        {[](platform::Registry& r) { r.setDword(RegistryRoot::CurrentUser, kOptions, "ModuleLess", 1); }, true, true,
         "number 1"},
        {[](platform::Registry& r) { r.setString(RegistryRoot::CurrentUser, kOptions, "ModuleLess", "1"); }, true,
         false, "text 1"},
        {[](platform::Registry& r) { r.setDword(RegistryRoot::CurrentUser, kOptions, "ModuleLess", 0); }, false,
         false, "number 0"},
        {[](platform::Registry& r) { r.createKey(RegistryRoot::CurrentUser, kOptions); }, false, false, "missing"},
    };
    for (const auto& c : cases) {
        registry_->deleteValue(RegistryRoot::CurrentUser, kOptions, "ModuleLess");
        registry_->setString(RegistryRoot::CurrentUser, kOptions, "FilePath", "/home/a/alice.usf");
        c.store(*registry_);
        EXPECT_EQ(moduleLessByText(), c.byText) << c.what;
        message.clear();
        path.clear();
        EXPECT_EQ(common::readModuleLessOption(message, path), c.byNumber) << c.what;
        EXPECT_EQ(message, "") << c.what;
        EXPECT_EQ(path, c.byNumber ? "/home/a/alice.usf" : "") << c.what;
    }
    // A path that does not fit in 1,024 bytes is left empty.
    registry_->setDword(RegistryRoot::CurrentUser, kOptions, "ModuleLess", 1);
    registry_->setString(RegistryRoot::CurrentUser, kOptions, "FilePath", std::string(1024, 'p'));
    EXPECT_TRUE(common::readModuleLessOption(message, path));
    EXPECT_EQ(path, "");
    registry_->setString(RegistryRoot::CurrentUser, kOptions, "FilePath", std::string(1023, 'p'));
    EXPECT_TRUE(common::readModuleLessOption(message, path));
    EXPECT_EQ(path.size(), 1023u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RegistrySettingsTest, ::testing::Values(Store::Memory, Store::Sqlite),
                         [](const ::testing::TestParamInfo<Store>& i) {
                             return i.param == Store::Memory ? "Memory" : "Sqlite";
                         });

TEST(ModuleVersion, MarkG4AtMemory1812) {
    const struct {
        token::testing::Bytes mark;
        bool version4;
        bool failRead;
        const char* what;
    } cases[] = {
        {{'G', '4', 0, 0}, true, false, "the mark"},
        {{'G', '4', 0, 'x'}, true, false, "text ends at the zero"},
        {{'G', '4', '4', 0}, false, false, "longer text"},
        {{'G', '3', 0, 0}, false, false, "version 3"},
        {{0, 0, 0, 0}, false, false, "blank"},
        {{'G', '4', 0, 0}, false, true, "failed read"},
    };
    for (const auto& c : cases) {
        token::testing::FakeToken t;
        t.put(0, token::kMemVersionMark, c.mark);
        if (c.failRead) t.failReadsOf = token::kMemVersionMark;
        EXPECT_EQ(token::isModuleVersion4(t), c.version4) << c.what;
    }
}

}  // namespace
}  // namespace corvan::client::settings
