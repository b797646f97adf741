#include "client/core/entry/group_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/ipc_block.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/shared_section.h"

namespace corvan::client::entry {
namespace {

std::string userName(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The group's name, and whether its member list names `user`.
std::string groupName(gid_t gid, const std::string& user, bool& listed) {
    listed = false;
    std::vector<char> buf(65536);
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::to_string(gid);
    for (char** m = found->gr_mem; m && *m; ++m)
        if (user == *m) listed = true;
    return found->gr_name;
}

bool inGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Why `path` (mode `need` for access) is closed to this user through its
// group; empty when it is open, absent, or closed for another reason.
std::string refusalFor(const std::filesystem::path& path, int need) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (::access(path.c_str(), need) == 0 || errno != EACCES) return {};
    if (st.st_uid == geteuid() || inGroup(st.st_gid)) return {};
    // Only a group that would let its members in is the cause.
    const mode_t groupBits = (need & R_OK ? S_IRGRP : 0) | (need & W_OK ? S_IWGRP : 0) | (need & X_OK ? S_IXGRP : 0);
    if ((st.st_mode & groupBits) != groupBits) return {};
    const std::string user = userName(geteuid());
    bool listed = false;
    const std::string group = groupName(st.st_gid, user, listed);
    if (listed)
        return user + " was added to group " + group + " after this login began; log out and log in again";
    return user + " is not a member of group " + group + "; ask the administrator to add you (then log in again)";
}

}  // namespace

std::string groupRefusal() {
    if (std::string why = refusalFor(platform::machineRuntimeDir(), X_OK); !why.empty()) return why;
    if (std::string why = refusalFor(platform::machineLockDir(), R_OK | W_OK | X_OK); !why.empty()) return why;
    // The mailbox's section folder and two sections, which the service gives
    // the lock group.
    if (std::string why = refusalFor(platform::SharedSection::folder(), X_OK); !why.empty()) return why;
    for (const char* section : {common::mailbox::kRequestSection, common::mailbox::kReplySection}) {
        if (std::string why = refusalFor(platform::SharedSection::path(section), R_OK | W_OK); !why.empty())
            return why;
    }
    return refusalFor(platform::Paths::configFile(), R_OK);
}

}  // namespace corvan::client::entry
