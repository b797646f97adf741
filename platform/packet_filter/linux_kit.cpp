#include "platform/packet_filter/linux_kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "platform/load_priority.h"
#include "platform/packet_filter/netlink.h"
#include "platform/packet_filter/offload.h"
#include "platform/short_lock.h"

namespace corvan::platform {

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kSlot = 2048;  // for draining frames that are not ours
constexpr size_t kEthHeader = 14;
constexpr size_t kVnetHeader = sizeof(offload::VnetHeader);

std::string errnoText(int e) { return std::strerror(e); }

std::string needsRoot(int e) {
    return e == EPERM || e == EACCES ? " (the Linux packet-filter kit needs root: CAP_NET_ADMIN and CAP_NET_RAW)"
                                     : "";
}

bool isControlEtherType(uint16_t type) {
    return type == 0x0806 || type == 0x8863 || type == 0x8864 || type == 0x888E;
}

uint16_t etherTypeOf(const uint8_t* frame, size_t size) {
    return size < kEthHeader ? 0 : uint16_t(frame[12] << 8 | frame[13]);
}

// ethtool's legacy get/set of one offload.
struct Offload {
    uint32_t get, set;
    bool saved = false;
    uint32_t value = 0;
};

bool ethtoolValue(int fd, const std::string& name, uint32_t cmd, uint32_t& value) {
    ethtool_value ev{};
    ev.cmd = cmd;
    ev.data = value;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&ev);
    if (ioctl(fd, SIOCETHTOOL, &ifr) < 0) return false;
    value = ev.data;
    return true;
}

// Forks the process that gives W back when this one dies without releasing.
// The child uses only system calls on buffers built before the fork.
pid_t startRestorer(const std::vector<nl::Message>& steps, int& pipeWrite) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(s, &ignore, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        dup2(p[0], 3);
        close_range(4, ~0U, 0);  // the TAP devices must close with the parent
        char c;
        for (;;) {
            const ssize_t n = read(3, &c, 1);
            if (n == 1 && c == 'D') _exit(0);  // released in order: nothing to do
            if (n == 0) break;                 // the parent is gone
            if (n < 0 && errno != EINTR) break;
        }
        const int fd = nl::openSocket();
        if (fd >= 0)
            for (const auto& step : steps) nl::request(fd, step);
        _exit(0);
    }
    close(p[0]);
    pipeWrite = p[1];
    return pid;
}

void stopRestorer(pid_t pid, int& pipeWrite) {
    if (pipeWrite >= 0) {
        const char done = 'D';
        (void)!write(pipeWrite, &done, 1);
        close(pipeWrite);
        pipeWrite = -1;
    }
    if (pid <= 0) return;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

bool completeIpv4Checksum(uint8_t* f, size_t size) {
    if (etherTypeOf(f, size) != 0x0800 || size < kEthHeader + 20) return false;
    uint8_t* ip = f + kEthHeader;
    const size_t ihl = size_t(ip[0] & 15) * 4;
    const size_t total = size_t(ip[2]) << 8 | ip[3];
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl || kEthHeader + total > size) return false;
    if ((uint16_t(ip[6] << 8 | ip[7]) & 0x3fff) != 0) return false;  // a fragment has no whole segment
    const uint8_t protocol = ip[9];
    size_t checksumAt;
    if (protocol == 6)
        checksumAt = 16;
    else if (protocol == 17)
        checksumAt = 6;
    else
        return false;
    uint8_t* l4 = ip + ihl;
    const size_t length = total - ihl;
    if (length < checksumAt + 2) return false;
    l4[checksumAt] = l4[checksumAt + 1] = 0;
    uint64_t sum = 0;
    for (int i = 12; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];  // addresses
    sum += protocol;
    sum += length;
    for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(l4[i]) << 8 | l4[i + 1];
    if (length & 1) sum += uint32_t(l4[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t checksum = uint16_t(~sum);
    if (protocol == 17 && checksum == 0) checksum = 0xffff;
    l4[checksumAt] = uint8_t(checksum >> 8);
    l4[checksumAt + 1] = uint8_t(checksum);
    return true;
}

// ---------------------------------------------------------------- state

struct LinuxPacketFilter::Managed {
    std::string name;
    int ifindex = 0;
    uint8_t mac[6] = {};
    uint32_t mtu = 0;
    uint32_t generation = 1;
    std::atomic<bool> live{false};

    std::string tapName;
    int tapIndex = 0;
    int tapFd = -1;
    bool udpTrains = false;  // the TAP takes and hands over UDP trains
    std::string bridgeName;
    int bridgeIndex = 0;
    int rxFd = -1, txFd = -1, wakeFd = -1;
    int trainFd = -1;         // sends with a virtio-net header: merged runs to W
    bool wireTrains = false;  // sendBatchToAdapter merges runs (trainFd open)
    std::vector<nl::Ipv4Address> addresses;
    std::vector<nl::Ipv4Route> routes;
    Offload offloads[3] = {{ETHTOOL_GGRO, ETHTOOL_SGRO}, {ETHTOOL_GGSO, ETHTOOL_SGSO}, {ETHTOOL_GTSO, ETHTOOL_STSO}};
    pid_t restorer = -1;
    int restorerPipe = -1;

    std::atomic<uint32_t> mode{kModePass};
    std::atomic<bool> stop{false};
    std::thread io;
    ShortLock mutex;  // queue and notifier
    // Each frame in the block the reader takes it in: the side in the
    // device flags, the length, the frame.
    std::deque<std::unique_ptr<PacketBlock>> queue;
    // Blocks the readers are done with (or gave in exchange), reused by the
    // pump so queueing a frame does not allocate.
    std::vector<std::unique_ptr<PacketBlock>> spare;
    PacketNotifier notifier;
};

struct LinuxPacketFilter::Shared {
    // Operations on an adapter hold it shared, so release cannot close the
    // adapter's descriptors while a send is using them.
    mutable std::shared_mutex mutex;
    std::vector<std::unique_ptr<Managed>> adapters;
    bool open = false;
    std::string error;
    PacketNotifier listChange, wan;
    std::atomic<uint64_t> oversize{0}, queueDropped{0}, controlDropped{0}, offloadDropped{0};
    // What the packet sockets reported dropped so far (each report resets
    // the socket's count).
    mutable std::atomic<uint64_t> wireDropped{0};
    int netlinkFd = -1;
    int netlinkWake = -1;
    std::thread watcher;
    std::atomic<bool> stopWatcher{false};

    Managed* find(AdapterHandle h) const {
        if (!open || h.index >= adapters.size()) return nullptr;
        Managed* m = adapters[h.index].get();
        return m->live && m->generation == h.generation ? m : nullptr;
    }
};

// ---------------------------------------------------------------- set-up and release

namespace {

// The steps that give W back, in order; the restorer keeps a copy.
template <typename M>
std::vector<nl::Message> restoreSteps(const M& m) {
    std::vector<nl::Message> steps;
    for (const auto& a : m.addresses) steps.push_back(nl::addAddress(m.ifindex, a));
    for (const auto& r : m.routes) steps.push_back(nl::addRoute(m.ifindex, r, true));
    steps.push_back(nl::setMaster(m.ifindex, 0));
    if (m.bridgeIndex) steps.push_back(nl::deleteLink(m.bridgeIndex));
    return steps;
}

template <typename M>
void restoreOffloads(int ioctlFd, M& m) {
    for (auto& o : m.offloads)
        if (o.saved) {
            uint32_t v = o.value;
            ethtoolValue(ioctlFd, m.name, o.set, v);
            o.saved = false;
        }
}

template <typename M>
void closeFds(M& m) {
    for (int* fd : {&m.tapFd, &m.rxFd, &m.txFd, &m.trainFd, &m.wakeFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// Gives W back: T closes (its addresses and routes go with it), then W gets
// its own back and leaves the bridge, which is deleted.
template <typename M>
void giveBack(M& m, int netlinkFd, int ioctlFd) {
    if (m.tapFd >= 0) {
        close(m.tapFd);
        m.tapFd = -1;
    }
    if (m.restorer > 0) {
        for (const auto& step : restoreSteps(m)) nl::request(netlinkFd, step);
    } else if (m.bridgeIndex) {
        nl::request(netlinkFd, nl::deleteLink(m.bridgeIndex));  // made here, W untouched
    }
    restoreOffloads(ioctlFd, m);
    closeFds(m);
    stopRestorer(m.restorer, m.restorerPipe);
    m.restorer = -1;
}

template <typename M>
std::string setUp(M& m, uint32_t decrement, int netlinkFd, int ioctlFd) {
    const std::string what = "packet filter: " + m.name + ": ";
    m.ifindex = int(if_nametoindex(m.name.c_str()));
    if (!m.ifindex) return what + "no such interface";
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, m.name.c_str(), IFNAMSIZ - 1);
    if (ioctl(ioctlFd, SIOCGIFHWADDR, &ifr) < 0) return what + errnoText(errno);
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return what + "not an Ethernet interface";
    std::memcpy(m.mac, ifr.ifr_hwaddr.sa_data, 6);
    if (ioctl(ioctlFd, SIOCGIFMTU, &ifr) < 0) return what + errnoText(errno);
    m.mtu = uint32_t(ifr.ifr_mtu);
    if (std::min<uint32_t>(m.mtu, 1500) < decrement + 576) return what + "MTU too small for the decrement";

    // The wire side: one socket takes every frame, one sends.
    m.rxFd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (m.rxFd < 0) return what + "packet socket: " + errnoText(errno) + needsRoot(errno);
    const int one = 1, bufferSize = 8 << 20;
    setsockopt(m.rxFd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // Frames from W come with a virtio-net header too: a virtual wire (veth)
    // hands over its peer's large TCP segments and open checksums as they are.
    if (setsockopt(m.rxFd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0)
        return what + "packet socket header: " + errnoText(errno);
    setsockopt(m.rxFd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = m.ifindex;
    if (bind(m.rxFd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) return what + "bind: " + errnoText(errno);
    m.txFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ll.sll_protocol = 0;  // sends only
    if (m.txFd < 0 || bind(m.txFd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0)
        return what + "packet socket: " + errnoText(errno);
    setsockopt(m.txFd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof bufferSize);
    // What the engine sends to W goes through one that takes a virtio-net
    // header: a flow's segments and datagrams leave as one large segment or
    // train, cut by W's card (or by the kernel for it) as the stack's own
    // would be. Without it every frame goes on its own.
    m.trainFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    m.wireTrains = m.trainFd >= 0 && setsockopt(m.trainFd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0 &&
                   bind(m.trainFd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
    if (m.wireTrains) setsockopt(m.trainFd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof bufferSize);
    m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.wakeFd < 0) return what + "eventfd: " + errnoText(errno);

    // The stack side: a TAP device with W's MAC and a smaller MTU.
    m.tapName = "cvt" + std::to_string(m.ifindex);
    m.tapFd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m.tapFd < 0) return what + "/dev/net/tun: " + errnoText(errno) + needsRoot(errno);
    ifreq tap{};
    tap.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(tap.ifr_name, m.tapName.c_str(), IFNAMSIZ - 1);
    if (ioctl(m.tapFd, TUNSETIFF, &tap) < 0) return what + "TAP device: " + errnoText(errno) + needsRoot(errno);
    // Every read and write carries a virtio-net header; the stack may leave
    // checksums open and hand over large TCPv4 segments and, where the kernel
    // has UDP segmentation (6.2 on), trains of UDP datagrams, which the pump
    // cuts. With it the pump writes a flow's small datagrams as trains too.
    const int vnetSize = int(kVnetHeader);
    if (ioctl(m.tapFd, TUNSETVNETHDRSZ, &vnetSize) < 0) return what + "TAP header size: " + errnoText(errno);
    constexpr unsigned long kUso4 = 0x20, kUso6 = 0x40;  // TUN_F_USO4, TUN_F_USO6: both or neither
    m.udpTrains = ioctl(m.tapFd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | kUso4 | kUso6) == 0;
    if (!m.udpTrains && ioctl(m.tapFd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) < 0)
        return what + "TAP offloads: " + errnoText(errno);
    m.tapName = tap.ifr_name;
    ifreq set{};
    std::strncpy(set.ifr_name, m.tapName.c_str(), IFNAMSIZ - 1);
    set.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(set.ifr_hwaddr.sa_data, m.mac, 6);
    if (ioctl(ioctlFd, SIOCSIFHWADDR, &set) < 0) return what + "TAP address: " + errnoText(errno);
    // The stack never makes a frame the block cannot hold, even on a jumbo wire.
    set.ifr_mtu = int(std::min<uint32_t>(m.mtu, 1500) - decrement);
    if (ioctl(ioctlFd, SIOCSIFMTU, &set) < 0) return what + "TAP MTU: " + errnoText(errno);
    // The device's queue to the pump holds what the stack sends while the
    // pump is away (a scheduler slice on a busy machine): the kernel's 500
    // frames last 10 ms of a 50,000 per second stream of small datagrams.
    set.ifr_qlen = int(LinuxPacketFilter::kTapQueueLength);
    if (ioctl(ioctlFd, SIOCSIFTXQLEN, &set) < 0) return what + "TAP queue length: " + errnoText(errno);
    if (ioctl(ioctlFd, SIOCGIFFLAGS, &set) < 0) return what + errnoText(errno);
    set.ifr_flags = short(set.ifr_flags | IFF_UP);
    if (ioctl(ioctlFd, SIOCSIFFLAGS, &set) < 0) return what + "TAP up: " + errnoText(errno);
    m.tapIndex = int(if_nametoindex(m.tapName.c_str()));

    if (!nl::addresses(netlinkFd, m.ifindex, m.addresses) || !nl::routes(netlinkFd, m.ifindex, m.routes))
        return what + "reading addresses and routes: " + errnoText(errno);

    // The bridge that keeps the kernel's stack off W's frames.
    m.bridgeName = "cvb" + std::to_string(m.ifindex);
    if (int rc = nl::request(netlinkFd, nl::createBridge(m.bridgeName)); rc < 0)
        return what + "bridge " + m.bridgeName + ": " + errnoText(-rc) +
               (rc == -EEXIST ? " (the interface is already managed)" : needsRoot(-rc));
    m.bridgeIndex = int(if_nametoindex(m.bridgeName.c_str()));
    if (!m.bridgeIndex) return what + "bridge vanished";

    // From here on W changes: first the restorer, then the changes.
    m.restorer = startRestorer(restoreSteps(m), m.restorerPipe);
    if (m.restorer < 0) return what + "restorer: " + errnoText(errno);
    for (auto& o : m.offloads) {
        // GRO stays off, so the engine sees W's frames as they came; W keeps
        // its segmentation for the trains sent to it.
        if (m.wireTrains && o.set != ETHTOOL_SGRO) continue;
        uint32_t v = 0;
        if (!ethtoolValue(ioctlFd, m.name, o.get, v)) continue;
        o.saved = true;
        o.value = v;
        uint32_t off = 0;
        ethtoolValue(ioctlFd, m.name, o.set, off);
    }
    if (int rc = nl::request(netlinkFd, nl::setMaster(m.ifindex, m.bridgeIndex)); rc < 0)
        return what + "enslaving to " + m.bridgeName + ": " + errnoText(-rc);
    for (const auto& r : m.routes) nl::request(netlinkFd, nl::deleteRoute(m.ifindex, r));
    for (const auto& a : m.addresses)
        if (int rc = nl::request(netlinkFd, nl::deleteAddress(m.ifindex, a)); rc < 0 && rc != -EADDRNOTAVAIL)
            return what + "moving an address: " + errnoText(-rc);
    for (const auto& a : m.addresses)
        if (int rc = nl::request(netlinkFd, nl::addAddress(m.tapIndex, a)); rc < 0 && rc != -EEXIST)
            return what + "address on " + m.tapName + ": " + errnoText(-rc);
    for (const auto& r : m.routes)
        if (int rc = nl::request(netlinkFd, nl::addRoute(m.tapIndex, r, true)); rc < 0)
            return what + "route on " + m.tapName + ": " + errnoText(-rc);

    // Frames that reached the socket before it was bound are not W's.
    uint8_t scratch[kSlot];
    while (recv(m.rxFd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- the pump

namespace {

struct Counters {
    std::atomic<uint64_t>& oversize;
    std::atomic<uint64_t>& queueDropped;
    std::atomic<uint64_t>& controlDropped;
    std::atomic<uint64_t>& offloadDropped;
};

template <typename M>
class Pump {
public:
    Pump(M& m, Counters counters) : m_(m), counters_(counters) {
        staged_.reserve(kBatch);
        spare_.reserve(kBatch);
        for (size_t i = 0; i < kBatch; ++i) {
            arm(wire_[i]);
            msgs_[i].msg_hdr.msg_iov = wire_[i].parts;
            msgs_[i].msg_hdr.msg_iovlen = 3;
        }
    }

    void run() {
        pollfd fds[3] = {{m_.rxFd, POLLIN, 0}, {m_.tapFd, POLLIN, 0}, {m_.wakeFd, POLLIN, 0}};
        while (!m_.stop.load(std::memory_order_acquire)) {
            // A raised pump with nothing to move goes back to normal once its calm has passed.
            int timeout = 500;
            if (const auto calm = priority_.idle(); calm != std::chrono::nanoseconds::max())
                timeout = static_cast<int>(std::min<int64_t>(
                    500, std::chrono::duration_cast<std::chrono::milliseconds>(calm).count() + 1));
            if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
            if (!m_.live.load(std::memory_order_acquire)) break;  // W is gone
            if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) {
                int error = 0;
                socklen_t size = sizeof error;
                getsockopt(m_.rxFd, SOL_SOCKET, SO_ERROR, &error, &size);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fds[2].revents & POLLIN) {
                uint64_t v;
                (void)!read(m_.wakeFd, &v, sizeof v);
            }
            // A pump that moves a sustained load runs above normal threads.
            LoadPriority::Period period(priority_);
            bool notify = false;
            // A bounded number of batches per side per wake-up keeps both directions moving.
            for (int round = 0; round < 8; ++round) {
                const bool moreWire = (fds[0].revents & POLLIN) && fromWire(notify);
                const bool moreStack = (fds[1].revents & POLLIN) && fromStack(notify);
                flushToWire();
                if (!moreWire && !moreStack) break;
            }
            if (notify) {
                PacketNotifier n;
                {
                    std::lock_guard lock(m_.mutex);
                    n = m_.notifier;
                }
                if (n) n();
            }
        }
    }

private:
    // Where one frame from W is read to: its virtio-net header, then the
    // frame straight into a block, so an ordinary frame is queued for the
    // readers as it came, then room for the rest of a large segment.
    struct Slot {
        offload::VnetHeader header;
        std::unique_ptr<PacketBlock> block;
        iovec parts[3];
        uint8_t rest[offload::kMaxGsoFrame - kMaxFrameSize];
    };

    void arm(Slot& slot) {
        slot.block = takeSpare();
        slot.parts[0] = {&slot.header, kVnetHeader};
        slot.parts[1] = {slot.block->frame, kMaxFrameSize};
        slot.parts[2] = {slot.rest, sizeof slot.rest};
    }

    // Reads one batch from W; true when the batch was full (more may wait).
    bool fromWire(bool& notify) {
        const int n = recvmmsg(m_.rxFd, msgs_, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n <= 0) return false;
        notify_ = &notify;
        for (int i = 0; i < n; ++i) {
            if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) {
                counters_.oversize.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            received(wire_[i], msgs_[i].msg_len);
        }
        coalescer_.flush();  // before the slots are read into again
        deliver();
        return size_t(n) == kBatch;
    }

    // A frame from W read into `slot` with its virtio-net header (`size`
    // bytes in all). An ordinary frame is complete in the slot's block: in
    // mode 3 the block itself is queued and the slot takes another. A large
    // segment is gathered in one piece and cut.
    void received(Slot& slot, size_t size) {
        const uint32_t side = kFromNetwork;
        const size_t length = size >= kVnetHeader ? size - kVnetHeader : 0;
        const offload::VnetHeader& h = slot.header;
        if ((h.gsoType & ~offload::kGsoEcn) != offload::kGsoNone || length > kMaxFrameSize) {
            std::memcpy(gather_, &h, kVnetHeader);
            std::memcpy(gather_ + kVnetHeader, slot.block->frame, std::min(length, kMaxFrameSize));
            if (length > kMaxFrameSize)
                std::memcpy(gather_ + kVnetHeader + kMaxFrameSize, slot.rest, length - kMaxFrameSize);
            split(side, gather_, size);
            return;
        }
        if (length < kEthHeader ||
            ((h.flags & offload::kNeedsChecksum) &&
             !offload::completeChecksum(slot.block->frame, length, h.checksumStart, h.checksumOffset))) {
            counters_.offloadDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (m_.mode.load(std::memory_order_acquire) != kModeIntercept) {
            handle(side, slot.block->frame, length, *notify_);  // stays in the slot until the batch is done
            return;
        }
        writeHeader(*slot.block, side, length);
        staged_.push_back(std::move(slot.block));
        *notify_ = true;
        arm(slot);
        if (staged_.size() >= kBatch) deliver();
    }

    // A frame with its virtio-net header, cut into frames if large, with
    // open checksums completed, each handled in turn.
    void split(uint32_t side, uint8_t* data, size_t size) {
        const auto sink = side == kFromStack ? &Pump::stackFrame : &Pump::wireFrame;
        switch (offload::splitOffloaded(data, size, sink, this)) {
            case offload::SplitResult::Ok:
                break;
            case offload::SplitResult::Oversize:
                counters_.oversize.fetch_add(1, std::memory_order_relaxed);
                break;
            case offload::SplitResult::Malformed:
                counters_.offloadDropped.fetch_add(1, std::memory_order_relaxed);
                break;
        }
    }
    static void stackFrame(void* pump, const uint8_t* frame, size_t size) {
        auto* self = static_cast<Pump*>(pump);
        if (size >= kEthHeader) self->handle(kFromStack, frame, size, *self->notify_);
    }
    // A piece cut from a large segment lives only during this call: one the
    // coalescer took is written before the next piece is cut over it.
    static void wireFrame(void* pump, const uint8_t* frame, size_t size) {
        auto* self = static_cast<Pump*>(pump);
        if (size < kEthHeader) return;
        self->handle(kFromNetwork, frame, size, *self->notify_);
        self->coalescer_.flush();
    }

    bool fromStack(bool& notify) {
        notify_ = &notify;
        for (size_t i = 0; i < kBatch; ++i) {
            const ssize_t n = read(m_.tapFd, tapBuffer_, sizeof tapBuffer_);
            if (n < 0) {
                deliver();
                return false;
            }
            split(kFromStack, tapBuffer_, size_t(n));
        }
        deliver();
        return true;
    }

    void handle(uint32_t side, const uint8_t* frame, size_t length, bool& notify) {
        const uint32_t mode = m_.mode.load(std::memory_order_acquire);
        if (mode == kModeIntercept) {
            // Staged here and queued a batch at a time, so the reader taking
            // frames and the pump seldom meet at the queue's lock.
            std::unique_ptr<PacketBlock> block = takeSpare();
            writeHeader(*block, side, length);
            std::memcpy(block->frame, frame, length);
            staged_.push_back(std::move(block));
            notify = true;
            if (staged_.size() >= kBatch) deliver();
            return;
        }
        if (mode == kModePassControl && !isControlEtherType(etherTypeOf(frame, length))) {
            counters_.controlDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (side == kFromNetwork) {
            coalescer_.add(frame, length);  // written when the batch from W is done
        } else {
            std::memcpy(tx_[txCount_], frame, length);
            txIov_[txCount_] = {tx_[txCount_], length};
            txMsgs_[txCount_] = {};
            txMsgs_[txCount_].msg_hdr.msg_iov = &txIov_[txCount_];
            txMsgs_[txCount_].msg_hdr.msg_iovlen = 1;
            if (++txCount_ == kBatch) flushToWire();
        }
    }

    // A block for the next frame: one the readers gave back, or a new one.
    std::unique_ptr<PacketBlock> takeSpare() {
        if (spare_.empty()) return std::make_unique<PacketBlock>(PacketBlock::ForOverwrite{});
        std::unique_ptr<PacketBlock> block = std::move(spare_.back());
        spare_.pop_back();
        return block;
    }

    // The kit header of a frame of `length` bytes from `side`; a block that
    // comes back from the engine may carry anything there.
    static void writeHeader(PacketBlock& block, uint32_t side, size_t length) {
        block.deviceFlags = side;
        block.length = uint32_t(length);
        block.flags = 0;
        std::memset(block.reserved, 0, sizeof block.reserved);
    }

    // Queues the staged frames under one lock and takes back the blocks the
    // readers are done with.
    void deliver() {
        if (staged_.empty()) return;
        std::lock_guard lock(m_.mutex);
        for (auto& block : staged_) {
            if (m_.queue.size() >= LinuxPacketFilter::kQueueLimit) {
                counters_.queueDropped.fetch_add(1, std::memory_order_relaxed);
                if (spare_.size() < kBatch) spare_.push_back(std::move(block));
                continue;
            }
            m_.queue.push_back(std::move(block));
        }
        staged_.clear();
        while (spare_.size() < kBatch && !m_.spare.empty()) {
            spare_.push_back(std::move(m_.spare.back()));
            m_.spare.pop_back();
        }
    }

    void flushToWire() {
        size_t sent = 0;
        while (sent < txCount_) {
            const int n = sendmmsg(m_.txFd, txMsgs_ + sent, unsigned(txCount_ - sent), 0);
            if (n <= 0) break;  // a frame the device refuses is lost, as on a wire
            sent += size_t(n);
        }
        txCount_ = 0;
    }

    static void writeToStack(void* pump, const iovec* parts, size_t count, size_t) {
        (void)!writev(static_cast<Pump*>(pump)->m_.tapFd, parts, int(count));
    }

    M& m_;
    LoadPriority priority_;
    Counters counters_;
    bool* notify_ = nullptr;
    std::vector<std::unique_ptr<PacketBlock>> staged_, spare_;
    offload::StackCoalescer coalescer_{&Pump::writeToStack, this, m_.udpTrains};
    // Room for a large segment in every slot: pages a batch never fills are
    // never touched.
    Slot wire_[kBatch];
    mmsghdr msgs_[kBatch] = {};
    // The stack hands over large segments most of the time: read whole,
    // cut into blocks.
    uint8_t tapBuffer_[kVnetHeader + offload::kMaxGsoFrame];
    uint8_t gather_[kVnetHeader + offload::kMaxGsoFrame];  // a large segment from W in one piece
    uint8_t tx_[kBatch][kMaxFrameSize];
    iovec txIov_[kBatch];
    mmsghdr txMsgs_[kBatch] = {};
    size_t txCount_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- the kit

LinuxPacketFilter::LinuxPacketFilter(LinuxKitOptions options)
    : shared_(std::make_shared<Shared>()),
      mtuDecrement_(options.mtuDecrement ? *options.mtuDecrement : readMtuDecrement()) {
    Shared& s = *shared_;
    if (options.interfaces.empty()) {
        s.error = "packet filter: no interface to manage";
        return;
    }
    const int ioctlFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    s.netlinkFd = nl::openSocket();
    if (ioctlFd < 0 || s.netlinkFd < 0) {
        s.error = "packet filter: " + errnoText(errno);
        if (ioctlFd >= 0) close(ioctlFd);
        return;
    }
    std::set<int> ours;
    for (const auto& name : options.interfaces) {
        auto m = std::make_unique<Managed>();
        m->name = name;
        s.error = setUp(*m, mtuDecrement_, s.netlinkFd, ioctlFd);
        if (m->tapIndex) ours.insert(m->tapIndex);
        if (m->bridgeIndex) ours.insert(m->bridgeIndex);
        s.adapters.push_back(std::move(m));
        if (!s.error.empty()) break;
    }
    if (!s.error.empty()) {
        // A failed start leaves every W as it was.
        for (auto it = s.adapters.rbegin(); it != s.adapters.rend(); ++it) giveBack(**it, s.netlinkFd, ioctlFd);
        s.adapters.clear();
        close(ioctlFd);
        return;
    }
    close(ioctlFd);
    s.open = true;
    Counters counters{s.oversize, s.queueDropped, s.controlDropped, s.offloadDropped};
    for (auto& m : s.adapters) {
        m->live = true;
        Managed* raw = m.get();
        m->io = std::thread([raw, counters] {
            // "cvp <W>", cut to the kernel's 15 characters, for top -H and perf.
            pthread_setname_np(pthread_self(), ("cvp " + raw->name).substr(0, 15).c_str());
            auto pump = std::make_unique<Pump<Managed>>(*raw, counters);
            pump->run();
        });
    }

    // Links that come and go change the adapter list; point-to-point ones are WAN links.
    s.netlinkWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int events = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK;
    if (events < 0 || bind(events, reinterpret_cast<sockaddr*>(&groups), sizeof groups) < 0) {
        if (events >= 0) close(events);
        return;  // the kit works without change events
    }
    std::set<int> known;
    if (struct if_nameindex* all = if_nameindex()) {
        for (struct if_nameindex* i = all; i->if_index; ++i) known.insert(int(i->if_index));
        if_freenameindex(all);
    }
    Shared* sp = shared_.get();
    s.watcher = std::thread([sp, events, known, ours]() mutable {
        std::vector<uint8_t> buffer(MNL_SOCKET_BUFFER_SIZE);
        pollfd fds[2] = {{events, POLLIN, 0}, {sp->netlinkWake, POLLIN, 0}};
        while (!sp->stopWatcher.load(std::memory_order_acquire)) {
            if (poll(fds, 2, 500) <= 0 || !(fds[0].revents & POLLIN)) continue;
            const ssize_t n = recv(events, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            bool listChanged = false, wanChanged = false;
            int left = int(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, left);
                 h = mnl_nlmsg_next(h, &left)) {
                if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
                const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(h));
                if (ours.count(ifi->ifi_index)) continue;
                const bool gone = h->nlmsg_type == RTM_DELLINK;
                const bool changed = gone ? known.erase(ifi->ifi_index) > 0 : known.insert(ifi->ifi_index).second;
                if (!changed) continue;
                listChanged = true;
                if (ifi->ifi_type == ARPHRD_PPP) wanChanged = true;
                if (gone) {
                    std::shared_lock lock(sp->mutex);
                    for (auto& m : sp->adapters)
                        if (m->ifindex == ifi->ifi_index) m->live = false;
                }
            }
            PacketNotifier list, wan;
            {
                std::shared_lock lock(sp->mutex);
                list = sp->listChange;
                wan = sp->wan;
            }
            if (listChanged && list) list();
            if (wanChanged && wan) wan();
        }
        close(events);
    });
}

LinuxPacketFilter::~LinuxPacketFilter() { release(); }

void LinuxPacketFilter::release() {
    Shared& s = *shared_;
    std::vector<std::unique_ptr<Managed>> adapters;
    {
        std::unique_lock lock(s.mutex);
        s.open = false;
        adapters.swap(s.adapters);
    }
    s.stopWatcher = true;
    if (s.netlinkWake >= 0) {
        const uint64_t one = 1;
        (void)!write(s.netlinkWake, &one, sizeof one);
    }
    if (s.watcher.joinable()) s.watcher.join();
    if (s.netlinkWake >= 0) close(s.netlinkWake);
    s.netlinkWake = -1;
    const int ioctlFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto it = adapters.rbegin(); it != adapters.rend(); ++it) {
        Managed& m = **it;
        m.stop = true;
        const uint64_t one = 1;
        (void)!write(m.wakeFd, &one, sizeof one);
        if (m.io.joinable()) m.io.join();
        giveBack(m, s.netlinkFd, ioctlFd);
    }
    if (ioctlFd >= 0) close(ioctlFd);
    if (s.netlinkFd >= 0) close(s.netlinkFd);
    s.netlinkFd = -1;
}

std::string LinuxPacketFilter::tapName(AdapterHandle h) const {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    return m ? m->tapName : std::string();
}

bool LinuxPacketFilter::isOpen() const {
    std::shared_lock lock(shared_->mutex);
    return shared_->open;
}

std::optional<uint32_t> LinuxPacketFilter::version() const {
    if (!isOpen()) return std::nullopt;
    return kPacketFilterVersion;
}

bool LinuxPacketFilter::isLoaded() const { return isOpen(); }

std::string LinuxPacketFilter::openError() const {
    std::shared_lock lock(shared_->mutex);
    return shared_->error;
}

bool LinuxPacketFilter::adapterList(std::vector<AdapterInfo>& out) {
    std::shared_lock lock(shared_->mutex);
    if (!shared_->open) return false;
    out.clear();
    for (size_t i = 0; i < shared_->adapters.size(); ++i) {
        const Managed& m = *shared_->adapters[i];
        if (!m.live) continue;
        AdapterInfo info;
        info.name = m.name;
        info.handle = {uint32_t(i), m.generation};
        std::memcpy(info.mac, m.mac, 6);
        info.mtu = m.mtu;
        out.push_back(std::move(info));
    }
    return true;
}

bool LinuxPacketFilter::setPacketEvent(AdapterHandle h, PacketNotifier notifier) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m) return false;
    std::lock_guard queueLock(m->mutex);
    m->notifier = std::move(notifier);
    return true;
}

bool LinuxPacketFilter::setAdapterMode(AdapterHandle h, uint32_t mode) {
    if (mode != kModePass && mode != kModeIntercept && mode != kModePassControl) return false;
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m) return false;
    m->mode.store(mode, std::memory_order_release);
    return true;
}

bool LinuxPacketFilter::readPacket(AdapterHandle h, PacketBlock& block) {
    PacketBlock* one = &block;
    return readBatch(h, &one, 1) == 1;
}

// Up to `count` queued frames under one hold of the adapter table and of the
// adapter's queue: `take` gets each frame's block in turn and returns the
// block that goes to the spares (the same one, emptied, or one in exchange).
template <typename Take>
size_t LinuxPacketFilter::takeQueued(AdapterHandle h, size_t count, Take take) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m) return 0;
    std::lock_guard queueLock(m->mutex);
    size_t read = 0;
    for (; read < count && !m->queue.empty(); ++read) {
        std::unique_ptr<PacketBlock> spare = take(read, std::move(m->queue.front()));
        m->queue.pop_front();
        if (spare && m->spare.size() < kSpareLimit) m->spare.push_back(std::move(spare));
    }
    return read;
}

size_t LinuxPacketFilter::readBatch(AdapterHandle h, PacketBlock* const* blocks, size_t count) {
    return takeQueued(h, count, [blocks](size_t i, std::unique_ptr<PacketBlock> queued) {
        std::memcpy(blocks[i], queued.get(),
                    kPacketHeaderSize + std::min<size_t>(queued->length, kMaxFrameSize));
        return queued;
    });
}

size_t LinuxPacketFilter::exchangeBatch(AdapterHandle h, std::unique_ptr<PacketBlock>* const* slots,
                                        size_t count) {
    return takeQueued(h, count, [slots](size_t i, std::unique_ptr<PacketBlock> queued) {
        return std::exchange(*slots[i], std::move(queued));
    });
}

namespace {

// Waits before the n-th new try of a frame a full device refused: two yields,
// then sleeps of 20, 40, ... 320 µs (about 0.6 ms in all).
constexpr unsigned kFullWaits = 7;
void waitForRoom(unsigned n) {
    if (n < 2) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20u << std::min(n - 2, 4u)));
}

}  // namespace

bool LinuxPacketFilter::sendToAdapter(AdapterHandle h, const PacketBlock& block) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m || block.length < kEthHeader || block.length > kMaxFrameSize) return false;
    return send(m->txFd, block.frame, block.length, 0) == ssize_t(block.length);
}

namespace {

// Frames, and merged runs with their virtio-net header, for a packet socket:
// sent a batch at a time with sendmmsg, in the order given.
class WireBatch {
public:
    WireBatch(int fd, bool vnet) : fd_(fd), vnet_(vnet) {}
    WireBatch(const WireBatch&) = delete;
    WireBatch& operator=(const WireBatch&) = delete;

    void add(const uint8_t* frame, size_t size) {
        static const offload::VnetHeader none{};
        const iovec parts[2] = {{const_cast<offload::VnetHeader*>(&none), kVnetHeader},
                                {const_cast<uint8_t*>(frame), size}};
        if (vnet_)
            push(parts, 2, 1);
        else
            push(parts + 1, 1, 1);
    }
    // A StackCoalescer's sink: the header and, of a merged run, the headers
    // it made are copied, as the coalescer reuses their room.
    static void write(void* batch, const iovec* parts, size_t count, size_t frames) {
        static_cast<WireBatch*>(batch)->push(parts, count, frames);
    }
    // Sends what waits; the frames sent in all.
    size_t flush();

private:
    static constexpr size_t kParts = 512;
    struct Heads {
        offload::VnetHeader vnet;
        uint8_t bytes[14 + 60 + 60];
    };

    void push(const iovec* parts, size_t count, size_t frames) {
        if (n_ == kBatch || used_ + count > kParts) flush();
        iovec* iov = parts_ + used_;
        std::copy(parts, parts + count, iov);
        if (vnet_) {
            std::memcpy(&heads_[n_].vnet, parts[0].iov_base, kVnetHeader);
            iov[0].iov_base = &heads_[n_].vnet;
            if (frames > 1 && parts[1].iov_len <= sizeof heads_[n_].bytes) {
                std::memcpy(heads_[n_].bytes, parts[1].iov_base, parts[1].iov_len);
                iov[1].iov_base = heads_[n_].bytes;
            }
        }
        msgs_[n_] = {};
        msgs_[n_].msg_hdr.msg_iov = iov;
        msgs_[n_].msg_hdr.msg_iovlen = count;
        frames_[n_] = frames;
        used_ += count;
        ++n_;
    }

    int fd_;
    bool vnet_;
    size_t n_ = 0, used_ = 0, sent_ = 0;
    mmsghdr msgs_[kBatch];
    size_t frames_[kBatch];
    Heads heads_[kBatch];
    iovec parts_[kParts];
};

size_t WireBatch::flush() {
    // sendmmsg stops at the first message it cannot send. A full device or
    // receive backlog (ENOBUFS) did not take it: it is sent again once the
    // backlog drained, which the softirq that drains it may need this
    // processor for, so the sender yields and then sleeps a little longer
    // each time. A device that stays full for about a millisecond loses it,
    // as a wire would.
    size_t done = 0;
    unsigned waits = 0;
    while (done < n_) {
        const int r = sendmmsg(fd_, msgs_ + done, unsigned(n_ - done), 0);
        if (r > 0) {
            for (size_t i = done; i < done + size_t(r); ++i) sent_ += frames_[i];
            done += size_t(r);
            waits = 0;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == ENOBUFS || errno == EAGAIN) && waits < kFullWaits) {
            waitForRoom(waits++);
        } else {
            ++done;
            waits = 0;
        }
    }
    n_ = used_ = 0;
    return sent_;
}

}  // namespace

size_t LinuxPacketFilter::sendBatchToAdapter(AdapterHandle h, const PacketBlock* const* blocks, size_t count) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m) return 0;
    WireBatch batch(m->wireTrains ? m->trainFd : m->txFd, m->wireTrains);
    auto valid = [](const PacketBlock& b) { return b.length >= kEthHeader && b.length <= kMaxFrameSize; };
    if (m->wireTrains) {
        offload::StackCoalescer coalescer(&WireBatch::write, &batch, true);
        for (size_t i = 0; i < count; ++i)
            if (valid(*blocks[i])) coalescer.add(blocks[i]->frame, blocks[i]->length);
        coalescer.flush();
    } else {
        for (size_t i = 0; i < count; ++i)
            if (valid(*blocks[i])) batch.add(blocks[i]->frame, blocks[i]->length);
    }
    return batch.flush();
}

bool LinuxPacketFilter::sendToStack(AdapterHandle h, const PacketBlock& block) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m || block.length < kEthHeader || block.length > kMaxFrameSize) return false;
    offload::VnetHeader none;
    const iovec parts[2] = {{&none, kVnetHeader}, {const_cast<uint8_t*>(block.frame), block.length}};
    return writev(m->tapFd, parts, 2) == ssize_t(kVnetHeader + block.length);
}

size_t LinuxPacketFilter::sendBatchToStack(AdapterHandle h, const PacketBlock* const* blocks, size_t count) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m) return 0;
    struct Writer {
        int fd;
        size_t sent = 0;
    } writer{m->tapFd};
    const auto writeOut = [](void* w, const iovec* parts, size_t n, size_t frames) {
        auto* self = static_cast<Writer*>(w);
        if (writev(self->fd, parts, int(n)) >= 0) self->sent += frames;
    };
    offload::StackCoalescer coalescer(writeOut, &writer, m->udpTrains);
    for (size_t i = 0; i < count; ++i) {
        const PacketBlock& b = *blocks[i];
        if (b.length >= kEthHeader && b.length <= kMaxFrameSize) coalescer.add(b.frame, b.length);
    }
    coalescer.flush();
    return writer.sent;
}

bool LinuxPacketFilter::flushAdapterQueue(AdapterHandle h) {
    std::shared_lock lock(shared_->mutex);
    Managed* m = shared_->find(h);
    if (!m) return false;
    std::lock_guard queueLock(m->mutex);
    m->queue.clear();
    return true;
}

bool LinuxPacketFilter::setAdapterListChangeEvent(PacketNotifier notifier) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->open) return false;
    shared_->listChange = std::move(notifier);
    return true;
}

bool LinuxPacketFilter::setWanEvent(PacketNotifier notifier) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->open) return false;
    shared_->wan = std::move(notifier);
    return true;
}

PacketFilterCounters LinuxPacketFilter::counters() const {
    PacketFilterCounters c;
    const Shared& s = *shared_;
    c.oversizeDropped = s.oversize.load();
    c.queueDropped = s.queueDropped.load();
    c.controlDropped = s.controlDropped.load();
    c.offloadDropped = s.offloadDropped.load();
    // The kernel's counts: the packet sockets' drops, and the TAP devices'
    // (made by this kit, so all of their drops are ours).
    std::shared_lock lock(s.mutex);
    const int fd = s.open ? nl::openSocket() : -1;
    for (const auto& m : s.adapters) {
        tpacket_stats stats{};
        socklen_t size = sizeof stats;
        if (m->rxFd >= 0 && getsockopt(m->rxFd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0)
            s.wireDropped.fetch_add(stats.tp_drops, std::memory_order_relaxed);
        uint64_t dropped = 0;
        if (fd >= 0 && m->tapIndex && nl::transmitDropped(fd, m->tapIndex, dropped)) c.stackReceiveDropped += dropped;
    }
    if (fd >= 0) close(fd);
    c.wireReceiveDropped = s.wireDropped.load(std::memory_order_relaxed);
    return c;
}

std::string defaultRouteInterface(std::string& error) {
    const int fd = nl::openSocket();
    if (fd < 0) {
        error = "route netlink: " + errnoText(errno);
        return {};
    }
    const int index = nl::defaultRouteInterface(fd);
    close(fd);
    char name[IF_NAMESIZE] = {};
    if (index < 0) {
        error = "the kernel's routes could not be read";
    } else if (index == 0) {
        error = "there is no IPv4 default route";
    } else if (!if_indextoname(unsigned(index), name)) {
        error = "the default route's interface " + std::to_string(index) + ": " + errnoText(errno);
    } else {
        return name;
    }
    return {};
}

std::unique_ptr<PacketFilter> openLinuxPacketFilter(const std::vector<std::string>& interfaces) {
    LinuxKitOptions options;
    options.interfaces = interfaces;
    return std::make_unique<LinuxPacketFilter>(std::move(options));
}

}  // namespace corvan::platform
