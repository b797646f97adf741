// What the client program does before either of its modes: the
// process-wide objects in a fixed order, the log set-up from the user's
// ClientOptions, and the switch that turns the service's logging on.
//
// Folders:
//   the client log     <user data folder>/ClientLog/GClientLog.log, or the
//                      file named by logPath when clientLog is set
//   user data folder   $XDG_DATA_HOME/<instance>, else ~/.local/share/<instance>
//   service log folder platform::Paths::logDir(); the service creates it;
//                      when logging is switched on and it does not exist
//                      yet, the client creates it (mode 03770, the lock
//                      group) with the switch file, LogFilter.txt and the
//                      log merger from the program folder
//
// The service log folder is writable by the whole lock group: every file
// the client opens there is opened without following a link, without
// waiting on a FIFO, and used only when it is a regular file; files it
// copies in are new files (O_EXCL), never one another member put there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvan::client::entry {

inline constexpr const char* kProductName = "Corvan";
inline constexpr const char* kVersion = "4.7.2.3473";
inline constexpr const char* kServiceLogSwitchFile = "GIPS_DoLoging.txt";
inline constexpr std::uint64_t kDefaultLogLimit = 31457280;  // 30 MiB

// Builds, in this order, the objects both modes share: the crash handler
// ("Client"), the registry databases as the process registry, the engine-port and updater sections, the Send and Recv
// mailbox sections, and the process's random generator (not started). The
// rest of the process-wide state is built on first use by its owner.
void buildProcessObjects();

// The per-user data folder (not created here).
std::filesystem::path userDataDir();

// Where setupLogging puts the log, from the ClientOptions values.
struct LogPlacement {
    std::string folder;  // with its trailing "/"
    std::string baseName;
    std::string extension;
    int maxSize = 0;
};
LogPlacement logPlacement(bool clientLog, const std::string& logPath, int logSizeMiB);

// Creates the process's logger; with LogEnable set switches the service's
// logging on, and in GUI mode (argc <= 1) with LogEnable clear off.
void setupLogging(int argc);

inline constexpr const char* kLogFilterFile = "LogFilter.txt";
inline constexpr const char* kLogMergerFile = "braidkit";

// Creates the service log folder when it does not exist and copies the
// switch file, LogFilter.txt and the log merger from the program folder
// into it (a missing LogFilter.txt is logged as "LogFilter file does not
// exist."); then writes "yes" into the switch file unless its first word
// already is.
void setServiceLogSwitch();
// Every open in the service log folder, which the whole lock group may
// write: no link is followed, a FIFO or device does not hold the call, and
// only a regular file is used (-1 otherwise). `flags` as for open(2).
int openInLogFolder(const std::filesystem::path& file, int flags, mode_t mode);

// Writes the word (no line end) over the switch file; nothing when the
// service's log folder does not exist. A switch file that cannot be written
// (another's file closed to this user, not a regular file) is told in one
// error line of the client log; the log set-up writes it once a run.
void writeServiceLogSwitch(const std::string& word);

}  // namespace corvan::client::entry
