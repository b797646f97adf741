// MainConsole: the client started with arguments. The first argument
// decides:
//   -c, -connect   log in and run a session; the PIN comes from
//                  "-p PIN" / "-pin PIN" (then wiped from the process's
//                  arguments), "-pinfile FILE" (mode 0600) or "-stdin" (the
//                  first line of standard input); none: the PIN saved in the
//                  token, or, for a token or file without one, the PIN typed
//                  at a prompt (echo off) when standard input is a terminal
//   -i, -install   stop the console unit (systemctl stop, when systemd
//                  runs), then write it (disabled, requiring the service's
//                  unit) into the unit directory and have systemd reload
//   -d, -delete    stop the console unit the same way, then remove it and
//                  have systemd reload
//   -t, -test      run the self-test
//   -console       run as the console unit's service: log in with the saved
//                  PIN and stay until stopped
//   anything else  the banner only
// Before any of these: the banner, the single-instance check and the two
// named locks a GUI client also takes.
//
// Exit status: 0 done (for -c: the session ran and ended), 1 failed,
// 2 unknown option. SIGTERM or SIGINT log out (cancelLogin 2) and end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/ui/console/console_session.h"
#include "platform/secure_buffer.h"

namespace corvan::client::entry {

inline constexpr const char* kConsoleUnitName = "GClientConsole";
inline constexpr const char* kConsoleDisplayName = "Corvan GClient Console (VPN)";
inline constexpr const char* kServiceUnitName = "GNSP-C";

// The PIN arguments of "-c -p PIN": the PIN is taken and its argument wiped.
// Only "-p" or "-pin" in the second place counts, with a PIN after it. The
// wipe comes late: from the exec until then every account can read the PIN
// in /proc/<pid>/cmdline (and `ps`), so a warning naming the safe ways goes
// to standard error.
inline constexpr const char* kPinArgumentWarning =
    "Warning: a PIN given with -p can be read by every account on this machine while the client starts. "
    "Use -stdin or -pinfile FILE instead.\n";
platform::SecretString takePinArgument(int argc, char** argv);

bool argumentEquals(const std::string& argument, const char* literal);

// "-h" or "--help" as the first argument: the program prints helpText() on
// standard output and exits with 0, before anything else (no lock group needed).
bool asksForHelp(int argc, char** argv);
std::string helpText();

class MainConsole {
public:
    MainConsole(int argc, char** argv, platform::SecretString pin, ConsoleSessionFactory factory);
    int run();

private:
    void printBanner();
    int dispatchOption();
    int connectWithPin(bool asService);
    int installService();
    int removeService();
    int selfTest();

    std::vector<std::string> args_;
    platform::SecretString pin_;
    ConsoleSessionFactory factory_;
    int argc_;
    char** argv_;
};

// Unit names of the current instance ("GClientConsole", "GClientConsole-<instance>").
std::string consoleUnitName();
std::string serviceUnitName();

}  // namespace corvan::client::entry
