// The mailbox among several processes: a service start that clears what an
// earlier run left, two processes exchanging at once, and a logged-in client
// that dies without a logout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/net/service_mailbox.h"
#include "service/mailbox/command_server.h"
#include "platform/instance.h"
#include "platform/named_lock.h"
#include "platform/shared_section.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace corvan::service::mailbox {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace cl = corvan::client;

constexpr std::uint32_t kStatusMark = 0x1234;
const std::vector<std::string> kPolicyLines = {"GO apply 10.0.0.0/8", "GI forward any"};

// Waits up to `limit` for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Children are forked while this process has no other thread: a fork
// beside the server's thread could copy a lock that thread holds (the
// sanitizers' allocators among them) and leave the child stuck. Each child
// waits until the parent closes `go` (the server then runs) before `body`.
template <class F>
pid_t forkWaitingChild(int go[2], F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char c;
        while (read(go[0], &c, 1) > 0) {
        }
        close(go[0]);
        _exit(body());
    }
    return pid;
}

// The child's exit status, or -1 when it did not end within `limit` (it is
// killed then, so a stuck child fails the test instead of hanging it).
int reapWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills a child still running when the test ends early.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class MailboxGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-mbguard");
        std::error_code ec;
        std::string failure;
        auto s = MailboxSections::open(ec, nullptr, &failure);
        ASSERT_TRUE(s) << failure;
        sections_ = std::make_unique<MailboxSections>(std::move(*s));
        cl::setServicePollInterval(1ms);
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        sections_.reset();
        MailboxSections::unlinkAll();
        cl::setServicePollInterval(100ms);
        lockGroup_.reset();
        instance_.reset();
    }

    void startServer(std::chrono::milliseconds replyWait = CommandServer::kReplyWait) {
        MailboxHooks h;
        h.received = [this](std::int32_t, std::int32_t) { ++received_; };
        h.port = [] { return std::uint16_t{4500}; };
        h.requestRestart = [this] { ++restarts_; };
        h.restoreHostsFile = [this] { ++hostsRestored_; };
        h.status = [] {
            EngineStatus s{};
            s.tunnelInBytes = kStatusMark;
            return s;
        };
        h.listPolicies = [] { return kPolicyLines; };
        h.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> g(logMutex_);
            log_.push_back(line);
        };
        h.notice = [this](const std::string& line) {
            std::lock_guard<std::mutex> g(logMutex_);
            notices_.push_back(line);
        };
        server_ = std::make_unique<CommandServer>(*sections_, std::move(h));
        server_->setPollInterval(1ms);
        server_->setSessionCheckInterval(10ms);
        server_->setReplyWait(replyWait);
        server_->start();
    }
    // The installed layout, for tests with members of the lock group: the
    // folders on the way open to look through, the sections, the lock
    // folder and its exchange lock the group's. Nullopt when this machine
    // cannot run code as two members (then skip).
    std::optional<gid_t> membersLayout() {
        if (!corvan::testing::canRunAsOutsider()) return std::nullopt;
        const auto gid = corvan::testing::groupWithoutTheOutsider();
        if (!gid) return std::nullopt;
        const group* g = ::getgrgid(*gid);
        if (g == nullptr) return std::nullopt;
        lockGroup_ = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_LOCK_GROUP", g->gr_name);
        for (const std::filesystem::path& dir : {instance_->root(), instance_->runtimeDir()})
            if (::chmod(dir.c_str(), 0755) != 0) return std::nullopt;
        sections_.reset();
        MailboxSections::unlinkAll();
        std::filesystem::remove_all(platform::SharedSection::folder());
        std::error_code ec;
        std::string failure;
        auto s = MailboxSections::open(ec, nullptr, &failure);
        if (!s) {
            ADD_FAILURE() << failure;
            return std::nullopt;
        }
        sections_ = std::make_unique<MailboxSections>(std::move(*s));
        if (!platform::NamedLock::open(kExchangeLockName, ec, platform::machineLockDir())) {
            ADD_FAILURE() << ec.message();
            return std::nullopt;
        }
        return gid;
    }
    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> g(logMutex_);
        return log_;
    }
    std::vector<std::string> notices() {
        std::lock_guard<std::mutex> g(logMutex_);
        return notices_;
    }
    // Announces and sends a session information of `owner` (no reply).
    static bool login(std::uint32_t owner) {
        Bytes block(kSessionHeadSize, 0);
        std::memcpy(block.data() + 8, &owner, 4);
        const std::uint32_t size = static_cast<std::uint32_t>(block.size());
        cl::ServiceExchange hold;
        return cl::sendToService(IpcPolicyBegin, 4, &size, 2000) && cl::sendToService(IpcSessionInfo, block, 2000);
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::unique_ptr<corvan::testing::ScopedEnv> lockGroup_;
    std::unique_ptr<MailboxSections> sections_;
    std::unique_ptr<CommandServer> server_;
    std::atomic<int> restarts_{0};
    std::atomic<int> hostsRestored_{0};
    std::atomic<int> received_{0};
    std::mutex logMutex_;
    std::vector<std::string> log_;
    std::vector<std::string> notices_;
};

TEST_F(MailboxGuardTest, AStartClearsTheReplyNobodyTookAndAHalfPlacedRequest) {
    // What a stopped service and a client killed mid-request left behind.
    sections_->reply->store(kCommandOffset, IpcStatusReply);
    sections_->reply->store(kLengthOffset, sizeof(EngineStatus));
    sections_->reply->store(kFullOffset, 1);
    sections_->request->store(kCommandOffset, IpcPolicyBufferFull);
    sections_->request->store(kLengthOffset, 7);
    startServer();
    EXPECT_EQ(sections_->reply->load(kFullOffset), 0u);
    EXPECT_EQ(sections_->reply->load(kCommandOffset), 0u);
    EXPECT_EQ(sections_->request->load(kCommandOffset), 0u);
    EXPECT_EQ(sections_->request->load(kLengthOffset), 0u);

    // A raw ping, with no stale-reply rule of a client in the way: answered at once.
    sections_->request->store(kCommandOffset, IpcPing);
    sections_->request->store(kFullOffset, 1);
    ASSERT_TRUE(eventually([&] { return sections_->reply->load(kFullOffset) == 1; }, 2s));
    EXPECT_EQ(sections_->reply->load(kCommandOffset), static_cast<std::uint32_t>(IpcPingReply));
}

// Somebody sets the reply block's full flag and places a ping, and never
// takes a reply: the service drops the reply nobody took once its limit has
// passed (one log line), answers the ping and frees the request block.
TEST_F(MailboxGuardTest, AReplyNobodyTakesHoldsTheNextOneUpOnlyForTheLimit) {
    startServer(200ms);
    sections_->reply->store(kCommandOffset, IpcStatusReply);
    sections_->reply->store(kFullOffset, 1);
    sections_->request->store(kCommandOffset, IpcPing);
    sections_->request->store(kLengthOffset, 0);
    sections_->request->store(kFullOffset, 1);
    ASSERT_TRUE(eventually([&] { return sections_->request->load(kFullOffset) == 0; }, 30s))
        << "the service still waits for the reply nobody takes";
    EXPECT_EQ(sections_->reply->load(kFullOffset), 1u);
    EXPECT_EQ(sections_->reply->load(kCommandOffset), static_cast<std::uint32_t>(IpcPingReply));
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\nMailbox: reply 122 not taken within 200 ms: dropped"), 1)
        << ::testing::PrintToString(lines);
}

// One member of the lock group sets the reply block's full flag, places a
// ping and exits; another member's ping is answered all the same, with the
// service's own limit far away: the client drops the stale reply before it
// waits for the request block, so the service can finish the first ping.
TEST_F(MailboxGuardTest, OneMembersWedgingWriteDoesNotStopAnotherMembersPing) {
    const auto gid = membersLayout();
    if (HasFailure()) return;
    if (!gid) GTEST_SKIP() << "needs root and a group to stand for the lock group, to act as two members";

    int goFirst[2];
    ASSERT_EQ(pipe(goFirst), 0);
    const pid_t first = forkWaitingChild(goFirst, [&] {
        if (!corvan::testing::becomeOutsider(*gid)) return 9;
        std::error_code cec;
        std::string note;
        auto request = platform::SharedSection::openTrusted(kRequestSection, sizeof(IpcBlock), cec, note);
        auto reply = platform::SharedSection::openTrusted(kReplySection, sizeof(IpcBlock), cec, note);
        if (!request || !reply) return 2;
        reply->store(kFullOffset, 1);
        request->store(kCommandOffset, IpcPing);
        request->store(kLengthOffset, 0);
        request->store(kFullOffset, 1);
        return 0;
    });
    ASSERT_GE(first, 0);
    ChildGuard firstGuard{first};
    close(goFirst[0]);
    int goSecond[2];
    ASSERT_EQ(pipe(goSecond), 0);
    const pid_t second = fork();
    if (second == 0) {
        close(goFirst[1]);
        close(goSecond[1]);
        char c;
        while (read(goSecond[0], &c, 1) > 0) {
        }
        if (!corvan::testing::becomeOutsider(*gid, corvan::testing::kSecondOutsiderUid)) _exit(9);
        auto pong = cl::exchangeWithService(IpcPing, {}, 5000);
        _exit(!pong ? 2 : pong->command == IpcPingReply ? 0 : 3);
    }
    ASSERT_GE(second, 0);
    ChildGuard secondGuard{second};
    close(goSecond[0]);

    startServer(std::chrono::hours(1));
    close(goFirst[1]);
    EXPECT_EQ(reapWithin(first, 30s), 0) << "2: the first member could not open the sections";
    firstGuard.pid = -1;
    // The service has taken the first ping and waits for the reply block.
    ASSERT_TRUE(eventually([&] { return received_.load() == 1; }, 30s));
    close(goSecond[1]);
    EXPECT_EQ(reapWithin(second, 60s), 0) << "2: no reply, 3: another reply, -1: stuck";
    secondGuard.pid = -1;
}

// One member cuts, grows, or (standing for anyone who can) somebody removes
// or replaces a section's file under the running service: the service
// lives on, says in one line what it found, makes the section anew, and
// another member's ping is answered.
TEST_F(MailboxGuardTest, ASectionCutGrownOrReplacedIsMadeAnewAndAnotherMembersPingAnswered) {
    const auto gid = membersLayout();
    if (HasFailure()) return;
    if (!gid) GTEST_SKIP() << "needs root and a group to stand for the lock group, to act as two members";
    struct Case {
        const char* what;
        const char* section;
        bool byMember;
        std::function<int(const std::string& path)> change;
        std::string found;  // in the line after the path
    };
    const Case cases[] = {
        {"request cut to nothing", kRequestSection, true,
         [](const std::string& path) { return ::truncate(path.c_str(), 0); }, "cut"},
        {"port cut to nothing", kPortSection, true, [](const std::string& path) { return ::truncate(path.c_str(), 0); },
         "cut"},
        {"reply cut in half", kReplySection, true,
         [](const std::string& path) { return ::truncate(path.c_str(), sizeof(IpcBlock) / 2); }, "cut"},
        {"request grown", kRequestSection, true,
         [](const std::string& path) { return ::truncate(path.c_str(), 2 * sizeof(IpcBlock)); },
         "grown to 204824 bytes of 102412"},
        {"request removed", kRequestSection, false, [](const std::string& path) { return ::unlink(path.c_str()); },
         "removed"},
        {"port replaced", kPortSection, false,
         [](const std::string& path) {
             const std::string other = path + ".other";
             const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             const bool made = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::ftruncate(fd, kPortSectionSize) == 0;
             if (fd >= 0) ::close(fd);
             return made ? ::rename(other.c_str(), path.c_str()) : -1;
         },
         "replaced by another (owner uid 0, group 0, mode 0644, 4 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = platform::SharedSection::path(c.section).string();
        // The pinger first, so that it holds no end of the cutter's pipe; the
        // cutter, holding the pinger's, ends before the pinger is let go.
        int goPing[2];
        ASSERT_EQ(pipe(goPing), 0);
        const pid_t pinger = forkWaitingChild(goPing, [&] {
            if (!corvan::testing::becomeOutsider(*gid, corvan::testing::kSecondOutsiderUid)) return 9;
            cl::setServicePollInterval(1ms);
            auto pong = cl::exchangeWithService(IpcPing, {}, 5000);
            return !pong ? 2 : pong->command == IpcPingReply ? 0 : 3;
        });
        ASSERT_GE(pinger, 0);
        ChildGuard pingerGuard{pinger};
        close(goPing[0]);
        int goCut[2];
        ASSERT_EQ(pipe(goCut), 0);
        const pid_t cutter = forkWaitingChild(goCut, [&] {
            if (c.byMember && !corvan::testing::becomeOutsider(*gid)) return 9;
            return c.change(path) == 0 ? 0 : 2;
        });
        ASSERT_GE(cutter, 0);
        ChildGuard cutterGuard{cutter};
        close(goCut[0]);

        startServer();
        close(goCut[1]);
        EXPECT_EQ(reapWithin(cutter, 30s), 0) << "9: could not become a member, 2: the change failed";
        cutterGuard.pid = -1;
        const std::string head = path + ": ";
        const auto mended = [&] {
            const auto lines = notices();
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(head, 0) == 0 && l.find(": made anew") != std::string::npos;
            });
        };
        ASSERT_TRUE(eventually([&] { return mended() == 1; }, 30s)) << ::testing::PrintToString(notices());
        close(goPing[1]);
        EXPECT_EQ(reapWithin(pinger, 60s), 0) << "2: no reply, 3: another reply, -1: stuck";
        pingerGuard.pid = -1;
        server_->stop();
        const auto lines = notices();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; }),
                  1)
            << ::testing::PrintToString(lines);
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(line->compare(head.size(), c.found.size(), c.found), 0) << *line;
        // Made anew as the service makes it.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, *gid);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        server_.reset();
        std::lock_guard<std::mutex> g(logMutex_);
        notices_.clear();
    }
}

// A client that meets a section cut short under its mapping fails that
// exchange with the reason, then the size it finds, and never ends by a
// signal; once the service has made the sections anew it is served again.
TEST_F(MailboxGuardTest, AClientThatMeetsACutSectionFailsWithTheReason) {
    startServer();
    auto pong = cl::exchangeWithService(IpcPing, {}, 5000);
    ASSERT_TRUE(pong);
    ASSERT_TRUE(eventually([] { return cl::publishedEnginePort() == 4500; }));
    server_->stop();
    const std::string request = platform::SharedSection::path(kRequestSection).string();
    ASSERT_EQ(::truncate(request.c_str(), 0), 0);
    ASSERT_EQ(::truncate(platform::SharedSection::path(kPortSection).c_str(), 0), 0);

    EXPECT_FALSE(cl::exchangeWithService(IpcPing, {}, 5));
    EXPECT_EQ(cl::mailboxProblem(), request + ": cut short by another process; the service makes it anew");
    EXPECT_FALSE(cl::exchangeWithService(IpcPing, {}, 5));
    EXPECT_EQ(cl::mailboxProblem(), request + ": 0 bytes, not 102412");
    EXPECT_EQ(cl::publishedEnginePort(), 0u);

    server_.reset();
    startServer();
    ASSERT_TRUE(eventually([] { return cl::publishedEnginePort() == 4500; }, 30s));
    pong = cl::exchangeWithService(IpcPing, {}, 5000);
    ASSERT_TRUE(pong) << cl::mailboxProblem();
    EXPECT_EQ(pong->command, IpcPingReply);
}

TEST_F(MailboxGuardTest, TwoProcessesExchangingAtOnceEachGetTheirOwnReplies) {
    // Each process runs its own query in a loop for a while and counts the
    // replies that were not its own.
    auto loop = [](std::int32_t query) {
        cl::setServicePollInterval(1ms);
        int own = 0;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            auto r = cl::exchangeWithService(query, {}, 5000);
            if (!r) return 2;
            if (query == IpcStatusQuery) {
                EngineStatus s{};
                if (r->command != IpcStatusReply || r->payload.size() != sizeof s) return 3;
                std::memcpy(&s, r->payload.data(), sizeof s);
                if (s.tunnelInBytes != kStatusMark) return 3;
            } else {
                const std::string text(r->payload.begin(), r->payload.end());
                if (r->command != IpcPolicyListReply || text != kPolicyLines[0] + "\n" + kPolicyLines[1] + '\0')
                    return 4;
            }
            ++own;
        }
        return own >= 10 ? 0 : 5;
    };
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (std::int32_t query : {IpcStatusQuery, IpcPolicyListQuery, IpcStatusQuery}) {
        const pid_t pid = forkWaitingChild(go, [&] { return loop(query); });
        ASSERT_GE(pid, 0);
        children.push_back(pid);
    }
    close(go[0]);
    startServer();
    close(go[1]);
    for (pid_t pid : children) {
        EXPECT_EQ(reapWithin(pid, 60s), 0) << "2: no reply, 3: not its status, 4: not its list, 5: too few, -1: stuck";
    }
}

TEST_F(MailboxGuardTest, AClientKilledWhileLoggedInLosesItsPoliciesAndTheNextLoginWorks) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = forkWaitingChild(go, [&] {
        close(ready[0]);
        cl::setServicePollInterval(1ms);
        const char ok = login(77) ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) return 1;
        for (;;) pause();
        return 0;
    });
    ASSERT_GE(pid, 0);
    ChildGuard child{pid};
    close(go[0]);
    startServer();
    close(go[1]);
    close(ready[1]);
    char ok = 0;
    // A child that never answers fails here within the limit instead of hanging.
    pollfd answer{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 30000), 1) << "the client did not log in";
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, '1');
    EXPECT_TRUE(eventually([&] { return server_->watchingSession(); }));
    const int restartsBefore = restarts_.load();
    std::this_thread::sleep_for(50ms);  // several checks: the client is alive
    EXPECT_EQ(restarts_.load(), restartsBefore);

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    child.pid = -1;
    const std::string gone = "\nClient of user 77 gone without logout: its policies deleted";
    ASSERT_TRUE(eventually([&] { return restarts_.load() > restartsBefore; })) << "no restart after the client died";
    EXPECT_FALSE(server_->watchingSession());
    EXPECT_EQ(hostsRestored_.load(), 1);
    auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), gone), 1);

    // The next login is watched again; its logout ends the watch without a word.
    ASSERT_TRUE(login(78));
    EXPECT_TRUE(eventually([&] { return server_->watchingSession(); }));
    auto bye = cl::exchangeWithService(IpcUserLogout, {}, 2000);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->command, IpcUserLogoutReply);
    EXPECT_FALSE(server_->watchingSession());
    EXPECT_FALSE(cl::holdsSessionLock());
    std::this_thread::sleep_for(50ms);
    lines = logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("gone without logout") != std::string::npos; }),
              1);
}

}  // namespace
}  // namespace corvan::service::mailbox
