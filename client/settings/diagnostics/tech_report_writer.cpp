#include "client/settings/diagnostics/tech_report_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/common_tools.h"

namespace corvan::client::diagnostics {

namespace {

const std::string kSeparator = std::string(77, '*') + "\r\n";

constexpr uint32_t kHighestExtendedLeaf = 0x80000000;
constexpr uint32_t kBrandLastLeaf = 0x80000004;
constexpr uint32_t kCacheLeaf = 0x80000006;

std::string dotted(uint32_t address) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return buf;
}

std::string typeText(uint32_t type) {
    switch (type) {
        case kAdapterOther: return "Other\r\n";
        case kAdapterEthernet: return "Ethernet\r\n";
        case kAdapterTokenRing: return "Token Ring\r\n";
        case kAdapterFddi: return "FDDI\r\n";
        case kAdapterPpp: return "PPP\r\n";
        case kAdapterLoopback: return "Lookback\r\n";
        case kAdapterSlip: return "Slip\r\n";
        default: return "Unknown type " + std::to_string(type) + "\r\n";
    }
}

// Major, minor and build from a kernel release ("6.1.0-18-amd64").
void releaseNumbers(const std::string& release, unsigned (&out)[3]) {
    out[0] = out[1] = out[2] = 0;
    size_t pos = 0;
    for (int i = 0; i < 3 && pos < release.size(); ++i) {
        unsigned value = 0;
        size_t start = pos;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(release[pos] - '0');
            ++pos;
        }
        if (pos == start) break;
        out[i] = value;
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string ctimeForm(int64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (seconds < 0 || !::localtime_r(&t, &local) || local.tm_year + 1900 > 9999) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[local.tm_wday % 7],
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return buf;
}

TechReportWriter::TechReportWriter(std::string path, ReportFacts& facts) : path_(std::move(path)), facts_(facts) {}

std::string TechReportWriter::time(int64_t seconds) {
    std::string text = facts_.ctimeText(seconds);
    if (text.empty()) return "Invalid arguments to ctime_s.\r\n";
    return text;
}

void TechReportWriter::writeHeaderAndCpu() {
    CpuidSource& cpu = facts_.cpuid();
    std::array<uint32_t, 4> r{};
    uint32_t maxBasic = 0;
    std::string vendor;
    if (cpu.cpuid(0, r)) {
        maxBasic = r[0];
        for (uint32_t reg : {r[1], r[3], r[2]})
            for (int i = 0; i < 4; ++i) vendor.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
    }
    uint32_t leaf1Eax = 0, leaf1Ebx = 0, leaf1Edx = 0;
    if (maxBasic >= 1 && cpu.cpuid(1, r)) {
        leaf1Eax = r[0];
        leaf1Ebx = r[1];
        leaf1Edx = r[3];
    }
    uint32_t maxExtended = 0;
    if (cpu.cpuid(kHighestExtendedLeaf, r)) maxExtended = r[0];
    std::string brand;
    if (maxExtended >= kBrandLastLeaf) {
        for (uint32_t leaf = 0x80000002; leaf <= kBrandLastLeaf; ++leaf) {
            r = {};
            cpu.cpuid(leaf, r);
            for (uint32_t reg : r)
                for (int i = 0; i < 4; ++i) brand.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
        }
        brand = brand.substr(0, brand.find('\0'));
    }
    uint32_t cacheEcx = 0;
    if (maxExtended >= kCacheLeaf && cpu.cpuid(kCacheLeaf, r)) cacheEcx = r[2];

    text_ += "Technical Report\r\n";
    text_ += "Time created: " + time(facts_.now()) + "\r\n";
    text_ += kSeparator + "CPU : \r\n\tCPU String: " + vendor.substr(0, vendor.find('\0')) + "\r\n";
    if (maxBasic >= 1) {
        auto line = [this](const char* label, uint32_t value) {
            if (value != 0) text_ += label + std::to_string(value) + "\r\n";
        };
        line("\tStepping ID = ", leaf1Eax & 0xF);
        line("\tModel = ", (leaf1Eax >> 4) & 0xF);
        line("\tFamily = ", (leaf1Eax >> 8) & 0xF);
        line("\tProcessor Type = ", (leaf1Eax >> 12) & 0x3);
        line("\tExtended model = ", (leaf1Eax >> 16) & 0xF);
        line("\tExtended family = ", (leaf1Eax >> 20) & 0xFF);
        line("\tBrand Index = ", leaf1Ebx & 0xFF);
        line("\tCLFLUSH cache line size = ", ((leaf1Ebx >> 8) & 0xFF) * 8);
        if (leaf1Edx & (1u << 28)) line("\tLogical Processor Count = ", (leaf1Ebx >> 16) & 0xFF);
        line("\tAPIC Physical ID = ", (leaf1Ebx >> 24) & 0xFF);
    }
    if (maxExtended >= kBrandLastLeaf) text_ += "\tCPU Brand String: " + brand + "\r\n";
    if (maxExtended >= kCacheLeaf) {
        text_ += "\tCache Line Size = " + std::to_string(cacheEcx & 0xFF) + "\r\n";
        text_ += "\tL2 Associativity = " + std::to_string((cacheEcx >> 12) & 0xF) + "\r\n";
        text_ += "\tCache Size = " + std::to_string(cacheEcx >> 16) + "K\r\n";
    }
}

void TechReportWriter::writeMemory() {
    text_ += kSeparator + "Memory : \r\n\r\n\t";
    text_ += "There are " + std::to_string(facts_.totalPhysicalBytes() / 1024) + " total Kbytes of physical memory.";
    text_ += "\r\n\t";
    text_ += "There are " + std::to_string(facts_.virtualAddressBytes() / 1024) + " total Kbytes of virtual memory.";
    text_ += "\r\n";
}

void TechReportWriter::writeOperatingSystem() {
    ReportOs os = facts_.operatingSystem();
    unsigned numbers[3];
    releaseNumbers(os.kernelRelease, numbers);
    // The service-pack text keeps its own "\n" in front of the line end.
    std::string servicePack = os.kernelVersion + " (Build " + std::to_string(numbers[2] & 0xFFFF) + ")\n";
    text_ += kSeparator + "Operating System : \r\n\r\n";
    text_ += "\tOS: " + os.prettyName + "\r\n";
    text_ += "\tPlatform type: " + (os.machine.empty() ? std::string("Unknown") : os.machine) + "\r\n\t";
    text_ += "Major version: " + std::to_string(numbers[0]) + "\r\n\t";
    text_ += "Minor version: " + std::to_string(numbers[1]) + "\r\n\t";
    text_ += "Build number: " + std::to_string(numbers[2]) + "\r\n\t";
    text_ += "Service Pack info: " + servicePack + "\r\n\t";
    const bool is64Bit = common::is64BitMachine(os.machine);
    text_ += std::string("32-bit platform: ") + (is64Bit ? "false" : "true") + "\r\n\t";
    text_ += std::string("64-bit platform: ") + (is64Bit ? "true" : "false") + "\r\n";
}

void TechReportWriter::writeFirewallState() {
    text_ += kSeparator + "Firewall State : ";
    std::optional<ReportFirewall> state = facts_.firewall();
    if (!state) {
        text_ += "get_FirewallEnabled failed\r\n";
        text_ += "WindowsFirewallIsOn failed\r\n";
        return;
    }
    text_ += state->on ? "on\r\n" : "off\r\n";
    text_ += "\tActive packet filter: ";
    switch (state->filter) {
        case PacketFilter::None: text_ += "none"; break;
        case PacketFilter::Nftables: text_ += "nftables rules"; break;
        case PacketFilter::Iptables: text_ += "iptables rules"; break;
        case PacketFilter::Unreadable: text_ += "rules not readable"; break;
    }
    text_ += "\r\n";
}

void TechReportWriter::writeAdapters() {
    text_ += kSeparator + "Adaptor : \r\n\r\n";
    int error = 0;
    std::optional<std::vector<ReportAdapter>> list = facts_.adapters(&error);
    if (!list) {
        text_ += "GetAdaptersInfo failed with error: " + std::to_string(error) + "\r\n";
        return;
    }
    for (const ReportAdapter& a : *list) {
        text_ += "\tAdapter Name: \t" + a.name + "\r\n";
        text_ += "\tAdapter Desc: \t" + a.description + "\r\n";
        text_ += "\tAdapter MAC: \t";
        for (size_t i = 0; i < a.hardwareAddress.size(); ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", a.hardwareAddress[i]);
            text_ += hex;
            text_ += i + 1 == a.hardwareAddress.size() ? "\n\r\n" : "-";
        }
        text_ += "\tIndex: \t" + std::to_string(a.index) + "\r\n";
        text_ += "\tType: \t" + typeText(a.type);
        text_ += "\tIP Address: \t" + a.address + "\r\n";
        text_ += "\tIP Mask: \t" + a.mask + "\r\n";
        text_ += "\tGateway: \t" + a.gateway + "\r\n";
        text_ += "\r\n";
        if (a.dhcp) {
            text_ += "\tDHCP Enabled: Yes\r\n";
            text_ += "\t  DHCP Server: \t" + a.dhcpServer + "\r\n";
            for (auto [label, when] : {std::pair{"\t  Lease Obtained: ", a.leaseObtained},
                                       std::pair{"\t  Lease Expires:  ", a.leaseExpires}}) {
                text_ += label;
                // The low 32 bits, as seconds since 1970.
                std::string t = facts_.ctimeText(static_cast<int64_t>(static_cast<uint32_t>(when)));
                text_ += t.empty() ? "\tInvalid Argument to _localtime32_s\r\n" : t + "\r\n";
            }
        } else {
            text_ += "\tDHCP Enabled: No\r\n";
        }
        text_ += "\tHave Wins: No\r\n";
    }
}

void TechReportWriter::writeRouteTable() {
    text_ += kSeparator + "Routing Table : \r\n\r\n\t";
    std::optional<std::vector<ReportRoute>> routes = facts_.routes();
    if (!routes) {
        text_ += "\tGetIpForwardTable failed.\r\n";
        return;
    }
    text_ += "IPv4 Route Table: \r\n\r\n\tNetwork Destination\tNetmask                 Gateway                 Metric\r\n";
    bool first = true;
    for (const ReportRoute& r : *routes) {
        const char* gap = first ? "\t\t\t" : "\t\t";
        text_ += "\t" + dotted(r.destination) + gap + dotted(r.mask) + gap + dotted(r.nextHop) + "\t\t" +
                 std::to_string(r.metric) + "\t\t\r\n";
        first = false;
    }
}

void TechReportWriter::writeFileEntry(const std::string& path, const std::string& displayName) {
    ReportFileStatus st = facts_.fileStatus(path);
    switch (st.result) {
        case ReportFileStatus::Result::Ok:
            text_ += "File name\t: " + displayName + "\r\n\t";
            text_ += std::string("Version\t\t: ") + kReportFileVersion + "\r\n\t";
            text_ += "File size\t: " + std::to_string(st.size) + "\r\n\t";
            text_ += "Time modified\t: " + time(st.modified) + "\r\n\t";
            text_ += "Time created\t: " + time(st.created) + "\r\n\r\n";
            return;
        case ReportFileStatus::Result::NotFound:
            text_ += "Problem getting information\r\n\tFile " + displayName + " not found.\r\n";
            return;
        case ReportFileStatus::Result::InvalidArgument:
            text_ += "Problem getting information\r\n\tInvalid parameter to _stat.\r\n";
            return;
        case ReportFileStatus::Result::OtherError:
            text_ += "Problem getting information\r\n\tUnexpected error in _stat.\r\n";
            return;
    }
}

void TechReportWriter::writeFileInfo() {
    text_ += kSeparator + "File Info : \r\n\r\n\t";
    std::string client = facts_.clientProgramPath();
    writeFileEntry(client, kClientDisplayName);
    text_ += "\t";
    writeFileEntry(directoryOf(client) + "/" + kServiceProgramName, kServiceDisplayName);
}

void TechReportWriter::writeAll() {
    text_.clear();
    writeHeaderAndCpu();
    writeMemory();
    writeOperatingSystem();
    writeFirewallState();
    writeAdapters();
    writeRouteTable();
    writeFileInfo();
}

bool TechReportWriter::pathWritable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool TechReportWriter::commit() {
    std::string dir = directoryOf(path_);
    std::string tmpl = (path_.find('/') == std::string::npos ? std::string(".") : dir) + "/.techreport-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    std::string_view rest = text_;
    bool ok = true;
    while (ok && !rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    // The report describes the machine and its network: the user's alone,
    // 0600 from mkstemp on, whatever the umask.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(name.data(), path_.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok;
}

}  // namespace corvan::client::diagnostics
