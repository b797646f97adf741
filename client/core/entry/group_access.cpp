#include "client/core/entry/group_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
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

// The lock group as the installation gave it: CORVAN_LOCK_GROUP, else the
// configuration file's group (root:lock group, 0640), which a user outside
// the group can still see; nullopt when neither tells.
std::optional<gid_t> installedLockGroup() {
    std::error_code ec;
    bool fromOverride = false;
    platform::lockGroupName(&fromOverride);
    if (fromOverride) return platform::lockGroup(ec);
    struct stat st {};
    if (::stat(platform::Paths::configFile().c_str(), &st) != 0 || st.st_uid != 0) return std::nullopt;
    return st.st_gid;
}

// That this user is not in `gid`, or is listed in it but logged in before.
std::string notAMember(gid_t gid) {
    const std::string user = userName(geteuid());
    bool listed = false;
    const std::string group = groupName(gid, user, listed);
    if (listed)
        return user + " was added to group " + group + " after this login began; log out and log in again";
    return user + " is not a member of group " + group + "; ask the administrator to add you (then log in again)";
}

// Why `path` (mode `need` for access) is closed to this user through its
// group; empty when it is open, absent, or closed for another reason. A
// folder of the service (`serviceMade`) names its group only when it is the
// lock group the service gives it: a leftover of another group is the
// administrator's to mend, and joining its group would be the wrong advice.
// A user outside the lock group hears that first: a mended folder would not
// let them in either.
std::string refusalFor(const std::filesystem::path& path, int need, bool serviceMade = false) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (::access(path.c_str(), need) == 0 || errno != EACCES) return {};
    if (st.st_uid == geteuid() || inGroup(st.st_gid)) return {};
    // Only a group that would let its members in is the cause.
    const mode_t groupBits = (need & R_OK ? S_IRGRP : 0) | (need & W_OK ? S_IWGRP : 0) | (need & X_OK ? S_IXGRP : 0);
    if ((st.st_mode & groupBits) != groupBits) return {};
    if (serviceMade) {
        const std::optional<gid_t> expected = installedLockGroup();
        if (expected && *expected != st.st_gid) {
            if (!inGroup(*expected)) return notAMember(*expected);
            bool unused = false;
            return path.string() + " belongs to group " + groupName(st.st_gid, {}, unused) +
                   ", not to the VPN users' group " + groupName(*expected, {}, unused) +
                   ": ask the administrator to start the VPN service again, which mends it";
        }
    }
    return notAMember(st.st_gid);
}

}  // namespace

std::string groupRefusal() {
    if (std::string why = refusalFor(platform::machineRuntimeDir(), X_OK, true); !why.empty()) return why;
    if (std::string why = refusalFor(platform::machineLockDir(), R_OK | W_OK | X_OK, true); !why.empty())
        return why;
    // The mailbox's section folder and two sections, which the service gives
    // the lock group.
    if (std::string why = refusalFor(platform::SharedSection::folder(), X_OK, true); !why.empty()) return why;
    for (const char* section : {common::mailbox::kRequestSection, common::mailbox::kReplySection}) {
        if (std::string why = refusalFor(platform::SharedSection::path(section), R_OK | W_OK); !why.empty())
            return why;
    }
    return refusalFor(platform::Paths::configFile(), R_OK);
}

}  // namespace corvan::client::entry
