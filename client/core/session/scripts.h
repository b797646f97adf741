// Running the session's scripts: the pre-connect, connect and disconnect
// scripts the settings name, and the scripts a server sends.
//
// A script is started with an argument vector (never through a shell
// command line), its standard output and error discarded. In GUI mode the
// client waits for it up to its time-out (5,000 ms when the setting is 0) and
// leaves it running past that. In console mode the client usually runs as
// root, so the script runs as the user of the active console session (the
// active user of logind's seat0) and never as root; with no such user nothing
// runs.
//
// A server's script arrives as lines of text. It is written as a new file in
// a private folder (mkdtemp, O_EXCL | O_NOFOLLOW), run with the system's sh
// as the console user, and removed afterwards with its folder. Its name may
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

inline constexpr std::chrono::milliseconds kDefaultScriptTimeout{5000};
inline constexpr std::chrono::milliseconds kServerScriptTimeout{6000};
inline constexpr const char* kSystemShell = "/bin/sh";

// A plain file name for a server script: 1 to 32 characters of letters,
// digits, "_", "-" and ".", not "." or "..".
bool validScriptName(std::string_view name);

class ScriptRunner {
public:
    explicit ScriptRunner(ConsoleUserResolver resolver = activeConsoleUser);

    // Starts argv[0] with the arguments, as `user` when given (never as
    // root: a uid of 0 runs nothing). Waits up to `timeout` for it to end;
    // a zero timeout does not wait. True when the process was started.
    bool start(const std::vector<std::string>& argv, const std::optional<ConsoleUser>& user,
               std::chrono::milliseconds timeout);

    void runPreconnectScript(const ScriptSettings& settings, bool guiMode);
    void runConnectScript(const ScriptSettings& settings, bool guiMode);
    void runDisconnectScript(const ScriptSettings& settings, bool guiMode);

    // Writes the lines as `name` in a fresh private folder, runs it with sh
    // as the console user, and removes it. False when the name is refused,
    // nobody is at the console, or the file cannot be written.
    bool runServerScript(std::string_view name, const std::vector<std::string>& lines, bool guiMode);

private:
    void runConfigured(const std::string& path, int timeoutMs, bool enabled, bool guiMode);
    // Who runs a script: the console user, or none when nobody (or root) is.
    std::optional<ConsoleUser> scriptUser();

    ConsoleUserResolver resolver_;
};

}  // namespace corvan::client
