// The technical report: a plain-text file about the client and the machine,
// for a network administrator. Seven sections follow a two-line header, in
// this order: processor, memory, operating system, firewall, adapters,
// routes, the suite's two program files. Each section starts with a line of
// 77 "*" and its title. Line ends are "\r\n"; where a value ends in its own
// "\n" (times, the service-pack text, the MAC address) that "\n" stays in
// front of the "\r\n", as the readers of these reports know the file.
//
// The facts come through ReportFacts (Linux: linuxReportFacts(); tests give
// fixed ones). The writer builds the whole text, writes it into a temporary
// file in the destination folder and renames it onto the path: a failed run
// leaves the previous report untouched and a second run replaces the first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/cpu_info.h"

namespace corvan::client::diagnostics {

// Interface types, as the adapter list numbers them.
enum ReportAdapterType : uint32_t {
    kAdapterOther = 1,
    kAdapterEthernet = 6,
    kAdapterTokenRing = 9,
    kAdapterFddi = 15,
    kAdapterPpp = 23,
    kAdapterLoopback = 24,
    kAdapterSlip = 28,
};

struct ReportAdapter {
    std::string name;
    std::string description;
    std::vector<uint8_t> hardwareAddress;  // empty: none
    uint32_t index = 0;
    uint32_t type = kAdapterOther;
    std::string address = "0.0.0.0";
    std::string mask = "0.0.0.0";
    std::string gateway = "0.0.0.0";
    bool dhcp = false;
    std::string dhcpServer;
    int64_t leaseObtained = 0;  // seconds since 1970
    int64_t leaseExpires = 0;
};

// An IPv4 route; addresses with the first octet in the most significant byte.
struct ReportRoute {
    uint32_t destination = 0;
    uint32_t mask = 0;
    uint32_t nextHop = 0;
    uint32_t metric = 0;
};

struct ReportOs {
    std::string prettyName;     // os-release PRETTY_NAME
    std::string kernelRelease;  // uname release: "6.1.0-18-amd64"
    std::string kernelVersion;  // uname version: the service-pack text
    // uname machine: "x86_64"; empty: unknown. The 64-bit lines follow it by
    // the one test the machine record sent to the server uses too
    // (common::is64BitMachine), so the two never disagree.
    std::string machine;
};

// The packet filter whose rules are loaded: nftables rules (iptables-nft's
// among them), legacy iptables rules, none, or rules this process may not
// read (listing them takes CAP_NET_ADMIN).
enum class PacketFilter { None, Nftables, Iptables, Unreadable };

struct ReportFirewall {
    bool on = false;
    PacketFilter filter = PacketFilter::None;
};

// A file's status for its report entry.
struct ReportFileStatus {
    enum class Result { Ok, NotFound, InvalidArgument, OtherError };
    Result result = Result::OtherError;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t created = 0;
};

// Where the report's facts come from. Every operation answers at once.
class ReportFacts {
public:
    virtual ~ReportFacts() = default;
    virtual CpuidSource& cpuid() = 0;
    virtual uint64_t totalPhysicalBytes() = 0;
    virtual uint64_t virtualAddressBytes() = 0;
    virtual ReportOs operatingSystem() = 0;
    // Whether a firewall is on and which packet filter holds rules;
    // nullopt: nothing could be found out.
    virtual std::optional<ReportFirewall> firewall() = 0;
    // nullopt: the list could not be read (error number in *error).
    virtual std::optional<std::vector<ReportAdapter>> adapters(int* error) = 0;
    virtual std::optional<std::vector<ReportRoute>> routes() = 0;
    virtual std::string clientProgramPath() = 0;
    virtual ReportFileStatus fileStatus(const std::string& path) = 0;
    // Seconds since 1970 as local time in the ctime form, 24 characters and
    // "\n"; empty when the time cannot be converted.
    virtual std::string ctimeText(int64_t seconds) = 0;
    // The report's own time of writing.
    virtual int64_t now() = 0;
};

// The Linux facts: host CPUID, sysinfo and RLIMIT_AS, os-release and uname,
// the loaded packet-filter rules (netlink, the iptables tables' counts;
// where they may not be read, the firewall services through systemd's unit
// state files), getifaddrs and sysfs, procfs routes, stat/statx, localtime_r.
std::unique_ptr<ReportFacts> linuxReportFacts();

// The packet filter holding rules in this process's network namespace.
PacketFilter activePacketFilter();

// The ctime form of a broken-down local time ("Wed Jan 02 02:03:55 1980\n").
std::string ctimeForm(int64_t seconds);

inline constexpr const char* kClientDisplayName = "GClient.exe";
inline constexpr const char* kServiceDisplayName = "GNSP-C.exe";
inline constexpr const char* kServiceProgramName = "corvan-service";
inline constexpr const char* kReportFileVersion = "4.7.2.3473";

class TechReportWriter {
public:
    TechReportWriter(std::string path, ReportFacts& facts);

    const std::string& path() const { return path_; }

    // The sections, each appended to the text in memory.
    void writeHeaderAndCpu();
    void writeMemory();
    void writeOperatingSystem();
    void writeFirewallState();
    void writeAdapters();
    void writeRouteTable();
    void writeFileInfo();

    // All seven sections in order.
    void writeAll();
    const std::string& text() const { return text_; }

    // Writes the text to a temporary file beside the path and renames it
    // onto the path. false (nothing changed at the path) on any failure.
    bool commit();

    // The path can be opened for reading and writing (created when missing,
    // as the dialog's check does).
    static bool pathWritable(const std::string& path);

private:
    void writeFileEntry(const std::string& path, const std::string& displayName);
    std::string time(int64_t seconds);

    std::string path_;
    ReportFacts& facts_;
    std::string text_;
};

}  // namespace corvan::client::diagnostics
