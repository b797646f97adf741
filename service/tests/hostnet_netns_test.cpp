// DNS servers and hosts entries in a network namespace of this test's own,
// on the per-namespace files that `ip netns exec` puts in place of the
// system's. The route to the VPN server is asked of the namespace's kernel
// from a thread that entered it. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "service/hostnet/dns_servers.h"
#include "service/hostnet/hosts_file.h"
#include "service/hostnet/replace_file.h"
#include "service/tests/test_support.h"

namespace corvan::service::hostnet {
namespace {

using test::readFile;
using test::writeFile;

// Runs a fixed command line of this test, bounded in time; its output.
std::string run(const std::string& command, int* status = nullptr, bool withErrors = true) {
    std::string line = "timeout 10 " + command + (withErrors ? " 2>&1" : " 2>/dev/null");
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        int rc = ::pclose(p);
        if (status) *status = rc;
    } else if (status) {
        *status = -1;
    }
    return out;
}

class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        name_ = "corvan-hn" + std::to_string(::getpid());
        int rc = 0;
        std::string out = run("ip netns add " + name_, &rc);
        if (rc != 0) GTEST_SKIP() << "ip netns add failed: " << out;
        created_ = true;
        ASSERT_EQ(run("ip -n " + name_ + " link add hn0 type veth peer name hn1", &rc), "");
        ASSERT_EQ(rc, 0);
        run("ip -n " + name_ + " addr add 10.77.0.1/24 dev hn0");
        run("ip -n " + name_ + " link set hn0 up");
        run("ip -n " + name_ + " link set hn1 up");
        folder_ = std::filesystem::path("/etc/netns") / name_;
        madeNetnsFolder_ = !std::filesystem::exists(folder_.parent_path());
        std::filesystem::create_directories(folder_);
        writeFile(folder_ / "resolv.conf", kResolv);
        writeFile(folder_ / "hosts", kHosts);
    }
    void TearDown() override {
        if (!created_) return;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        if (madeNetnsFolder_) ::rmdir(folder_.parent_path().c_str());  // only while empty
        run("ip netns del " + name_);
    }

    // Runs `work` on a thread inside the namespace.
    template <typename F>
    auto inNamespace(F work) {
        return std::async(std::launch::async, [this, work] {
                   int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                   EXPECT_GE(fd, 0);
                   EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
                   ::close(fd);
                   return work();
               })
            .get();
    }
    // What a program started in the namespace sees.
    std::string seen(const std::string& file) { return run("ip netns exec " + name_ + " cat " + file, nullptr, false); }

    static constexpr const char* kResolv = "search corp.example\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n";
    static constexpr const char* kHosts = "127.0.0.1\tlocalhost\n";
    std::string name_;
    bool created_ = false;
    bool madeNetnsFolder_ = false;
    std::filesystem::path folder_;
    platform::MemoryRegistry registry_;
};

TEST_F(NamespaceTest, BestRouteIsTheNamespacesInterface) {
    int index = inNamespace([] { return BestRouteInterface(htonl(0x0A4D0005)); });  // 10.77.0.5
    int expected = inNamespace([] { return static_cast<int>(if_nametoindex("hn0")); });
    EXPECT_GT(expected, 0);
    EXPECT_EQ(index, expected);
    EXPECT_EQ(inNamespace([] { return BestRouteInterface(htonl(0x08080808)); }), 0) << "no default route there";
}

TEST_F(NamespaceTest, DnsSetAndRestore) {
    // The machine's DNS cache is left alone: no cache socket, no command.
    DnsServers dns(registry_, folder_ / "resolv.conf", {}, BestRouteInterface,
                   DnsCache{[](const std::vector<std::string>&) { return -1; }, {}, {}});
    EXPECT_TRUE(inNamespace([&] { return dns.set("192.0.2.1,192.0.2.2", "10.77.0.5", true); }));
    EXPECT_EQ(seen("/etc/resolv.conf"), kResolv) << "equal lists change nothing";

    EXPECT_TRUE(inNamespace([&] { return dns.set("10.0.0.53", "10.77.0.5", true); }));
    EXPECT_EQ(seen("/etc/resolv.conf"),
              "search corp.example\nnameserver 10.0.0.53 \t###GIPSDNS\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n");
    EXPECT_TRUE(inNamespace([&] { return dns.set("10.0.0.54", "10.77.0.5", true); }));
    EXPECT_TRUE(inNamespace([&] { return dns.set("0", "10.77.0.5", false); }));
    EXPECT_EQ(seen("/etc/resolv.conf"), kResolv) << "the list from before the first set";

    EXPECT_TRUE(inNamespace([&] { return dns.set("0", "10.77.0.5", false); }));
    EXPECT_EQ(seen("/etc/resolv.conf"), kResolv) << "nothing added: nothing written";

    EXPECT_FALSE(inNamespace([&] { return dns.set("10.0.0.53", "8.8.8.8", true); })) << "no route there";
    EXPECT_EQ(readFile(folder_ / "resolv.conf"), kResolv);
}

TEST_F(NamespaceTest, HostsAddAndRestore) {
    HostsFile hosts(folder_ / "hosts");
    test::TempFolder dir("corvan-hn-given");
    ::chmod(dir.path().c_str(), 0711);  // the service reads only what anyone could
    auto given = dir.write("dns.txt", "10.77.0.9 intranet.corp.example\n");
    ::chmod(given.c_str(), 0644);
    auto bad = dir.write("bad.txt", "10.77.0.9 intranet\n10.77.0.10 $(reboot)\n");

    hosts.restore();
    ASSERT_TRUE(hosts.update(given));
    EXPECT_EQ(seen("/etc/hosts"), std::string(kHosts) + "10.77.0.9 intranet.corp.example \t###GIPSDNS\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "hostsBackup"));

    ASSERT_TRUE(hosts.restore());  // command 110
    EXPECT_EQ(seen("/etc/hosts"), kHosts);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "hostsBackup"));

    hosts.restore();
    EXPECT_FALSE(hosts.update(bad));
    EXPECT_EQ(seen("/etc/hosts"), kHosts);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "hostsBackup"));
}

// A service started by `ip netns exec` sees the namespace's files bound over
// the system's: such a file is rewritten in place, in a mount namespace of a
// child process of its own here.
TEST(BoundFile, IsRewrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    test::TempFolder dir("corvan-hn-bind");
    auto source = dir.write("netns-hosts", "127.0.0.1 localhost\n");
    auto target = dir.write("hosts", "system\n");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        std::string error;
        ::_exit(ReplaceFile(target, "10.0.0.1 replaced\n", error) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(source), "10.0.0.1 replaced\n") << "the bound file took the text";
    EXPECT_EQ(readFile(target), "system\n") << "the file under the mount is untouched";
}

}  // namespace
}  // namespace corvan::service::hostnet
