#include "client/core/machine_sources_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/common_tools.h"

namespace corvan::client {
namespace {

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string trim(std::string s) {
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

void storeLe32At(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

LinuxMachineSources::LinuxMachineSources(std::string probeAddress, std::string sysBlockDir, std::string devDir)
    : probeAddress_(std::move(probeAddress)), sysBlockDir_(std::move(sysBlockDir)), devDir_(std::move(devDir)) {}

uint64_t LinuxMachineSources::totalMemoryBytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::string LinuxMachineSources::firstDiskName() const {
    static const char* const kPrefixes[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk"};
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sysBlockDir_, ec)) {
        std::string name = entry.path().filename().string();
        for (const char* p : kPrefixes) {
            if (name.rfind(p, 0) == 0) {
                names.push_back(name);
                break;
            }
        }
    }
    if (names.empty()) return {};
    return *std::min_element(names.begin(), names.end());
}

std::optional<uint64_t> LinuxMachineSources::firstDiskBytes() {
    std::string disk = firstDiskName();
    if (disk.empty()) return std::nullopt;
    std::string sectors = trim(readFirstLine(sysBlockDir_ + "/" + disk + "/size"));
    if (sectors.empty() || sectors.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::strtoull(sectors.c_str(), nullptr, 10) * 512;  // sysfs counts 512-byte sectors
}

std::optional<std::string> LinuxMachineSources::firstDiskSerial() {
    std::string disk = firstDiskName();
    if (disk.empty()) return std::nullopt;
    // IDENTIFY data through the ATA driver (usually needs root).
    int fd = ::open((devDir_ + "/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        hd_driveid id{};
        bool ok = ::ioctl(fd, HDIO_GET_IDENTITY, &id) == 0;
        ::close(fd);
        if (ok) {
            std::string serial(reinterpret_cast<const char*>(id.serial_no), sizeof id.serial_no);
            return serial.substr(0, std::min<size_t>(20, std::strlen(serial.c_str())));
        }
    }
    // Other buses publish the serial in sysfs.
    for (const char* leaf : {"/device/serial", "/serial"}) {
        std::string serial = trim(readFirstLine(sysBlockDir_ + "/" + disk + leaf));
        if (!serial.empty()) return serial.substr(0, 20);
    }
    return std::nullopt;
}

std::vector<AdapterRecord> LinuxMachineSources::adapters() {
    std::vector<AdapterRecord> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // Link-layer entries, by interface index; the loopback is no adapter.
    std::map<int, AdapterRecord> byIndex;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
        if (p->ifa_flags & IFF_LOOPBACK) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        AdapterRecord r;
        r.name = p->ifa_name;
        r.description = p->ifa_name;
        r.addressLength = std::min<uint8_t>(8, ll->sll_halen);
        std::memcpy(r.address.data(), ll->sll_addr, r.addressLength);
        byIndex.emplace(ll->sll_ifindex, r);
    }
    ::freeifaddrs(list);
    for (auto& [index, r] : byIndex) out.push_back(std::move(r));
    return out;
}

std::optional<std::array<uint8_t, 6>> LinuxMachineSources::bestInterfaceMac() {
    // The kernel picks the route on connect; nothing is sent.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(53);
    if (::inet_pton(AF_INET, probeAddress_.c_str(), &probe.sin_addr) != 1) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::string name;
    for (ifaddrs* p = list; p && name.empty(); p = p->ifa_next) {
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr == local.sin_addr.s_addr) {
            name = p->ifa_name;
        }
    }
    std::optional<std::array<uint8_t, 6>> mac;
    for (ifaddrs* p = list; p && !name.empty(); p = p->ifa_next) {
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET && name == p->ifa_name) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
            mac.emplace();
            std::memcpy(mac->data(), ll->sll_addr, std::min<size_t>(6, ll->sll_halen));
            break;
        }
    }
    ::freeifaddrs(list);
    return mac;
}

std::array<uint8_t, kOsRecordSize> osRecordFromUname(const std::string& sysname, const std::string& release,
                                                      const std::string& version) {
    std::array<uint8_t, kOsRecordSize> r{};
    storeLe32At(&r[0], kOsRecordSize);
    uint32_t parts[3] = {};
    const char* p = release.c_str();
    for (int i = 0; i < 3 && *p; ++i) {
        char* end = nullptr;
        parts[i] = static_cast<uint32_t>(std::strtoul(p, &end, 10));
        if (end == p || *end != '.') break;
        p = end + 1;
    }
    storeLe32At(&r[4], parts[0]);
    storeLe32At(&r[8], parts[1]);
    storeLe32At(&r[12], parts[2]);
    storeLe32At(&r[16], 2);  // platform id: the NT family
    std::string text = sysname + " " + version;
    std::memcpy(&r[20], text.data(), std::min<size_t>(127, text.size()));
    r[154] = 1;  // product type: workstation
    return r;
}

bool is64BitMachine(const std::string& machine) {
    return common::is64BitMachine(machine);
}

std::array<uint8_t, kOsRecordSize> LinuxMachineSources::osVersionRecord() {
    utsname u{};
    if (::uname(&u) != 0) {
        std::array<uint8_t, kOsRecordSize> r{};
        storeLe32At(&r[0], kOsRecordSize);
        return r;
    }
    return osRecordFromUname(u.sysname, u.release, u.version);
}

bool LinuxMachineSources::is64BitSystem() {
    utsname u{};
    return ::uname(&u) == 0 && is64BitMachine(u.machine);
}

std::string LinuxMachineSources::systemName(const std::string& which) {
    std::string upper = which;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& n : {which, upper}) {
        if (const char* v = std::getenv(n.c_str())) return v;
    }
    if (which == "computername") {
        char host[65] = {};
        if (::gethostname(host, 64) == 0) return host;
    } else if (which == "username") {
        if (const char* v = std::getenv("USER")) return v;
    }
    return {};
}

}  // namespace corvan::client
