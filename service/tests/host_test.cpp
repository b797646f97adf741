#include "service/host/service_host.h"
#include "service/host/instance_guard.h"
#include "service/host/service_settings.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <memory>
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "common/ipc_block.h"
#include "common/settings.h"
#include "platform/shared_section.h"
#include "platform/sqlite_registry.h"
#include "service/engine/engine.h"
#include "test_support.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

using namespace corvan;
using namespace corvan::service;
using namespace std::chrono_literals;
using service::test::readFile;
using service::test::TempFolder;

namespace {

// corvan-service in a child process with its folders in a temporary directory.
class ServiceProcess {
public:
    // `terminal`: standard output is a pseudo-terminal rather than a pipe;
    // `program`: another program of the build with the same environment.
    ServiceProcess(const TempFolder& dir, std::vector<std::string> args, bool withInvocationId = false,
                   std::vector<std::string> extraEnv = {}, bool terminal = false,
                   const char* program = "corvan-service") {
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        if (terminal) {
            close(out[0]);
            close(out[1]);
            out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(out[0], 0);
            EXPECT_EQ(grantpt(out[0]), 0);
            EXPECT_EQ(unlockpt(out[0]), 0);
            out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(out[1], 0);
            termios raw{};
            tcgetattr(out[1], &raw);
            cfmakeraw(&raw);
            tcsetattr(out[1], TCSANOW, &raw);
        }
        const std::string exe =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
        std::vector<std::string> env = {
            "CORVAN_INSTANCE=svc" + std::to_string(getpid()),
            "CORVAN_LOG_DIR=" + (dir.path() / "log").string(),
            "CORVAN_DATA_DIR=" + (dir.path() / "data").string(),
            "CORVAN_MACHINE_REGISTRY=" + (dir.path() / "machine.db").string(),
            "CORVAN_USER_REGISTRY=" + (dir.path() / "user.db").string(),
            "CORVAN_UNIT_DIR=" + (dir.path() / "units").string(),
            "CORVAN_RUNTIME_DIR=" + (dir.path() / "run").string(),
            "CORVAN_HOSTS_FILE=" + (dir.path() / "hosts").string(),
            "CORVAN_RESOLV_CONF=" + (dir.path() / "resolv.conf").string(),
            // Never the machine's systemd: -i and -d find none.
            "CORVAN_SYSTEMD_RUN_DIR=" + (dir.path() / "no-systemd").string(),
            "PATH=/usr/bin:/bin",
        };
        if (withInvocationId) env.push_back("INVOCATION_ID=0123456789abcdef");
        // An extra setting replaces the one above of the same name.
        for (const std::string& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            if (same != env.end())
                *same = extra;
            else
                env.push_back(extra);
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(exe.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServiceProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    // Reads standard output until it holds `text`, up to `limit`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (stdout_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            stdout_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // Exit status, or -1 when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    // What standard output holds so far, without waiting.
    std::string outputSoFar() {
        char buf[512];
        for (pollfd p{out_, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            stdout_.append(buf, static_cast<size_t>(n));
        }
        return stdout_;
    }
    // Standard output to its end (the process has exited).
    std::string output() {
        char buf[512];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, static_cast<size_t>(n));
        return stdout_;
    }
    std::string errors() {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = -1;
    std::string stdout_;
};

std::string groupName(gid_t gid) {
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

gid_t groupId(const std::string& name) {
    const group* g = getgrnam(name.c_str());
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

std::string ownGroup() { return groupName(getegid()); }

// A group other than this process's own that it may give its files: any
// group for root, else one of its supplementary groups.
std::optional<std::string> otherGroup() {
    if (geteuid() == 0) {
        for (const char* name : {"daemon", "adm", "nogroup", "users"})
            if (const group* g = getgrnam(name); g && g->gr_gid != getegid()) return std::string(g->gr_name);
        return std::nullopt;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t g : groups)
        if (g != getegid()) return groupName(g);
    return std::nullopt;
}

}  // namespace

TEST(ServiceHost, CommandWords) {
    struct Row {
        std::vector<std::string> args;
        HostCommand command;
    } rows[] = {
        {{}, HostCommand::Service},
        {{"-r"}, HostCommand::Foreground},
        {{"-i"}, HostCommand::Install},
        {{"-i", "whatever"}, HostCommand::Install},  // only the first word counts
        {{"-d"}, HostCommand::Remove},
        {{"-h"}, HostCommand::Help},
        {{"--help"}, HostCommand::Help},
        {{"-help"}, HostCommand::Usage},
        {{"-x"}, HostCommand::Usage},
        {{"-rr"}, HostCommand::Usage},
        {{"", "-i"}, HostCommand::Usage},
    };
    for (const auto& r : rows) EXPECT_EQ(ParseCommand(r.args), r.command) << ::testing::PrintToString(r.args);
}

// The signal ends the run at once rather than after the 30 s stop limit; the
// bound is loose so that a loaded machine or a sanitizer build (the engine's
// stop pauses 500 ms) does not fail it.
TEST(ServiceHost, ForegroundRunStopsOnSigtermPromptly) {
    for (int sig : {SIGTERM, SIGINT}) {
        TempFolder dir;
        ServiceProcess svc(dir, {"-r"});
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 10s)) << svc.errors();
        auto t0 = std::chrono::steady_clock::now();
        svc.signal(sig);
        EXPECT_EQ(svc.wait(10s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        // The log folder is made for the client's group to write the switch file.
        auto perms = std::filesystem::status(dir.path() / "log").permissions();
        EXPECT_NE(perms & std::filesystem::perms::set_gid, std::filesystem::perms::none);
    }
}

// The statistics block goes to standard output only when that is a
// terminal; the engine log has it either way. Once the log holds the
// first block (its line ends when the second begins), that block has been
// written wherever it goes.
TEST(ServiceHost, StatisticsBlockOnlyOnATerminal) {
    for (bool terminal : {false, true}) {
        TempFolder dir;
        std::filesystem::create_directories(dir.path() / "log");
        service::test::writeFile(dir.path() / "log" / "GIPS_DoLoging.txt", "YES");
        ServiceProcess svc(dir, {"-r"}, false, {}, terminal);
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
        const auto log = dir.path() / "log" / "GIPS_LOG0.txt";
        auto until = std::chrono::steady_clock::now() + 30s;
        while (readFile(log).find(" Stat: 1 ") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(readFile(log).find(" Stat: 1 "), std::string::npos) << readFile(log);
        if (terminal) {
            EXPECT_TRUE(svc.waitForOutput("__ CPU", 10s)) << svc.outputSoFar();
            EXPECT_NE(svc.outputSoFar().find("Queue_Len:"), std::string::npos) << svc.outputSoFar();
        } else {
            const std::string out = svc.outputSoFar();
            EXPECT_EQ(out.find("__ CPU"), std::string::npos) << out;
            EXPECT_EQ(out.find("Queue_Len"), std::string::npos) << out;
        }
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(10s), 0) << svc.errors();
    }
}

// One service per instance: a second start is refused, naming the first,
// and leaves it serving (its mailbox answers); -d names a service started
// by hand; the lock of a service that died is taken over.
TEST(ServiceHost, OneServicePerInstance) {
    TempFolder dir;
    auto first = std::make_unique<ServiceProcess>(dir, std::vector<std::string>{"-r"});
    ASSERT_TRUE(first->waitForOutput("Hooking Started", 20s)) << first->errors();
    const std::string instance = "svc" + std::to_string(getpid());
    const std::string refusal = "corvan-service: another corvan-service of instance " + instance + " runs (PID " +
                                std::to_string(first->pid()) + ")";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-r"}, std::vector<std::string>{}}) {
        ServiceProcess second(dir, args, true);
        EXPECT_EQ(second.wait(30s), 1);
        // The refusal and how to stop the running one are its last words:
        // nothing else was tried before it ended.
        const std::string errors = second.errors();
        const size_t at = errors.find(refusal);
        ASSERT_NE(at, std::string::npos) << errors;
        EXPECT_TRUE(at == 0 || errors[at - 1] == '\n') << errors;
        const std::string howToStop = "corvan-service: stop that one first: systemctl stop GNSP-C-" + instance +
                                      ".service when systemd started it, else corvan-service -s\n";
        EXPECT_EQ(errors.substr(errors.find('\n', at) + 1), howToStop) << errors;
        EXPECT_EQ(errors.find("mailbox"), std::string::npos) << errors;
    }
    {
        ServiceProcess feed(dir, {"status"}, false, {}, false, "corvan-policyfeed");
        EXPECT_EQ(feed.wait(30s), 0) << "the first service no longer answers: " << feed.errors();
    }
    {
        ServiceProcess remove(dir, {"-d"});
        remove.wait(30s);
        char line[512];
        std::snprintf(line, sizeof line, kStillRunningText, instance.c_str(), static_cast<int>(first->pid()));
        EXPECT_NE(remove.errors().find(line), std::string::npos);
    }
    // A service that died leaves a lock nobody holds.
    first->signal(SIGKILL);
    first->wait(10s);
    first.reset();
    ServiceProcess next(dir, {"-r"});
    ASSERT_TRUE(next.waitForOutput("Hooking Started", 20s)) << next.errors();
    {
        ServiceProcess remove(dir, {"-d"});
        remove.wait(30s);
        EXPECT_NE(remove.errors().find("(PID " + std::to_string(next.pid()) + ")"), std::string::npos);
    }
    {
        // -s stops the one that runs, and waits for its end.
        ServiceProcess stop(dir, {"-s"});
        EXPECT_EQ(stop.wait(60s), 0) << stop.errors();
        EXPECT_EQ(stop.output(), "corvan-service: the service of instance " + instance + " (PID " +
                                     std::to_string(next.pid()) + ") stopped\n");
        EXPECT_EQ(next.wait(10s), 0) << next.errors();
    }
    ServiceProcess remove(dir, {"-d"});
    remove.wait(30s);
    EXPECT_EQ(remove.errors().find("still runs"), std::string::npos) << "nothing runs any more";
    ServiceProcess stop(dir, {"-s"});
    EXPECT_EQ(stop.wait(30s), 0);
    EXPECT_EQ(stop.output(), "corvan-service: no corvan-service of instance " + instance + " runs\n");
}

// The runtime and lock folders a start finds of another group or mode (an
// earlier root run without the lock group, a hand-made one) are given the
// lock group and their modes, one line each; a member is no longer kept out.
TEST(ServiceHost, RuntimeFoldersAreMendedAtStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders a group";
    const group* daemonGroup = getgrnam("daemon");
    if (!daemonGroup) GTEST_SKIP() << "no group daemon";
    TempFolder dir;
    const auto run = dir.path() / "run";
    std::filesystem::create_directories(run / "locks");
    ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    ASSERT_EQ(chown((run / "locks").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((run / "locks").c_str(), 02770), 0);
    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=daemon"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    struct stat st {};
    ASSERT_EQ(lstat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((run / "locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, daemonGroup->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    const std::string errors = svc.errors();
    EXPECT_NE(errors.find("runtime folder: " + run.string() + " had group root and mode 777: given mode 755"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("runtime folder: " + (run / "locks").string() +
                          " had group root and mode 2770: given group daemon and mode 2770"),
              std::string::npos)
        << errors;
}

namespace {

// A child process that takes hold of something (locks, open files) with
// `setUp` and keeps it until the object goes: as this process's user, or as
// the outsider (a member of `memberOf` when given).
class HoldingChild {
public:
    HoldingChild(const std::function<bool()>& setUp, bool asOutsider, std::optional<gid_t> memberOf = std::nullopt) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (asOutsider && !corvan::testing::becomeOutsider(memberOf)) _exit(2);
            const char ok = setUp() ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) _exit(3);
            char byte = 0;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        pollfd p{ready[0], POLLIN, 0};
        char ok = 'n';
        if (pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &ok, 1) == 1) ready_ = ok == 'y';
        ::close(ready[0]);
    }
    ~HoldingChild() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) corvan::testing::waitForOutsider(pid_);
    }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

// Every kind of lock a descriptor of `file` can hold: flock, a record lock
// and an open-file record lock (read locks where the file is open read-only).
bool lockEveryWay(const std::string& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const short type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    struct flock record {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    struct flock ofd {};
    ofd.l_type = F_RDLCK;
    ofd.l_whence = SEEK_SET;
    ofd.l_start = 1 << 20;  // apart from the record lock: one process holds both
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_SETLK, &record) == 0 &&
           ((flags & O_ACCMODE) != O_RDONLY || ::fcntl(fd, F_OFD_SETLK, &ofd) == 0);
}

// How many lines of `text` hold `needle`.
int linesWith(const std::string& text, const std::string& needle) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

struct stat statOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

// The service lock is root's alone (0600): an outsider cannot open it, let
// alone hold it. A lock file an earlier version left open to all (0644),
// which an outsider opened then and holds every kind of lock on, is put out
// of the way with one line, and the start goes on; the outsider is never
// named. The next start is refused, naming the running service.
TEST(ServiceHost, AnOutsiderCannotKeepTheServiceFromStarting) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto run = dir.path() / "run";
    const std::string lock = (run / "service.lock").string();
    const std::string instance = "svc" + std::to_string(getpid());
    {
        ServiceProcess svc(dir, {"-r"});
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
        const struct stat st = statOf(lock);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                      return ::open(lock.c_str(), O_RDONLY | O_NONBLOCK) < 0 && errno == EACCES ? 0 : 1;
                  }),
                  0)
            << "an outsider opens the service lock";
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(10s), 0);
    }
    // What an earlier version left: root's, 0644, its last PID inside.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    service::test::writeFile(lock, "1\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    HoldingChild outsider([&] { return lockEveryWay(lock, O_RDONLY); }, true);
    ASSERT_TRUE(outsider.ready()) << "the outsider could not lock the earlier version's file";
    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    {
        ServiceProcess second(dir, {"-r"});
        EXPECT_EQ(second.wait(30s), 1);
        const std::string errors = second.errors();
        EXPECT_NE(errors.find("another corvan-service of instance " + instance + " runs (PID " +
                              std::to_string(svc.pid()) + ")"),
                  std::string::npos)
            << errors;
    }
    EXPECT_EQ(corvan::testing::runAsOutsider([&] { return ::open(lock.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    const std::string errors = svc.errors();
    EXPECT_EQ(linesWith(errors, "runtime folder: " + lock + " (a regular file, owner uid 0, mode 644) was not a "
                                "service lock as this version makes it: removed"),
              1)
        << errors;
    EXPECT_EQ(errors.find(std::to_string(outsider.pid())), std::string::npos) << errors;
    EXPECT_TRUE(outsider.alive());
}

// A runtime folder an earlier version left open to the lock group (2770),
// in which a member made a service.lock (which it holds locked), a locks
// folder and a sections folder of its own: the folder is closed before the
// lock is taken, each planted name is put out of the way with one line, the
// service starts and serves the members, and no member makes a name there
// any more.
TEST(ServiceHost, PlantedNamesInAnOpenRuntimeFolderNeverStopAStart) {
    namespace mb = common::mailbox;
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const auto gid = corvan::testing::groupWithoutTheOutsider();
    if (!gid) GTEST_SKIP() << "no group to stand for the lock group";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto run = dir.path() / "run";
    ASSERT_TRUE(std::filesystem::create_directory(run));
    ASSERT_EQ(::chown(run.c_str(), 0, *gid), 0);
    ASSERT_EQ(::chmod(run.c_str(), 02770), 0);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", run.c_str());
    const std::string lock = (run / "service.lock").string();
    const auto plant = [&] {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || ::fchmod(fd, 0666) != 0) return 1;
        ::close(fd);
        for (const char* name : {"locks", "sections"}) {
            if (::mkdir((run / name).c_str(), 0777) != 0 || ::chmod((run / name).c_str(), 0777) != 0) return 2;
            const int inside = ::open((run / name / "mine").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (inside < 0) return 3;
            ::close(inside);
        }
        return 0;
    };
    ASSERT_EQ(corvan::testing::runAsOutsider(plant, *gid), 0);
    HoldingChild member([&] { return lockEveryWay(lock, O_RDWR); }, true, *gid);
    ASSERT_TRUE(member.ready());

    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=" + groupName(*gid)});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    struct Want {
        std::filesystem::path path;
        mode_t type, mode;
        gid_t group;
    } wants[] = {
        {run, S_IFDIR, 0755, *gid},
        {lock, S_IFREG, 0600, static_cast<gid_t>(-1)},
        {run / "locks", S_IFDIR, 02770, *gid},
        {run / "sections", S_IFDIR, 0750, *gid},
    };
    for (const Want& w : wants) {
        const struct stat st = statOf(w.path);
        EXPECT_EQ(st.st_mode & S_IFMT, w.type) << w.path;
        EXPECT_EQ(st.st_uid, 0u) << w.path;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
        if (w.group != static_cast<gid_t>(-1)) {
            EXPECT_EQ(st.st_gid, w.group) << w.path;
        }
    }
    const auto ping = [] {
        client::setServicePollInterval(10ms);
        auto pong = client::exchangeWithService(mb::IpcPing, {}, 500);
        client::setServicePollInterval(100ms);
        return pong && pong->command == mb::IpcPingReply ? 0 : 1;
    };
    EXPECT_EQ(corvan::testing::runAsOutsider(ping, *gid), 0) << "a member pings";
    EXPECT_EQ(corvan::testing::runAsOutsider(
                  [&] {
                      return ::unlink(lock.c_str()) != 0 && errno == EACCES &&
                                     ::mkdir((run / "more").c_str(), 0777) != 0 && errno == EACCES
                                 ? 0
                                 : 1;
                  },
                  *gid),
              0)
        << "a member still makes or removes names in the runtime folder";
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    const std::string errors = svc.errors();
    EXPECT_EQ(linesWith(errors, "runtime folder: " + run.string() + " had group " + groupName(*gid) +
                                    " and mode 2770: given mode 755"),
              1)
        << errors;
    EXPECT_EQ(linesWith(errors, lock + " (a regular file, owner uid 65534, mode 666) was not a service lock as "
                                       "this version makes it: removed"),
              1)
        << errors;
    EXPECT_EQ(linesWith(errors, (run / "locks").string() + " (a directory, owner uid 65534"), 1) << errors;
    EXPECT_EQ(linesWith(errors, (run / "locks").string() + " (a directory, owner uid 65534, mode 777) was not the "
                                                           "service's lock folder: moved aside to "),
              1)
        << errors;
    EXPECT_EQ(linesWith(errors, (run / "sections").string() + " ("), 1) << errors;
}

// A member who unlinks, renames and makes the lock's names as fast as it
// can in a runtime folder left open to the group, while two services of the
// instance start at once: each time one runs and the other is refused,
// naming it.
TEST(ServiceHost, AMemberRacingTheServiceLockNeverLetsTwoServicesRun) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const auto gid = corvan::testing::groupWithoutTheOutsider();
    if (!gid) GTEST_SKIP() << "no group to stand for the lock group";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto run = dir.path() / "run";
    ASSERT_TRUE(std::filesystem::create_directory(run));
    const std::string lock = (run / "service.lock").string();
    const std::string aside = (run / "aside").string();
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    // Started before the services (and any thread) run.
    const pid_t racer = corvan::testing::startAsOutsider(
        [&] {
            ::close(stop[1]);
            for (pollfd p{stop[0], POLLIN, 0}; ::poll(&p, 1, 0) == 0;) {
                ::unlink(lock.c_str());
                ::rename(aside.c_str(), lock.c_str());
                const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
                if (fd >= 0) {
                    ::flock(fd, LOCK_EX | LOCK_NB);
                    ::close(fd);
                }
                ::rename(lock.c_str(), aside.c_str());
                ::unlink(aside.c_str());
                ::mkdir((run / "locks").c_str(), 0777);
            }
            return 0;
        },
        *gid);
    ::close(stop[0]);
    ASSERT_GT(racer, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Open to the group again, as an earlier version left it.
        ASSERT_EQ(::chown(run.c_str(), 0, *gid), 0);
        ASSERT_EQ(::chmod(run.c_str(), 02770), 0);
        std::this_thread::sleep_for(20ms);
        ServiceProcess a(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=" + groupName(*gid)});
        ServiceProcess b(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=" + groupName(*gid)});
        int aEnd = -1, bEnd = -1;
        for (auto until = std::chrono::steady_clock::now() + 40s;
             aEnd < 0 && bEnd < 0 && std::chrono::steady_clock::now() < until;) {
            aEnd = a.wait(20ms);
            if (aEnd < 0) bEnd = b.wait(20ms);
        }
        ASSERT_TRUE(aEnd >= 0 || bEnd >= 0) << "neither start ended: both run";
        ServiceProcess& loser = aEnd >= 0 ? a : b;
        ServiceProcess& winner = aEnd >= 0 ? b : a;
        EXPECT_EQ(aEnd >= 0 ? aEnd : bEnd, 1);
        ASSERT_TRUE(winner.waitForOutput("Hooking Started", 20s)) << winner.errors();
        const std::string refused = loser.errors();
        EXPECT_NE(refused.find("runs (PID " + std::to_string(winner.pid()) + ")"), std::string::npos) << refused;
        winner.signal(SIGTERM);
        EXPECT_EQ(winner.wait(10s), 0) << winner.errors();
    }
    ::close(stop[1]);
    EXPECT_EQ(corvan::testing::waitForOutsider(racer), 0);
}

// A process that holds the service lock but is no corvan-service (here a
// child of the test, its PID written in the file) is never named nor
// signalled: -d names nothing, -s signals nothing, a start is refused
// without naming it.
TEST(ServiceHost, AHolderThatIsNoServiceIsNeverNamedNorSignalled) {
    TempFolder dir;
    const std::string instance = "svc" + std::to_string(getpid());
    const std::string lock = (dir.path() / "run" / "service.lock").string();
    {
        ServiceProcess svc(dir, {"-r"});
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
        svc.signal(SIGTERM);
        ASSERT_EQ(svc.wait(10s), 0);
    }
    auto holder = std::make_unique<HoldingChild>(
        [&] {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            const std::string pid = std::to_string(getpid()) + "\n";
            struct flock record {};
            record.l_type = F_WRLCK;
            record.l_whence = SEEK_SET;
            return fd >= 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
                   ::fcntl(fd, F_SETLK, &record) == 0;
        },
        false);
    ASSERT_TRUE(holder->ready());
    const std::string pid = std::to_string(holder->pid());
    {
        ServiceProcess remove(dir, {"-d"});
        remove.wait(30s);
        EXPECT_EQ(remove.errors().find("still runs"), std::string::npos) << remove.errors();
    }
    {
        ServiceProcess stop(dir, {"-s"});
        EXPECT_EQ(stop.wait(30s), 1);
        EXPECT_EQ(stop.errors(), "corvan-service: the service lock " + lock +
                                     " is held by a process that is not a corvan-service of instance " + instance +
                                     ": nothing was signalled\n");
    }
    {
        ServiceProcess svc(dir, {"-r"});
        EXPECT_EQ(svc.wait(30s), 1);
        const std::string errors = svc.errors();
        EXPECT_NE(errors.find("corvan-service: the service lock " + lock +
                              " is held by a process that is not a corvan-service of instance " + instance +
                              ": this one does not start\n"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(errors.find(pid), std::string::npos) << errors;
        EXPECT_EQ(errors.find("stop that one"), std::string::npos) << errors;
    }
    EXPECT_TRUE(holder->alive());
    holder.reset();
    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0) << svc.errors();
}

// -i makes the state folder (where it makes the machine registry) as the
// service's start wants it: the first start has nothing to mend there.
TEST(ServiceHost, InstallMakesTheStateFolderAsTheStartWantsIt) {
    TempFolder dir;
    const std::string group = otherGroup().value_or(ownGroup());
    // The registries where an installed service keeps them: in the state folder.
    const std::vector<std::string> env = {"CORVAN_LOCK_GROUP=" + group, "CORVAN_MACHINE_REGISTRY=",
                                          "CORVAN_USER_REGISTRY="};
    {
        ServiceProcess install(dir, {"-i"}, false, env);
        EXPECT_EQ(install.wait(30s), 1) << install.errors();  // no systemd here
        EXPECT_EQ(install.errors().find("state folder"), std::string::npos) << install.errors();
    }
    const auto data = dir.path() / "data";
    const struct stat st = statOf(data);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, groupId(group));
    EXPECT_TRUE(std::filesystem::exists(data / "registry.db"));
    ServiceProcess svc(dir, {"-r"}, false, env);
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    const std::string errors = svc.errors();
    EXPECT_EQ(errors.find("state folder"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(data.string()), std::string::npos) << errors;
}

// Without a token or a software token the engine starts on the default
// configuration and the catch-all Forward rules.
TEST(ServiceHost, NoTokenStartsOnTheDefaults) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "log");
    service::test::writeFile(dir.path() / "log" / "GIPS_DoLoging.txt", "YES");
    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    const auto log = dir.path() / "log" / "GIPS_LOG0.txt";
    std::string text;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        text = service::test::readFile(log);
        if (text.find("Default Rule is Forward") != std::string::npos &&
            text.find("Reading PAT IP Address from module.") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(text.find("GIPS_UDP PORT : 999"), std::string::npos) << text;
    EXPECT_NE(text.find("GIPS VIRIP:10.252.0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("GIPS VIRIPNetMask:255.252.0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Reading PAT IP Address from module."), std::string::npos) << text;
    EXPECT_NE(text.find("Default Rule is Forward"), std::string::npos) << text;
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0) << svc.errors();
}

// Files an earlier run or a looser layout left under the section names
// (another account's, open to all, of other sizes): replaced, one line each;
// the service serves sections of its own that a member of the lock group
// reaches and an account outside it cannot open, and a clean stop removes
// them.
TEST(ServiceHost, MailboxSectionsAreItsOwnAndGoAtACleanStop) {
    namespace mb = common::mailbox;
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const auto gid = corvan::testing::groupWithoutTheOutsider();
    if (!gid) GTEST_SKIP() << "no group to stand for the lock group";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());
    corvan::testing::ScopedEnv lockGroup("CORVAN_LOCK_GROUP", groupName(*gid).c_str());
    const auto folder = platform::SharedSection::folder();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod((dir.path() / "run").c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, *gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    struct Plant {
        const char* name;
        off_t size;
        mode_t mode;
    } plants[] = {
        {mb::kRequestSection, 1, 0666},
        {mb::kReplySection, static_cast<off_t>(sizeof(mb::IpcBlock)), 0666},
        {mb::kPortSection, 4, 0666},
        {mb::kUpdaterSection, 501, 0600},
    };
    for (const Plant& p : plants) {
        const auto path = platform::SharedSection::path(p.name);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, p.mode);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(fchmod(fd, p.mode), 0);
        ASSERT_EQ(ftruncate(fd, p.size), 0);
        ASSERT_EQ(fchown(fd, corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
        close(fd);
    }

    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=" + groupName(*gid)});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    const auto ping = [] {
        client::setServicePollInterval(10ms);
        auto pong = client::exchangeWithService(mb::IpcPing, {}, 500);
        client::setServicePollInterval(100ms);
        return pong && pong->command == mb::IpcPingReply ? 0 : 1;
    };
    EXPECT_EQ(corvan::testing::runAsOutsider(ping, *gid), 0) << "a member pings";
    const std::string send = platform::SharedSection::path(mb::kRequestSection);
    EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                  return ::open(send.c_str(), O_RDWR) < 0 && ::open(send.c_str(), O_RDONLY) < 0 && errno == EACCES &&
                                 ping() == 1
                             ? 0
                             : 1;
              }),
              0)
        << "an account outside the group opens nothing";

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    const std::string errors = svc.errors();
    for (const Plant& p : plants) {
        const std::string line = "corvan-service: mailbox: replaced " + platform::SharedSection::path(p.name).string() +
                                 " (owner uid 65534";
        EXPECT_NE(errors.find(line), std::string::npos) << errors;
        dev_t device = 0;
        ino_t inode = 0;
        EXPECT_FALSE(platform::SharedSection::identify(p.name, device, inode)) << p.name;
    }
}

// A member cuts the request and port sections of the running service to
// nothing: the service neither dies nor keeps the others out. It makes both
// anew, one line each on standard error, another member's ping is answered,
// and it still stops cleanly.
TEST(ServiceHost, AMemberCuttingTheSectionsNeitherEndsTheServiceNorKeepsTheOthersOut) {
    namespace mb = common::mailbox;
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as two members";
    const auto gid = corvan::testing::groupWithoutTheOutsider();
    if (!gid) GTEST_SKIP() << "no group to stand for the lock group";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());
    corvan::testing::ScopedEnv lockGroup("CORVAN_LOCK_GROUP", groupName(*gid).c_str());
    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=" + groupName(*gid)});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    const std::string request = platform::SharedSection::path(mb::kRequestSection);
    const std::string port = platform::SharedSection::path(mb::kPortSection);
    EXPECT_EQ(corvan::testing::runAsOutsider(
                  [&] { return ::truncate(request.c_str(), 0) == 0 && ::truncate(port.c_str(), 0) == 0 ? 0 : 1; }, *gid),
              0)
        << "a member may write, and so cut, the sections";
    // Whole again: made anew (the inode number may be the old one's).
    const auto madeAnew = [&] {
        struct stat r {}, p {};
        return ::stat(request.c_str(), &r) == 0 && ::stat(port.c_str(), &p) == 0 &&
               r.st_size == static_cast<off_t>(sizeof(mb::IpcBlock)) && p.st_size == mb::kPortSectionSize;
    };
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !madeAnew() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    const bool mended = madeAnew();
    EXPECT_TRUE(mended) << "the sections were not made anew";
    EXPECT_EQ(corvan::testing::runAsOutsider(
                  [] {
                      client::setServicePollInterval(10ms);
                      auto pong = client::exchangeWithService(mb::IpcPing, {}, 500);
                      client::setServicePollInterval(100ms);
                      return pong && pong->command == mb::IpcPingReply ? 0 : 1;
                  },
                  *gid, corvan::testing::kSecondOutsiderUid),
              0)
        << "another member pings";
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    const std::string errors = svc.errors();
    if (!mended) ADD_FAILURE() << errors;
    for (const std::string& path : {request, port}) {
        const std::string line = "corvan-service: mailbox: " + path + ": cut";
        const auto at = errors.find(line);
        ASSERT_NE(at, std::string::npos) << errors;
        EXPECT_EQ(errors.find(line, at + 1), std::string::npos) << "one line: " << errors;
        const auto end = errors.find('\n', at);
        EXPECT_NE(errors.substr(at, end - at).find(": made anew"), std::string::npos) << errors;
    }
}

// An account outside the group that makes names as fast as it can, where the
// sections used to live (/dev/shm) and where they live now, from before the
// service starts: every start gets its sections and answers.
TEST(ServiceHost, AnOutsidersRaceForTheSectionNamesNeverStopsAStart) {
    namespace mb = common::mailbox;
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());
    std::filesystem::create_directory(dir.path() / "run");
    ASSERT_EQ(::chmod((dir.path() / "run").c_str(), 0755), 0);
    std::vector<std::string> oldNames, paths;
    for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection, mb::kUpdaterSection}) {
        oldNames.push_back("/" + platform::SharedSection::objectName(n));
        paths.push_back(platform::SharedSection::path(n).string());
    }
    const std::string folder = platform::SharedSection::folder().string();
    // Started before any thread of the test runs: the child of a process with
    // threads could find a lock held for ever.
    corvan::testing::SquattingOutsider outsider(oldNames, folder, paths);
    ASSERT_TRUE(outsider.start()) << "the outsider's loop did not start";
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ServiceProcess svc(dir, {"-r"});
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
        client::setServicePollInterval(10ms);
        auto pong = client::exchangeWithService(mb::IpcPing, {}, 500);
        client::setServicePollInterval(100ms);
        EXPECT_TRUE(pong && pong->command == mb::IpcPingReply) << client::mailboxProblem();
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(10s), 0) << svc.errors();
    }
    const int raced = outsider.stop();
    EXPECT_EQ(raced, 0) << "1: the outsider made a section among them";
}

TEST(ServiceHost, NoArgumentOutsideSystemdAndUnknownWords) {
    TempFolder dir;
    {
        // Started by hand: it says how to run it, and that it did not.
        ServiceProcess svc(dir, {});
        EXPECT_EQ(svc.wait(30s), 1);
        EXPECT_EQ(svc.errors(), kOutsideSystemdText);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "log"));  // nothing ran
    }
    {
        ServiceProcess svc(dir, {"-z"});
        EXPECT_EQ(svc.wait(30s), 1);
        EXPECT_EQ(svc.errors(), std::string(kUsageText) + kForegroundUsageText);
    }
    for (const char* help : {"-h", "--help"}) {
        // Help is asked for, not a mistake: on standard output, status 0, nothing run.
        ServiceProcess svc(dir, {help});
        EXPECT_EQ(svc.wait(30s), 0) << help;
        EXPECT_EQ(svc.output(), kHelpText) << help;
        EXPECT_EQ(svc.errors(), "") << help;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "log"));
    }
    {
        // Under systemd the same program runs the service.
        ServiceProcess svc(dir, {}, true);
        ASSERT_TRUE(std::filesystem::exists(dir.path()) && svc.wait(1500ms) == -1);
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(30s), 0);
    }
}

// The warning names the setting once per start, and only for the shipped
// value: the hash the build took from etc/corvan.conf is checked against the
// value the configuration reader takes from that file.
TEST(ServiceHost, TheShippedEnvelopePasswordIsWarnedOfOnce) {
    const auto shipped = common::Settings::load(CORVAN_SHIPPED_CONF).require("policy", "envelope_password");
    const std::string password(shipped.view());
    EXPECT_TRUE(IsShippedEnvelopePassword(password));
    for (const std::string& other : {password + " ", password.substr(1), std::string("my own password"), std::string()})
        EXPECT_FALSE(IsShippedEnvelopePassword(other)) << other;

    struct Row {
        std::string value;
        bool warned;
    } rows[] = {{"\"" + password + "\"", true}, {"a password of our own", false}};
    for (const auto& r : rows) {
        TempFolder dir;
        service::test::writeFile(dir.path() / "corvan.conf", "[policy]\nenvelope_password = " + r.value + "\n");
        ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_CONF=" + (dir.path() / "corvan.conf").string()});
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
        svc.signal(SIGTERM);
        ASSERT_EQ(svc.wait(10s), 0);
        const std::string errors = svc.errors();
        const std::string warning = std::string("corvan-service: ") + kShippedEnvelopeWarning;
        size_t count = 0;
        for (size_t at = errors.find(warning); at != std::string::npos; at = errors.find(warning, at + 1)) ++count;
        EXPECT_EQ(count, r.warned ? 1u : 0u) << errors;
        if (r.warned) {
            EXPECT_NE(errors.find((dir.path() / "corvan.conf").string()), std::string::npos) << errors;
        }
        EXPECT_EQ(errors.find(password), std::string::npos) << "the password itself is never printed";
    }
}

// The system policies an earlier version kept beside the program move to
// the data folder at the service's start, with one line.
TEST(ServiceHost, AnEarlierModernPolicyFileMovesToTheDataFolder) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "bin");
    service::test::writeFile(dir.path() / "bin" / "ModernPolicy.ini", std::string(64, 'm'));
    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_PROGRAM_DIR=" + (dir.path() / "bin").string()});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    EXPECT_EQ(readFile(dir.path() / "data" / "ModernPolicy.ini"), std::string(64, 'm'));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "bin" / "ModernPolicy.ini"));
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(30s), 0);
    const std::string errors = svc.errors();
    const std::string line = "corvan-service: ModernPolicy.ini moved from " + (dir.path() / "bin").string() + " to " +
                             (dir.path() / "data").string() + "\n";
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
}

// The state folder and a ModernPolicy.ini an earlier version left open to
// every account are closed at the next start, one line each: an outsider
// opens nothing there, a member of the lock group (a client) still reads
// the file.
TEST(ServiceHost, AnEarlierVersionsOpenStateIsClosedAtTheNextStart) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const gid_t members = groupId("users");
    if (members == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group \"users\" to stand for the lock group";
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto data = dir.path() / "data";
    const auto file = data / "ModernPolicy.ini";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0755);
    service::test::writeFile(file, std::string(64, 'm'));
    ::chmod(file.c_str(), 0644);
    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_LOCK_GROUP=users"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, members);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, members);
    auto reads = [&file] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char byte = 0;
        const bool got = ::read(fd, &byte, 1) == 1 && byte == 'm';
        ::close(fd);
        return got ? 1 : 2;
    };
    EXPECT_EQ(corvan::testing::runAsOutsider(reads), 0);
    EXPECT_EQ(corvan::testing::runAsOutsider(reads, members), 1);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(30s), 0);
    const std::string errors = svc.errors();
    for (const std::string& line : {"corvan-service: the state folder " + data.string() + " was mode 0755: now 0750\n",
                                    "corvan-service: " + file.string() + " was mode 0644: now 0640 to the lock group\n"})
        EXPECT_NE(errors.find(line), std::string::npos) << line << errors;
}

TEST(ServiceHost, InstallAndRemoveTheUnit) {
    TempFolder dir;
    const auto unitFile = dir.path() / "units" / ("GNSP-C-svc" + std::to_string(getpid()) + ".service");
    const std::string group = otherGroup().value_or(ownGroup());
    {
        // Without systemd the file is written, the rest said once, and the
        // exit status tells the unit is not enabled.
        ServiceProcess svc(dir, {"-i"}, false, {"CORVAN_LOCK_GROUP=" + group});
        ASSERT_EQ(svc.wait(10s), 1) << svc.errors();
        EXPECT_TRUE(svc.waitForOutput("Wrote " + unitFile.string() + ".\n", 5s));
        EXPECT_TRUE(svc.waitForOutput("systemd is not running", 5s));
        const std::string errors = svc.errors();
        EXPECT_NE(errors.find("systemd is not running: the unit file is in place but not enabled"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("until then run the service by hand with corvan-service -r"), std::string::npos)
            << errors;
    }
    std::string unit = readFile(unitFile);
    EXPECT_NE(unit.find("Environment=\"CORVAN_LOCK_GROUP=" + group + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Corvan Service (VPN)\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("StartLimitIntervalSec=600\nStartLimitBurst=3\n"), std::string::npos);
    EXPECT_NE(unit.find("corvan-service\"\n"), std::string::npos);
    EXPECT_NE(unit.find("Environment=\"CORVAN_INSTANCE=svc"), std::string::npos);
    std::string error;
    auto reg = platform::SqliteRegistry::open(dir.path() / "machine.db", dir.path() / "user.db", error);
    ASSERT_TRUE(reg) << error;
    EXPECT_EQ(reg->dword(platform::RegistryRoot::LocalMachine, kKitParametersKey, kMtuDecrementValue), 104u);
    reg.reset();
    {
        ServiceProcess svc(dir, {"-d"});
        EXPECT_EQ(svc.wait(10s), 1) << svc.errors();
        EXPECT_TRUE(svc.waitForOutput("Removed " + unitFile.string() + ".\n", 5s));
        EXPECT_NE(svc.errors().find("systemd is not running: the unit file is gone"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    {
        // Removing what is not there is no failure; only systemd's absence is.
        ServiceProcess svc(dir, {"-d"});
        EXPECT_EQ(svc.wait(10s), 1);
    }
}

// The lock group comes from [service] lock_group, CORVAN_LOCK_GROUP
// overrides it, and a group that does not exist stops a run and -i before
// anything is made, naming the group and where it was set.
TEST(ServiceHost, LockGroupFromTheFileOrTheOverride) {
    TempFolder dir;
    const auto conf = dir.path() / "corvan.conf";
    const auto other = otherGroup();
    const std::string fileGroup = other.value_or(ownGroup());
    service::test::writeFile(conf, "[service]\nlock_group = " + fileGroup + "\n");
    const std::string useConf = "CORVAN_CONF=" + conf.string();
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    const auto section =
        dir.path() / "run" / "sections" / platform::SharedSection::objectName(common::mailbox::kRequestSection);
    {
        ServiceProcess svc(dir, {"-r"}, false, {useConf});
        ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
        struct stat st {};
        ASSERT_EQ(stat(section.c_str(), &st), 0) << section;
        EXPECT_EQ(st.st_gid, groupId(fileGroup)) << "the sections belong to the file's group";
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(10s), 0) << svc.errors();
    }
    struct Row {
        const char* what;
        std::string fileLine;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string named;  // empty: it starts
    } rows[] = {
        {"missing in the file", "lock_group = no-such-group-78", {useConf}, {"-r"},
         "the lock group no-such-group-78 ([service] lock_group in " + conf.string() + ") does not exist"},
        {"missing in the override", "lock_group = " + fileGroup, {useConf, "CORVAN_LOCK_GROUP=no-such-group-78"},
         {"-r"}, "the lock group no-such-group-78 (CORVAN_LOCK_GROUP) does not exist"},
        {"-i with a missing group", "lock_group = no-such-group-78", {useConf}, {"-i"},
         "the lock group no-such-group-78 ([service] lock_group in " + conf.string() + ") does not exist"},
        {"the override wins over the file", "lock_group = no-such-group-78",
         {useConf, "CORVAN_LOCK_GROUP=" + ownGroup()}, {"-r"}, ""},
    };
    for (const Row& r : rows) {
        service::test::writeFile(conf, "[service]\n" + r.fileLine + "\n");
        ServiceProcess svc(dir, r.args, false, r.env);
        if (r.named.empty()) {
            EXPECT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << r.what << svc.errors();
            svc.signal(SIGTERM);
            EXPECT_EQ(svc.wait(10s), 0) << r.what;
            continue;
        }
        EXPECT_EQ(svc.wait(10s), 1) << r.what;
        const std::string errors = svc.errors();
        EXPECT_NE(errors.find(r.named), std::string::npos) << r.what << ": " << errors;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "units")) << r.what << ": no unit was written";
        EXPECT_FALSE(std::filesystem::exists(section)) << r.what << ": no section was made";
    }
}

TEST(ServiceHost, DamagedRegistryEndsTheRunWithItsPath) {
    TempFolder dir;
    service::test::writeFile(dir.path() / "machine.db", std::string(8192, 'q'));
    ServiceProcess svc(dir, {"-r"});
    EXPECT_EQ(svc.wait(10s), 1);
    EXPECT_NE(svc.errors().find((dir.path() / "machine.db").string()), std::string::npos);
    EXPECT_EQ(readFile(dir.path() / "machine.db"), std::string(8192, 'q'));
}

TEST(ServiceSettings, FromTheConfigurationFileWithEnvironmentOverrides) {
    TempFolder dir;
    for (const char* v : {"CORVAN_UNIT_DIR", "CORVAN_STOP_LIMIT_MS", "CORVAN_MACHINE_REGISTRY", "CORVAN_USER_REGISTRY"})
        unsetenv(v);
    std::string error;
    // The shipped file gives the defaults.
    auto shipped = ServiceSettings::loadFrom(CORVAN_SHIPPED_CONF, error);
    ASSERT_TRUE(shipped) << error;
    EXPECT_EQ(shipped->unitDir, "/etc/systemd/system");
    EXPECT_EQ(shipped->stopLimit, 30000ms);
    EXPECT_EQ(shipped->machineRegistry, platform::SqliteRegistry::defaultMachinePath());
    // A missing file too.
    auto missing = ServiceSettings::loadFrom(dir.path() / "none.conf", error);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->unitDir, "/etc/systemd/system");

    const auto conf = dir.path() / "corvan.conf";
    service::test::writeFile(conf,
                             "[service]\nunit_dir = /srv/units\nstop_limit_ms = 1500\n"
                             "[registry]\nmachine_database = /srv/m.db\nuser_database = /srv/u.db\n");
    auto s = ServiceSettings::loadFrom(conf, error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->unitDir, "/srv/units");
    EXPECT_EQ(s->stopLimit, 1500ms);
    EXPECT_EQ(s->machineRegistry, "/srv/m.db");
    EXPECT_EQ(s->userRegistry, "/srv/u.db");
    setenv("CORVAN_UNIT_DIR", "/tmp/u", 1);
    setenv("CORVAN_MACHINE_REGISTRY", "/tmp/m.db", 1);
    s = ServiceSettings::loadFrom(conf, error);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->unitDir, "/tmp/u");
    EXPECT_EQ(s->machineRegistry, "/tmp/m.db");
    unsetenv("CORVAN_UNIT_DIR");
    unsetenv("CORVAN_MACHINE_REGISTRY");

    for (const char* bad : {"[service]\nstop_limit_ms = soon\n", "[service]\nstop_limit_ms = -5\n", "not ini\n"}) {
        service::test::writeFile(conf, bad);
        error.clear();
        EXPECT_FALSE(ServiceSettings::loadFrom(conf, error)) << bad;
        EXPECT_NE(error.find(conf.string()), std::string::npos) << error;
    }
}

namespace {

// One setting of the configuration file: the shipped file gives `shipped`;
// each row's file text gives its value, or, where it has none, is refused
// with every text of `said` in the error (and the file's path, when
// `namesFile`).
template <typename T, typename Get>
void CheckSettingRows(T shipped, std::initializer_list<std::pair<const char*, std::optional<T>>> rows, Get get,
                      std::initializer_list<const char*> said, bool namesFile) {
    TempFolder dir;
    const auto conf = dir.path() / "corvan.conf";
    std::string error;
    auto fromShipped = ServiceSettings::loadFrom(CORVAN_SHIPPED_CONF, error);
    ASSERT_TRUE(fromShipped) << error;
    EXPECT_EQ(get(*fromShipped), shipped);
    for (const auto& [text, value] : rows) {
        SCOPED_TRACE(text);
        service::test::writeFile(conf, text);
        error.clear();
        auto s = ServiceSettings::loadFrom(conf, error);
        ASSERT_EQ(s.has_value(), value.has_value()) << error;
        if (s) {
            EXPECT_EQ(get(*s), *value);
            continue;
        }
        if (namesFile) {
            EXPECT_NE(error.find(conf.string()), std::string::npos) << error;
        }
        for (const char* part : said) EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

}  // namespace

TEST(ServiceSettings, BuiltinRoleIsClientOrServerAndNothingElse) {
    CheckSettingRows<BuiltinRole>(BuiltinRole::Client,
                                  {
                                      {"[engine]\n", BuiltinRole::Client},
                                      {"[engine]\nbuiltin_role =\n", BuiltinRole::Client},
                                      {"[engine]\nbuiltin_role = client\n", BuiltinRole::Client},
                                      {"[engine]\nbuiltin_role = server\n", BuiltinRole::Server},
                                      {"[engine]\nbuiltin_role = Server\n", std::nullopt},
                                      {"[engine]\nbuiltin_role = gateway\n", std::nullopt},
                                      {"[engine]\nbuiltin_role = server client\n", std::nullopt},
                                  },
                                  [](const ServiceSettings& s) { return s.builtinRole; }, {"builtin_role"}, true);
}

TEST(ServiceSettings, PacketPriorityIsLoadOrNormal) {
    CheckSettingRows<bool>(true,
                           {
                               {"[engine]\n", true},
                               {"[engine]\npacket_priority =\n", true},
                               {"[engine]\npacket_priority = load\n", true},
                               {"[engine]\npacket_priority = normal\n", false},
                               {"[engine]\npacket_priority = high\n", std::nullopt},
                               {"[engine]\npacket_priority = Normal\n", std::nullopt},
                           },
                           [](const ServiceSettings& s) { return s.raiseUnderLoad; },
                           {"packet_priority is neither load nor normal"}, false);
}

TEST(ServiceSettings, MaxPoliciesIsAWholeNumberUpToAMillion) {
    CheckSettingRows<size_t>(4096,
                             {
                                 {"[engine]\n", 4096},
                                 {"[engine]\nmax_policies =\n", 4096},
                                 {"[engine]\nmax_policies = 1\n", 1},
                                 {"[engine]\nmax_policies = 1000000\n", 1000000},
                                 {"[engine]\nmax_policies = 1000001\n", std::nullopt},
                                 {"[engine]\nmax_policies = 0\n", std::nullopt},
                                 {"[engine]\nmax_policies = -3\n", std::nullopt},
                                 {"[engine]\nmax_policies = many\n", std::nullopt},
                             },
                             [](const ServiceSettings& s) { return s.maxPolicies; }, {"max_policies"}, true);
}

// A role the service does not know stops it before the engine starts, with
// the setting named on standard error.
TEST(ServiceHost, UnknownBuiltinRoleRefusesToStart) {
    TempFolder dir;
    const auto conf = dir.path() / "corvan.conf";
    service::test::writeFile(conf, "[engine]\nbuiltin_role = gateway\n");
    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_CONF=" + conf.string()});
    EXPECT_EQ(svc.wait(10s), 1);
    const std::string errors = svc.errors();
    EXPECT_NE(errors.find("builtin_role is neither client nor server: gateway"), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "log")) << "the engine never started";
}

// A stop that cannot finish (a thread it waits for never returns) still ends
// at the stop limit, and on its way out puts back the hosts file and the
// DNS servers the session had changed.
TEST(ServiceHost, AStuckStopEndsAtTheLimitWithTheHostSettingsPutBack) {
    namespace mb = common::mailbox;
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0711);  // the given file is read only where anyone could
    const std::string hosts = "127.0.0.1 localhost\n";
    const std::string resolv = "search test\nnameserver 192.0.2.1\n";
    service::test::writeFile(dir.path() / "hosts", hosts);
    service::test::writeFile(dir.path() / "resolv.conf", resolv);
    const auto given = dir.path() / "given.txt";
    service::test::writeFile(given, "10.1.1.1 intra.test\n");
    ::chmod(given.c_str(), 0644);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());
    ServiceProcess svc(dir, {"-r"}, false, {"CORVAN_TEST_STUCK_STOP=1", "CORVAN_STOP_LIMIT_MS=3000"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    client::setServicePollInterval(10ms);
    auto ask = [](std::int32_t command, const std::string& text) {
        std::vector<std::uint8_t> payload(text.begin(), text.end());
        payload.push_back(0);
        auto reply = client::exchangeWithService(command, payload, 1000);
        return reply ? reply->command : -1;
    };
    EXPECT_EQ(ask(mb::IpcDnsHosts, given.string()), mb::IpcDnsHostsUpdated);
    EXPECT_EQ(ask(mb::IpcSetDnsServers, "127.0.0.1,10.9.9.9"), mb::IpcDnsServersSet);
    client::setServicePollInterval(100ms);
    ASSERT_NE(readFile(dir.path() / "hosts"), hosts);
    ASSERT_NE(readFile(dir.path() / "resolv.conf"), resolv);
    const auto t0 = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    const int status = svc.wait(60s);
    ASSERT_NE(status, -1) << "the stop hangs";
    EXPECT_EQ(status, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms) << "the last resort came before its time";
    EXPECT_NE(svc.errors().find("the stop did not end within 3000 ms"), std::string::npos);
    EXPECT_EQ(readFile(dir.path() / "hosts"), hosts);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "hostsBackup"));
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv);
}

// A killed service cannot take its session's lines out of the host's files:
// the next start of the instance does, before any session can begin, and
// says so in one line. Another instance's lines, and the default
// instance's, stay; the files are byte for byte as before the session.
TEST(ServiceHost, AKilledServicesLinesGoAtTheNextStart) {
    namespace mb = common::mailbox;
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0711);  // the given file is read only where anyone could
    const std::string hosts =
        "127.0.0.1\tlocalhost\n10.5.5.5 other.test \t###GIPSDNS vpn-other\n10.5.5.6 old.test \t###GIPSDNS\n# end";
    const std::string resolv =
        "search corp.example\nnameserver 10.6.6.6 \t###GIPSDNS vpn-other\nnameserver 192.168.1.1\noptions edns0\n";
    service::test::writeFile(dir.path() / "hosts", hosts);
    service::test::writeFile(dir.path() / "resolv.conf", resolv);
    const auto given = dir.path() / "given.txt";
    service::test::writeFile(given, "10.1.2.3 intranet.corp.example\n10.1.2.4 mail.corp.example\n");
    ::chmod(given.c_str(), 0644);
    const std::string name = "svc" + std::to_string(getpid());
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", name.c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());
    const std::string said = "a service of this instance that did not stop left lines in the host's files";

    auto first = std::make_unique<ServiceProcess>(dir, std::vector<std::string>{"-r"});
    ASSERT_TRUE(first->waitForOutput("Hooking Started", 20s)) << first->errors();
    client::setServicePollInterval(10ms);
    auto ask = [](std::int32_t command, const std::string& text) {
        std::vector<std::uint8_t> payload(text.begin(), text.end());
        payload.push_back(0);
        auto reply = client::exchangeWithService(command, payload, 1000);
        return reply ? reply->command : -1;
    };
    EXPECT_EQ(ask(mb::IpcDnsHosts, given.string()), mb::IpcDnsHostsUpdated);
    EXPECT_EQ(ask(mb::IpcSetDnsServers, "127.0.0.1,10.0.0.53,10.0.0.54"), mb::IpcDnsServersSet);
    client::setServicePollInterval(100ms);
    const std::string mark = " \t###GIPSDNS " + name;
    EXPECT_NE(readFile(dir.path() / "hosts").find("10.1.2.4 mail.corp.example" + mark), std::string::npos);
    EXPECT_NE(readFile(dir.path() / "resolv.conf").find("nameserver 10.0.0.53" + mark + "\nnameserver 10.0.0.54" + mark),
              std::string::npos);
    first->signal(SIGKILL);
    first->wait(10s);
    EXPECT_EQ(first->errors().find(said), std::string::npos) << "the first start found nothing of its own";
    first.reset();
    EXPECT_NE(readFile(dir.path() / "hosts"), hosts) << "a killed service took nothing out";

    ServiceProcess next(dir, {"-r"});
    ASSERT_TRUE(next.waitForOutput("Hooking Started", 20s)) << next.errors();
    EXPECT_EQ(readFile(dir.path() / "hosts"), hosts);
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv);
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(30s), 0);
    const std::string errors = next.errors();
    const std::size_t at = errors.find(said);
    ASSERT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(said, at + 1), std::string::npos) << errors;
    const std::string line = errors.substr(at, errors.find('\n', at) - at);
    EXPECT_EQ(line, said + ": 2 lines taken out of " + (dir.path() / "resolv.conf").string() + ", 2 lines of " +
                        (dir.path() / "hosts").string());
    EXPECT_EQ(readFile(dir.path() / "hosts"), hosts);
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv);
}

// A session's hosts lines and DNS servers, set through the mailbox, leave
// the files byte for byte as they were, whether the client undoes them (110,
// 1008) or the service stops cleanly; what an administrator changed in the
// files meanwhile stays.
TEST(ServiceHost, TheSessionsHostSettingsGoBackWholeAtAnUndoAndAtACleanStop) {
    namespace mb = common::mailbox;
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0711);  // the given file is read only where anyone could
    const std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n# end";
    const std::string resolv =
        "# by hand\nsearch corp.example\nnameserver 192.168.1.1\nnameserver 2001:db8::53\n"
        "nameserver 192.168.1.3 # the office's\noptions edns0\n";
    service::test::writeFile(dir.path() / "hosts", hosts);
    service::test::writeFile(dir.path() / "resolv.conf", resolv);
    const auto given = dir.path() / "given.txt";
    service::test::writeFile(given, "10.1.2.3 intranet.corp.example\n");
    ::chmod(given.c_str(), 0644);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());

    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    client::setServicePollInterval(10ms);
    auto ask = [](std::int32_t command, const std::string& text) {
        std::vector<std::uint8_t> payload(text.begin(), text.end());
        if (!text.empty()) payload.push_back(0);
        auto reply = client::exchangeWithService(command, payload, 1000);
        return reply ? reply->command : -1;
    };
    // The route to the VPN server's address leads through the loopback.
    auto begin = [&] {
        EXPECT_EQ(ask(mb::IpcDnsHosts, given.string()), mb::IpcDnsHostsUpdated);
        EXPECT_EQ(ask(mb::IpcSetDnsServers, "127.0.0.1,10.0.0.53,10.0.0.54"), mb::IpcDnsServersSet);
        EXPECT_NE(readFile(dir.path() / "hosts").find("10.1.2.3 intranet.corp.example"), std::string::npos);
        EXPECT_EQ(readFile(dir.path() / "resolv.conf").find("nameserver 10.0.0.53"), resolv.find("nameserver"));
    };
    begin();
    EXPECT_EQ(ask(mb::IpcUserLogout, ""), mb::IpcUserLogoutReply);
    EXPECT_EQ(ask(mb::IpcResetDnsServers, ""), mb::IpcDnsServersReset);
    EXPECT_EQ(readFile(dir.path() / "hosts"), hosts);
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv);

    // The issue's own case: an empty list ("0") leaves the three servers,
    // the IPv6 one and the commented one, as they are, and 1008 too.
    EXPECT_EQ(ask(mb::IpcSetDnsServers, "127.0.0.1,0"), mb::IpcDnsServersSet);
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv);
    EXPECT_EQ(ask(mb::IpcResetDnsServers, ""), mb::IpcDnsServersReset);
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv);

    begin();
    const std::string hostsEdit = "\n192.0.2.5 build\n";
    const std::string resolvEdit = "options rotate\n";
    service::test::writeFile(dir.path() / "hosts", readFile(dir.path() / "hosts") + hostsEdit);
    service::test::writeFile(dir.path() / "resolv.conf", readFile(dir.path() / "resolv.conf") + resolvEdit);
    client::setServicePollInterval(100ms);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(30s), 0) << svc.errors();
    // The hosts file's unfinished last line got the line break the edit
    // gave it; only the session's line is gone.
    EXPECT_EQ(readFile(dir.path() / "hosts"), hosts + hostsEdit);
    EXPECT_EQ(readFile(dir.path() / "resolv.conf"), resolv + resolvEdit);
}

// A member of the lock group may put FIFOs and links under the names in the
// log folder: with logging switched on, the service neither stalls on them
// nor writes through them, keeps answering, and stops cleanly.
TEST(ServiceHost, FifosAndLinksInTheLogFolderNeitherStallNorFoolTheService) {
    namespace mb = common::mailbox;
    TempFolder dir;
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", ("svc" + std::to_string(getpid())).c_str());
    corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (dir.path() / "run").c_str());
    const auto log = dir.path() / "log";
    std::filesystem::create_directories(log);
    service::test::writeFile(dir.path() / "secret.txt", "secret\n");
    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    // Planted once the earlier run's logs were cleared away.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(::mkfifo((log / ("GIPS_LOG" + std::to_string(i) + ".txt")).c_str(), 0666), 0);
    for (const char* name : {"GIPS_LOG4.txt", "SL.txt", "EX.txt"})
        std::filesystem::create_symlink(dir.path() / "secret.txt", log / name);
    ASSERT_EQ(::mkfifo((log / "LogFilter.txt").c_str(), 0666), 0);
    service::test::writeFile(log / "GIPS_DoLoging.txt", "YES");

    auto ping = [] {
        client::setServicePollInterval(10ms);
        auto pong = client::exchangeWithService(mb::IpcPing, {}, 2000);
        client::setServicePollInterval(100ms);
        return pong && pong->command == mb::IpcPingReply;
    };
    // The log comes on within a round of its thread and its first line
    // replaces the FIFO under the engine's log name.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::is_fifo(log / "GIPS_LOG0.txt") && std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(ping()) << client::mailboxProblem();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(log / "GIPS_LOG0.txt"));
    EXPECT_TRUE(ping()) << client::mailboxProblem();

    // The switch itself a FIFO: not read, nothing held.
    std::filesystem::remove(log / "GIPS_DoLoging.txt");
    ASSERT_EQ(::mkfifo((log / "GIPS_DoLoging.txt").c_str(), 0666), 0);
    std::this_thread::sleep_for(2500ms);  // a round of the log thread
    EXPECT_TRUE(ping()) << client::mailboxProblem();

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(20s), 0);
    EXPECT_EQ(service::test::readFile(dir.path() / "secret.txt"), "secret\n");
    const std::string errors = svc.errors();
    EXPECT_NE(errors.find("log folder: GIPS_LOG0.txt was a FIFO; replaced by a new file"), std::string::npos) << errors;
    EXPECT_NE(errors.find("log folder: LogFilter.txt is a FIFO; not read"), std::string::npos) << errors;
    EXPECT_NE(errors.find("log folder: GIPS_DoLoging.txt is a FIFO; not read"), std::string::npos) << errors;
}

// A crash of the running service leaves its report in an Exceptions folder
// of its own inside the log folder.
TEST(ServiceHost, ACrashLeavesAReportInTheLogFolder) {
    TempFolder dir;
    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    svc.signal(SIGABRT);
    EXPECT_EQ(svc.wait(20s), 128 + SIGABRT);
    const auto folder = dir.path() / "log" / "Exceptions";
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::filesystem::path> reports;
    for (const auto& e : std::filesystem::directory_iterator(folder)) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u) << svc.errors();
    EXPECT_EQ(reports[0].filename().string().rfind("GNSP-C__", 0), 0u) << reports[0];
    const std::string report = readFile(reports[0]);
    EXPECT_NE(report.find("GNSP-C crashed\nSignal: 6 (SIGABRT)"), std::string::npos) << report;
    EXPECT_NE(svc.errors().find("Saved dump file to '" + reports[0].string() + "'"), std::string::npos);
}

// An Exceptions name in the log folder that is not a folder of the
// service's own (here a link a member of the lock group could leave there)
// is refused: the crash writes nothing through it.
TEST(ServiceHost, ACrashWritesNothingThroughALinkInTheLogFolder) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "log");
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "log" / "Exceptions");
    ServiceProcess svc(dir, {"-r"});
    ASSERT_TRUE(svc.waitForOutput("Hooking Started", 20s)) << svc.errors();
    svc.signal(SIGABRT);
    EXPECT_EQ(svc.wait(20s), 128 + SIGABRT);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
    const std::string errors = svc.errors();
    EXPECT_NE(errors.find("crash reports cannot be written"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failed to create dump file"), std::string::npos) << errors;
}

// Starters that meet a leftover at the lock's name all at once (each
// puts its own file in place of it, some meeting another's file instead):
// one holds the lock, every other is refused naming it, the name ends with
// the holder's file, and what the leftover pointed to is untouched.
TEST(InstanceGuard, ManyStartersAtOnceOverALeftoverLeaveOneHolder) {
    constexpr int kStarters = 8;
    struct Leftover {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    } leftovers[] = {
        {"an earlier version's file", [](const std::filesystem::path& p) {
             service::test::writeFile(p, "1\n");
             ::chmod(p.c_str(), 0644);
         }},
        {"a folder with a file in it", [](const std::filesystem::path& p) {
             std::filesystem::create_directory(p);
             service::test::writeFile(p / "inside", "x");
         }},
        {"a link to a file elsewhere", [](const std::filesystem::path& p) {
             std::filesystem::create_symlink(p.parent_path().parent_path() / "elsewhere", p);
         }},
        {"a FIFO", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0666); }},
    };
    for (const Leftover& leftover : leftovers) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(leftover.what) + ", round " + std::to_string(round));
            TempFolder dir;
            const auto run = dir.path() / "run";
            service::test::writeFile(dir.path() / "elsewhere", "keep");
            std::vector<std::string> notes;
            std::string error;
            ASSERT_TRUE(CloseRuntimeFolder(run, notes, error)) << error;
            leftover.make(run / kServiceLockFile);
            int go[2], told[2], release[2];
            ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
            std::vector<pid_t> starters;
            for (int i = 0; i < kStarters; ++i) {
                const pid_t pid = fork();
                if (pid == 0) {
                    ::close(go[1]);
                    ::close(release[1]);
                    char byte = 0;
                    if (::read(go[0], &byte, 1) != 0) _exit(3);
                    std::vector<std::string> lines;
                    std::string why;
                    std::optional<pid_t> running;
                    auto lock = InstanceLock::take(run, lines, why, &running);
                    if (!lock) {
                        // Refused, naming the one that holds it: its PID, then why.
                        const std::string text =
                            (running ? std::to_string(*running) : std::string("?")) + " " + why + "\n";
                        if (::write(told[1], text.data(), text.size()) < 0) _exit(4);
                        _exit(1);
                    }
                    const std::string text = "W" + std::to_string(getpid()) + "\n";
                    if (::write(told[1], text.data(), text.size()) < 0) _exit(4);
                    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
                    }
                    _exit(0);
                }
                ASSERT_GT(pid, 0);
                starters.push_back(pid);
            }
            ::close(go[0]);
            ::close(told[1]);
            ::close(release[0]);
            ::close(go[1]);  // all at once
            std::string answers;
            for (auto until = std::chrono::steady_clock::now() + 30s;
                 std::count(answers.begin(), answers.end(), '\n') < kStarters &&
                 std::chrono::steady_clock::now() < until;) {
                pollfd p{told[0], POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char buf[256];
                const ssize_t n = ::read(told[0], buf, sizeof buf);
                if (n <= 0) break;
                answers.append(buf, static_cast<size_t>(n));
            }
            // Every starter has answered; the holder still holds.
            std::istringstream lines(answers);
            std::vector<std::string> holders, named;
            for (std::string line; std::getline(lines, line);) (line[0] == 'W' ? holders : named).push_back(line);
            ASSERT_EQ(holders.size(), 1u) << answers;
            EXPECT_EQ(named.size(), static_cast<size_t>(kStarters - 1)) << answers;
            const std::string holder = holders[0].substr(1);
            for (const std::string& n : named) EXPECT_EQ(n.substr(0, n.find(' ')), holder) << answers;
            const struct stat st = statOf(run / kServiceLockFile);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(InstanceLock::holder(run), std::optional<pid_t>(std::stoi(holder)));
            ::close(release[1]);
            ::close(told[0]);
            for (pid_t pid : starters) {
                int status = 0;
                waitpid(pid, &status, 0);
            }
            EXPECT_EQ(service::test::readFile(dir.path() / "elsewhere"), "keep");
            // Only the lock and what was moved aside are left.
            for (const auto& entry : std::filesystem::directory_iterator(run)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == kServiceLockFile || name.rfind("service.lock.moved-", 0) == 0) << name;
            }
        }
    }
}
