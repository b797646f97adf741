// Host settings on files in a temporary folder: the hosts file with its
// backup, the resolver configuration with the saved list in the registry.
// The same routines run in a network namespace in hostnet_netns_test.cpp.
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "service/hostnet/dns_servers.h"
#include "service/hostnet/hosts_file.h"
#include "service/hostnet/replace_file.h"
#include "service/hostnet/restart_8021x.h"
#include "platform/packet_filter/memory_kit.h"
#include "service/tests/test_support.h"

namespace corvan::service::hostnet {
namespace {

using test::readFile;
using test::TempFolder;
using test::writeFile;

TEST(HostsLine, AcceptsOnlyAddressesWithHostNames) {
    struct Case {
        const char* line;
        bool ok;
        const char* what;
    } cases[] = {
        {"", true, "empty"},
        {"  \t ", true, "blanks"},
        {"# a comment; anything $(goes)", true, "comment"},
        {"10.1.2.3 intranet", true, "address and name"},
        {"10.1.2.3\tintranet.corp.example mail", true, "tab and an alias"},
        {"10.1.2.3 intranet\r", true, "line of a CRLF file"},
        {"10.1.2.3 host.example.", true, "fully qualified"},
        {"10.1.2.3", false, "address alone"},
        {"intranet 10.1.2.3", false, "swapped"},
        {"10.1.2 intranet", false, "short address"},
        {"10.1.2.300 intranet", false, "octet out of range"},
        {"::1 intranet", false, "IPv6 is not ours to add"},
        {"10.1.2.3 -bad", false, "hyphen first"},
        {"10.1.2.3 bad-", false, "hyphen last"},
        {"10.1.2.3 a..b", false, "empty label"},
        {"10.1.2.3 a_b", false, "underscore"},
        {"10.1.2.3 intranet # note", false, "trailing comment"},
        {"10.1.2.3 in\x01tranet", false, "control character"},
        {"10.1.2.3 host\r\n10.6.6.6 evil", false, "embedded line"},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAcceptableHostsLine(c.line), c.ok) << c.what;
    EXPECT_TRUE(IsAcceptableHostsLine("10.0.0.1 " + std::string(63, 'a')));
    EXPECT_FALSE(IsAcceptableHostsLine("10.0.0.1 " + std::string(64, 'a')));
    std::string long_name;
    for (int i = 0; i < 64; ++i) long_name += "abc.";
    EXPECT_FALSE(IsAcceptableHostsLine("10.0.0.1 " + long_name + "x"));
}

class HostsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(hosts_, kOriginal);
        // Given files are read only where any account could read them.
        ::chmod(dir_.path().c_str(), 0711);
    }
    std::string given(const std::string& name, const std::string& text) const {
        auto p = dir_.write(name, text);
        ::chmod(p.c_str(), 0644);
        return p.string();
    }
    static constexpr const char* kOriginal = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";
    TempFolder dir_{"corvan-hosts"};
    std::filesystem::path hosts_ = dir_ / "hosts";
    std::vector<std::string> log_;
    HostsFile file_{hosts_, [this](const std::string& s) { log_.push_back(s); }};
};

TEST_F(HostsFileTest, UpdateThenRestoreGivesTheOriginalBack) {
    // Comments and blank lines of the given file stay out of the hosts file.
    ASSERT_TRUE(file_.update(given("given.txt", "10.1.2.3 intranet\n\n# mail\n  \r\n10.1.2.4 mail.corp\r\n")));
    EXPECT_EQ(readFile(hosts_), std::string(kOriginal) +
                                    "10.1.2.3 intranet \t###GIPSDNS\n"
                                    "10.1.2.4 mail.corp \t###GIPSDNS\n");
    EXPECT_EQ(readFile(file_.backupPath()), kOriginal);
    ASSERT_TRUE(file_.restore());
    EXPECT_EQ(readFile(hosts_), kOriginal);
    EXPECT_FALSE(std::filesystem::exists(file_.backupPath()));
    EXPECT_FALSE(file_.restore()) << "a second undo has nothing to undo";
    EXPECT_EQ(readFile(hosts_), kOriginal);
}

TEST_F(HostsFileTest, KeepsModeAndEndsAnUnfinishedLastLine) {
    writeFile(hosts_, "127.0.0.1 localhost");
    ::chmod(hosts_.c_str(), 0640);
    ASSERT_TRUE(file_.update(given("given.txt", "10.1.2.3 intranet")));
    EXPECT_EQ(readFile(hosts_), "127.0.0.1 localhost\n10.1.2.3 intranet \t###GIPSDNS\n");
    struct stat st {};
    ASSERT_EQ(::stat(hosts_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(file_.restore());
    EXPECT_EQ(readFile(hosts_), "127.0.0.1 localhost");
}

TEST_F(HostsFileTest, RefusedGivenFilesChangeNothing) {
    given("bad.txt", "10.1.2.3 intranet\n10.6.6.6 evil host; rm\n");
    given("big.txt", std::string(kHostsInputLimit + 1, '#'));
    for (const char* name : {"bad.txt", "big.txt"}) {
        log_.clear();
        EXPECT_FALSE(file_.update((dir_ / name).string())) << name;
        EXPECT_EQ(readFile(hosts_), kOriginal) << name;
        EXPECT_FALSE(std::filesystem::exists(file_.backupPath())) << name;
        ASSERT_EQ(log_.size(), 1u) << name;
        EXPECT_EQ(log_[0], "\nCopyFile: fp1: T - ErrorCode: 0 , fp2: F \n") << name;
    }
    // A file of exactly the limit is taken.
    EXPECT_TRUE(file_.update(given("edge.txt", std::string(kHostsInputLimit - 1, '#') + "\n")));
}

// The service reads the named file as root: only what any local account
// could read is read, so a client learns nothing through it that it could
// not read itself, and nothing it names can hold the service.
TEST_F(HostsFileTest, OnlyAFileAnyAccountCouldReadIsRead) {
    const std::string lines = "10.1.2.3 intranet\n";
    const auto open = given("open.txt", lines);
    given("private.txt", lines);
    ::chmod((dir_ / "private.txt").c_str(), 0600);
    std::filesystem::create_directory(dir_ / "closed");
    given("closed/open.txt", lines);
    ::chmod((dir_ / "closed").c_str(), 0700);
    std::filesystem::create_symlink(open, dir_ / "link.txt");
    std::filesystem::create_symlink(dir_ / "private.txt", dir_ / "link-to-private.txt");
    std::filesystem::create_directory(dir_ / "real");
    ::chmod((dir_ / "real").c_str(), 0755);
    given("real/open.txt", lines);
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linked");
    ::mkfifo((dir_ / "fifo").c_str(), 0666);
    std::filesystem::create_directory(dir_ / "folder");
    ::chmod((dir_ / "folder").c_str(), 0755);
    struct Row {
        const char* what;
        std::string path;
        const char* why;
    } rows[] = {
        {"a file only its owner may read", (dir_ / "private.txt").string(), "not readable by others"},
        {"a readable file in a folder others cannot search", (dir_ / "closed/open.txt").string(),
         "a folder on the way that others cannot search"},
        {"a link to a readable file", (dir_ / "link.txt").string(), "not a regular file"},
        {"a link to a private file", (dir_ / "link-to-private.txt").string(), "not a regular file"},
        {"a link among the folders", (dir_ / "linked/open.txt").string(), "a folder on the way that is missing or a link"},
        {"a FIFO", (dir_ / "fifo").string(), "not a regular file"},
        {"a folder", (dir_ / "folder").string(), "not a regular file"},
        {"nothing", (dir_ / "missing.txt").string(), "no such file"},
        {"a relative path", "open.txt", "not an absolute path"},
        {"a path with ..", (dir_ / "closed/../open.txt").string(), "a path with \"..\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        log_.clear();
        EXPECT_FALSE(file_.update(r.path));
        EXPECT_EQ(readFile(hosts_), kOriginal);
        EXPECT_FALSE(std::filesystem::exists(file_.backupPath()));
        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0], "\nHosts update refused: " + r.path + ": " + r.why + "\n");
    }
    // The same lines where anyone may read them are taken.
    EXPECT_TRUE(file_.update(open));
    EXPECT_TRUE(file_.restore());
    EXPECT_TRUE(file_.update((dir_ / "real/open.txt").string()));
}

TEST_F(HostsFileTest, MissingHostsFileIsReported) {
    std::filesystem::remove(hosts_);
    EXPECT_FALSE(file_.update(given("given.txt", "10.1.2.3 intranet\n")));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("\nCopyFile: fp1: F - ErrorCode: ", 0), 0u) << log_[0];
    EXPECT_FALSE(std::filesystem::exists(hosts_));
}

TEST_F(HostsFileTest, RestoreDropsEveryMarkedLineOfTheBackup) {
    // A backup taken while lines of an earlier session were still there.
    writeFile(file_.backupPath(), std::string(kOriginal) + "10.9.9.9 old \t###GIPSDNS\n");
    writeFile(hosts_, "scrambled\n");
    ASSERT_TRUE(file_.restore());
    EXPECT_EQ(readFile(hosts_), kOriginal);
}

TEST(ResolvConfText, ListAndReplace) {
    const std::string text =
        "# generated\nsearch corp.example\nnameserver 192.168.1.1\noptions edns0\nnameserver 192.168.1.2 # second\n";
    EXPECT_EQ(NameServerList(text), "192.168.1.1,192.168.1.2");
    EXPECT_EQ(WithNameServers(text, "10.0.0.53,10.0.0.54"),
              "# generated\nsearch corp.example\nnameserver 10.0.0.53\nnameserver 10.0.0.54\noptions edns0\n");
    EXPECT_EQ(WithNameServers("search x\n", "10.0.0.53"), "search x\nnameserver 10.0.0.53\n");
    EXPECT_EQ(WithNameServers(text, ""), "# generated\nsearch corp.example\noptions edns0\n");
    EXPECT_EQ(NameServerList("nameservers 1.2.3.4\n#nameserver 1.1.1.1\n"), "");
}

class DnsServersTest : public ::testing::Test {
protected:
    void write(const std::string& text) { writeFile(resolv_, text); }
    std::string saved() {
        return registry_.string(platform::RegistryRoot::LocalMachine, kClientKey, kNameServerValue).value_or("<none>");
    }
    TempFolder dir_{"corvan-dns"};
    std::filesystem::path resolv_ = dir_ / "resolv.conf";
    platform::MemoryRegistry registry_;
    std::vector<std::string> log_;
    int routeIndex_ = static_cast<int>(if_nametoindex("lo"));
    // Never the machine's DNS cache: a socket path that does not exist, and
    // a runner that only records.
    std::vector<std::vector<std::string>> commands_;
    DnsCache cache_{[this](const std::vector<std::string>& argv) {
                        commands_.push_back(argv);
                        return 0;
                    },
                    dir_ / "resolved.sock", dir_ / "nscd.sock"};
    DnsServers dns_{registry_, resolv_, [this](const std::string& s) { log_.push_back(s); },
                    [this](uint32_t) { return routeIndex_; }, cache_};
};

// A listening Unix socket at `path`, as a running cache daemon leaves one.
class SocketFile {
public:
    explicit SocketFile(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    }
    ~SocketFile() { ::close(fd_); }

private:
    int fd_;
};

TEST_F(DnsServersTest, TheCacheThatRunsIsFlushedAfterEveryChange) {
    using Argv = std::vector<std::string>;
    struct Row {
        const char* what;
        bool resolved, nscd;
        int status;
        Argv command;  // empty: none runs
        const char* line;
    } rows[] = {
        {"resolved", true, false, 0, {"/usr/bin/resolvectl", "flush-caches"}, "DNS cache of systemd-resolved flushed.\n"},
        {"resolved before nscd", true, true, 0, {"/usr/bin/resolvectl", "flush-caches"},
         "DNS cache of systemd-resolved flushed.\n"},
        {"resolved fails", true, false, 1, {"/usr/bin/resolvectl", "flush-caches"},
         "DNS cache of systemd-resolved not flushed: /usr/bin/resolvectl flush-caches ended with status 1\n"},
        {"resolvectl missing", true, false, -1, {"/usr/bin/resolvectl", "flush-caches"},
         "DNS cache of systemd-resolved not flushed: cannot run /usr/bin/resolvectl flush-caches\n"},
        {"nscd", false, true, 0, {"/usr/sbin/nscd", "--invalidate", "hosts"}, "DNS cache of nscd flushed.\n"},
        {"none", false, false, 0, {}, "No DNS cache runs: nothing to flush.\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Argv> ran;
        DnsCache cache{[&](const Argv& argv) {
                           ran.push_back(argv);
                           return r.status;
                       },
                       dir_ / "resolved.sock", dir_ / "nscd.sock"};
        std::optional<SocketFile> resolved, nscd;
        if (r.resolved) resolved.emplace(cache.resolvedSocket);
        if (r.nscd) nscd.emplace(cache.nscdSocket);
        std::vector<std::string> lines;
        DnsServers dns(registry_, resolv_, [&](const std::string& s) { lines.push_back(s); },
                       [this](uint32_t) { return routeIndex_; }, cache);
        write("nameserver 192.168.1.1\n");
        ASSERT_TRUE(dns.set("10.0.0.53", "198.51.100.7", true));
        ASSERT_TRUE(dns.set("0", "198.51.100.7", false));
        const size_t flushes = r.command.empty() ? 0 : 2;
        EXPECT_EQ(ran, std::vector<Argv>(flushes, r.command));
        // "No cache" is said once, a flush every time.
        EXPECT_EQ(lines, std::vector<std::string>(flushes ? 2 : 1, r.line));
        resolved.reset();
        nscd.reset();
        std::filesystem::remove(cache.resolvedSocket);
        std::filesystem::remove(cache.nscdSocket);
    }
}

TEST_F(DnsServersTest, SetPutsNewServersFirstAndRestoreBringsTheOldBack) {
    const std::string original = "search corp\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n";
    write(original);
    ASSERT_TRUE(dns_.set("10.0.0.53,10.0.0.54", "198.51.100.7", true));
    EXPECT_EQ(readFile(resolv_),
              "search corp\nnameserver 10.0.0.53\nnameserver 10.0.0.54\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n");
    EXPECT_EQ(saved(), "192.168.1.1,192.168.1.2");

    // A second set keeps the list from before the session.
    ASSERT_TRUE(dns_.set("10.0.0.99", "198.51.100.7", true));
    EXPECT_EQ(NameServerList(readFile(resolv_)), "10.0.0.99,10.0.0.53,10.0.0.54,192.168.1.1,192.168.1.2");
    EXPECT_EQ(saved(), "192.168.1.1,192.168.1.2");

    ASSERT_TRUE(dns_.set("0", "198.51.100.7", false));
    EXPECT_EQ(readFile(resolv_), original);
    EXPECT_EQ(saved(), "<none>");
    // No cache runs here: nothing is flushed and no success is claimed.
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(log_, std::vector<std::string>{"No DNS cache runs: nothing to flush.\n"});
}

TEST_F(DnsServersTest, EqualListChangesNothingNotEvenTheSavedList) {
    const std::string original = "nameserver 10.0.0.53\n";
    write(original);
    ASSERT_TRUE(dns_.set("10.0.0.53", "198.51.100.7", true));
    EXPECT_EQ(readFile(resolv_), original);
    EXPECT_EQ(saved(), "<none>");
}

TEST_F(DnsServersTest, RestoreWithNothingSavedLeavesTheFile) {
    const std::string original = "nameserver 192.168.1.1\n";
    write(original);
    EXPECT_TRUE(dns_.set("0", "198.51.100.7", false));
    EXPECT_EQ(readFile(resolv_), original);
}

TEST_F(DnsServersTest, RefusedRequestsChangeNothing) {
    const std::string original = "nameserver 192.168.1.1\n";
    write(original);
    struct Case {
        const char* servers;
        const char* address;
        const char* what;
    } cases[] = {
        {"10.0.0.53\nnameserver 6.6.6.6", "198.51.100.7", "line break in the list"},
        {"10.0.0.53,", "198.51.100.7", "empty field"},
        {"10.0.0.53 ", "198.51.100.7", "blank"},
        {"dns.example", "198.51.100.7", "a name"},
        {"", "198.51.100.7", "nothing"},
        {"10.0.0.53", "not-an-address", "bad server address"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(dns_.set(c.servers, c.address, true)) << c.what;
        EXPECT_EQ(readFile(resolv_), original) << c.what;
        EXPECT_EQ(saved(), "<none>") << c.what;
    }
    routeIndex_ = 0;  // no route to the server
    EXPECT_FALSE(dns_.set("10.0.0.53", "198.51.100.7", true));
    routeIndex_ = 0x7fff0000;  // a route by an interface that is not there
    EXPECT_FALSE(dns_.set("10.0.0.53", "198.51.100.7", true));
    EXPECT_FALSE(dns_.set("0", "198.51.100.7", false));
    EXPECT_EQ(readFile(resolv_), original);
    EXPECT_EQ(saved(), "<none>");
}

TEST_F(DnsServersTest, InterfaceListKeepsWholeAddressesOnly) {
    write("");
    // Seven addresses of 15 characters and their commas: 111 characters.
    std::string list;
    for (int i = 1; i <= 7; ++i) list += (i > 1 ? "," : "") + std::string("192.168.100.10") + std::to_string(i);
    ASSERT_TRUE(dns_.writeInterfaceNameServer(list, "eth0"));
    EXPECT_EQ(NameServerList(readFile(resolv_)),
              "192.168.100.101,192.168.100.102,192.168.100.103,192.168.100.104,192.168.100.105,192.168.100.106");
    EXPECT_FALSE(dns_.writeInterfaceNameServer("10.0.0.1", ""));
}

TEST(ReplaceFileTest, FollowsALinkAndLeavesNoTemporaryFile) {
    TempFolder dir("corvan-replace");
    auto real = dir.write("real.conf", "old\n");
    std::filesystem::create_symlink(real, dir / "link.conf");
    std::string error;
    ASSERT_TRUE(ReplaceFile(dir / "link.conf", "new\n", error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.conf"));
    EXPECT_EQ(readFile(real), "new\n");
    size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
    EXPECT_FALSE(ReplaceFile(dir / "no-such-folder" / "x", "y", error));
}

TEST(Dot1x, PassesEveryFrameForTheConfiguredTime) {
    struct Case {
        std::optional<uint32_t> enable, time;
        bool key;
        const char* log;
        int waited;  // seconds, -1: no wait
    } cases[] = {
        {std::nullopt, std::nullopt, false, "", -1},
        {std::nullopt, std::nullopt, true, "\n.1x is disable.\n", -1},
        {0, 5, true, "", -1},
        {1, std::nullopt, true,
         "\nDisable driver...\n  eth0: passing\n\nWait for 20 second...\n\nEnable driver...\n", 20},
        {1, 3, true,
         "\n.1x disable time = 3 second.\n\nDisable driver...\n  eth0: passing\n\nWait for 3 second...\n"
         "\nEnable driver...\n",
         3},
    };
    for (const auto& c : cases) {
        platform::MemoryRegistry reg;
        if (c.key) reg.createKey(platform::RegistryRoot::LocalMachine, kClientKey);
        if (c.enable) reg.setDword(platform::RegistryRoot::LocalMachine, kClientKey, kDot1xEnableValue, *c.enable);
        if (c.time) reg.setDword(platform::RegistryRoot::LocalMachine, kClientKey, kDot1xTimeValue, *c.time);
        auto net = std::make_shared<platform::memkit::MemoryNetwork>();
        platform::memkit::MemoryPacketFilter kit(net);
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
        kit.addAdapter("eth0", mac);
        std::string log;
        int waited = -1;
        Dot1xEnvironment env;
        env.registry = &reg;
        env.filter = &kit;
        env.log = [&](const std::string& s) { log += s; };
        env.wait = [&](std::chrono::seconds d) {
            waited = static_cast<int>(d.count());
            return true;
        };
        Restart8021x(env);
        EXPECT_EQ(log, c.log) << c.log;
        EXPECT_EQ(waited, c.waited) << c.log;
    }
}

}  // namespace
}  // namespace corvan::service::hostnet
