// corvan-client without arguments, as a program on a virtual X server in a
// private instance: a second start hands "Running..." to the first and ends
// with 0, and a client lock held elsewhere on the machine keeps the GUI out.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/entry/gui_main.h"
#include "client/core/entry/instance_locks.h"
#include "platform/instance.h"
#include "platform/named_lock.h"
#include "testsupport/child_process.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"
#include "testsupport/virtual_display.h"

namespace corvan::client::entry {
namespace {

using corvan::testing::RunningChild;
using corvan::testing::runChild;

constexpr const char* kXwininfo = "/usr/bin/xwininfo";

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool eventually(const std::function<bool()>& done, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class GuiProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvan::testing::VirtualDisplay::available()) GTEST_SKIP() << "no Xvfb";
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-gui-test");
        root_ = instance_->root();
        std::filesystem::create_directories(root_ / "home");
        conf_ = root_ / "corvan.conf";
        std::ofstream(conf_) << "[engine]\npacket_filter = memory\n[client]\n";
        ::chmod(conf_.c_str(), 0600);
        xvfb_ = std::make_unique<corvan::testing::VirtualDisplay>("1024x768x24");
        display_ = xvfb_->name();
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        env_ = {"HOME=" + (root_ / "home").string(),
                "XDG_DATA_HOME=" + (root_ / "xdg").string(),
                "CORVAN_CONF=" + conf_.string(),
                "CORVAN_USER_REGISTRY=" + (root_ / "user.db").string(),
                "CORVAN_MACHINE_REGISTRY=" + (root_ / "machine.db").string(),
                "CORVAN_HID_SIM_SOCKET=" + (root_ / "no-tokensim.sock").string(),
                "CORVAN_SYSTEMD_RUN_DIR=" + (root_ / "no-systemd").string(),
                "DISPLAY=" + display_,
                "QT_QPA_PLATFORM=xcb"};
    }
    void TearDown() override {
        clients_.clear();
        service_.reset();
        xvfb_.reset();
        instance_.reset();
    }

    // corvan-service in the foreground on the in-memory kit, so that the
    // window's start-up checks pass.
    void startService() {
        std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n";
        std::ofstream(root_ / "resolv.conf") << "nameserver 127.0.0.53\n";
        env_.push_back("CORVAN_HOSTS_FILE=" + (root_ / "hosts").string());
        env_.push_back("CORVAN_RESOLV_CONF=" + (root_ / "resolv.conf").string());
        service_ = std::make_unique<RunningChild>(std::vector<std::string>{CORVAN_SERVICE, "-r"},
                                                  (root_ / "service.out").string(), env_);
        ASSERT_TRUE(eventually([&] { return readAll(root_ / "service.out").find("Hooking Started") != std::string::npos; }))
            << readAll(root_ / "service.out");
    }
    RunningChild& startClient(const std::string& outputName) {
        clients_.push_back(std::make_unique<RunningChild>(std::vector<std::string>{CORVAN_CLIENT},
                                                          (root_ / outputName).string(), env_));
        return *clients_.back();
    }
    // The names of the top-level windows on the display ("" without xwininfo).
    std::string windowNames() {
        if (::access(kXwininfo, X_OK) != 0) return std::string();
        return runChild({kXwininfo, "-root", "-tree", "-display", display_}, {}, {}, 20).output;
    }
    bool haveXwininfo() const { return ::access(kXwininfo, X_OK) == 0; }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::unique_ptr<corvan::testing::VirtualDisplay> xvfb_;
    std::unique_ptr<RunningChild> service_;
    std::vector<std::unique_ptr<RunningChild>> clients_;
    std::filesystem::path root_, conf_;
    std::string display_;
    std::vector<std::string> env_;
};

TEST_F(GuiProgram, SecondStartShowsTheFirstWindowAndEnds) {
    startService();
    RunningChild& first = startClient("first.out");
    const auto socket = instance_->runtimeDir() / "client-gui.sock";
    // The socket is there once the window is up and listening.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket) || !first.running(); }))
        << readAll(root_ / "first.out");
    ASSERT_TRUE(first.running()) << readAll(root_ / "first.out");
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "only its owner may open the socket";
    if (haveXwininfo()) {
        EXPECT_NE(windowNames().find("\"Corvan Client\""), std::string::npos) << windowNames();
    }

    auto second = runChild({CORVAN_CLIENT}, {}, env_, 60);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("A client is running already"), std::string::npos) << second.output;
    EXPECT_TRUE(eventually([&] {
        return readAll(root_ / "first.out").find("Another start of the client: showing the window.") != std::string::npos;
    })) << readAll(root_ / "first.out");
    EXPECT_TRUE(first.running());
    // The second start never took the machine-wide client lock.
    EXPECT_EQ(readAll(root_ / "first.out").find("Problem in loading"), std::string::npos);
}

TEST_F(GuiProgram, ClientLockHeldElsewhereShowsTheWarningAndNoWindow) {
    // The console unit's place: the machine-wide lock folder.
    std::error_code ec;
    auto held = openMachineLock(machineClientLockName(), ec);
    ASSERT_TRUE(held) << ec.message();
    ASSERT_EQ(held->path().parent_path(), platform::machineLockDir());
    ASSERT_EQ(held->lock(0), platform::LockResult::Acquired);

    RunningChild& client = startClient("client.out");
    ASSERT_TRUE(eventually([&] {
        return readAll(root_ / "client.out").find("Problem in loading Corvan Client.") != std::string::npos ||
               !client.running();
    })) << readAll(root_ / "client.out");
    const std::string out = readAll(root_ / "client.out");
    EXPECT_NE(out.find("Problem in loading Corvan Client.\nThis can occur if previous client has been started by service."),
              std::string::npos)
        << out;
    // The box waits for the user; no window and no socket came up.
    EXPECT_TRUE(client.running());
    EXPECT_FALSE(std::filesystem::exists(instance_->runtimeDir() / "client-gui.sock"));
    if (haveXwininfo()) {
        EXPECT_TRUE(eventually([&] { return windowNames().find("\"Warning\"") != std::string::npos; }, 10))
            << windowNames();
        EXPECT_EQ(windowNames().find("\"Corvan Client\""), std::string::npos);
    }
}

// A per-user runtime folder under a parent that is setgid to another group:
// the warning names the folder and the client goes no further.
TEST_F(GuiProgram, RuntimeFolderThatIsNotPrivateShowsTheWarningAndNoWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder another group";
    const auto xdg = root_ / "xdg-run";
    std::filesystem::create_directory(xdg);
    ASSERT_EQ(::chown(xdg.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(xdg.c_str(), 02700), 0);
    env_.push_back("CORVAN_RUNTIME_DIR=");
    env_.push_back("XDG_RUNTIME_DIR=" + xdg.string());
    const std::string says = "The folder " + xdg.string() + " is not private to this account: it is setgid";
    RunningChild& client = startClient("client.out");
    ASSERT_TRUE(eventually([&] {
        return readAll(root_ / "client.out").find(says) != std::string::npos || !client.running();
    })) << readAll(root_ / "client.out");
    EXPECT_NE(readAll(root_ / "client.out").find(says), std::string::npos) << readAll(root_ / "client.out");
    EXPECT_TRUE(std::filesystem::is_empty(xdg));
    if (haveXwininfo()) {
        EXPECT_TRUE(eventually([&] { return windowNames().find("\"Warning\"") != std::string::npos; }, 10))
            << windowNames();
        EXPECT_EQ(windowNames().find("\"Corvan Client\""), std::string::npos);
    }
}

// A user outside the lock group who starts the client from the desktop has
// no terminal to read the reason on: a warning box says it, and no window of
// the client opens.
TEST_F(GuiProgram, AUserOutsideTheGroupSeesWhyAndNoWindow) {
    constexpr const char* kSetpriv = "/usr/bin/setpriv";
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const passwd* outsider = ::getpwuid(corvan::testing::kOutsiderUid);
    const std::string user = outsider ? outsider->pw_name : "uid " + std::to_string(corvan::testing::kOutsiderUid);
    const group* lockGroup = ::getgrnam("daemon");
    if (!lockGroup || lockGroup->gr_gid == corvan::testing::kOutsiderGid) GTEST_SKIP() << "no group to keep out of";
    for (char** m = lockGroup->gr_mem; m && *m; ++m)
        if (user == *m) GTEST_SKIP() << user << " is in group daemon";
    // The installed layout: the lock folder and the configuration are the group's.
    const auto locks = instance_->runtimeDir() / "locks";
    std::filesystem::create_directories(locks);
    ASSERT_EQ(::chown(locks.c_str(), 0, lockGroup->gr_gid), 0);
    ASSERT_EQ(::chmod(locks.c_str(), 02770), 0);
    ASSERT_EQ(::chown(conf_.c_str(), 0, lockGroup->gr_gid), 0);
    ASSERT_EQ(::chmod(conf_.c_str(), 0640), 0);
    for (const auto& dir : {root_, instance_->runtimeDir()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    clients_.push_back(std::make_unique<RunningChild>(
        std::vector<std::string>{kSetpriv, "--reuid=" + std::to_string(corvan::testing::kOutsiderUid),
                                 "--regid=" + std::to_string(corvan::testing::kOutsiderGid), "--clear-groups", "--",
                                 CORVAN_CLIENT},
        (root_ / "outsider.out").string(), env_));
    RunningChild& client = *clients_.back();
    const std::string says = user + " is not a member of group daemon; ask the administrator to add you";
    ASSERT_TRUE(eventually([&] {
        return readAll(root_ / "outsider.out").find(says) != std::string::npos || !client.running();
    })) << readAll(root_ / "outsider.out");
    if (haveXwininfo()) {
        EXPECT_TRUE(eventually([&] { return windowNames().find("\"Warning\"") != std::string::npos; }, 20))
            << windowNames() << readAll(root_ / "outsider.out");
        EXPECT_EQ(windowNames().find("\"Corvan Client\""), std::string::npos);
    }
    EXPECT_TRUE(client.running()) << "the box waits for the user";
}

}  // namespace
}  // namespace corvan::client::entry

namespace corvan::client::entry {
namespace {

// The machine-wide lock folder is the service's: one that other accounts
// may write to is refused, a proper one is used.
TEST(MachineLock, RefusesAFolderOthersMayWrite) {
    corvan::testing::PrivateInstance instance("corvan-lock-test");
    const auto dir = platform::machineLockDir();
    ASSERT_EQ(dir, instance.runtimeDir() / "locks");
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    std::error_code ec;
    EXPECT_FALSE(openMachineLock(machineClientLockName(), ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
    EXPECT_FALSE(std::filesystem::exists(dir / platform::lockFileName(machineClientLockName())));
    ::chmod(dir.c_str(), 02770);
    auto lock = openMachineLock(machineClientLockName(), ec);
    ASSERT_TRUE(lock) << ec.message();
    EXPECT_EQ(lock->path(), dir / "Corvan%20Client%204.lock");
}

}  // namespace
}  // namespace corvan::client::entry
