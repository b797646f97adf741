#include "service/hostnet/dns_servers.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "service/hostnet/marked_lines.h"
#include "service/hostnet/replace_file.h"

namespace corvan::service::hostnet {

namespace {

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

bool dottedIpv4(const std::string& text) {
    in_addr a{};
    return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The address of a "nameserver" line, empty for any other line.
std::string nameServerOf(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    static const std::string key = "nameserver";
    if (line.compare(i, key.size(), key) != 0) return {};
    i += key.size();
    if (i >= line.size() || !isBlank(line[i])) return {};
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '#' && line[i] != ';') ++i;
    return line.substr(start, i - start);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace

std::filesystem::path ResolvConfPath() {
    if (const char* p = std::getenv("CORVAN_RESOLV_CONF"); p && *p) return p;
    return "/etc/resolv.conf";
}

int BestRouteInterface(uint32_t address) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return 0;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* h = mnl_nlmsg_put_header(buffer.data());
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = 1;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    mnl_attr_put_u32(h, RTA_DST, address);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int index = 0;
    if (::sendto(fd, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(h->nlmsg_len)) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data());
            int left = static_cast<int>(n);
            for (; mnl_nlmsg_ok(reply, left); reply = mnl_nlmsg_next(reply, &left)) {
                if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_seq != 1) continue;
                auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(reply, sizeof(rtmsg)));
                const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(reply));
                for (; mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)));
                     attr = mnl_attr_next(attr)) {
                    if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
                        index = static_cast<int>(mnl_attr_get_u32(attr));
                }
                break;
            }
        }
    }
    ::close(fd);
    return index;
}

std::string NameServerList(const std::string& resolvConf) {
    std::string list;
    for (const auto& line : lines(resolvConf)) {
        std::string server = nameServerOf(line);
        if (server.empty()) continue;
        if (!list.empty()) list += ',';
        list += server;
    }
    return list;
}

std::string WithAddedNameServers(const std::string& resolvConf, const std::string& list, std::string_view instance) {
    std::vector<std::string> added;
    for (const auto& server : splitList(list))
        if (!server.empty()) added.push_back("nameserver " + server);
    std::size_t at = resolvConf.size();
    for (std::size_t start = 0; start < resolvConf.size();) {
        const std::size_t nl = resolvConf.find('\n', start);
        const std::size_t end = nl == std::string::npos ? resolvConf.size() : nl;
        if (!nameServerOf(resolvConf.substr(start, end - start)).empty()) {
            at = start;
            break;
        }
        start = end + 1;
    }
    return WithMarkedLines(resolvConf, at, added, instance);
}

DnsServers::DnsServers(platform::Registry& registry, std::filesystem::path resolvConf, Log log, RouteLookup route,
                       DnsCache cache, std::string instance)
    : registry_(registry),
      resolvConf_(std::move(resolvConf)),
      log_(std::move(log)),
      route_(std::move(route)),
      cache_(std::move(cache)),
      instance_(std::move(instance)) {}

std::optional<std::string> DnsServers::adapterFor(uint32_t address) const {
    const int index = route_ ? route_(address) : 0;
    if (index <= 0) return std::nullopt;
    struct if_nameindex* all = ::if_nameindex();
    if (!all) return std::nullopt;
    std::optional<std::string> name;
    for (struct if_nameindex* i = all; i->if_index != 0 && i->if_name; ++i) {
        if (static_cast<int>(i->if_index) == index) {
            name = i->if_name;
            break;
        }
    }
    ::if_freenameindex(all);
    return name;
}

bool DnsServers::set(const std::string& servers, const std::string& address, bool setMode) {
    const std::string list = servers == "0" ? std::string() : servers;
    if (setMode && servers != "0") {
        for (const auto& server : splitList(list))
            if (!dottedIpv4(server)) return false;
        if (list.empty()) return false;
    }
    in_addr target{};
    if (inet_pton(AF_INET, address.c_str(), &target) != 1) return false;
    auto adapter = adapterFor(target.s_addr);
    if (!adapter) return false;

    if (!setMode) {
        std::size_t removed = 0;
        const bool ok = takeOutAdded(removed);
        flushDnsCache();
        return ok;
    }

    std::string text;
    if (std::filesystem::exists(resolvConf_) && !ReadWholeFile(resolvConf_, text)) return false;
    const std::string current = NameServerList(text);
    if (current == list) return true;
    // A record of the list from before the session, kept until the restore.
    if (!registry_.string(platform::RegistryRoot::LocalMachine, kClientKey, kNameServerValue) &&
        !registry_.setString(platform::RegistryRoot::LocalMachine, kClientKey, kNameServerValue, current))
        return false;
    const std::string updated = WithAddedNameServers(text, list, instance_);
    bool ok = true;
    if (updated != text) {
        std::string error;
        ok = ReplaceFile(resolvConf_, updated, error);
        if (!ok) log("\n" + error);
    }
    flushDnsCache();
    return ok;
}

bool DnsServers::restoreAdded(std::size_t* removedLines) {
    std::size_t removed = 0;
    const bool ok = takeOutAdded(removed);
    if (removed > 0) flushDnsCache();
    if (removedLines) *removedLines = removed;
    return ok;
}

bool DnsServers::takeOutAdded(std::size_t& removed) {
    removed = 0;
    std::string text;
    if (std::filesystem::exists(resolvConf_) && !ReadWholeFile(resolvConf_, text)) return false;
    std::size_t found = 0;
    const std::string restored = WithoutMarkedLines(text, &found, instance_);
    if (found > 0) {
        std::string error;
        if (!ReplaceFile(resolvConf_, restored, error)) {
            log("\n" + error);
            return false;
        }
        removed = found;
    }
    registry_.deleteValue(platform::RegistryRoot::LocalMachine, kClientKey, kNameServerValue);
    return true;
}

void DnsServers::flushDnsCache() {
    struct Cache {
        const std::filesystem::path& socket;
        std::vector<std::string> command;
        const char* name;
    };
    const Cache caches[] = {
        {cache_.resolvedSocket, {"/usr/bin/resolvectl", "flush-caches"}, "systemd-resolved"},
        {cache_.nscdSocket, {"/usr/sbin/nscd", "--invalidate", "hosts"}, "nscd"},
    };
    for (const auto& c : caches) {
        std::error_code ec;
        if (c.socket.empty() || !std::filesystem::is_socket(c.socket, ec)) continue;
        const int status = cache_.runner ? cache_.runner(c.command) : -1;
        std::string words;
        for (const auto& w : c.command) words += (words.empty() ? "" : " ") + w;
        if (status == 0)
            log(std::string("DNS cache of ") + c.name + " flushed.\n");
        else if (status < 0)
            log(std::string("DNS cache of ") + c.name + " not flushed: cannot run " + words + "\n");
        else
            log(std::string("DNS cache of ") + c.name + " not flushed: " + words + " ended with status " +
                std::to_string(status) + "\n");
        return;
    }
    if (!saidNoCache_) log("No DNS cache runs: nothing to flush.\n");
    saidNoCache_ = true;
}

}  // namespace corvan::service::hostnet
