// Running the session's scripts: the pre-connect, connect and disconnect
// scripts the settings name, and the scripts a server sends.
//
// A script is started with an argument vector (never through a shell
// command line), its standard output and error discarded. In GUI mode the
// client runs as its desktop user and so does every script, seat or no seat
// (a remote display, a headless session); it waits for the script up to its
// time-out (5,000 ms when the setting is 0) and leaves it running past that.
// In console mode the client usually runs as root, so the script runs as the
// user of the active console session (the active user of logind's seat0)
// and never as root; with no such user nothing runs. A GUI run by root
// follows the console rule.
//
// A server's script arrives as lines of text. It is written as a new file in
// a private folder (mkdtemp, O_EXCL | O_NOFOLLOW), run with the system's sh
// as the user above, and removed afterwards with its folder. Its name may
// hold letters, digits, "_", "-" and "." only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::client {

struct ScriptSettings;

struct ConsoleUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};
using ConsoleUserResolver = std::function<std::optional<ConsoleUser>()>;

// The active user of seat0 as logind publishes it (/run/systemd/seats/seat0,
// ACTIVE_UID), with the account's group and name; none when nobody is active.
std::optional<ConsoleUser> activeConsoleUser();

// The process's own effective user, with its group and name; none for root.
std::optional<ConsoleUser> processUser();

inline constexpr std::chrono::milliseconds kDefaultScriptTimeout{5000};
inline constexpr std::chrono::milliseconds kServerScriptTimeout{6000};
inline constexpr const char* kSystemShell = "/bin/sh";

// A plain file name for a server script: 1 to 32 characters of letters,
// digits, "_", "-" and ".", not "." or "..".
bool validScriptName(std::string_view name);

class ScriptRunner {
public:
    // `resolver` finds the console user, `self` the GUI's own user (none
    // when the GUI runs as root).
    explicit ScriptRunner(ConsoleUserResolver resolver = activeConsoleUser, ConsoleUserResolver self = processUser);

    // Starts argv[0] with the arguments, as `user` when given (never as
    // root: a uid of 0 runs nothing). Waits up to `timeout` for it to end;
    // a zero timeout does not wait. True when the process was started.
    bool start(const std::vector<std::string>& argv, const std::optional<ConsoleUser>& user,
               std::chrono::milliseconds timeout);

    void runPreconnectScript(const ScriptSettings& settings, bool guiMode);
    void runConnectScript(const ScriptSettings& settings, bool guiMode);
    void runDisconnectScript(const ScriptSettings& settings, bool guiMode);

    // Writes the lines as `name` in a fresh private folder, runs it with sh
    // as the user scripts run as, and removes it. False when the name is
    // refused, there is no such user, or the file cannot be written.
    bool runServerScript(std::string_view name, const std::vector<std::string>& lines, bool guiMode);

private:
    void runConfigured(const std::string& path, int timeoutMs, bool enabled, bool guiMode);
    // Who runs a script: the console user, or none when nobody (or root) is.
    std::optional<ConsoleUser> scriptUser();
    // Who runs a script in the mode: in GUI mode the GUI's own user, else
    // (and for a GUI run by root) scriptUser().
    std::optional<ConsoleUser> runAs(bool guiMode);

    ConsoleUserResolver resolver_;
    ConsoleUserResolver self_;
};

}  // namespace corvan::client
