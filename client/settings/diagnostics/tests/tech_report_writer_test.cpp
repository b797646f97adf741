// The technical report from fixed facts, compared byte for byte with a
// golden file; the file's replacement on a second run and on failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/settings/diagnostics/tech_report_writer.h"
#include "common/common_tools.h"
#include "testsupport/private_instance.h"

namespace corvan::client::diagnostics {
namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FixedFacts : public ReportFacts {
public:
    FixedFacts() {
        cpu.setVendor("GenuineIntel", 2);
        // Stepping 10, model 14, family 6, type 0, extended model 9;
        // brand index 0, CLFLUSH 8 (× 8), 16 logical, APIC 3; HTT set.
        cpu.leaves[1] = {0x000906EAu, 0x03100800u, 0, 1u << 28};
        cpu.leaves[2] = {0, 0, 0, 0};
        cpu.setBrand("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    }
    CpuidSource& cpuid() override { return cpu; }
    uint64_t totalPhysicalBytes() override { return 16ull * 1024 * 1024 * 1024 + 1023; }
    uint64_t virtualAddressBytes() override { return 1ull << 47; }
    ReportOs operatingSystem() override {
        return {"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", machine};
    }
    std::optional<ReportFirewall> firewall() override { return firewallState; }
    std::optional<std::vector<ReportAdapter>> adapters(int*) override {
        ReportAdapter eth;
        eth.name = "eth0";
        eth.description = "eth0";
        eth.hardwareAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef};
        eth.index = 2;
        eth.type = kAdapterEthernet;
        eth.address = "192.168.1.20";
        eth.mask = "255.255.255.0";
        eth.gateway = "192.168.1.1";
        eth.dhcp = true;
        eth.dhcpServer = "192.168.1.1";
        eth.leaseObtained = 1000;
        eth.leaseExpires = 2000;
        ReportAdapter tun;
        tun.name = "tun0";
        tun.description = "tun0";
        tun.index = 7;
        tun.type = 53;
        return std::vector<ReportAdapter>{eth, tun};
    }
    std::optional<std::vector<ReportRoute>> routes() override {
        return std::vector<ReportRoute>{{0, 0, 0xC0A80101, 100}, {0xC0A80100, 0xFFFFFF00, 0, 0}};
    }
    std::string clientProgramPath() override { return "/opt/corvan/bin/corvan-client"; }
    ReportFileStatus fileStatus(const std::string& path) override {
        if (path == "/opt/corvan/bin/corvan-client")
            return {ReportFileStatus::Result::Ok, 123456, 3000, 4000};
        return {ReportFileStatus::Result::NotFound, 0, 0, 0};
    }
    std::string ctimeText(int64_t seconds) override {
        // Fixed texts per time, so the golden file does not depend on the zone.
        switch (seconds) {
            case 1000: return "Thu Jan 01 00:16:40 1970\n";
            case 2000: return "Thu Jan 01 00:33:20 1970\n";
            case 3000: return "Thu Jan 01 00:50:00 1970\n";
            case 4000: return "Thu Jan 01 01:06:40 1970\n";
            case 5000: return "Wed Jan 02 02:03:55 1980\n";
            default: return {};
        }
    }
    int64_t now() override { return 5000; }

    RecordedCpuid cpu;
    std::string machine = "x86_64";
    std::optional<ReportFirewall> firewallState = ReportFirewall{};
};

TEST(TechReportWriter, MatchesTheGoldenFileByteForByte) {
    FixedFacts facts;
    TechReportWriter writer("unused", facts);
    writer.writeAll();
    const std::string golden = readAll(std::string(CORVAN_TEST_DATA_DIR) + "/tech_report_golden.trf");
    if (const char* out = std::getenv("CORVAN_WRITE_GOLDEN")) std::ofstream(out, std::ios::binary) << writer.text();
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(writer.text(), golden);
}

TEST(TechReportWriter, CpuSectionFollowsTheLeavesThatExist) {
    struct Case {
        const char* what;
        bool brand;
        bool cache;
        bool leaf1Zero;
    };
    for (const Case& c : {Case{"basic leaves only", false, false, false}, Case{"brand, no cache leaf", true, false, false},
                          Case{"brand and cache", true, true, false}, Case{"zero leaf 1", false, false, true}}) {
        FixedFacts facts;
        facts.cpu.leaves.clear();
        facts.cpu.setVendor("AuthenticAMD", 1);
        facts.cpu.leaves[1] = c.leaf1Zero ? std::array<uint32_t, 4>{} : std::array<uint32_t, 4>{0x00A20F12u, 0, 0, 0};
        if (c.brand) facts.cpu.setBrand("AMD Ryzen 7 5800X");
        if (c.cache) {
            facts.cpu.leaves[0x80000000][0] = 0x80000006;
            facts.cpu.leaves[0x80000005] = {};
            facts.cpu.leaves[0x80000006] = {0, 0, 0x02006140u, 0};
        }
        TechReportWriter writer("unused", facts);
        writer.writeHeaderAndCpu();
        const std::string& t = writer.text();
        EXPECT_NE(t.find("\tCPU String: AuthenticAMD\r\n"), std::string::npos) << c.what;
        EXPECT_EQ(t.find("\tCPU Brand String: AMD Ryzen 7 5800X\r\n") != std::string::npos, c.brand) << c.what;
        EXPECT_EQ(t.find("\tCache Line Size = 64\r\n\tL2 Associativity = 6\r\n\tCache Size = 512K\r\n") !=
                      std::string::npos,
                  c.cache)
            << c.what;
        EXPECT_EQ(t.find("\tFamily = 15\r\n") != std::string::npos, !c.leaf1Zero) << c.what;
        EXPECT_EQ(t.find("\tStepping ID = 2\r\n") != std::string::npos, !c.leaf1Zero) << c.what;
        EXPECT_EQ(t.find("\tProcessor Type"), std::string::npos) << c.what;
    }
}

TEST(TechReportWriter, FirewallSectionNamesTheActivePacketFilter) {
    const std::string head = std::string(77, '*') + "\r\nFirewall State : ";
    const struct {
        std::optional<ReportFirewall> state;
        const char* text;
    } cases[] = {
        {std::nullopt, "get_FirewallEnabled failed\r\nWindowsFirewallIsOn failed\r\n"},
        {ReportFirewall{false, PacketFilter::None}, "off\r\n\tActive packet filter: none\r\n"},
        {ReportFirewall{true, PacketFilter::Nftables}, "on\r\n\tActive packet filter: nftables rules\r\n"},
        {ReportFirewall{true, PacketFilter::Iptables}, "on\r\n\tActive packet filter: iptables rules\r\n"},
        {ReportFirewall{true, PacketFilter::Unreadable}, "on\r\n\tActive packet filter: rules not readable\r\n"},
        {ReportFirewall{false, PacketFilter::Unreadable}, "off\r\n\tActive packet filter: rules not readable\r\n"},
    };
    for (const auto& c : cases) {
        FixedFacts facts;
        facts.firewallState = c.state;
        TechReportWriter writer("unused", facts);
        writer.writeFirewallState();
        EXPECT_EQ(writer.text(), head + c.text);
    }
}

// The platform lines follow the machine; 64-bit is what the machine record
// sent to the server says (common::is64BitMachine), AArch64 not among it.
TEST(TechReportWriter, PlatformTypeIsTheMachineOrUnknown) {
    const struct {
        std::string machine;
        bool is64;
    } cases[] = {{"x86_64", true}, {"ia64", true}, {"alpha", true}, {"aarch64", false}, {"i686", false}, {"", false}};
    for (const auto& c : cases) {
        ASSERT_EQ(common::is64BitMachine(c.machine), c.is64) << c.machine;
        FixedFacts facts;
        facts.machine = c.machine;
        TechReportWriter writer("unused", facts);
        writer.writeOperatingSystem();
        const std::string line = "\tPlatform type: " + (c.machine.empty() ? std::string("Unknown") : c.machine) + "\r\n\t";
        EXPECT_NE(writer.text().find(line), std::string::npos) << writer.text();
        const std::string bits = std::string("32-bit platform: ") + (c.is64 ? "false" : "true") +
                                 "\r\n\t64-bit platform: " + (c.is64 ? "true" : "false") + "\r\n";
        EXPECT_NE(writer.text().find(bits), std::string::npos) << c.machine << "\n" << writer.text();
    }
}


TEST(TechReportWriter, SecondRunReplacesTheFirstAndAFailedRunKeepsIt) {
    testing::TempFolder dir;
    const std::string path = dir.path().string() + "/techreport.trf";
    FixedFacts facts;
    TechReportWriter first(path, facts);
    first.writeAll();
    ASSERT_TRUE(first.commit());
    facts.firewallState = ReportFirewall{true, PacketFilter::Nftables};
    TechReportWriter second(path, facts);
    second.writeAll();
    ASSERT_TRUE(second.commit());
    EXPECT_EQ(readAll(path), second.text());
    EXPECT_NE(first.text(), second.text());

    // Only the report is left in the folder: no temporary file stays behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(dir.path().string().c_str(), 0555), 0);
        TechReportWriter third(path, facts);
        third.writeAll();
        EXPECT_FALSE(third.commit());
        EXPECT_FALSE(TechReportWriter::pathWritable(dir.path().string() + "/other.trf"));
        EXPECT_EQ(readAll(path), second.text());
        ::chmod(dir.path().string().c_str(), 0755);
    }
    EXPECT_FALSE(TechReportWriter::pathWritable(dir.path().string() + "/missing/techreport.trf"));
    EXPECT_TRUE(TechReportWriter::pathWritable(path));
}

// The report and the probe's empty file are the user's alone from their
// first byte, whatever the umask: never readable by other accounts.
TEST(TechReportWriter, ReportAndProbeAreCreatedOwnerOnly) {
    testing::TempFolder dir;
    const std::string path = dir.path().string() + "/techreport.trf";
    const std::string probed = dir.path().string() + "/probed.trf";
    FixedFacts facts;
    const mode_t old = ::umask(0);
    EXPECT_TRUE(TechReportWriter::pathWritable(probed));
    TechReportWriter report(path, facts);
    report.writeAll();
    const bool committed = report.commit();
    ::umask(old);
    ASSERT_TRUE(committed);
    for (const std::string& file : {path, probed}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
}

TEST(TechReportWriter, CtimeFormOfAKnownTime) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(ctimeForm(315626635), "Wed Jan 02 02:03:55 1980\n");
    EXPECT_EQ(ctimeForm(-1), "");
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

TEST(TechReportWriter, LinuxFactsAnswer) {
    auto facts = linuxReportFacts();
    EXPECT_GT(facts->totalPhysicalBytes(), 0u);
    EXPECT_GT(facts->virtualAddressBytes(), 0u);
    EXPECT_FALSE(facts->operatingSystem().kernelRelease.empty());
    EXPECT_TRUE(facts->routes().has_value());
    EXPECT_EQ(facts->fileStatus(facts->clientProgramPath()).result, ReportFileStatus::Result::Ok);
    EXPECT_EQ(facts->fileStatus("/nonexistent/corvan-service").result, ReportFileStatus::Result::NotFound);
}

TEST(TechReportWriter, PlatformLineAndFirewallSectionOnThisMachine) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    auto facts = linuxReportFacts();
    TechReportWriter writer("unused", *facts);
    writer.writeOperatingSystem();
    writer.writeFirewallState();
    const std::string& text = writer.text();
    EXPECT_NE(text.find("\tPlatform type: " + std::string(u.machine) + "\r\n\t"), std::string::npos) << text;
    // 64-bit exactly when the machine record sent to the server says so.
    const std::string bits = std::string("\t64-bit platform: ") + (common::is64BitSystem() ? "true" : "false") + "\r\n";
    EXPECT_NE(text.find(bits), std::string::npos) << text;
    const auto at = text.find("Firewall State : ");
    ASSERT_NE(at, std::string::npos);
    const std::string firewall = text.substr(at);
    const char* filter = nullptr;
    switch (activePacketFilter()) {
        case PacketFilter::None: filter = "off\r\n\tActive packet filter: none\r\n"; break;
        case PacketFilter::Nftables: filter = "on\r\n\tActive packet filter: nftables rules\r\n"; break;
        case PacketFilter::Iptables: filter = "on\r\n\tActive packet filter: iptables rules\r\n"; break;
        case PacketFilter::Unreadable: filter = "\tActive packet filter: rules not readable\r\n"; break;
    }
    EXPECT_NE(firewall.find(filter), std::string::npos) << firewall;
}

// Runs a program with its arguments; its exit status, -1 when it did not run.
int runProgram(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(TechReportWriter, PacketFilterOfAFreshNamespaceBeforeAndAfterAnNftablesRule) {
    const char* nft = "/usr/sbin/nft";
    if (::geteuid() != 0 || ::access(nft, X_OK) != 0) GTEST_SKIP() << "needs root and nft";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1: no namespace; 2: rules seen in an empty one; 3: nft failed;
        // 4: the rule not seen.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
        if (activePacketFilter() != PacketFilter::None) ::_exit(2);
        if (runProgram({nft, "add", "table", "ip", "corvan_probe"}) != 0 ||
            runProgram({nft, "add", "chain", "ip", "corvan_probe", "input"}) != 0)
            ::_exit(3);
        // A table and a chain alone hold no rule yet.
        if (activePacketFilter() != PacketFilter::None) ::_exit(2);
        if (runProgram({nft, "add", "rule", "ip", "corvan_probe", "input", "counter"}) != 0) ::_exit(3);
        ::_exit(activePacketFilter() == PacketFilter::Nftables ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "no network namespace here";
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "nft could not add a rule here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvan::client::diagnostics
