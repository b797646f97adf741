#include "platform/packet_filter/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvan::platform::nl {

namespace {

std::atomic<uint32_t> nextSeq{1};

// A message buffer with libmnl building into it; the result is trimmed to nlmsg_len.
struct Builder {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1024);
    nlmsghdr* header;
    Builder(uint16_t type, uint16_t flags) {
        header = mnl_nlmsg_put_header(buffer.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
        header->nlmsg_seq = nextSeq++;
    }
    template <typename T>
    T* extra() {
        return static_cast<T*>(mnl_nlmsg_put_extra_header(header, sizeof(T)));
    }
    Message done() {
        buffer.resize(header->nlmsg_len);
        return std::move(buffer);
    }
};

Message addressMessage(uint16_t type, uint16_t flags, int ifindex, const Ipv4Address& a) {
    Builder b(type, flags);
    auto* ifa = b.extra<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = a.prefixLength;
    // Secondary and permanent are the kernel's to decide when the address is added again.
    ifa->ifa_flags = uint8_t(a.flags & ~uint32_t(IFA_F_SECONDARY | IFA_F_PERMANENT));
    ifa->ifa_scope = a.scope;
    ifa->ifa_index = uint32_t(ifindex);
    mnl_attr_put_u32(b.header, IFA_LOCAL, a.local);
    mnl_attr_put_u32(b.header, IFA_ADDRESS, a.peer ? a.peer : a.local);
    if (a.broadcast) mnl_attr_put_u32(b.header, IFA_BROADCAST, a.broadcast);
    return b.done();
}

Message routeMessage(uint16_t type, uint16_t flags, int ifindex, const Ipv4Route& r) {
    Builder b(type, flags);
    auto* rtm = b.extra<rtmsg>();
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = r.destinationLength;
    rtm->rtm_tos = r.tos;
    rtm->rtm_table = r.table < 256 ? uint8_t(r.table) : uint8_t(RT_TABLE_UNSPEC);
    rtm->rtm_protocol = r.protocol;
    rtm->rtm_scope = r.scope;
    rtm->rtm_type = r.type;
    if (r.table >= 256) mnl_attr_put_u32(b.header, RTA_TABLE, r.table);
    if (r.destinationLength) mnl_attr_put_u32(b.header, RTA_DST, r.destination);
    if (r.gateway) mnl_attr_put_u32(b.header, RTA_GATEWAY, r.gateway);
    if (r.preferredSource) mnl_attr_put_u32(b.header, RTA_PREFSRC, r.preferredSource);
    if (r.hasPriority) mnl_attr_put_u32(b.header, RTA_PRIORITY, r.priority);
    mnl_attr_put_u32(b.header, RTA_OIF, uint32_t(ifindex));
    return b.done();
}

// Sends a dump request and hands every answer to cb until the dump ends.
bool dump(int fd, const Message& message, mnl_cb_t cb, void* data) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    const auto* sent = reinterpret_cast<const nlmsghdr*>(message.data());
    std::vector<uint8_t> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return false;
        const int rc = mnl_cb_run(buffer.data(), size_t(n), sent->nlmsg_seq, 0, cb, data);
        if (rc == MNL_CB_STOP) return true;
        if (rc == MNL_CB_ERROR) return false;
    }
}

// The attributes after a message's fixed header, checked by libmnl.
std::vector<const nlattr*> attributes(const nlmsghdr* header, size_t fixed) {
    std::vector<const nlattr*> out;
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(header));
    auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, fixed));
    while (mnl_attr_ok(attr, int(tail - reinterpret_cast<const char*>(attr)))) {
        out.push_back(attr);
        attr = mnl_attr_next(attr);
    }
    return out;
}

struct AddressDump {
    int ifindex;
    std::vector<Ipv4Address>* out;
};

int onAddress(const nlmsghdr* header, void* data) {
    auto* d = static_cast<AddressDump*>(data);
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(header));
    if (header->nlmsg_type != RTM_NEWADDR || ifa->ifa_family != AF_INET || int(ifa->ifa_index) != d->ifindex)
        return MNL_CB_OK;
    Ipv4Address a;
    a.prefixLength = ifa->ifa_prefixlen;
    a.scope = ifa->ifa_scope;
    a.flags = ifa->ifa_flags;
    for (const nlattr* attr : attributes(header, sizeof(ifaddrmsg))) {
        if (mnl_attr_get_payload_len(attr) < 4) continue;
        const uint32_t v = mnl_attr_get_u32(attr);
        switch (mnl_attr_get_type(attr)) {
        case IFA_LOCAL: a.local = v; break;
        case IFA_ADDRESS: a.peer = v; break;
        case IFA_BROADCAST: a.broadcast = v; break;
        case IFA_FLAGS: a.flags = v; break;
        default: break;
        }
    }
    if (!a.local) a.local = a.peer;
    d->out->push_back(a);
    return MNL_CB_OK;
}

struct RouteDump {
    int ifindex;
    std::vector<Ipv4Route>* out;
};

int onRoute(const nlmsghdr* header, void* data) {
    auto* d = static_cast<RouteDump*>(data);
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    if (header->nlmsg_type != RTM_NEWROUTE || rtm->rtm_family != AF_INET) return MNL_CB_OK;
    Ipv4Route r;
    r.destinationLength = rtm->rtm_dst_len;
    r.tos = rtm->rtm_tos;
    r.table = rtm->rtm_table;
    r.protocol = rtm->rtm_protocol;
    r.scope = rtm->rtm_scope;
    r.type = rtm->rtm_type;
    int oif = 0;
    bool multipath = false;
    for (const nlattr* attr : attributes(header, sizeof(rtmsg))) {
        const uint16_t type = mnl_attr_get_type(attr);
        if (type == RTA_MULTIPATH) multipath = true;
        if (mnl_attr_get_payload_len(attr) < 4) continue;
        const uint32_t v = mnl_attr_get_u32(attr);
        switch (type) {
        case RTA_DST: r.destination = v; break;
        case RTA_GATEWAY: r.gateway = v; break;
        case RTA_PREFSRC: r.preferredSource = v; break;
        case RTA_PRIORITY: r.priority = v, r.hasPriority = true; break;
        case RTA_TABLE: r.table = v; break;
        case RTA_OIF: oif = int(v); break;
        default: break;
        }
    }
    if (oif != d->ifindex || multipath || r.protocol == RTPROT_KERNEL || r.table == RT_TABLE_LOCAL) return MNL_CB_OK;
    d->out->push_back(r);
    return MNL_CB_OK;
}

struct DefaultRouteDump {
    int ifindex = 0;
    uint32_t priority = 0;
};

// The main table's IPv4 default route with the lowest metric; multipath
// routes name no single interface and are left out.
int onDefaultRoute(const nlmsghdr* header, void* data) {
    auto* d = static_cast<DefaultRouteDump*>(data);
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    if (header->nlmsg_type != RTM_NEWROUTE || rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0 ||
        rtm->rtm_type != RTN_UNICAST)
        return MNL_CB_OK;
    uint32_t table = rtm->rtm_table;
    uint32_t priority = 0;
    int oif = 0;
    for (const nlattr* attr : attributes(header, sizeof(rtmsg))) {
        if (mnl_attr_get_type(attr) == RTA_MULTIPATH) return MNL_CB_OK;
        if (mnl_attr_get_payload_len(attr) < 4) continue;
        const uint32_t v = mnl_attr_get_u32(attr);
        switch (mnl_attr_get_type(attr)) {
        case RTA_TABLE: table = v; break;
        case RTA_PRIORITY: priority = v; break;
        case RTA_OIF: oif = int(v); break;
        default: break;
        }
    }
    if (table != RT_TABLE_MAIN || oif <= 0) return MNL_CB_OK;
    if (d->ifindex == 0 || priority < d->priority) {
        d->ifindex = oif;
        d->priority = priority;
    }
    return MNL_CB_OK;
}

struct LinkStats {
    int ifindex;
    bool found = false;
    uint64_t txDropped = 0;
};

int onLink(const nlmsghdr* header, void* data) {
    auto* d = static_cast<LinkStats*>(data);
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
    if (header->nlmsg_type != RTM_NEWLINK || ifi->ifi_index != d->ifindex) return MNL_CB_OK;
    for (const nlattr* attr : attributes(header, sizeof(ifinfomsg))) {
        if (mnl_attr_get_type(attr) != IFLA_STATS64 || mnl_attr_get_payload_len(attr) < sizeof(rtnl_link_stats64))
            continue;
        rtnl_link_stats64 stats;
        std::memcpy(&stats, mnl_attr_get_payload(attr), sizeof stats);
        d->txDropped = stats.tx_dropped;
        d->found = true;
    }
    return MNL_CB_OK;
}

}  // namespace

int openSocket() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    timeval timeout{2, 0};  // every answer is bounded in time
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int request(int fd, const Message& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return -errno;
    uint32_t seq;
    std::memcpy(&seq, message.data() + offsetof(nlmsghdr, nlmsg_seq), sizeof seq);
    alignas(nlmsghdr) uint8_t buffer[8192];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? -ETIMEDOUT : -errno;
        }
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= size_t(n)) {
            nlmsghdr h;
            std::memcpy(&h, buffer + offset, sizeof h);
            if (h.nlmsg_len < sizeof h || offset + h.nlmsg_len > size_t(n)) break;
            if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_seq == seq && h.nlmsg_len >= sizeof h + sizeof(int)) {
                int error;
                std::memcpy(&error, buffer + offset + sizeof h, sizeof error);
                return error;
            }
            offset += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
}

Message addAddress(int ifindex, const Ipv4Address& a) {
    return addressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, a);
}

Message deleteAddress(int ifindex, const Ipv4Address& a) { return addressMessage(RTM_DELADDR, 0, ifindex, a); }

Message addRoute(int ifindex, const Ipv4Route& r, bool replace) {
    return routeMessage(RTM_NEWROUTE, uint16_t(NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL)), ifindex, r);
}

Message deleteRoute(int ifindex, const Ipv4Route& r) { return routeMessage(RTM_DELROUTE, 0, ifindex, r); }

Message createBridge(const std::string& name) {
    Builder b(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    b.extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(b.header, IFLA_IFNAME, name.c_str());
    nlattr* info = mnl_attr_nest_start(b.header, IFLA_LINKINFO);
    mnl_attr_put_strz(b.header, IFLA_INFO_KIND, "bridge");
    mnl_attr_nest_end(b.header, info);
    return b.done();
}

Message deleteLink(int ifindex) {
    Builder b(RTM_DELLINK, 0);
    auto* ifi = b.extra<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    return b.done();
}

Message setMaster(int ifindex, int master) {
    Builder b(RTM_NEWLINK, 0);
    auto* ifi = b.extra<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    mnl_attr_put_u32(b.header, IFLA_MASTER, uint32_t(master));
    return b.done();
}

bool addresses(int fd, int ifindex, std::vector<Ipv4Address>& out) {
    out.clear();
    Builder b(RTM_GETADDR, NLM_F_DUMP);
    b.header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    b.extra<ifaddrmsg>()->ifa_family = AF_INET;
    AddressDump d{ifindex, &out};
    return dump(fd, b.done(), onAddress, &d);
}

bool routes(int fd, int ifindex, std::vector<Ipv4Route>& out) {
    out.clear();
    Builder b(RTM_GETROUTE, NLM_F_DUMP);
    b.header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    b.extra<rtmsg>()->rtm_family = AF_INET;
    RouteDump d{ifindex, &out};
    return dump(fd, b.done(), onRoute, &d);
}

bool transmitDropped(int fd, int ifindex, uint64_t& out) {
    Builder b(RTM_GETLINK, 0);
    auto* ifi = b.extra<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    LinkStats d{ifindex};
    if (!dump(fd, b.done(), onLink, &d) || !d.found) return false;
    out = d.txDropped;
    return true;
}

int defaultRouteInterface(int fd) {
    Builder b(RTM_GETROUTE, NLM_F_DUMP);
    b.header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    b.extra<rtmsg>()->rtm_family = AF_INET;
    DefaultRouteDump d;
    if (!dump(fd, b.done(), onDefaultRoute, &d)) return -1;
    return d.ifindex;
}

}  // namespace corvan::platform::nl
