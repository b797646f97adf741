#include "platform/state_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace corvan::platform {
namespace {

namespace fs = std::filesystem;
using corvan::testing::TempFolder;

struct Seen {
    mode_t mode = 0;
    gid_t gid = 0;
};

Seen seen(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
}

void make(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "secret";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The group that stands for the lock group: one other than this process's
// own, so that giving it is seen ("users", as the registry tests take).
std::optional<gid_t> standInGroup() {
    const group* g = ::getgrnam("users");
    if (g == nullptr || g->gr_gid == ::getegid()) return std::nullopt;
    return g->gr_gid;
}

TEST(StateFolder, AMissingFolderIsMadeClosed) {
    TempFolder dir;
    const fs::path state = dir / "var" / "state";
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(PrepareStateFolder(state, std::nullopt, notes, error)) << error;
    EXPECT_EQ(seen(state).mode, kStateFolderMode);
    EXPECT_TRUE(notes.empty());
    // Again: nothing to mend, nothing to say.
    ASSERT_TRUE(PrepareStateFolder(state, std::nullopt, notes, error)) << error;
    EXPECT_TRUE(notes.empty());
}

// What an earlier version left open is closed: the folder, a file others
// could read (kept readable for the lock group only), a file the group could
// write; a private file, a link and a sub-folder are left as they are.
TEST(StateFolder, AnEarlierVersionsFolderAndFilesAreClosed) {
    const std::optional<gid_t> group = ::geteuid() == 0 ? standInGroup() : std::nullopt;
    TempFolder dir;
    const fs::path state = dir / "state";
    fs::create_directory(state);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    struct Row {
        const char* name;
        mode_t before;
        mode_t after;
        bool toGroup;  // given the lock group
    } rows[] = {
        {"ModernPolicy.ini", 0644, 0640, true},
        {"registry.db", 0640, 0640, true},
        {"shared.txt", 0666, 0640, true},
        {"group-writable", 0660, 0640, true},
        {"private", 0600, 0600, false},
        {"run-by-owner", 0755, 0740, true},
    };
    for (const Row& r : rows) make(state / r.name, r.before);
    fs::create_directory(state / "users");
    ASSERT_EQ(::chmod((state / "users").c_str(), 0755), 0);
    make(dir / "elsewhere", 0644);
    fs::create_symlink(dir / "elsewhere", state / "link");

    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(PrepareStateFolder(state, group, notes, error)) << error;
    EXPECT_EQ(seen(state).mode, kStateFolderMode);
    if (group) {
        EXPECT_EQ(seen(state).gid, *group);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(seen(state / r.name).mode, r.after);
        if (group && r.toGroup) {
            EXPECT_EQ(seen(state / r.name).gid, *group);
        }
    }
    EXPECT_EQ(seen(state / "users").mode, 0755u) << "sub-folders are left as they are";
    EXPECT_EQ(seen(dir / "elsewhere").mode, 0644u) << "a link is not followed";
    const std::string toGroup = group ? " to the lock group" : "";
    std::vector<std::string> said = {
        "the state folder " + state.string() + " was mode 0755: now 0750",
        (state / "ModernPolicy.ini").string() + " was mode 0644: now 0640" + toGroup,
        (state / "shared.txt").string() + " was mode 0666: now 0640" + toGroup,
        (state / "group-writable").string() + " was mode 0660: now 0640" + toGroup,
        (state / "run-by-owner").string() + " was mode 0755: now 0740" + toGroup,
    };
    if (group) said.push_back((state / "registry.db").string() + " is given to the lock group (mode 0640)");
    std::sort(said.begin(), said.end());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, said);
}

TEST(StateFolder, WhatIsNotThisUsersFolderIsRefused) {
    TempFolder dir;
    make(dir / "file", 0600);
    fs::create_directory(dir / "real");
    ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
    fs::create_directory_symlink(dir / "real", dir / "link");
    struct Row {
        const char* what;
        fs::path path;
        const char* says;
    } rows[] = {
        {"a link", dir / "link", "not a folder (a link or a file)"},
        {"a file", dir / "file", "not a folder (a link or a file)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> notes;
        std::string error;
        EXPECT_FALSE(PrepareStateFolder(r.path, std::nullopt, notes, error));
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
    }
    EXPECT_EQ(seen(dir / "real").mode, 0755u) << "the link's target is untouched";
    if (::geteuid() == 0) {
        fs::create_directory(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
        ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0755), 0);
        std::vector<std::string> notes;
        std::string error;
        EXPECT_FALSE(PrepareStateFolder(dir / "theirs", std::nullopt, notes, error));
        EXPECT_NE(error.find("is not this service's own (owner uid 65534)"), std::string::npos) << error;
        EXPECT_EQ(seen(dir / "theirs").mode, 0755u);
    }
}

// An account outside the lock group opens nothing in the state folder, even
// where a parent lets it pass; a member reads the files the clients read.
TEST(StateFolder, AnOutsiderOpensNothingAMemberReads) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const auto group = standInGroup();
    if (!group) GTEST_SKIP() << "no group \"users\" to stand for the lock group";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path state = dir / "state";
    fs::create_directory(state);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    const fs::path file = state / "ModernPolicy.ini";
    make(file, 0644);
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(PrepareStateFolder(state, group, notes, error)) << error;
    auto opens = [&file] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char byte = 0;
        const bool read = ::read(fd, &byte, 1) == 1;
        ::close(fd);
        return read ? 1 : 2;
    };
    EXPECT_EQ(corvan::testing::runAsOutsider(opens), 0);
    EXPECT_EQ(corvan::testing::runAsOutsider(opens, *group), 1);
    // The folder alone keeps an outsider out of a file an older copy left open.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(corvan::testing::runAsOutsider(opens), 0);
}

}  // namespace
}  // namespace corvan::platform
