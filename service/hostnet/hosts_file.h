// The service's entries in the hosts file. The client hands over a file of
// host lines (mailbox command 113); they are appended to the hosts file,
// each ending with the marker "###GIPSDNS" (marked_lines.h). The next undo
// (commands 110, 119, 1002 and the next 113, and the service's stop) takes
// out this instance's marked lines and nothing else, so that lines an
// administrator added or changed during the session, and another
// instance's, stay. No copy of the file is kept: a
// copy put back would undo those edits. A "hostsBackup" an earlier version
// left beside the hosts file is deleted at the next undo.
//
// The service runs as root and the path comes from the client, so the given
// file is read only if any local account could read it: an absolute path
// whose every folder others may search, no link followed on the way, to a
// regular file readable by others (opened O_NONBLOCK, checked after
// opening); otherwise the update fails with one log line. The file must be
// at most 1 MiB, and every line must be blank, a "#" comment, or an IPv4
// address followed by host names; anything else refuses the whole file and
// leaves the hosts file untouched. Only the host entries are added. The
// file is replaced whole (replace_file.h), never emptied and refilled.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "service/hostnet/marked_lines.h"

namespace corvan::service::hostnet {

inline constexpr const char* kHostsBackupName = "hostsBackup";
inline constexpr std::size_t kHostsInputLimit = 1024 * 1024;

class HostsFile {
public:
    using Log = std::function<void(const std::string&)>;

    // `hosts` is the hosts file (Paths::hostsFile() in the service);
    // `instance` names whose marked lines are added and taken out.
    explicit HostsFile(std::filesystem::path hosts, Log log = {}, std::string instance = kDefaultInstance);

    const std::filesystem::path& path() const { return hosts_; }
    // Where an earlier version kept its copy of the hosts file.
    std::filesystem::path backupPath() const { return hosts_.parent_path() / kHostsBackupName; }

    // Command 113 (the caller has run restore() first). True when the lines
    // were added.
    bool update(const std::string& givenPath);
    // True when marked lines were taken out; false when there were none or
    // the hosts file could not be replaced (then it stays as it is).
    // `removed` (when given) counts the lines taken out.
    bool restore(std::size_t* removed = nullptr);

private:
    void log(const std::string& text) const {
        if (log_) log_(text);
    }

    std::filesystem::path hosts_;
    Log log_;
    std::string instance_;
};

// One line of a given hosts file: blank, a "#" comment, or an IPv4 address,
// blanks, and one or more host names of valid labels (letters, digits and
// hyphens, 1 to 63 characters, no hyphen at either end; at most 253
// characters in all). A trailing carriage return is ignored.
bool IsAcceptableHostsLine(std::string_view line);

}  // namespace corvan::service::hostnet
