#include "client/core/entry/self_test.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/core/log/ser_logger.h"
#include "client/core/net/service_mailbox.h"
#include "common/settings.h"
#include "platform/packet_filter.h"
#include "platform/packet_filter/netlink.h"

namespace corvan::client::entry {
namespace {

void report(const std::string& probe, bool passed, const std::string& detail = {}) {
    log::writeLog("GClient", "Self-test " + probe + ": " + (passed ? "passed" : "failed") +
                                 (detail.empty() ? "" : " (" + detail + ")"),
                  passed ? log::kInfor : log::kError);
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return out;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

bool probeService() {
    ServiceExchange exchange;
    if (!sendToService(common::mailbox::IpcPing, 0, nullptr, kQuickServiceTries)) return false;
    return receiveFromService(ReplyBlock, kQuickServiceTries);
}

}  // namespace

bool probeKit(const SelfTestSettings& s, std::string& detail) {
    platform::PacketFilterSettings kit;
    kit.kind = s.packetFilter;
    if (s.packetFilter == "linux") {
        // Opening the Linux kit would take over interfaces: only its device is checked.
        const bool ok = ::access("/dev/net/tun", R_OK | W_OK) == 0;
        detail = ok ? "linux kit, /dev/net/tun usable" : "linux kit, /dev/net/tun not usable";
        return ok;
    }
    auto filter = platform::openPacketFilter(kit);
    const auto version = filter->version();
    char text[64];
    std::snprintf(text, sizeof text, "%s kit, version 0x%x", s.packetFilter.c_str(), version.value_or(0));
    detail = text;
    return filter->isOpen() && version == platform::kPacketFilterVersion && filter->isLoaded();
}

SelfTestSettings selfTestSettings(const common::Settings& settings) {
    SelfTestSettings s;
    if (auto kit = settings.get("engine", "packet_filter"); kit && !kit->view().empty()) s.packetFilter = std::string(kit->view());
    if (auto hosts = settings.get("client", "selftest_hosts"); hosts && !hosts->view().empty())
        s.hosts = splitList(std::string(hosts->view()));
    if (auto wait = settings.get("client", "selftest_traffic_wait_ms"); wait && !wait->view().empty()) {
        const int v = std::atoi(std::string(wait->view()).c_str());
        if (v >= 0) s.trafficWaitMs = v;
    }
    return s;
}

std::optional<IpCounters> readIpCounters(const std::string& snmpFile) {
    std::ifstream in(snmpFile);
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Ip: ", 0) != 0) continue;
        if (!std::getline(in, values) || values.rfind("Ip: ", 0) != 0) return std::nullopt;
        std::istringstream n(names), v(values);
        std::string name, value;
        IpCounters c;
        int found = 0;
        while (n >> name && v >> value) {
            if (name == "InReceives") c.received = std::strtoull(value.c_str(), nullptr, 10), ++found;
            if (name == "InDelivers") c.delivered = std::strtoull(value.c_str(), nullptr, 10), ++found;
        }
        if (found == 2) return c;
        return std::nullopt;
    }
    return std::nullopt;
}

bool icmpEcho(const std::string& host, int timeoutMs, std::string& detail) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        detail = host + ": not resolved";
        return false;
    }
    sockaddr_in target{};
    std::memcpy(&target, found->ai_addr, sizeof target);
    freeaddrinfo(found);
    // A datagram ICMP socket where net.ipv4.ping_group_range admits us
    // (the kernel then matches replies to it), else a raw one (needs
    // CAP_NET_RAW; replies come with their IP header and every echo reply of
    // the machine arrives, so ours is told by identifier and sequence).
    bool raw = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = fd >= 0;
    }
    if (fd < 0) {
        detail = host + ": no ICMP socket (" + std::strerror(errno) + ")";
        return false;
    }
    std::uint8_t packet[64] = {};
    packet[0] = ICMP_ECHO;
    const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid());
    packet[4] = static_cast<std::uint8_t>(identifier >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier);
    static std::uint16_t nextSequence = 1;
    const std::uint16_t sequence = nextSequence++;
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence);
    std::memcpy(packet + 8, "corvan self-test", 16);
    const std::uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &target.sin_addr, address, sizeof address);
    const auto start = std::chrono::steady_clock::now();
    bool replied = false;
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) ==
        static_cast<ssize_t>(sizeof packet)) {
        const auto deadline = start + std::chrono::milliseconds(timeoutMs);
        while (!replied) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t reply[256];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            std::size_t offset = 0;
            if (raw) offset = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(n) < offset + 8 || from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
            const std::uint8_t* icmp = reply + offset;
            // A datagram socket rewrites the identifier; the kernel has matched it already.
            const bool ours = raw ? icmp[4] == packet[4] && icmp[5] == packet[5] : true;
            replied = icmp[0] == ICMP_ECHOREPLY && ours && icmp[6] == packet[6] && icmp[7] == packet[7];
        }
    }
    ::close(fd);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    detail = host + " (" + address + "): " + (replied ? "Reply in " + std::to_string(ms.count()) + " ms" : "no reply");
    return replied;
}

bool hasDefaultRoute() {
    const int fd = platform::nl::openSocket();
    if (fd < 0) return false;
    bool found = false;
    if (struct if_nameindex* names = if_nameindex()) {
        for (auto* i = names; i->if_index != 0 && !found; ++i) {
            std::vector<platform::nl::Ipv4Route> routes;
            if (!platform::nl::routes(fd, static_cast<int>(i->if_index), routes)) continue;
            for (const auto& r : routes) found = found || (r.destinationLength == 0 && r.destination == 0);
        }
        if_freenameindex(names);
    }
    ::close(fd);
    return found;
}

bool runSelfTest(const SelfTestSettings& s) {
    bool all = true;
    std::string detail;
    const bool kit = probeKit(s, detail);
    report("packet-filter kit", kit, detail);
    all = all && kit;

    const bool service = probeService();
    report("service (IpcPing)", service);
    all = all && service;

    bool traffic = false;
    if (auto first = readIpCounters(); first && first->received != 0 && first->delivered != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.trafficWaitMs));
        if (auto second = readIpCounters()) {
            traffic = second->received != first->received && second->delivered != first->delivered;
            detail = "received " + std::to_string(second->received - first->received) + ", delivered " +
                     std::to_string(second->delivered - first->delivered) + " in " + std::to_string(s.trafficWaitMs) +
                     " ms";
        }
    } else {
        detail = "no counters";
    }
    report("IP traffic", traffic, detail);
    all = all && traffic;

    bool echo = false;
    for (const std::string& host : s.hosts) {
        const bool one = icmpEcho(host, s.echoTimeoutMs, detail);
        report("ICMP echo", one, detail);
        echo = echo || one;
    }
    all = all && echo;

    const bool route = hasDefaultRoute();
    report("default route", route);
    all = all && route;

    log::writeLog("GClient", all ? "Self-test passed." : "Self-test found problems.", all ? log::kInfor : log::kError);
    return all;
}

}  // namespace corvan::client::entry
