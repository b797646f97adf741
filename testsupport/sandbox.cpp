#include "testsupport/sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// What the link pulls in by name (-Wl,--undefined): nothing refers to this
// file otherwise.
extern "C" {
extern const int corvan_test_sandbox_anchor;
const int corvan_test_sandbox_anchor = 1;
}

namespace corvan::testing {
namespace {

constexpr const char* kPrefix = "corvan-suite-";
char root[PATH_MAX];
pid_t owner = -1;  // the process that made the folder and removes it

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test sandbox: %s: %s\n", what, std::strerror(errno));
    std::_Exit(70);
}

// A sandbox a parent test process made (root's when the parent ran as root
// and this process as another account): one of ours by name, a real folder
// no one else may write.
bool inherited() {
    const char* v = std::getenv("CORVAN_TEST_SANDBOX");
    if (v == nullptr || *v != '/' || std::strlen(v) >= sizeof root) return false;
    const char* base = std::strrchr(v, '/') + 1;
    if (std::strncmp(base, kPrefix, std::strlen(kPrefix)) != 0) return false;
    struct stat st {};
    if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    std::strcpy(root, v);
    return true;
}

std::string inside(const char* name) {
    return std::string(root) + "/" + name;
}

void makeFolder(const char* name, mode_t mode) {
    if (::mkdir(inside(name).c_str(), mode) != 0 || ::chmod(inside(name).c_str(), mode) != 0) fail(name);
}

void set(const char* variable, const char* name) {
    if (::setenv(variable, inside(name).c_str(), 1) != 0) fail(variable);
}

// A copy of `from` (empty where it cannot be read) as `name`.
void copy(const char* from, const char* name) {
    const int out = ::open(inside(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) fail(name);
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    char buffer[8192];
    ssize_t n = 0;
    while (in >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0) {
        if (::write(out, buffer, static_cast<std::size_t>(n)) != n) fail(name);
    }
    if (in >= 0) ::close(in);
    ::close(out);
}

int openUp(const char* path, const struct stat* st, int type, FTW*) {
    if (type == FTW_D && (st->st_mode & 0700) != 0700) ::chmod(path, 0700);
    return 0;
}

int removeOne(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

void removeSandbox() {
    if (::getpid() != owner) return;  // a forked child of the test leaving
    // Folders a test made read-only are opened first, then all goes.
    ::nftw(root, openUp, 16, FTW_PHYS | FTW_MOUNT);
    ::nftw(root, removeOne, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
}

void makeSandbox() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    const std::string pattern = base + "/" + kPrefix + "XXXXXX";
    if (pattern.size() >= sizeof root) fail("TMPDIR is too long");
    std::strcpy(root, pattern.c_str());
    if (::mkdtemp(root) == nullptr) fail(pattern.c_str());
    owner = ::getpid();
    std::atexit(removeSandbox);
    // Open to other accounts where the machine's folders are (/run, /var/lib,
    // /var/log), so that a test's second account reaches a private
    // instance's folders as it would the machine's; the home and the user's
    // runtime folder are the user's alone.
    if (::chmod(root, 0755) != 0) fail(root);
    for (const char* name : {"run", "data", "log", "units"}) makeFolder(name, 0755);
    for (const char* name : {"home", "home/.config", "home/.local", "home/.local/state", "home/.local/share",
                             "home/.cache", "user-run"})
        makeFolder(name, 0700);
    copy("/etc/hosts", "hosts");
    copy("/etc/resolv.conf", "resolv.conf");
    if (::setenv("CORVAN_TEST_SANDBOX", root, 1) != 0) fail("CORVAN_TEST_SANDBOX");
    set("CORVAN_RUNTIME_DIR", "run");
    set("CORVAN_DATA_DIR", "data");
    set("CORVAN_LOG_DIR", "log");
    set("HOME", "home");
    set("XDG_CONFIG_HOME", "home/.config");
    set("XDG_STATE_HOME", "home/.local/state");
    set("XDG_DATA_HOME", "home/.local/share");
    set("XDG_CACHE_HOME", "home/.cache");
    set("XDG_RUNTIME_DIR", "user-run");
    set("CORVAN_UNIT_DIR", "units");
    set("CORVAN_SYSTEMD_RUN_DIR", "no-systemd");
    set("CORVAN_HOSTS_FILE", "hosts");
    set("CORVAN_RESOLV_CONF", "resolv.conf");
    for (const char* variable : {"CORVAN_MACHINE_REGISTRY", "CORVAN_USER_REGISTRY", "CORVAN_HID_SIM_SOCKET"})
        ::unsetenv(variable);
}

// Before every static object of the program (the default priority is 65535).
__attribute__((constructor(101))) void enterSandbox() {
    if (!inherited()) makeSandbox();
}

}  // namespace

std::filesystem::path sandboxRoot() {
    return root;
}

}  // namespace corvan::testing
