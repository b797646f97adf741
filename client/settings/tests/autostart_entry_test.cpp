// The log-on entry of the options dialog: the Exec quoting against values
// worked out by hand from the Desktop Entry rules, the file as
// desktop-file-validate sees it, and its removal.
#include "client/settings/options/autostart_entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/private_instance.h"

namespace corvan::client::settings {
namespace {

using corvan::testing::TempFolder;
namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(AutostartEntry, ExecQuotingKnownAnswers) {
    const struct {
        const char* what;
        std::string path;
        const char* exec;  // as it stands in the file
    } cases[] = {
        {"plain", "/opt/corvan/bin/corvan-client", R"("/opt/corvan/bin/corvan-client")"},
        {"blank and dollar", "/opt/my apps/$corvan/client", R"("/opt/my apps/\\$corvan/client")"},
        {"double quote", "/opt/a\"b", R"("/opt/a\\"b")"},
        {"backslash: four in the file", "/opt/a\\b", R"("/opt/a\\\\b")"},
        {"backtick", "/opt/a`b", R"("/opt/a\\`b")"},
        {"percent is no field code", "/opt/50%/x", R"("/opt/50%%/x")"},
        {"tab and newline as string escapes", "/opt/a\tb\nc", R"("/opt/a\tb\nc")"},
        {"UTF-8 kept", "/opt/\xC3\xBC/x", "\"/opt/\xC3\xBC/x\""},
    };
    for (const auto& c : cases) {
        const auto exec = desktopExecValue(c.path);
        ASSERT_TRUE(exec) << c.what;
        EXPECT_EQ(*exec, c.exec) << c.what;
    }
    for (const std::string& bad : {std::string(), std::string("/opt/a\x01"), std::string("/opt/\xFF"),
                                   std::string("/opt/\xC0\xAF"), std::string("/opt/\xED\xA0\x80")})
        EXPECT_FALSE(desktopExecValue(bad)) << "refused: " << bad;
}

TEST(AutostartEntry, WrittenEntryValidatesAndIsReplacedWhole) {
    TempFolder dir;
    const fs::path folder = dir / "config/autostart";  // created on the way
    const fs::path entry = folder / autostartEntryName();
    EXPECT_EQ(autostartEntryName().substr(autostartEntryName().size() - 15), "-client.desktop");
    std::string error;
    ASSERT_TRUE(writeAutostartEntry(folder, "/opt/old/corvan-client", error)) << error;
    const std::string program = "/opt/my apps/$corvan \"beta\"/client";
    ASSERT_TRUE(writeAutostartEntry(folder, program, error)) << error;

    const std::string text = readAll(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/my apps/\\\\$corvan \\\\\"beta\\\\\"/client\"\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("/opt/old"), std::string::npos);
    // Nothing else left in the folder: the temporary file was renamed.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(
        fs::status(entry).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian: desktop-file-utils)";
    const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "") << text;
}

TEST(AutostartEntry, RemovalAndRefusals) {
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(writeAutostartEntry(dir.path(), "/opt/corvan-client", error)) << error;
    EXPECT_TRUE(removeAutostartEntry(dir.path(), error)) << error;
    EXPECT_FALSE(fs::exists(dir / autostartEntryName()));
    EXPECT_TRUE(removeAutostartEntry(dir.path(), error)) << "an absent entry is no error: " << error;
    EXPECT_TRUE(removeAutostartEntry(dir / "no/such/folder", error)) << error;

    // A path the format cannot carry leaves the earlier entry alone.
    ASSERT_TRUE(writeAutostartEntry(dir.path(), "/opt/corvan-client", error)) << error;
    error.clear();
    EXPECT_FALSE(writeAutostartEntry(dir.path(), "/opt/\x01", error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(readAll(dir / autostartEntryName()).find("Exec=\"/opt/corvan-client\"\n"), std::string::npos);
}

TEST(AutostartEntry, FolderFollowsTheXdgVariables) {
    using corvan::testing::ScopedEnv;
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
        ScopedEnv home("HOME", "/x/home");
        EXPECT_EQ(autostartFolder(), fs::path("/x/conf/autostart"));
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "");
        ScopedEnv home("HOME", "/x/home");
        EXPECT_EQ(autostartFolder(), fs::path("/x/home/.config/autostart"));
    }
}

}  // namespace
}  // namespace corvan::client::settings
