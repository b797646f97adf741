// corvan-client run as a program in a private instance: the option table,
// the PIN's sources, single instance and the client lock, the console unit,
// the service-log switch, the self-test against loopback, and the log
// placement rules of the ClientOptions values.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/entry/client_entry.h"
#include "client/core/entry/console_main.h"
#include "client/core/entry/self_test.h"
#include "common/ipc_block.h"
#include "common/settings.h"
#include "platform/instance.h"
#include "platform/named_lock.h"
#include "platform/shared_section.h"
#include "platform/sqlite_registry.h"
#include "testsupport/child_process.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"
#include "testsupport/terminal_child.h"

extern char** environ;

namespace corvan::client::entry {
namespace {

using corvan::testing::runChild;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-client-test");
        root_ = instance_->root();
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "units");
        conf_ = root_ / "corvan.conf";
        writeConf("");
        env_ = {"HOME=" + (root_ / "home").string(),
                "XDG_DATA_HOME=" + (root_ / "xdg").string(),
                "CORVAN_CONF=" + conf_.string(),
                "CORVAN_UNIT_DIR=" + (root_ / "units").string(),
                "CORVAN_USER_REGISTRY=" + (root_ / "user.db").string(),
                "CORVAN_MACHINE_REGISTRY=" + (root_ / "machine.db").string(),
                // No real tokens: a simulator socket that nobody serves.
                "CORVAN_HID_SIM_SOCKET=" + (root_ / "no-tokensim.sock").string(),
                // Never the machine's systemd: the unit's stop finds no systemd.
                "CORVAN_SYSTEMD_RUN_DIR=" + (root_ / "no-systemd").string()};
    }
    void TearDown() override {
        serverSim_.reset();
        service_.reset();
        instance_.reset();
    }

    // corvan-service in the foreground on the in-memory kit, answering the
    // mailbox of this instance.
    void startService() {
        std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n";
        std::ofstream(root_ / "resolv.conf") << "nameserver 127.0.0.53\n";
        env_.push_back("CORVAN_HOSTS_FILE=" + (root_ / "hosts").string());
        env_.push_back("CORVAN_RESOLV_CONF=" + (root_ / "resolv.conf").string());
        service_ = std::make_unique<corvan::testing::RunningChild>(std::vector<std::string>{CORVAN_SERVICE, "-r"},
                                                                   (root_ / "service.out").string(), env_);
        // Ready once its engine has started (the client's start-up check
        // gives the service only 5 s).
        ASSERT_TRUE(eventually([&] { return readAll(root_ / "service.out").find("Hooking Started") != std::string::npos; }))
            << readAll(root_ / "service.out");
    }
    // Bounds wide enough for a machine that is busy with other builds.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Runs the client until its output shows `line`, then stops it with
    // SIGTERM; its exit code, -3 when the line never came.
    int runUntil(std::vector<std::string> args, const std::string& line, const std::string& input, std::string& output) {
        args.insert(args.begin(), CORVAN_CLIENT);
        const auto out = root_ / "client.out";
        corvan::testing::RunningChild child(args, out.string(), env_, input);
        const bool seen = eventually([&] { return readAll(out).find(line) != std::string::npos || !child.running(); }) &&
                          readAll(out).find(line) != std::string::npos;
        const int code = child.stop(30);
        output = readAll(out);
        return seen ? code : -3;
    }

    void writeConf(const std::string& clientSection) {
        std::ofstream(conf_) << "[engine]\npacket_filter = memory\n[client]\n" << clientSection;
        ::chmod(conf_.c_str(), 0600);
    }
    void setUserValue(const std::string& name, const std::string& value, bool dword) {
        std::string error;
        auto r = platform::SqliteRegistry::open(root_ / "machine.db", root_ / "user.db", error);
        ASSERT_TRUE(r) << error;
        const std::string key = "Software\\Telmoris Co.\\Corvan\\ClientOptions";
        if (dword) {
            r->setDword(platform::RegistryRoot::CurrentUser, key, name, static_cast<std::uint32_t>(std::stoul(value)));
        } else {
            r->setString(platform::RegistryRoot::CurrentUser, key, name, value);
        }
    }
    corvan::testing::ChildResult client(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), CORVAN_CLIENT);
        return runChild(args, input, env_, 60);
    }
    std::filesystem::path logFile() const {
        return root_ / "xdg" / platform::instanceName() / "ClientLog" / "GClientLog.log";
    }
    // A USF in the user's options with PIN 97531 and one server.
    void useUsf() {
        const std::string file = (root_ / "user.usf").string();
        auto r = runChild({CORVAN_USF_TOOL, "--out", file, "--server", "127.0.0.1:4600"}, "97531\n");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        setUserValue("ModuleLess", "1", true);
        setUserValue("FilePath", file, false);
    }

    // The server simulator playing whole pre-shared logins (one specific
    // policy for the user) with a zone key of its own; the client is sent
    // to its port. `extra`: more of its options.
    // `keyed` false: every login ends with the fault "Go away." instead.
    void startServerSim(const std::vector<std::string>& extra = {}, bool keyed = true) {
        serverSim_.reset();
        zoneKey_ = root_ / "zone.key";
        std::ofstream(zoneKey_) << "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n";
        ::chmod(zoneKey_.c_str(), 0600);
        std::vector<std::string> args = {CORVAN_SERVERSIM, "--listen", "127.0.0.1:0"};
        if (keyed) {
            args.insert(args.end(), {"--key-file", zoneKey_.string(), "--policy"});
        } else {
            args.insert(args.end(), {"--fault", "Go away."});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        const auto out = root_ / "serversim.out";
        std::filesystem::remove(out);
        serverSim_ = std::make_unique<corvan::testing::RunningChild>(args, out.string(), env_);
        std::string port;
        ASSERT_TRUE(eventually([&] {
            const std::string text = readAll(out);
            const auto at = text.find("listening on 127.0.0.1:");
            if (at == std::string::npos) return false;
            const auto end = text.find('\n', at);
            if (end == std::string::npos) return false;
            port = text.substr(at + 23, end - at - 23);
            return true;
        })) << readAll(out);
        std::erase_if(env_, [](const std::string& e) { return e.starts_with("CORVAN_SERVER_PORT="); });
        env_.push_back("CORVAN_SERVER_PORT=" + port);
    }
    // A USF (PIN `pin`) of user 101 keyed for the server simulator.
    void useKeyedUsf(const std::string& pin) {
        const std::string file = (root_ / "keyed.usf").string();
        auto r = runChild({CORVAN_USF_TOOL, "--out", file, "--server", "127.0.0.1:4600", "--key-file",
                           zoneKey_.string()},
                          pin + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        setUserValue("ModuleLess", "1", true);
        setUserValue("FilePath", file, false);
    }
    // The policies the service holds for user 101 (its listing's lines).
    // The user's policies the service holds; -1 when the listing failed
    // (the mailbox was busy with the client's own exchange): callers that
    // wait ask again.
    int userPolicies() {
        auto r = runChild({CORVAN_POLICYFEED, "list"}, "", env_, 30);
        lastListing_ = r.output;
        if (r.exitCode != 0) return -1;
        int n = 0;
        for (std::size_t at = 0; (at = r.output.find(" ID:101 ", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::string lastListing_;
    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::unique_ptr<corvan::testing::RunningChild> serverSim_;
    std::filesystem::path zoneKey_;
    std::unique_ptr<corvan::testing::RunningChild> service_;
    std::filesystem::path root_, conf_;
    std::vector<std::string> env_;
};

TEST_F(ConsoleProgram, OptionTable) {
    useUsf();
    // Without the service the start-up checks end the run.
    auto r = client({"-c", "-p", "97531"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("Corvan Service is not running"), std::string::npos) << r.output;
    // A PIN on the command line: the user is told who else could read it.
    EXPECT_NE(r.output.find(kPinArgumentWarning), std::string::npos) << r.output;
    EXPECT_EQ(client({"-c", "-stdin"}, "97531\n").output.find(kPinArgumentWarning), std::string::npos);

    startService();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string says;  // a line the run must log
    };
    const Case ends[] = {
        {{"-x"}, "", 2, "Welcome to Corvan Client Console"},
        {{"-connect", "-p"}, "", 1, "Please enter PIN and continue."},     // -p without a PIN: empty
        {{"-c", "-x", "97531"}, "", 1, "Please enter PIN and continue."},  // only -p/-pin count
        {{"-c", "-stdin"}, "", 1, "No PIN on standard input."},
    };
    for (const Case& c : ends) {
        r = client(c.args, c.input);
        const std::string trace = ::testing::PrintToString(c.args) + "\n" + r.output;
        EXPECT_EQ(r.exitCode, c.exitCode) << trace;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << trace;
        if (!c.args.empty() && c.args[0] == "-x") {
            // The banner only: no option ran.
            for (const char* action : {"Module not found", "Service Installed", "Service UnInstalled", "Self-test"})
                EXPECT_EQ(r.output.find(action), std::string::npos) << trace;
        }
    }
    // Logged in: the session tries the file's server until SIGTERM logs out.
    const Case sessions[] = {
        {{"-c", "-p", "97531"}, "", 0, ""},
        {{"-c", "-pin", "97531"}, "", 0, ""},
        {{"-c", "-stdin"}, "97531\n", 0, ""},
    };
    for (const Case& c : sessions) {
        std::string output;
        EXPECT_EQ(runUntil(c.args, "Trying 127.0.0.1", c.input, output), 0) << output;
        EXPECT_NE(output.find("Stop requested: logging out."), std::string::npos) << output;
    }
    // The PIN is never written to the log or the console.
    EXPECT_EQ(readAll(logFile()).find("97531"), std::string::npos);
    EXPECT_EQ(readAll(root_ / "client.out").find("97531"), std::string::npos);
}

// A per-user runtime folder that is not the user's alone (here a parent
// setgid to another group, then one others may write in): the client says
// which folder and why, and ends before it makes or uses anything there.
TEST_F(ConsoleProgram, RefusesARuntimeFolderThatIsNotPrivate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder another group";
    const auto xdg = root_ / "xdg-run";
    std::filesystem::create_directory(xdg);
    env_.push_back("CORVAN_RUNTIME_DIR=");  // the user's own folder, not the instance's shared one
    env_.push_back("XDG_RUNTIME_DIR=" + xdg.string());
    struct Case {
        mode_t mode;
        gid_t group;
        const char* because;
    } cases[] = {{02700, 100, "it is setgid to group 100"}, {0777, 0, "others may write in it"}};
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(xdg.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(xdg.c_str(), c.mode), 0);
        auto r = client({"-c", "-stdin"}, "97531\n");
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("The folder " + xdg.string() + " is not private to this account: " + c.because),
                  std::string::npos)
            << r.output;
        EXPECT_TRUE(std::filesystem::is_empty(xdg)) << c.because;
    }
}

// On a terminal, -c with no PIN asks once, echo off, and logs in with what
// was typed; with standard input no terminal it keeps its message.
TEST_F(ConsoleProgram, AsksForThePinOnATerminal) {
    const std::string pin = "Qz7pin-K3x9W";
    startService();
    startServerSim({"--keepalive", "200"});
    useKeyedUsf(pin);
    {
        corvan::testing::TerminalChild terminal({CORVAN_CLIENT, "-c"}, env_);
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.waitFor("PIN: ")) << terminal.output();
        ASSERT_TRUE(terminal.type(pin + "\n"));
        EXPECT_TRUE(terminal.waitFor("Receiving manager defined script(s) ... Done.")) << terminal.output();
        EXPECT_EQ(terminal.stop(), 0) << terminal.output();
        EXPECT_EQ(terminal.occurrences("PIN: "), 1) << terminal.output();
        EXPECT_EQ(terminal.output().find(pin), std::string::npos) << "echoed:\n" << terminal.output();
    }
    EXPECT_EQ(readAll(logFile()).find(pin), std::string::npos);

    const auto r = client({"-c"}, pin + "\n");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("Please enter PIN and continue."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("PIN: "), std::string::npos) << r.output;
}

// A user outside the group that owns the lock folder and the configuration
// hears that first, and only that: no lock, registry or database error.
TEST_F(ConsoleProgram, AUserOutsideTheGroupIsToldSo) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const passwd* outsider = ::getpwuid(corvan::testing::kOutsiderUid);
    const std::string user = outsider ? outsider->pw_name : "uid " + std::to_string(corvan::testing::kOutsiderUid);
    const group* lockGroup = nullptr;
    for (const char* name : {"daemon", "adm", "users"}) {
        lockGroup = ::getgrnam(name);
        for (char** m = lockGroup ? lockGroup->gr_mem : nullptr; m && *m; ++m)
            if (user == *m) lockGroup = nullptr;
        if (lockGroup && lockGroup->gr_gid != corvan::testing::kOutsiderGid) break;
        lockGroup = nullptr;
    }
    if (!lockGroup) GTEST_SKIP() << "no group to keep the outsider out of";
    const std::string groupName = lockGroup->gr_name;
    const gid_t gid = lockGroup->gr_gid;
    // The installed layout: the lock folder and the configuration the group's.
    const auto locks = instance_->runtimeDir() / "locks";
    std::filesystem::create_directories(locks);
    ASSERT_EQ(::chown(locks.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(locks.c_str(), 02770), 0);
    ASSERT_EQ(::chown(conf_.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(conf_.c_str(), 0640), 0);
    for (const auto& dir : {root_, instance_->runtimeDir()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const auto out = root_ / "outsider.out";
    std::ofstream(out).close();
    ASSERT_EQ(::chmod(out.c_str(), 0666), 0);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_.begin(), env_.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = CORVAN_CLIENT, connect = "-c";
    char* argv[] = {program.data(), connect.data(), nullptr};
    const std::string refusal = "corvan-client: " + user + " is not a member of group " + groupName +
                                "; ask the administrator to add you (then log in again)\n";
    const auto expectRefused = [&](const char* what, const std::string& expected,
                                   std::optional<gid_t> memberOf = std::nullopt) {
        const int code = corvan::testing::runAsOutsider(
            [&] {
                const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 126;
                ::execve(argv[0], argv, envp.data());
                return 127;
            },
            memberOf);
        const std::string output = readAll(out);
        EXPECT_EQ(code, 1) << what << ": " << output;
        EXPECT_EQ(output, expected) << what;
    };
    expectRefused("the lock folder is the group's", refusal);

    // The lock folder and the configuration open to all: the mailbox's
    // sections, which the service gives the group, are what keeps the user out.
    ASSERT_EQ(::chmod(locks.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(conf_.c_str(), 0644), 0);
    const auto sections = corvan::platform::SharedSection::folder();
    std::filesystem::create_directories(sections);
    ASSERT_EQ(::chown(sections.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(sections.c_str(), 0750), 0);
    for (const char* name : {corvan::common::mailbox::kRequestSection, corvan::common::mailbox::kReplySection}) {
        const auto section = corvan::platform::SharedSection::path(name);
        std::ofstream(section).close();
        ASSERT_EQ(::chown(section.c_str(), 0, gid), 0);
        ASSERT_EQ(::chmod(section.c_str(), 0660), 0);
    }
    expectRefused("the sections are the group's", refusal);
    std::filesystem::remove_all(sections);

    // A lock folder left with another group (an earlier run as root without
    // the lock group): a member's advice is the administrator's, not to join
    // root; a user outside the lock group hears first that they are outside
    // it, since a mended folder would not let them in either.
    ASSERT_EQ(::chown(locks.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(locks.c_str(), 02770), 0);
    ASSERT_EQ(::chmod(conf_.c_str(), 0640), 0);
    expectRefused("a leftover lock folder, a user outside the group", refusal);
    expectRefused("a leftover lock folder, a member",
                  "corvan-client: " + locks.string() + " belongs to group root, not to the VPN users' group " +
                      groupName + ": ask the administrator to start the VPN service again, which mends it\n",
                  gid);
}

// One stop of a logged-in or logging-in console client: SIGTERM once
// `ready` holds, then the run must end with 0 within a few seconds, say
// good-bye at most once, try no server again and leave the service none of
// the user's policies.
struct StopRun {
    int exitCode = -3;
    double seconds = 0;
    std::string output;  // the client's output from the stop on
};

TEST_F(ConsoleProgram, AStopAtEveryMomentEndsTheClientAndItsPolicies) {
    startService();
    startServerSim({"--keepalive", "200"});
    useKeyedUsf("97531");
    const auto out = root_ / "client.out";
    const auto serverOut = root_ / "serversim.out";
    const auto clientSays = [&](std::string line) { return [&, line] { return readAll(out).find(line) != std::string::npos; }; };
    const auto run = [&](const std::function<bool()>& ready, const std::string& what) {
        StopRun r;
        std::filesystem::remove(out);
        corvan::testing::RunningChild child({CORVAN_CLIENT, "-c", "-p", "97531"}, out.string(), env_);
        if (!eventually([&] { return ready() || !child.running(); }) || !child.running()) {
            ADD_FAILURE() << what << ": never reached\n" << readAll(out);
            return r;
        }
        const auto before = readAll(out).size();
        const auto start = std::chrono::steady_clock::now();
        ::kill(child.pid(), SIGTERM);
        r.exitCode = child.wait(20);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.exitCode == -2) r.exitCode = child.stop(1);
        const std::string all = readAll(out);
        r.output = all.substr(std::min(before, all.size()));
        return r;
    };
    // With the server gone, the stop's good-bye cannot go out: the log says
    // so once ("Cancel login failed.[...]"); anywhere else it goes out.
    const auto check = [&](const StopRun& r, const std::string& what, bool serverGone = false) {
        const std::string trace = what + ":\n" + r.output;
        std::cout << "stop at " << what << ": ended in " << r.seconds << " s\n";
        EXPECT_EQ(r.exitCode, 0) << trace;
        // The client's own waits end at once; the logout then waits for the
        // service, which may be restarting its engine for this login (3 s).
        EXPECT_LT(r.seconds, 8.0) << trace;
        const auto count = [&](const std::string& line) {
            int n = 0;
            for (std::size_t at = 0; (at = r.output.find(line, at)) != std::string::npos; ++at) ++n;
            return n;
        };
        EXPECT_EQ(count("Stop requested: logging out."), 1) << trace;
        EXPECT_LE(count("User policies deleted."), 1) << trace;
        for (const char* never : {"Trying ", "Send client IP", "Service not responding", "Keepalive timedout"})
            EXPECT_EQ(count(never), 0) << never << "\n" << trace;
        if (serverGone) {
            EXPECT_LE(count("Cancel login failed.["), 1) << trace;
        } else {
            EXPECT_EQ(count("Cancel login failed"), 0) << trace;
        }
        EXPECT_TRUE(eventually([&] { return userPolicies() == 0; })) << trace;
    };

    struct Moment {
        const char* name;
        std::function<bool()> ready;
    };
    std::size_t keepalivesBefore = 0;
    const Moment moments[] = {
        {"connected", clientSays("Successfully connected to [127.0.0.1]")},
        {"hello", clientSays("Corvan server ver 4.7.2.1100 found.")},
        {"auth message", clientSays("Authentication in progress.")},
        // The auth result: the client now waits for the service's engine.
        {"auth result", clientSays("Welcome to the Corvan network.")},
        {"first configuration message", clientSays("Receiving Specific Policies ... Done.")},
        {"keepalive", [&] {
             const std::string text = readAll(serverOut);
             std::size_t n = 0;
             for (std::size_t at = 0; (at = text.find(" answered", at)) != std::string::npos; ++at) ++n;
             return n > keepalivesBefore;
         }},
    };
    for (const Moment& m : moments) {
        {
            const std::string text = readAll(serverOut);
            keepalivesBefore = 0;
            for (std::size_t at = 0; (at = text.find(" answered", at)) != std::string::npos; ++at) ++keepalivesBefore;
        }
        check(run(m.ready, m.name), m.name);
    }

    // A server that ends each login with a fault: the stop comes in the
    // pause before the reconnect.
    startServerSim({}, false);
    check(run(clientSays("User policies deleted."), "reconnect pause"), "reconnect pause");

    // No server at all: the stop comes while the client retries.
    serverSim_.reset();
    check(run(clientSays("Connection failed"), "server down"), "server down", true);
}

// Every readable mapping of process `pid` (up to 256 MiB each), read
// through /proc/PID/mem.
std::string processMemory(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string all;
    if (fd < 0) return all;
    for (std::string line; std::getline(maps, line);) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        // Reservations of that size are a sanitizer's shadow memory, not the
        // program's own data.
        if (end - begin > (std::size_t{256} << 20)) continue;
        std::string region(end - begin, '\0');
        const ssize_t n = ::pread(fd, region.data(), region.size(), static_cast<off_t>(begin));
        if (n > 0) all.append(region.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return all;
}

// A logged-in console client keeps its PIN nowhere in its memory but in
// the wiped buffers of the objects that need it: no UTF-16 copy, no stale
// text copy.
TEST_F(ConsoleProgram, TheMemoryOfALoggedInClientHoldsNoPin) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own mappings make the scan minutes long; what the program
    // keeps is the same in the plain build, which runs it.
    GTEST_SKIP() << "the plain build scans the memory";
#endif
    const std::string pin = "Qz7pin-K3x9W";
    startService();
    startServerSim({"--keepalive", "200"});
    useKeyedUsf(pin);
    const auto out = root_ / "client.out";
    corvan::testing::RunningChild child({CORVAN_CLIENT, "-c", "-p", pin}, out.string(), env_);
    ASSERT_TRUE(eventually([&] {
        return readAll(out).find("Receiving manager defined script(s) ... Done.") != std::string::npos;
    })) << readAll(out);
    const std::string memory = processMemory(child.pid());
    ASSERT_GT(memory.size(), 1000000u);
    std::string utf16;
    for (char c : pin) utf16 += std::string{c, '\0'};
    // A User Security File login keeps two wiped copies by design: the open
    // file's object (its key is derived from the PIN) and the session's
    // (a reconnect opens the file again). Nothing else may hold it.
    int copies = 0;
    for (std::size_t at = 0; (at = memory.find(pin, at)) != std::string::npos; ++at) ++copies;
    EXPECT_LE(copies, 2) << "as UTF-8";
    EXPECT_EQ(memory.find(utf16), std::string::npos) << "as UTF-16";
    EXPECT_EQ(child.stop(20), 0);
    EXPECT_EQ(readAll(logFile()).find(pin), std::string::npos);
    EXPECT_EQ(readAll(out).find(pin), std::string::npos);
}

// The service killed and started again under a logged-in client: the
// client notices within its check period (here every 2 s, its keepalive
// time-out), ends the session, logs in anew and the new service holds the
// user's policies again.
TEST_F(ConsoleProgram, ARestartedServiceGetsThePoliciesAgain) {
    startService();
    startServerSim({"--keepalive", "200"});
    useKeyedUsf("97531");
    setUserValue("KeepAliveTimeout", "2", false);
    const auto out = root_ / "client.out";
    const auto logins = [&] {
        const std::string text = readAll(out);
        int n = 0;
        for (std::size_t at = 0; (at = text.find("Receiving manager defined script(s) ... Done.", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    // The listing is asked only between the client's own exchanges, and
    // seldom: the two processes share one mailbox.
    const auto policiesHeld = [&] {
        // Up to 30 s: on a loaded machine the listing may meet the client's
        // own exchanges many times in a row.
        for (int i = 0; i < 100; ++i) {
            if (userPolicies() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    };
    corvan::testing::RunningChild child({CORVAN_CLIENT, "-c", "-p", "97531"}, out.string(), env_);
    // The client's own check has seen the service hold the policies.
    ASSERT_TRUE(eventually([&] {
        return readAll(out).find("Corvan service holds 4 policies of the session.") != std::string::npos;
    })) << readAll(out);
    ASSERT_TRUE(policiesHeld()) << readAll(out) << lastListing_;

    ::kill(service_->pid(), SIGKILL);
    service_->wait(10);
    service_.reset();
    startService();
    EXPECT_TRUE(eventually([&] {
        const std::string text = readAll(out);
        return text.find("Corvan service holds none of the session's policies") != std::string::npos ||
               text.find("Corvan service does not answer") != std::string::npos;
    })) << readAll(out);
    ASSERT_TRUE(eventually([&] { return logins() == 2; })) << readAll(out);
    EXPECT_TRUE(policiesHeld()) << readAll(out) << lastListing_;
    EXPECT_EQ(child.stop(20), 0) << readAll(out);
    EXPECT_TRUE(eventually([&] { return userPolicies() == 0; })) << readAll(out);
}

// A server that lets the user's policies stay after a missed keepalive:
// the session ends with them in the service, and quitting deletes them.
TEST_F(ConsoleProgram, QuittingAfterThePoliciesRemainedDeletesThem) {
    startService();
    startServerSim({"--keep-policies", "--silent"});
    useKeyedUsf("97531");
    setUserValue("KeepAliveTimeout", "1", false);
    const auto out = root_ / "client.out";
    corvan::testing::RunningChild child({CORVAN_CLIENT, "-c", "-p", "97531"}, out.string(), env_);
    ASSERT_TRUE(eventually([&] { return readAll(out).find("User policies remained.") != std::string::npos; }))
        << readAll(out);
    EXPECT_TRUE(eventually([&] { return userPolicies() > 0; })) << readAll(out) << lastListing_;
    EXPECT_EQ(child.stop(20), 0) << readAll(out);
    const std::string output = readAll(out);
    const auto stop = output.find("Stop requested: logging out.");
    ASSERT_NE(stop, std::string::npos) << output;
    EXPECT_NE(output.find("User policies deleted.", stop), std::string::npos) << output;
    EXPECT_TRUE(eventually([&] { return userPolicies() == 0; })) << output;
}

TEST_F(ConsoleProgram, PinFileMustBePrivate) {
    useUsf();
    startService();
    const auto pinFile = root_ / "pin.txt";
    std::ofstream(pinFile) << "97531\n";
    ::chmod(pinFile.c_str(), 0644);
    auto r = client({"-c", "-pinfile", pinFile.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("mode must be 0600"), std::string::npos) << r.output;
    ::chmod(pinFile.c_str(), 0600);
    std::string output;
    EXPECT_EQ(runUntil({"-c", "-pinfile", pinFile.string()}, "Trying 127.0.0.1", "", output), 0) << output;
}

TEST_F(ConsoleProgram, SecondInstanceAndClientLock) {
    // The console unit's service without a token stays up until stopped.
    const auto firstLog = root_ / "first.out";
    corvan::testing::RunningChild first({CORVAN_CLIENT, "-console"}, firstLog.string(), env_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readAll(firstLog).find("runs without a session") == std::string::npos &&
           std::chrono::steady_clock::now() < until && first.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(first.running()) << readAll(firstLog);
    // The first instance answers every greeting: twenty refused starts in
    // a row (more than the kernel queues for an unread socket) all hear it.
    for (int i = 0; i < 20; ++i) {
        auto second = client({"-t"});
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_NE(second.output.find("Another Corvan Client Console instance is running, so I will exit. Message sent ok."),
                  std::string::npos)
            << "start " << i << ": " << second.output;
        if (HasFailure()) break;
    }
    EXPECT_EQ(first.stop(20), 0) << "SIGTERM ends the console service cleanly: " << readAll(firstLog);
    EXPECT_NE(readAll(firstLog).find("Stop requested: logging out."), std::string::npos);

    // A GUI client (or anything holding the client lock) keeps the console out.
    std::error_code ec;
    auto lock = platform::NamedLock::open("Corvan Client 4", ec);
    ASSERT_TRUE(lock) << ec.message();
    ASSERT_EQ(lock->lock(0), platform::LockResult::Acquired);
    auto refused = client({"-t"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("Problem in loading Corvan Client. This can occur if previous client has been "
                                  "started by service."),
              std::string::npos)
        << refused.output;
    lock->unlock();
}

TEST_F(ConsoleProgram, ConsoleUnitInstallAndRemove) {
    auto r = client({"-i"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Service Installed Successfully."), std::string::npos);
    EXPECT_NE(r.output.find("systemd is not running: nothing was stopped."), std::string::npos) << r.output;
    const std::string inst = platform::instanceName();
    const auto unit = root_ / "units" / ("GClientConsole-" + inst + ".service");
    const std::string text = readAll(unit);
    for (const std::string& line :
         {std::string("Description=Corvan GClient Console (VPN)"), "Requires=GNSP-C-" + inst + ".service",
          "After=GNSP-C-" + inst + ".service", std::string("ExecStart=\"") + CORVAN_CLIENT + "\" \"-console\"",
          "Environment=\"CORVAN_INSTANCE=" + inst + "\"", std::string("Restart=on-failure"),
          std::string("RestartSec=5000ms"), std::string("StartLimitIntervalSec=600"), std::string("StartLimitBurst=3")}) {
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    }
    // Installing again replaces the unit.
    EXPECT_EQ(client({"-install"}).exitCode, 0);
    r = client({"-d"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Service UnInstalled Successfully."), std::string::npos);
    EXPECT_NE(r.output.find("systemd is not running: nothing was stopped."), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(unit));
    r = client({"-delete"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("Error UnInstalling Service."), std::string::npos);
}

TEST_F(ConsoleProgram, ServiceLogSwitch) {
    const auto switchFile = std::filesystem::path(std::getenv("CORVAN_LOG_DIR")) / "GIPS_DoLoging.txt";
    // The GUI runs end at once without a display to open (the switch file is
    // written before the GUI starts); the console runs need none.
    env_.push_back("QT_QPA_PLATFORM=xcb");
    env_.push_back("DISPLAY=");
    // No service log folder: the client creates nothing.
    std::filesystem::remove_all(switchFile.parent_path());
    client({});
    EXPECT_FALSE(std::filesystem::exists(switchFile.parent_path()));
    std::filesystem::create_directories(switchFile.parent_path());
    std::ofstream(switchFile) << "yes";
    struct Step {
        std::vector<std::string> args;
        const char* logEnable;  // null: not set
        std::string expect;
    };
    const Step steps[] = {
        {{"-x"}, nullptr, "yes"},  // console mode leaves it
        {{}, nullptr, "no"},       // GUI mode writes "no"
        {{"-x"}, nullptr, "no"},
        {{"-x"}, "1", "yes"},      // LogEnable on: "yes"
        {{}, "0", "no"},
    };
    for (const Step& s : steps) {
        if (s.logEnable) setUserValue("LogEnable", s.logEnable, true);
        client(s.args);
        EXPECT_EQ(readAll(switchFile), s.expect) << ::testing::PrintToString(s.args);
    }
}

TEST_F(ConsoleProgram, SelfTestAgainstLoopback) {
    writeConf("selftest_hosts = 127.0.0.1, 127.0.0.2\nselftest_traffic_wait_ms = 100\n");
    auto r = client({"-test"});
    EXPECT_NE(r.output.find("Self-test packet-filter kit: passed (memory kit, version 0x2073000)"), std::string::npos)
        << r.output;
    // No service runs in this instance.
    EXPECT_NE(r.output.find("Self-test service (IpcPing): failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Self-test IP traffic: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Self-test default route: "), std::string::npos) << r.output;
    EXPECT_EQ(r.exitCode, 1) << "a failed probe fails the run";
    for (const char* host : {"127.0.0.1 (127.0.0.1): Reply", "127.0.0.2 (127.0.0.2): Reply"}) {
        // Datagram ICMP sockets need the group in net.ipv4.ping_group_range (root is).
        if (r.output.find("no ICMP socket") != std::string::npos) GTEST_SKIP() << "no ICMP datagram sockets here";
        EXPECT_NE(r.output.find(std::string("Self-test ICMP echo: passed (") + host), std::string::npos) << r.output;
    }
}

TEST(LogPlacement, FollowsTheClientOptions) {
    struct Case {
        bool clientLog;
        std::string logPath;
        int logSize;
        std::string folder, baseName, extension;
        int maxSize;
    };
    const std::string defaultFolder = (userDataDir() / "ClientLog").string() + "/";
    const Case cases[] = {
        {true, "D:/logs/client.txt", 5, "D:/logs/", "client", ".txt", 5242880},
        {true, "/var/tmp/corvan/client.log", 0, "/var/tmp/corvan/", "client", ".log", 31457280},
        {true, "", 5, "", "", "", 31457280},  // the log then goes to standard output
        {true, "/a.b/log", 1, "/a.b/", "log", "", 1048576},
        {false, "/var/tmp/x.log", 2, defaultFolder, "GClientLog", ".log", 2097152},
        {false, "", 7, defaultFolder, "GClientLog", ".log", 31457280},
        {true, "/big.log", 4096, "/", "big", ".log", 31457280},  // more than fits: the default
    };
    for (const Case& c : cases) {
        const LogPlacement p = logPlacement(c.clientLog, c.logPath, c.logSize);
        EXPECT_EQ(p.folder, c.folder) << c.logPath;
        EXPECT_EQ(p.baseName, c.baseName) << c.logPath;
        EXPECT_EQ(p.extension, c.extension) << c.logPath;
        EXPECT_EQ(p.maxSize, c.maxSize) << c.logPath;
    }
}

}  // namespace
}  // namespace corvan::client::entry

namespace corvan::client::entry {
namespace {

TEST(SelfTestSettings, FromTheConfiguration) {
    const auto shipped = selfTestSettings(common::Settings::load(CORVAN_SHIPPED_CONF));
    EXPECT_EQ(shipped.hosts, (std::vector<std::string>{"9.9.9.9", "www.debian.org"}));
    EXPECT_EQ(shipped.trafficWaitMs, 25000);
    EXPECT_EQ(shipped.packetFilter, "linux");
    struct Case {
        std::string text;
        std::vector<std::string> hosts;
        int waitMs;
    };
    const Case cases[] = {
        {"[client]\nselftest_hosts = 127.0.0.1,127.0.0.2  ::1\nselftest_traffic_wait_ms = 100\n",
         {"127.0.0.1", "127.0.0.2", "::1"}, 100},
        {"[client]\nselftest_hosts =\nselftest_traffic_wait_ms = -5\n", {"9.9.9.9", "www.debian.org"}, 25000},
        {"[engine]\npacket_filter = linux\n", {"9.9.9.9", "www.debian.org"}, 25000},
    };
    for (const Case& c : cases) {
        const auto s = selfTestSettings(common::Settings::parse(c.text));
        EXPECT_EQ(s.hosts, c.hosts) << c.text;
        EXPECT_EQ(s.trafficWaitMs, c.waitMs) << c.text;
    }
}

TEST(SelfTestCounters, ReadsTheIpLinesOfSnmp) {
    corvan::testing::TempFolder dir("corvan-snmp-test");
    const auto good = dir.write("good", "Ip: Forwarding DefaultTTL InReceives InHdrErrors InDelivers OutRequests\n"
                                        "Ip: 1 64 12345 0 12000 999\n"
                                        "Icmp: InMsgs\nIcmp: 3\n");
    const auto counters = readIpCounters(good.string());
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->received, 12345u);
    EXPECT_EQ(counters->delivered, 12000u);
    for (const char* bad : {"Ip: Forwarding InReceives\nIp: 1 5\n",  // no InDelivers
                            "Ip: InReceives InDelivers\n",           // no value line
                            "Icmp: InMsgs\nIcmp: 3\n"}) {
        EXPECT_FALSE(readIpCounters(dir.write("bad", bad).string())) << bad;
    }
    EXPECT_FALSE(readIpCounters((dir / "missing").string()));
    // The machine's own counters read too.
    EXPECT_TRUE(readIpCounters());
}

}  // namespace
}  // namespace corvan::client::entry
