// The folders and files the programs use, each a setting with a Linux
// default and an environment override (for tests and the demo). Where the
// Windows programs used their program folder, "c:\OrbwellFiles4\", the temp
// folder or the hosts file, ours ask this object.
//
//   CORVAN_PROGRAM_DIR  program folder (default: the folder of the running executable)
//   CORVAN_DATA_DIR     data folder (default: /var/lib/<instance>): the registry's
//                       databases and whatever else the service keeps between
//                       starts (ModernPolicy.ini); nothing is written beside the programs
//   CORVAN_SHARE_DIR    folder of the read-only files shipped with the programs
//                       (help pages); default: shareDirFor(programDir())
//   CORVAN_LOG_DIR      log folder (default: /var/log/<instance>)
//   TMPDIR              temporary folder (default: /tmp)
//   CORVAN_HOSTS_FILE   hosts file (default: /etc/hosts)
//   CORVAN_CONF         configuration file (default: /etc/<instance>/corvan.conf)
//   XDG_STATE_HOME      the running user's state folder is <it>/<instance>
//                       (default: ~/.local/state/<instance>, the home folder
//                       from HOME or else the user database)
#pragma once

#include <filesystem>

namespace corvan::platform {

struct Paths {
    static std::filesystem::path programDir();
    static std::filesystem::path dataDir();
    static std::filesystem::path shareDir();
    // The shipped files' folder of programs in `programDir`: installed
    // (<prefix>/bin), <prefix>/share/<instance>, or <prefix>/share/corvan when
    // an instance of another name has no folder of its own there; anywhere
    // else (the build tree) the program folder itself, where the build puts them.
    static std::filesystem::path shareDirFor(const std::filesystem::path& programDir);
    static std::filesystem::path logDir();
    static std::filesystem::path tempDir();
    static std::filesystem::path hostsFile();
    static std::filesystem::path configFile();
    // What a desktop program keeps for its own user (the client's crash
    // reports): never a shared folder.
    static std::filesystem::path userStateDir();
};

}  // namespace corvan::platform
