// The technical report's facts on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

// After <net/if.h>, whose definitions the kernel headers then leave alone.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "client/settings/diagnostics/dhcp_lease.h"
#include "client/settings/diagnostics/tech_report_writer.h"

namespace corvan::client::diagnostics {

namespace {

uint32_t adapterType(unsigned arphrd) {
    switch (arphrd) {
        case ARPHRD_ETHER: return kAdapterEthernet;
        case ARPHRD_IEEE802: return kAdapterTokenRing;
        case ARPHRD_FDDI: return kAdapterFddi;
        case ARPHRD_PPP: return kAdapterPpp;
        case ARPHRD_LOOPBACK: return kAdapterLoopback;
        case ARPHRD_SLIP: return kAdapterSlip;
        default: return kAdapterOther;
    }
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string dottedNet(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return "0.0.0.0";
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
}

class LinuxReportFacts : public ReportFacts {
public:
    CpuidSource& cpuid() override { return cpuid_; }

    uint64_t totalPhysicalBytes() override {
        struct sysinfo info{};
        if (::sysinfo(&info) != 0) return 0;
        return static_cast<uint64_t>(info.totalram) * info.mem_unit;
    }

    uint64_t virtualAddressBytes() override {
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
        // Unlimited: the processor's virtual-address width (leaf 0x80000008).
        std::array<uint32_t, 4> r{};
        unsigned bits = 48;
        if (cpuid_.cpuid(0x80000000, r) && r[0] >= 0x80000008 && cpuid_.cpuid(0x80000008, r))
            bits = (r[0] >> 8) & 0xFF;
        if (bits == 0 || bits > 63) bits = 48;
        return uint64_t{1} << bits;
    }

    ReportOs operatingSystem() override {
        ReportOs os;
        std::ifstream in("/etc/os-release");
        if (!in) in.open("/usr/lib/os-release");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            os.prettyName = value;
        }
        if (os.prettyName.empty()) os.prettyName = "Linux";
        utsname u{};
        if (::uname(&u) == 0) {
            os.kernelRelease = u.release;
            os.kernelVersion = u.version;
            os.machine = u.machine;
        }
        return os;
    }

    std::optional<ReportFirewall> firewall() override {
        ReportFirewall state;
        state.filter = activePacketFilter();
        if (state.filter != PacketFilter::Unreadable) {
            state.on = state.filter != PacketFilter::None;
            return state;
        }
        // The rules may not be read here: a firewall service that systemd
        // runs tells at least that one is on. systemd keeps an invocation
        // link for every active unit; the units are only looked at.
        struct stat st{};
        if (::stat("/run/systemd/units", &st) != 0) return std::nullopt;
        for (const char* unit : {"ufw.service", "firewalld.service", "nftables.service"})
            if (::lstat((std::string("/run/systemd/units/invocation:") + unit).c_str(), &st) == 0) state.on = true;
        return state;
    }

    std::optional<std::vector<ReportAdapter>> adapters(int* error) override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            *error = errno;
            return std::nullopt;
        }
        std::map<std::string, ReportAdapter> byName;
        std::vector<std::string> order;
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            std::string name = p->ifa_name;
            auto [it, fresh] = byName.try_emplace(name);
            ReportAdapter& a = it->second;
            if (fresh) {
                order.push_back(name);
                a.name = name;
                a.description = name;
                a.index = ::if_nametoindex(name.c_str());
                std::string type = readFirstLine("/sys/class/net/" + name + "/type");
                a.type = adapterType(type.empty() ? 0u : static_cast<unsigned>(std::stoul(type)));
                std::string mac = readFirstLine("/sys/class/net/" + name + "/address");
                std::istringstream bytes(mac);
                std::string part;
                while (std::getline(bytes, part, ':'))
                    if (!part.empty()) a.hardwareAddress.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
                bool allZero = true;
                for (uint8_t b : a.hardwareAddress) allZero = allZero && b == 0;
                if (allZero) a.hardwareAddress.clear();
            }
            if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && a.address == "0.0.0.0") {
                a.address = dottedNet(p->ifa_addr);
                a.mask = dottedNet(p->ifa_netmask);
            }
        }
        ::freeifaddrs(list);
        // The gateway of each interface's first default route.
        routesWithInterface();
        std::vector<ReportAdapter> out;
        for (const std::string& name : order) {
            ReportAdapter a = byName[name];
            auto gw = gateways_.find(name);
            if (gw != gateways_.end()) a.gateway = gw->second;
            if (auto lease = findDhcpLease(name, a.index)) {
                a.dhcp = true;
                a.dhcpServer = lease->server;
                a.leaseObtained = lease->obtained;
                a.leaseExpires = lease->expires;
            }
            out.push_back(std::move(a));
        }
        return out;
    }

    std::optional<std::vector<ReportRoute>> routes() override { return routesWithInterface(); }

    std::string clientProgramPath() override {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        return std::string(buf, static_cast<size_t>(n));
    }

    ReportFileStatus fileStatus(const std::string& path) override {
        ReportFileStatus out;
        if (path.empty()) {
            out.result = ReportFileStatus::Result::InvalidArgument;
            return out;
        }
        struct statx sx{};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
            out.result = errno == ENOENT || errno == ENOTDIR ? ReportFileStatus::Result::NotFound
                         : errno == EINVAL                    ? ReportFileStatus::Result::InvalidArgument
                                                              : ReportFileStatus::Result::OtherError;
            return out;
        }
        out.result = ReportFileStatus::Result::Ok;
        out.size = sx.stx_size;
        out.modified = sx.stx_mtime.tv_sec;
        // The birth time where the file system keeps one, else the last change.
        out.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
        return out;
    }

    std::string ctimeText(int64_t seconds) override { return ctimeForm(seconds); }

    int64_t now() override { return static_cast<int64_t>(::time(nullptr)); }

private:
    std::optional<std::vector<ReportRoute>> routesWithInterface() {
        std::ifstream in("/proc/net/route");
        if (!in) return std::nullopt;
        std::vector<ReportRoute> out;
        gateways_.clear();
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
            if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
            // procfs prints each address as the host-order number of its
            // network-order bytes.
            auto address = [](const std::string& hex) {
                return ntohl(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
            };
            ReportRoute r{address(dest), address(mask), address(gateway),
                          static_cast<uint32_t>(std::stoul(metric))};
            if (r.destination == 0 && r.mask == 0 && !gateways_.count(iface)) {
                in_addr a{htonl(r.nextHop)};
                char buf[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &a, buf, sizeof buf);
                gateways_[iface] = buf;
            }
            out.push_back(r);
        }
        return out;
    }

    HostCpuid cpuid_;
    std::map<std::string, std::string> gateways_;
};

enum class RuleProbe { Rules, NoRules, Unreadable };

// An nftables rule dump over netlink: any rule in any table and family.
RuleProbe probeNftables() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return errno == EPERM || errno == EACCES ? RuleProbe::Unreadable : RuleProbe::NoRules;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        nfgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETRULE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.nfgen_family = NFPROTO_UNSPEC;
    request.body.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    RuleProbe result = RuleProbe::NoRules;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return result;
    }
    std::vector<nlmsghdr> space(32768 / sizeof(nlmsghdr));  // aligned for the headers
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, space.data(), space.size() * sizeof(nlmsghdr), 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (nlmsghdr* h = space.data(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && (e->error == -EPERM || e->error == -EACCES))
                    result = RuleProbe::Unreadable;
                done = true;
                break;
            }
            if ((h->nlmsg_type & 0xFF) == NFT_MSG_NEWRULE) result = RuleProbe::Rules;
        }
    }
    ::close(fd);
    return result;
}

// The legacy iptables tables of one family: a table holds rules of its own
// when it has more entries than one policy per built-in chain and the
// closing error entry.
template <typename Info>
RuleProbe probeLegacyTables(const char* namesFile, int family, int level, int option) {
    // The file lists the tables loaded in this namespace; root's alone.
    const int file = ::open(namesFile, O_RDONLY | O_CLOEXEC);
    if (file < 0) return errno == EACCES || errno == EPERM ? RuleProbe::Unreadable : RuleProbe::NoRules;
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    ::close(file);
    std::istringstream names(text);
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return RuleProbe::Unreadable;
    RuleProbe result = RuleProbe::NoRules;
    std::string table;
    while (names >> table && result != RuleProbe::Rules) {
        Info info{};
        if (table.size() >= sizeof info.name) continue;
        std::memcpy(info.name, table.c_str(), table.size());
        socklen_t length = sizeof info;
        if (::getsockopt(fd, level, option, &info, &length) != 0) {
            if (errno == EPERM || errno == EACCES) result = RuleProbe::Unreadable;
            continue;
        }
        const unsigned chains = static_cast<unsigned>(__builtin_popcount(info.valid_hooks));
        if (info.num_entries > chains + 1) result = RuleProbe::Rules;
    }
    ::close(fd);
    return result;
}

}  // namespace

PacketFilter activePacketFilter() {
    const RuleProbe nft = probeNftables();
    if (nft == RuleProbe::Rules) return PacketFilter::Nftables;
    const RuleProbe v4 = probeLegacyTables<ipt_getinfo>("/proc/net/ip_tables_names", AF_INET, IPPROTO_IP, IPT_SO_GET_INFO);
    const RuleProbe v6 =
        probeLegacyTables<ip6t_getinfo>("/proc/net/ip6_tables_names", AF_INET6, IPPROTO_IPV6, IP6T_SO_GET_INFO);
    if (v4 == RuleProbe::Rules || v6 == RuleProbe::Rules) return PacketFilter::Iptables;
    if (nft == RuleProbe::Unreadable || v4 == RuleProbe::Unreadable || v6 == RuleProbe::Unreadable)
        return PacketFilter::Unreadable;
    return PacketFilter::None;
}

std::unique_ptr<ReportFacts> linuxReportFacts() { return std::make_unique<LinuxReportFacts>(); }

}  // namespace corvan::client::diagnostics
