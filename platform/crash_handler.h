// The crash handler both programs install before anything else runs. On a
// fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) it writes a text
// report -- signal, code, fault address (or the sending process for a
// signal sent by one), process, version, backtrace -- to
//   <folder>/<app>__YYYY-MM-DD__hh-mm-ss-ver4.7.2.3473.dmp
// where the folder is <log folder>/Exceptions for the service (and by
// default) and the user's own one (userCrashFolder) for the client (local
// time in the name), mode 0600, then lets the signal end the process as it
// would have without the handler. It prints "Saved dump file to '<path>'"
// or "Failed to create dump file '<path>' (error N)" on standard error.
// The handler itself creates no folder: a missing one shows as the
// failed-to-create message.
//
// The handler uses only async-signal-safe calls. Everything it needs that
// is not (the folder from Paths, the local time zone offset, the loading of
// the unwinder behind backtrace) is prepared by installCrashHandler. The
// offset is the one in force at installation, so a report written after a
// daylight-saving change is named an hour off.
//
// A SIGBUS inside a mapped shared section is the sections' guard's
// (section_fault.h): the guard, installed after this handler, passes it
// every other SIGBUS, and an installation after the guard's leaves the
// guard in place with this handler below it.
//
// The alternate signal stack belongs to the installing thread, so a stack
// overflow there is reported; other threads run the handler on their own
// stacks (any fault but an overflow of that thread's stack is reported).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvan::platform {

inline constexpr const char* kCrashReportVersion = "4.7.2.3473";

// Stores the application name ("Application" when null or empty; at most
// 63 bytes are kept) and installs the handler. Calling it again replaces
// the name.
void installCrashHandler(const char* appName = nullptr);

// For a process whose log folder others may write to (the root service):
// installs the handler as above, then makes <log folder>/Exceptions its own
// -- created when missing with mode 0700, refused when it is not a real
// directory owned by this user -- and keeps it open. Reports are then
// created only inside that directory, as new files (an existing name or a
// symbolic link is refused), whatever is later renamed or linked in its
// place. False, with `error`, when the folder cannot be had: reports then
// fail with the failed-to-create message.
bool installCrashHandlerInOwnFolder(const char* appName, std::string& error);

// Where a desktop user's client keeps its reports: the Exceptions folder of
// the user's state folder (Paths::userStateDir), private to that user.
std::filesystem::path userCrashFolder();

// For the client, which runs as a desktop user who may not write the log
// folder (the service keeps its Exceptions folder to itself): as
// installCrashHandlerInOwnFolder, with userCrashFolder() as the folder and
// the missing folders above it made with mode 0700.
bool installCrashHandlerInUserFolder(const char* appName, std::string& error);

// The report path for a local time: folder (with its trailing "/"), the
// name, then "__%.4d-%.2d-%.2d__%.2d-%.2d-%.2d-ver<version>.dmp". Empty
// when it would not fit in 259 characters. The handler builds its path the
// same way without allocating.

std::string crashReportPath(const std::string& folder, const std::string& app, int year, int month, int day,
                            int hour, int minute, int second);

}  // namespace corvan::platform
