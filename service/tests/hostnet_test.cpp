// Host settings on files in a temporary folder: the hosts file and the
// resolver configuration, with the list in force recorded in the registry.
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
#include "service/hostnet/marked_lines.h"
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
    EXPECT_FALSE(std::filesystem::exists(file_.backupPath())) << "no copy is kept";
    ASSERT_TRUE(file_.restore());
    EXPECT_EQ(readFile(hosts_), kOriginal);
    EXPECT_FALSE(file_.restore()) << "a second undo has nothing to undo";
    EXPECT_EQ(readFile(hosts_), kOriginal);
}

// What an administrator changes in the hosts file during a session stays
// when the session's lines go (commands 110, 119, 1002, the next 113).
TEST_F(HostsFileTest, AnAdministratorsEditsDuringTheSessionStay) {
    const std::string added = "10.1.2.3 intranet \t###GIPSDNS\n";
    struct Row {
        const char* what;
        std::string edited;  // the hosts file after the administrator's edit
        std::string after;   // after the undo
    } rows[] = {
        {"a line added at the end", std::string(kOriginal) + added + "192.0.2.5 build\n",
         std::string(kOriginal) + "192.0.2.5 build\n"},
        {"a line added before the session's", std::string(kOriginal) + "192.0.2.5 build\n" + added,
         std::string(kOriginal) + "192.0.2.5 build\n"},
        {"a line of the file changed", "127.0.0.1\tlocalhost box\n::1\tlocalhost ip6-localhost\n" + added,
         "127.0.0.1\tlocalhost box\n::1\tlocalhost ip6-localhost\n"},
        {"the session's line removed by hand", std::string(kOriginal) + "# note\n", std::string(kOriginal) + "# note\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        writeFile(hosts_, kOriginal);
        file_.restore();
        ASSERT_TRUE(file_.update(given("given.txt", "10.1.2.3 intranet\n")));
        ASSERT_EQ(readFile(hosts_), std::string(kOriginal) + added);
        writeFile(hosts_, r.edited);
        file_.restore();  // the next 113 begins with it, too
        EXPECT_EQ(readFile(hosts_), r.after);
    }
}

TEST_F(HostsFileTest, KeepsModeAndAnUnfinishedLastLine) {
    writeFile(hosts_, "127.0.0.1 localhost");
    ::chmod(hosts_.c_str(), 0640);
    ASSERT_TRUE(file_.update(given("given.txt", "10.1.2.3 intranet\n10.1.2.4 mail")));
    EXPECT_EQ(readFile(hosts_), "127.0.0.1 localhost\n10.1.2.3 intranet \t###GIPSDNS\n10.1.2.4 mail \t###GIPSDNS");
    struct stat st {};
    ASSERT_EQ(::stat(hosts_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(file_.restore());
    EXPECT_EQ(readFile(hosts_), "127.0.0.1 localhost");
    ASSERT_EQ(::stat(hosts_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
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

// An earlier version kept a copy of the hosts file while a session ran: the
// next undo takes the marked lines out of the hosts file as it is now and
// deletes the copy rather than putting it back.
TEST_F(HostsFileTest, AnEarlierVersionsBackupIsDeletedNotCopiedBack) {
    writeFile(file_.backupPath(), std::string(kOriginal) + "10.9.9.9 old \t###GIPSDNS\n");
    writeFile(hosts_, std::string(kOriginal) + "10.1.1.1 intra \t###GIPSDNS\n192.0.2.5 build\n");
    ASSERT_TRUE(file_.restore());
    EXPECT_EQ(readFile(hosts_), std::string(kOriginal) + "192.0.2.5 build\n");
    EXPECT_FALSE(std::filesystem::exists(file_.backupPath()));
}

// Adding marked lines and taking them out gives every byte back, whatever
// the file's line ends; marked lines of an earlier run go too.
TEST(MarkedLines, TakingOutWhatWasAddedGivesTheBytesBack) {
    const std::vector<std::string> two = {"10.0.0.1 a", "10.0.0.2 b"};
    struct Row {
        const char* what;
        std::string text;
        std::size_t at;  // npos: the end
        std::string added;
    } rows[] = {
        {"empty file", "", std::string::npos, "10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS\n"},
        {"finished last line", "x\n", std::string::npos, "x\n10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS\n"},
        {"unfinished last line", "x", std::string::npos, "x\n10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS"},
        {"CRLF lines", "x\r\ny\r\n", std::string::npos,
         "x\r\ny\r\n10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS\n"},
        {"first line", "x\ny", 0, "10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS\nx\ny"},
        {"a middle line", "x\ny", 2, "x\n10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS\ny"},
        {"blank lines only", "\n\n", std::string::npos, "\n\n10.0.0.1 a \t###GIPSDNS\n10.0.0.2 b \t###GIPSDNS\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string added = WithMarkedLines(r.text, r.at == std::string::npos ? r.text.size() : r.at, two);
        EXPECT_EQ(added, r.added);
        std::size_t removed = 0;
        EXPECT_EQ(WithoutMarkedLines(added, &removed), r.text);
        EXPECT_EQ(removed, 2u);
        EXPECT_EQ(WithMarkedLines(r.text, r.text.size(), {}), r.text) << "nothing to add changes nothing";
    }
    std::size_t removed = 9;
    EXPECT_EQ(WithoutMarkedLines("a\nb ###GIPSDNS\nc\n", &removed), "a\nc\n");
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(WithoutMarkedLines("a\nb\n", &removed), "a\nb\n");
    EXPECT_EQ(removed, 0u);
}

// Each instance adds its name after the mark and takes out its own lines
// only: two services sharing the files never take out each other's.
TEST(MarkedLines, EachInstanceTakesOutItsOwnLinesOnly) {
    EXPECT_EQ(InstanceMark("corvan"), "###GIPSDNS");
    EXPECT_EQ(InstanceMark("vpn-2"), "###GIPSDNS vpn-2");
    struct Row {
        const char* line;
        const char* instance;  // whose line it is
    } rows[] = {
        {"10.0.0.1 a \t###GIPSDNS", "corvan"},
        {"10.0.0.1 a \t###GIPSDNS\r", "corvan"},
        {"10.0.0.1 a \t###GIPSDNS vpn-2", "vpn-2"},
        {"10.0.0.1 a \t###GIPSDNS vpn-2 \r", "vpn-2"},
        {"10.0.0.1 a \t###GIPSDNS corvan", "corvan"},
        {"10.0.0.1 a \t###GIPSDNS vpn/2", "corvan"},   // no instance name: an older line
        {"10.0.0.1 a \t###GIPSDNS vpn 2", "corvan"},
        {"10.0.0.1 a \t###GIPSDNSvpn2", "corvan"},
        {"10.0.0.1 a ###GIPSDNS x \t###GIPSDNS vpn.3", "vpn.3"},  // the last mark counts
        {"10.0.0.1 a", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(MarkedLineInstance(r.line), r.instance) << r.line;

    const std::string text = "x\nnameserver 10.0.0.9 \t###GIPSDNS vpn-20\n# old \t###GIPSDNS\ny";
    std::string both = WithMarkedLines(text, 2, {"nameserver 10.0.0.1"}, "vpn-2");
    both = WithMarkedLines(both, both.size(), {"10.0.0.2 b"}, "vpn-2");
    EXPECT_EQ(both,
              "x\nnameserver 10.0.0.1 \t###GIPSDNS vpn-2\nnameserver 10.0.0.9 \t###GIPSDNS vpn-20\n"
              "# old \t###GIPSDNS\ny\n10.0.0.2 b \t###GIPSDNS vpn-2");
    std::size_t removed = 0;
    EXPECT_EQ(WithoutMarkedLines(both, &removed, "vpn-2"), text);
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(WithoutMarkedLines(text, &removed, "vpn-2"), text);
    EXPECT_EQ(removed, 0u) << "vpn-20's line is not vpn-2's";
    EXPECT_EQ(WithoutMarkedLines(both, &removed, "corvan"),
              "x\nnameserver 10.0.0.1 \t###GIPSDNS vpn-2\nnameserver 10.0.0.9 \t###GIPSDNS vpn-20\n"
              "y\n10.0.0.2 b \t###GIPSDNS vpn-2");
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(WithoutMarkedLines(both, &removed, "vpn-20"),
              "x\nnameserver 10.0.0.1 \t###GIPSDNS vpn-2\n# old \t###GIPSDNS\ny\n10.0.0.2 b \t###GIPSDNS vpn-2");
    EXPECT_EQ(removed, 1u);
}

TEST(ResolvConfText, ListAndAdd) {
    const std::string text =
        "# generated\nsearch corp.example\nnameserver 192.168.1.1\noptions edns0\nnameserver 192.168.1.2 # second\n";
    EXPECT_EQ(NameServerList(text), "192.168.1.1,192.168.1.2");
    EXPECT_EQ(WithAddedNameServers(text, "10.0.0.53,10.0.0.54"),
              "# generated\nsearch corp.example\nnameserver 10.0.0.53 \t###GIPSDNS\nnameserver 10.0.0.54 \t###GIPSDNS\n"
              "nameserver 192.168.1.1\noptions edns0\nnameserver 192.168.1.2 # second\n");
    EXPECT_EQ(WithAddedNameServers("search x\n", "10.0.0.53"), "search x\nnameserver 10.0.0.53 \t###GIPSDNS\n");
    EXPECT_EQ(WithAddedNameServers(text, ""), text);
    EXPECT_EQ(NameServerList(WithAddedNameServers(text, "10.0.0.53")), "10.0.0.53,192.168.1.1,192.168.1.2");
    EXPECT_EQ(NameServerList("nameservers 1.2.3.4\n#nameserver 1.1.1.1\n"), "");
    // An IPv6 server is a server of the list like any other.
    EXPECT_EQ(NameServerList("nameserver 2001:db8::53\nnameserver 10.0.0.1\n"), "2001:db8::53,10.0.0.1");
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
              "search corp\nnameserver 10.0.0.53 \t###GIPSDNS\nnameserver 10.0.0.54 \t###GIPSDNS\n"
              "nameserver 192.168.1.1\nnameserver 192.168.1.2\n");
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

// Every line that is not a server the session added comes back byte for
// byte: comments, search and options lines, IPv6 servers, a server's own
// comment, an unfinished last line, and what an administrator changed
// during the session.
TEST_F(DnsServersTest, RestoreGivesBackEveryByteButTheAddedServers) {
    const std::string three =
        "# managed by hand\nsearch corp.example\noptions edns0 timeout:2\nnameserver 192.168.1.1\n"
        "nameserver 2001:db8::53\nnameserver 192.168.1.3 # the office's\n";
    struct Row {
        const char* what;
        std::string original;
        std::string servers;  // the 1005's list
        std::string edit;     // appended by an administrator during the session
    } rows[] = {
        {"three servers, an empty list", three, "0", ""},
        {"three servers, two new ones", three, "10.0.0.53,10.0.0.54", ""},
        {"three servers, an edit during the session", three, "10.0.0.53", "options rotate\n"},
        {"no server at all", "search corp.example\n", "10.0.0.53", ""},
        {"an unfinished last line", "nameserver 192.168.1.1\noptions ndots:2", "10.0.0.53", ""},
        {"no file line break at all", "search x", "10.0.0.53", ""},
        {"CRLF lines", "nameserver 192.168.1.1\r\nsearch x\r\n", "10.0.0.53", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write(r.original);
        ASSERT_TRUE(dns_.set(r.servers, "198.51.100.7", true));
        const std::string during = readFile(resolv_);
        const std::string list = r.servers == "0" ? std::string() : r.servers;
        const std::string before = NameServerList(r.original);
        EXPECT_EQ(NameServerList(during), list + (list.empty() || before.empty() ? "" : ",") + before);
        if (list.empty()) {
            EXPECT_EQ(during, r.original) << "no server to add, nothing to change";
        }
        writeFile(resolv_, during + r.edit);
        ASSERT_TRUE(dns_.set("0", "198.51.100.7", false));
        EXPECT_EQ(readFile(resolv_), r.original + r.edit);
        EXPECT_EQ(saved(), "<none>");
    }
}

// The servers the service added leave at the stop too, with no route to
// ask; a file without them is left alone.
TEST_F(DnsServersTest, TheStopTakesOutTheAddedServersOnly) {
    const std::string original = "nameserver 192.168.1.1 # home\n";
    write(original);
    ASSERT_TRUE(dns_.set("10.0.0.53", "198.51.100.7", true));
    routeIndex_ = 0;  // the route to the VPN server is gone
    EXPECT_TRUE(dns_.restoreAdded());
    EXPECT_EQ(readFile(resolv_), original);
    EXPECT_EQ(saved(), "<none>");
    struct stat before {};
    ASSERT_EQ(::stat(resolv_.c_str(), &before), 0);
    EXPECT_TRUE(dns_.restoreAdded());
    struct stat after {};
    ASSERT_EQ(::stat(resolv_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "nothing to take out: the file is not rewritten";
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

// Lists longer than the 98 characters of the interface value are set and
// given back whole: no server is cut off.
TEST_F(DnsServersTest, LongListsStayWhole) {
    // Seven addresses of 15 characters and their commas: 111 characters.
    std::string list;
    for (int i = 1; i <= 7; ++i) list += (i > 1 ? "," : "") + std::string("192.168.100.10") + std::to_string(i);
    std::string original;
    for (int i = 1; i <= 7; ++i) original += "nameserver 172.16.200.20" + std::to_string(i) + "\n";
    write(original);
    ASSERT_TRUE(dns_.set(list, "198.51.100.7", true));
    EXPECT_EQ(NameServerList(readFile(resolv_)), list + "," + NameServerList(original));
    EXPECT_EQ(saved(), NameServerList(original));
    ASSERT_TRUE(dns_.set("0", "198.51.100.7", false));
    EXPECT_EQ(readFile(resolv_), original);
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
