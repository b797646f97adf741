#include "platform/sqlite_registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/instance.h"
#include "platform/paths.h"

namespace corvan::platform {

namespace {

constexpr int kBusyTimeoutMs = 10000;
// Marks a database as ours, so that some other SQLite file named by mistake
// is refused instead of being given our tables.
constexpr int kApplicationId = 0x43525247;  // "CRRG"

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY,"
    "  path TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  seq INTEGER PRIMARY KEY,"  // insertion order
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key_id, name));";

std::string normalise(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        char l = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (l == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(l);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// A prepared statement that finalises itself.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    void bind(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bindBlob(int i, const std::vector<uint8_t>& v) {
        // A zero-length blob still has to be a blob, not NULL.
        sqlite3_bind_blob(stmt_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                          static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A write transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { open_ = exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (open_) exec(db_, "ROLLBACK");
    }
    bool ok() const { return open_; }
    bool commit() {
        if (!open_) return false;
        open_ = false;
        if (exec(db_, "COMMIT")) return true;
        exec(db_, "ROLLBACK");
        return false;
    }

private:
    sqlite3* db_;
    bool open_;
};

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Makes each missing folder of `dir` with mode 0700 (the umask cannot widen
// it): the user's configuration folders are nobody else's business.
bool makePrivateFolders(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return !ec;
    if (dir.has_parent_path() && dir.parent_path() != dir && !makePrivateFolders(dir.parent_path(), ec))
        return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

// Creates the file (when missing) with the mode we want before SQLite opens
// it: the machine database 0640 with the lock group (root writes it, the
// group reads it), a user database 0600 in a 0700 folder. `denied` tells
// that this account may not create it where it belongs.
bool precreate(const std::filesystem::path& path, bool machine, bool& denied, std::string& error) {
    denied = false;
    std::error_code ec;
    if (path.has_parent_path()) {
        if (machine)
            std::filesystem::create_directories(path.parent_path(), ec);
        else
            makePrivateFolders(path.parent_path(), ec);
        if (ec) {
            denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                     ec == std::errc::read_only_file_system;
            error = "cannot create the folder of " + path.string() + ": " + ec.message();
            return false;
        }
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, machine ? 0640 : 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        denied = errno == EACCES || errno == EPERM || errno == EROFS;
        error = "cannot create " + path.string() + ": " + std::error_code(errno, std::generic_category()).message();
        return false;
    }
    if (machine) {
        std::error_code gec;
        if (auto gid = lockGroup(gec)) (void)fchown(fd, static_cast<uid_t>(-1), *gid);
        fchmod(fd, 0640);
    }
    ::close(fd);
    return true;
}

// The machine database of an earlier release was writable by the lock
// group; its owner takes that right back before using it.
void withdrawGroupWrite(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) != 0)
        (void)fchmod(fd, st.st_mode & 0644);
    ::close(fd);
}

}  // namespace

std::filesystem::path SqliteRegistry::defaultMachinePath(const std::filesystem::path& configured) {
    if (const char* v = env("CORVAN_MACHINE_REGISTRY")) return v;
    if (!configured.empty()) return configured;
    return Paths::dataDir() / "registry.db";
}

std::filesystem::path SqliteRegistry::defaultUserPath(const std::filesystem::path& configured) {
    if (const char* v = env("CORVAN_USER_REGISTRY")) return v;
    if (!configured.empty()) return configured;
    if (geteuid() == 0) return rootUserPath();
    std::filesystem::path base;
    if (const char* x = env("XDG_CONFIG_HOME"))
        base = x;
    else if (const char* h = env("HOME"))
        base = std::filesystem::path(h) / ".config";
    else
        base = Paths::dataDir() / "users" / std::to_string(geteuid());
    return base / instanceName() / "registry.db";
}

std::filesystem::path SqliteRegistry::rootUserPath() {
    return Paths::dataDir() / "users" / "0" / instanceName() / "registry.db";
}

std::string SqliteRegistry::adoptEarlierRootDatabase(const std::filesystem::path& to) {
    if (geteuid() != 0) return {};
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return {};
    // Where an earlier release kept root's own registry: root's configuration folder.
    std::vector<std::filesystem::path> candidates;
    if (const char* x = env("XDG_CONFIG_HOME")) candidates.push_back(std::filesystem::path(x) / instanceName());
    if (const char* h = env("HOME")) candidates.push_back(std::filesystem::path(h) / ".config" / instanceName());
    if (const passwd* pw = getpwuid(0); pw && pw->pw_dir && *pw->pw_dir == '/')
        candidates.push_back(std::filesystem::path(pw->pw_dir) / ".config" / instanceName());
    for (const auto& folder : candidates) {
        const std::filesystem::path from = folder / "registry.db";
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) continue;
        std::string error;
        bool denied = false;
        if (!precreate(to, false, denied, error)) return error;
        sqlite3* src = nullptr;
        sqlite3* dst = nullptr;
        bool copied = false;
        if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
            sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(src, kBusyTimeoutMs);
            if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main")) {
                copied = sqlite3_backup_step(b, -1) == SQLITE_DONE;
                copied = sqlite3_backup_finish(b) == SQLITE_OK && copied;
            }
        }
        const std::string why = src && !copied ? sqlite3_errmsg(src) : "cannot open it";
        sqlite3_close(src);
        sqlite3_close(dst);
        if (!copied) {
            std::filesystem::remove(to, ec);
            return "root's registry " + from.string() + " could not be moved to " + to.string() + ": " + why +
                   "; it is left where it is and " + to.string() + " starts empty";
        }
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(from.string() + suffix, ec);
        std::filesystem::remove(folder, ec);  // only when nothing else is left in it
        return "root's registry moved from " + from.string() + " to " + to.string();
    }
    return {};
}

std::unique_ptr<SqliteRegistry> SqliteRegistry::openDefault(std::string& error,
                                                            const std::filesystem::path& configuredMachine,
                                                            const std::filesystem::path& configuredUser) {
    return open(defaultMachinePath(configuredMachine), defaultUserPath(configuredUser), error);
}

std::unique_ptr<SqliteRegistry> SqliteRegistry::open(const std::filesystem::path& machineDb,
                                                     const std::filesystem::path& userDb, std::string& error) {
    std::unique_ptr<SqliteRegistry> reg(new SqliteRegistry());
    auto openOne = [&](Db& d, const std::filesystem::path& path, bool machine) {
        d.path = path;
        bool denied = false;
        bool inMemory = false;
        int flags = SQLITE_OPEN_READWRITE;
        if (!precreate(path, machine, denied, error)) {
            // An account that may not make the machine database (a desktop
            // user before the service first ran) sees an empty machine root
            // it cannot write.
            if (!machine || !denied) return false;
            error.clear();
            inMemory = true;
            d.readOnly = true;
        } else if (machine) {
            withdrawGroupWrite(path);
            // Readers of the lock group open it read-only: they need no write
            // access to the file or its folder.
            if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
                flags = SQLITE_OPEN_READONLY;
                d.readOnly = true;
            }
        }
        if (sqlite3_open_v2(inMemory ? ":memory:" : path.c_str(), &d.handle,
                            flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
            error = path.string() + ": " + (d.handle ? sqlite3_errmsg(d.handle) : "cannot open");
            return false;
        }
        sqlite3_busy_timeout(d.handle, kBusyTimeoutMs);
        auto bad = [&](const std::string& why) {
            error = path.string() + ": " + why + " (the file is left as it is)";
            return false;
        };
        // Reading the header is the first thing that fails on a file that is
        // not a database or is damaged.
        int appId = 0;
        int tables = 0;
        {
            Stmt s(d.handle, "PRAGMA application_id");
            if (!s.ok() || s.step() != SQLITE_ROW) return bad(sqlite3_errmsg(d.handle));
            appId = sqlite3_column_int(s.get(), 0);
        }
        {
            Stmt s(d.handle, "SELECT count(*) FROM sqlite_schema");
            if (!s.ok() || s.step() != SQLITE_ROW) return bad(sqlite3_errmsg(d.handle));
            tables = sqlite3_column_int(s.get(), 0);
        }
        if (tables > 0 && appId != kApplicationId) return bad("not a registry database");
        {
            Stmt s(d.handle, "PRAGMA quick_check");
            if (!s.ok() || s.step() != SQLITE_ROW) return bad(sqlite3_errmsg(d.handle));
            std::string verdict = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
            if (verdict != "ok") return bad("damaged database: " + verdict);
        }
        // The machine database keeps a rollback journal: unlike WAL, a reader
        // of it writes nothing (no -shm index to update). Without WAL only
        // FULL syncing keeps it whole across a power loss.
        if (flags == SQLITE_OPEN_READWRITE) {
            const bool ok = machine ? exec(d.handle, "PRAGMA journal_mode=DELETE") &&
                                          exec(d.handle, "PRAGMA synchronous=FULL")
                                    : exec(d.handle, "PRAGMA journal_mode=WAL") &&
                                          exec(d.handle, "PRAGMA synchronous=NORMAL");
            if (!ok) return bad(sqlite3_errmsg(d.handle));
        }
        if (tables == 0) {
            if (inMemory) {
                if (!exec(d.handle, kSchema)) return bad(sqlite3_errmsg(d.handle));
            } else if (!d.readOnly) {
                Transaction t(d.handle);
                std::string setId = "PRAGMA application_id=" + std::to_string(kApplicationId);
                if (!t.ok() || !exec(d.handle, kSchema) || !exec(d.handle, setId.c_str()) || !t.commit())
                    return bad(sqlite3_errmsg(d.handle));
            }
        }
        return true;
    };
    if (!openOne(reg->machine_, machineDb, true)) return nullptr;
    if (geteuid() == 0 && userDb == rootUserPath())
        if (const std::string moved = adoptEarlierRootDatabase(userDb); !moved.empty())
            std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, moved.c_str());
    if (!openOne(reg->user_, userDb, false)) return nullptr;
    return reg;
}

SqliteRegistry::~SqliteRegistry() {
    sqlite3_close_v2(machine_.handle);
    sqlite3_close_v2(user_.handle);
}

std::string SqliteRegistry::lastError() {
    std::lock_guard lock(mutex_);
    return lastError_;
}

uint32_t SqliteRegistry::lastErrorCode() {
    std::lock_guard lock(mutex_);
    return lastErrorCode_;
}

bool SqliteRegistry::canWrite(RegistryRoot root) {
    std::lock_guard lock(mutex_);
    Db& d = db(root);
    if (d.handle == nullptr || d.readOnly || sqlite3_db_readonly(d.handle, "main") != 0) return false;
    // With the effective ids, as the writes would be made.
    return faccessat(AT_FDCWD, d.path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool SqliteRegistry::fail(Db& d, const char* what) {
    const int rc = sqlite3_errcode(d.handle);
    if (d.readOnly || rc == SQLITE_READONLY || rc == SQLITE_PERM || rc == SQLITE_AUTH) return denied(d, what);
    lastError_ = d.path.string() + ": " + what + ": " + sqlite3_errmsg(d.handle);
    lastErrorCode_ = kRegistryFailed;
    return false;
}

bool SqliteRegistry::denied(Db& d, const char* what) {
    lastError_ = d.path.string() + ": " + what + ": Access denied";
    lastErrorCode_ = kRegistryAccessDenied;
    return false;
}

long long SqliteRegistry::findKey(Db& d, const std::string& path) {
    Stmt s(d.handle, "SELECT id FROM reg_keys WHERE path = ?1");
    if (!s.ok()) return -1;
    s.bind(1, path);
    return s.step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : -1;
}

long long SqliteRegistry::ensureKey(Db& d, const std::string& path) {
    // Every ancestor exists once a key exists, as in the registry.
    for (size_t pos = 0;;) {
        size_t next = path.find('\\', pos);
        Stmt s(d.handle, "INSERT OR IGNORE INTO reg_keys(path) VALUES(?1)");
        if (!s.ok()) return -1;
        s.bind(1, path.substr(0, next));
        if (s.step() != SQLITE_DONE) return -1;
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return findKey(d, path);
}

std::optional<std::vector<RegistryValue>> SqliteRegistry::values(RegistryRoot root, const std::string& key) {
    std::lock_guard lock(mutex_);
    Db& d = db(root);
    std::string path = normalise(key);
    if (path.empty()) return std::nullopt;
    // One read transaction, so the key and its values are one snapshot.
    if (!exec(d.handle, "BEGIN")) return fail(d, "read"), std::nullopt;
    std::optional<std::vector<RegistryValue>> out;
    long long id = findKey(d, path);
    if (id >= 0) {
        Stmt s(d.handle, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY seq");
        if (s.ok()) {
            s.bind(1, id);
            out.emplace();
            int rc;
            while ((rc = s.step()) == SQLITE_ROW) {
                RegistryValue v;
                v.name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
                v.type = static_cast<RegistryType>(sqlite3_column_int(s.get(), 1));
                auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 2));
                v.data.assign(p, p + sqlite3_column_bytes(s.get(), 2));
                out->push_back(std::move(v));
            }
            if (rc != SQLITE_DONE) {
                fail(d, "read");
                out.reset();
            }
        }
    }
    exec(d.handle, "COMMIT");
    return out;
}

bool SqliteRegistry::createKey(RegistryRoot root, const std::string& key) {
    std::lock_guard lock(mutex_);
    Db& d = db(root);
    if (d.readOnly) return denied(d, "create key");
    std::string path = normalise(key);
    if (path.empty()) return false;
    Transaction t(d.handle);
    if (!t.ok() || ensureKey(d, path) < 0) return fail(d, "create key");
    return t.commit() || fail(d, "create key");
}

bool SqliteRegistry::setValue(RegistryRoot root, const std::string& key, const RegistryValue& value) {
    std::lock_guard lock(mutex_);
    Db& d = db(root);
    if (d.readOnly) return denied(d, "write");
    std::string path = normalise(key);
    if (path.empty()) return false;
    Transaction t(d.handle);
    if (!t.ok()) return fail(d, "write");
    long long id = ensureKey(d, path);
    if (id < 0) return fail(d, "write");
    // An existing value keeps its row, and so its place in the order.
    Stmt s(d.handle,
           "INSERT INTO reg_values(key_id, name, type, data) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s.ok()) return fail(d, "write");
    s.bind(1, id);
    s.bind(2, value.name);
    s.bind(3, static_cast<long long>(value.type));
    s.bindBlob(4, value.data);
    if (s.step() != SQLITE_DONE) return fail(d, "write");
    return t.commit() || fail(d, "write");
}

bool SqliteRegistry::deleteValue(RegistryRoot root, const std::string& key, const std::string& name) {
    std::lock_guard lock(mutex_);
    Db& d = db(root);
    if (d.readOnly) return denied(d, "delete");
    Transaction t(d.handle);
    if (!t.ok()) return fail(d, "delete");
    long long id = findKey(d, normalise(key));
    if (id < 0) return false;
    Stmt s(d.handle, "DELETE FROM reg_values WHERE key_id = ?1 AND name = ?2");
    if (!s.ok()) return fail(d, "delete");
    s.bind(1, id);
    s.bind(2, name);
    if (s.step() != SQLITE_DONE) return fail(d, "delete");
    bool removed = sqlite3_changes(d.handle) > 0;
    return (t.commit() || fail(d, "delete")) && removed;
}

bool SqliteRegistry::deleteKey(RegistryRoot root, const std::string& key) {
    std::lock_guard lock(mutex_);
    Db& d = db(root);
    if (d.readOnly) return denied(d, "delete");
    std::string path = normalise(key);
    if (path.empty()) return false;
    Transaction t(d.handle);
    if (!t.ok()) return fail(d, "delete");
    // The key and its whole subtree; a sibling that merely shares the prefix
    // ("a\bb" beside "a\b") stays.
    const char* subtree = "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '\\')";
    std::string delValues = std::string("DELETE FROM reg_values WHERE key_id IN (SELECT id FROM reg_keys WHERE ") +
                            subtree + ")";
    std::string delKeys = std::string("DELETE FROM reg_keys WHERE ") + subtree;
    Stmt v(d.handle, delValues.c_str());
    if (!v.ok()) return fail(d, "delete");
    v.bind(1, path);
    if (v.step() != SQLITE_DONE) return fail(d, "delete");
    Stmt k(d.handle, delKeys.c_str());
    if (!k.ok()) return fail(d, "delete");
    k.bind(1, path);
    if (k.step() != SQLITE_DONE) return fail(d, "delete");
    bool removed = sqlite3_changes(d.handle) > 0;
    return (t.commit() || fail(d, "delete")) && removed;
}

}  // namespace corvan::platform
