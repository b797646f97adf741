// The registry kept in SQLite databases, one file per root: the machine-wide
// root in the data folder, the per-user root in the user's configuration
// folder. Root (the service, the install) writes the machine database and
// the lock group only reads it: it keeps a rollback journal, so that a
// reader opens it read-only and writes nothing; a write to the machine root
// by anyone else fails with "Access denied" (kRegistryAccessDenied), as a
// desktop user's write to HKLM does on Windows. The user database is
// created 0600 in a 0700 folder and runs in WAL mode. Every write is one
// short transaction; readers wait on a busy timeout.
//
// Keys are backslash paths compared without regard to ASCII case (stored in
// lower case, as MemoryRegistry keeps them); values keep the order in which
// they were first written, and rewriting a value keeps its place.
//
// A file that is not a registry database (damaged, or something else) is
// reported with its path and left untouched: open() fails rather than
// starting a fresh database over it.
//
// Paths: the configuration file's [registry] machine_database and
// user_database (programs read it and pass the values in), overridden by the
// environment for tests and the demo:
//   CORVAN_MACHINE_REGISTRY  machine database (default: <data folder>/registry.db)
//   CORVAN_USER_REGISTRY     user database (default: $XDG_CONFIG_HOME/<instance>/registry.db,
//                            else ~/.config/<instance>/registry.db; root's is
//                            machine state: rootUserPath())
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry.h"

struct sqlite3;

namespace corvan::platform {

inline constexpr uint32_t kRegistryAccessDenied = 5;  // the system's "Access denied"
inline constexpr uint32_t kRegistryFailed = 1;

class SqliteRegistry final : public Registry {
public:
    // Opens (creating when missing) both databases. Null with `error` set to
    // a message naming the file when one cannot be opened or is damaged.
    static std::unique_ptr<SqliteRegistry> open(const std::filesystem::path& machineDb,
                                                const std::filesystem::path& userDb, std::string& error);
    // The same with the paths of the environment, else the configured ones
    // (empty: not configured), else the defaults.
    static std::unique_ptr<SqliteRegistry> openDefault(std::string& error,
                                                       const std::filesystem::path& configuredMachine = {},
                                                       const std::filesystem::path& configuredUser = {});
    static std::filesystem::path defaultMachinePath(const std::filesystem::path& configured = {});
    static std::filesystem::path defaultUserPath(const std::filesystem::path& configured = {});
    // Root's own (HKCU) database lives in the data folder with the rest of
    // the machine's state: <data folder>/users/0/<instance>/registry.db.
    static std::filesystem::path rootUserPath();
    // Run as root when `to` does not exist yet: moves the database an
    // earlier release kept in root's configuration folder
    // ($XDG_CONFIG_HOME, $HOME or root's home, .config/<instance>/) to `to`,
    // with its content, and removes the old files. The line to log, or empty
    // when there was nothing to move.
    static std::string adoptEarlierRootDatabase(const std::filesystem::path& to);

    ~SqliteRegistry() override;
    SqliteRegistry(const SqliteRegistry&) = delete;
    SqliteRegistry& operator=(const SqliteRegistry&) = delete;

    std::optional<std::vector<RegistryValue>> values(RegistryRoot root, const std::string& key) override;
    bool setValue(RegistryRoot root, const std::string& key, const RegistryValue& value) override;
    bool createKey(RegistryRoot root, const std::string& key) override;
    bool deleteValue(RegistryRoot root, const std::string& key, const std::string& name) override;
    bool deleteKey(RegistryRoot root, const std::string& key) override;
    // The database file is writable by this process (its owner, mode and
    // group allow it) and SQLite did not open it read-only.
    bool canWrite(RegistryRoot root) override;

    // The last failure, with the file it concerned (empty when none), and
    // its number: kRegistryAccessDenied for a root this account may not
    // write, kRegistryFailed for anything else.
    std::string lastError();
    uint32_t lastErrorCode();

private:
    struct Db {
        sqlite3* handle = nullptr;
        std::filesystem::path path;
        bool readOnly = false;  // this account may not write it
    };
    SqliteRegistry() = default;
    Db& db(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? machine_ : user_; }
    bool fail(Db& d, const char* what);
    bool denied(Db& d, const char* what);
    // Inserts the key and its ancestors; the id of the key or -1.
    long long ensureKey(Db& d, const std::string& path);
    long long findKey(Db& d, const std::string& path);

    std::mutex mutex_;  // one statement at a time on each connection
    Db machine_;
    Db user_;
    std::string lastError_;
    uint32_t lastErrorCode_ = 0;
};

}  // namespace corvan::platform
