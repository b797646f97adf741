#include "platform/packet_filter/memory_kit.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <cstring>

namespace corvan::platform::memkit {

namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherArp = 0x0806;
constexpr uint16_t kEtherPppoeDiscovery = 0x8863;
constexpr uint16_t kEtherPppoeSession = 0x8864;
constexpr uint16_t kEtherEapol = 0x888E;
constexpr uint8_t kProtoIcmp = 1;
constexpr size_t kEthHeader = 14;
constexpr size_t kIpHeader = 20;
constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, uint16_t(x >> 16));
    put16(v, uint16_t(x));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

}  // namespace

// ---------------------------------------------------------------- frames

namespace frames {

uint16_t inetChecksum(const uint8_t* data, size_t size, uint32_t initial) {
    uint32_t sum = initial;
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (size & 1) sum += uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

Frame ethernet(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const std::vector<uint8_t>& payload) {
    Frame f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    put16(f, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

namespace {
std::vector<uint8_t> arpBody(uint16_t op, const uint8_t sha[6], uint32_t spa, const uint8_t tha[6], uint32_t tpa) {
    std::vector<uint8_t> b;
    put16(b, 1);
    put16(b, kEtherIpv4);
    b.push_back(6);
    b.push_back(4);
    put16(b, op);
    b.insert(b.end(), sha, sha + 6);
    put32(b, spa);
    b.insert(b.end(), tha, tha + 6);
    put32(b, tpa);
    return b;
}
}  // namespace

Frame arpRequest(const uint8_t srcMac[6], uint32_t srcIp, uint32_t targetIp) {
    const uint8_t zero[6] = {};
    return ethernet(kBroadcast, srcMac, kEtherArp, arpBody(1, srcMac, srcIp, zero, targetIp));
}

std::vector<uint8_t> ipv4(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t id, uint16_t fragField,
                          const uint8_t* payload, size_t size) {
    std::vector<uint8_t> d;
    d.push_back(0x45);
    d.push_back(0);
    put16(d, uint16_t(kIpHeader + size));
    put16(d, id);
    put16(d, fragField);
    d.push_back(64);
    d.push_back(protocol);
    put16(d, 0);
    put32(d, src);
    put32(d, dst);
    uint16_t sum = inetChecksum(d.data(), kIpHeader);
    d[10] = uint8_t(sum >> 8);
    d[11] = uint8_t(sum);
    d.insert(d.end(), payload, payload + size);
    return d;
}

uint16_t etherType(const Frame& frame) { return frame.size() < kEthHeader ? 0 : get16(frame.data() + 12); }

bool isControlFrame(const Frame& frame) {
    switch (etherType(frame)) {
    case kEtherArp:
    case kEtherPppoeDiscovery:
    case kEtherPppoeSession:
    case kEtherEapol: return true;
    default: return false;
    }
}

}  // namespace frames

// ---------------------------------------------------------------- network

void MemoryNetwork::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (dispatch_ == Dispatch::Manual || draining_) return;
    }
    runUntilIdle();
}

size_t MemoryNetwork::runUntilIdle(size_t maxTasks) {
    size_t ran = 0;
    {
        std::lock_guard lock(mutex_);
        if (draining_) return 0;  // the thread that drains will run them
        draining_ = true;
    }
    for (;;) {
        std::function<void()> task;
        {
            // Ending the drain in the same step as finding the queue empty, so
            // a task posted meanwhile by another thread is never left behind.
            std::lock_guard lock(mutex_);
            if (tasks_.empty() || ran >= maxTasks) {
                draining_ = false;
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

// ---------------------------------------------------------------- wire

MemoryWire::MemoryWire(MemoryNetwork& network, WireFaults faults)
    : network_(network), faults_(std::move(faults)), rng_(faults_.seed) {
    if (!faults_.pcapPath.empty()) {
        pcap_ = std::fopen(faults_.pcapPath.c_str(), "wb");
        if (pcap_) {
            // Global header, little-endian: magic, version 2.4, zone, sigfigs, snaplen, Ethernet.
            const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
            uint8_t bytes[24];
            for (int i = 0; i < 6; ++i) storeLe32(bytes + 4 * i, header[i]);
            std::fwrite(bytes, 1, sizeof bytes, pcap_);
        }
    }
}

MemoryWire::~MemoryWire() {
    if (pcap_) std::fclose(pcap_);
}

void MemoryWire::attach(int end, FramePort* port) {
    std::lock_guard lock(mutex_);
    ends_[end & 1] = port;
}

double MemoryWire::draw() {
    // splitmix64: small, fast and the same everywhere.
    uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return double(z >> 11) / double(1ULL << 53);
}

void MemoryWire::writePcap(const Frame& frame) {
    if (!pcap_) return;
    ++pcapClock_;  // one microsecond per frame keeps the file the same on every run
    uint8_t record[16];
    storeLe32(record, uint32_t(pcapClock_ / 1000000));
    storeLe32(record + 4, uint32_t(pcapClock_ % 1000000));
    storeLe32(record + 8, uint32_t(frame.size()));
    storeLe32(record + 12, uint32_t(frame.size()));
    std::fwrite(record, 1, sizeof record, pcap_);
    std::fwrite(frame.data(), 1, frame.size(), pcap_);
    std::fflush(pcap_);
}

void MemoryWire::transmit(int fromEnd, Frame frame) {
    std::vector<std::pair<int, Frame>> out;
    {
        std::lock_guard lock(mutex_);
        const int to = 1 - (fromEnd & 1);
        ++counters_.sent;
        writePcap(frame);
        // Always three draws per frame, so one fault's rate does not shift the others.
        const double lossDraw = draw(), duplicateDraw = draw(), reorderDraw = draw();
        if (frame.size() > kEthHeader + faults_.mtu) {
            ++counters_.tooBig;
            return;
        }
        if (lossDraw < faults_.loss) {
            ++counters_.lost;
            return;
        }
        if (faults_.tamper) faults_.tamper(frame);
        if (!holding_ && reorderDraw < faults_.reorder) {
            holding_ = true;
            heldTo_ = to;
            held_ = std::move(frame);
            ++counters_.reordered;
            return;
        }
        if (duplicateDraw < faults_.duplicate) {
            ++counters_.duplicated;
            out.emplace_back(to, frame);
        }
        out.emplace_back(to, std::move(frame));
        if (holding_) {
            holding_ = false;
            out.emplace_back(heldTo_, std::move(held_));
        }
    }
    for (auto& [to, f] : out) deliver(to, std::move(f));
}

void MemoryWire::flushHeld() {
    Frame f;
    int to;
    {
        std::lock_guard lock(mutex_);
        if (!holding_) return;
        holding_ = false;
        to = heldTo_;
        f = std::move(held_);
    }
    deliver(to, std::move(f));
}

void MemoryWire::deliver(int toEnd, Frame frame) {
    network_.post([this, toEnd, f = std::move(frame)]() mutable {
        FramePort* port;
        {
            std::lock_guard lock(mutex_);
            port = ends_[toEnd];
            if (port) ++counters_.delivered;
        }
        if (port) port->receiveFrame(std::move(f));
    });
}

WireCounters MemoryWire::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// ---------------------------------------------------------------- kit

class MemoryPacketFilter::WirePort final : public FramePort {
public:
    WirePort(MemoryPacketFilter& kit, AdapterHandle handle) : kit_(kit), handle_(handle) {}
    void receiveFrame(Frame frame) override { kit_.fromSide(handle_, kFromNetwork, std::move(frame)); }

private:
    MemoryPacketFilter& kit_;
    AdapterHandle handle_;
};

struct MemoryPacketFilter::Adapter {
    std::string name;
    uint32_t generation = 0;
    bool live = false;
    uint8_t mac[6] = {};
    uint32_t mtu = 0;
    uint32_t mode = kModePass;
    PacketNotifier notifier;
    std::deque<std::pair<uint32_t, Frame>> queue;
    MemoryWire* wire = nullptr;
    int wireEnd = 0;
    std::unique_ptr<WirePort> wirePort;
    FramePort* stack = nullptr;
};

MemoryPacketFilter::MemoryPacketFilter(std::shared_ptr<MemoryNetwork> network, std::optional<uint32_t> mtuDecrement)
    : network_(std::move(network)), mtuDecrement_(mtuDecrement ? *mtuDecrement : readMtuDecrement()) {}

MemoryPacketFilter::~MemoryPacketFilter() {
    for (auto& a : slots_)
        if (a->wire) a->wire->attach(a->wireEnd, nullptr);
}

MemoryPacketFilter::Adapter* MemoryPacketFilter::find(AdapterHandle h) {
    if (!open_ || h.index >= slots_.size()) return nullptr;
    Adapter* a = slots_[h.index].get();
    return a->live && a->generation == h.generation ? a : nullptr;
}

const MemoryPacketFilter::Adapter* MemoryPacketFilter::find(AdapterHandle h) const {
    return const_cast<MemoryPacketFilter*>(this)->find(h);
}

AdapterHandle MemoryPacketFilter::addAdapter(const std::string& name, const uint8_t mac[6], uint32_t mtu) {
    PacketNotifier notify;
    AdapterHandle h;
    {
        std::lock_guard lock(mutex_);
        size_t i = 0;
        while (i < slots_.size() && slots_[i]->live) ++i;
        if (i == slots_.size()) slots_.push_back(std::make_unique<Adapter>());
        Adapter& a = *slots_[i];
        const uint32_t generation = a.generation + 1;
        a = Adapter{};
        a.generation = generation;
        a.live = true;
        a.name = name;
        std::memcpy(a.mac, mac, 6);
        a.mtu = mtu;
        h = {uint32_t(i), generation};
        a.wirePort = std::make_unique<WirePort>(*this, h);
        notify = listChange_;
    }
    if (notify) notify();
    return h;
}

bool MemoryPacketFilter::removeAdapter(AdapterHandle h) {
    PacketNotifier notify;
    {
        std::lock_guard lock(mutex_);
        Adapter* a = find(h);
        if (!a) return false;
        if (a->wire) a->wire->attach(a->wireEnd, nullptr);
        a->wire = nullptr;
        a->live = false;
        a->queue.clear();
        a->notifier = nullptr;
        // The port object stays until the slot is reused, for tasks already posted to it.
        notify = listChange_;
    }
    if (notify) notify();
    return true;
}

void MemoryPacketFilter::setDevice(bool open, uint32_t version, bool loaded) {
    std::lock_guard lock(mutex_);
    open_ = open;
    version_ = version;
    loaded_ = loaded;
}

void MemoryPacketFilter::signalWan() {
    PacketNotifier notify;
    {
        std::lock_guard lock(mutex_);
        notify = wan_;
    }
    if (notify) notify();
}

bool MemoryPacketFilter::connectWire(AdapterHandle h, MemoryWire& wire, int end) {
    std::lock_guard lock(mutex_);
    Adapter* a = find(h);
    if (!a) return false;
    a->wire = &wire;
    a->wireEnd = end & 1;
    wire.attach(end, a->wirePort.get());
    return true;
}

bool MemoryPacketFilter::connectStack(AdapterHandle h, FramePort* stack) {
    std::lock_guard lock(mutex_);
    Adapter* a = find(h);
    if (!a) return false;
    a->stack = stack;
    return true;
}

bool MemoryPacketFilter::stackSend(AdapterHandle h, Frame frame) {
    {
        std::lock_guard lock(mutex_);
        if (!find(h)) return false;
    }
    network_->post([this, h, f = std::move(frame)]() mutable { fromSide(h, kFromStack, std::move(f)); });
    return true;
}

size_t MemoryPacketFilter::queued(AdapterHandle h) const {
    std::lock_guard lock(mutex_);
    const Adapter* a = find(h);
    return a ? a->queue.size() : 0;
}

void MemoryPacketFilter::fromSide(AdapterHandle h, uint32_t deviceFlags, Frame frame) {
    PacketNotifier notify;
    {
        std::lock_guard lock(mutex_);
        Adapter* a = find(h);
        if (!a) return;
        if (frame.size() > kMaxFrameSize) {
            ++counters_.oversizeDropped;
            return;
        }
        if (a->mode == kModeIntercept) {
            if (a->queue.size() >= kQueueLimit) {
                ++counters_.queueDropped;
                return;
            }
            a->queue.emplace_back(deviceFlags, std::move(frame));
            notify = a->notifier;
        } else if (a->mode == kModePassControl && !frames::isControlFrame(frame)) {
            ++counters_.controlDropped;
            return;
        }
    }
    if (notify) {
        notify();
        return;
    }
    if (deviceFlags == kFromStack)
        toWire(h, std::move(frame));
    else
        toStack(h, std::move(frame));
}

void MemoryPacketFilter::toWire(AdapterHandle h, Frame frame) {
    MemoryWire* wire;
    int end;
    {
        std::lock_guard lock(mutex_);
        Adapter* a = find(h);
        if (!a || !a->wire) return;
        wire = a->wire;
        end = a->wireEnd;
    }
    wire->transmit(end, std::move(frame));
}

void MemoryPacketFilter::toStack(AdapterHandle h, Frame frame) {
    FramePort* stack;
    {
        std::lock_guard lock(mutex_);
        Adapter* a = find(h);
        if (!a || !a->stack) return;
        stack = a->stack;
    }
    network_->post([stack, f = std::move(frame)]() mutable { stack->receiveFrame(std::move(f)); });
}

bool MemoryPacketFilter::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::optional<uint32_t> MemoryPacketFilter::version() const {
    std::lock_guard lock(mutex_);
    if (!open_) return std::nullopt;
    return version_;
}

bool MemoryPacketFilter::isLoaded() const {
    std::lock_guard lock(mutex_);
    return open_ && loaded_;
}

std::string MemoryPacketFilter::openError() const {
    std::lock_guard lock(mutex_);
    return open_ ? std::string() : std::string("packet filter: the in-memory kit's device is closed");
}

bool MemoryPacketFilter::adapterList(std::vector<AdapterInfo>& out) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    out.clear();
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Adapter& a = *slots_[i];
        if (!a.live) continue;
        AdapterInfo info;
        info.name = a.name;
        info.handle = {uint32_t(i), a.generation};
        std::memcpy(info.mac, a.mac, 6);
        info.mtu = a.mtu;
        out.push_back(std::move(info));
    }
    return true;
}

bool MemoryPacketFilter::setPacketEvent(AdapterHandle h, PacketNotifier notifier) {
    std::lock_guard lock(mutex_);
    Adapter* a = find(h);
    if (!a) return false;
    a->notifier = std::move(notifier);
    return true;
}

bool MemoryPacketFilter::setAdapterMode(AdapterHandle h, uint32_t mode) {
    if (mode != kModePass && mode != kModeIntercept && mode != kModePassControl) return false;
    std::lock_guard lock(mutex_);
    Adapter* a = find(h);
    if (!a) return false;
    a->mode = mode;
    return true;
}

bool MemoryPacketFilter::readPacket(AdapterHandle h, PacketBlock& block) {
    std::lock_guard lock(mutex_);
    Adapter* a = find(h);
    if (!a || a->queue.empty()) return false;
    auto& [flags, frame] = a->queue.front();
    block.deviceFlags = flags;
    block.length = uint32_t(frame.size());
    block.flags = 0;
    std::memset(block.reserved, 0, sizeof block.reserved);
    std::memcpy(block.frame, frame.data(), frame.size());
    a->queue.pop_front();
    return true;
}

namespace {
bool validBlock(const PacketBlock& block) { return block.length >= kEthHeader && block.length <= kMaxFrameSize; }
}  // namespace

bool MemoryPacketFilter::sendToAdapter(AdapterHandle h, const PacketBlock& block) {
    {
        std::lock_guard lock(mutex_);
        if (!find(h) || !validBlock(block)) return false;
    }
    toWire(h, Frame(block.frame, block.frame + block.length));
    return true;
}

bool MemoryPacketFilter::sendToStack(AdapterHandle h, const PacketBlock& block) {
    {
        std::lock_guard lock(mutex_);
        if (!find(h) || !validBlock(block)) return false;
    }
    toStack(h, Frame(block.frame, block.frame + block.length));
    return true;
}

bool MemoryPacketFilter::flushAdapterQueue(AdapterHandle h) {
    std::lock_guard lock(mutex_);
    Adapter* a = find(h);
    if (!a) return false;
    a->queue.clear();
    return true;
}

bool MemoryPacketFilter::setAdapterListChangeEvent(PacketNotifier notifier) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    listChange_ = std::move(notifier);
    return true;
}

bool MemoryPacketFilter::setWanEvent(PacketNotifier notifier) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    wan_ = std::move(notifier);
    return true;
}

PacketFilterCounters MemoryPacketFilter::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// ---------------------------------------------------------------- fake stack

FakeStack::FakeStack(MemoryPacketFilter& kit, AdapterHandle adapter, uint32_t address)
    : kit_(kit), adapter_(adapter), address_(address) {
    std::vector<AdapterInfo> list;
    kit_.adapterList(list);
    for (const auto& a : list)
        if (a.handle == adapter) {
            std::memcpy(mac_, a.mac, 6);
            mtu_ = std::min<uint32_t>(a.mtu, 1500) - kit_.mtuDecrement();
        }
    kit_.connectStack(adapter, this);
}

void FakeStack::receiveFrame(Frame frame) {
    std::vector<Frame> out;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(frame);
        const uint16_t type = frames::etherType(frame);
        const uint8_t* p = frame.data() + kEthHeader;
        const size_t n = frame.size() < kEthHeader ? 0 : frame.size() - kEthHeader;
        if (type == kEtherArp && n >= 28 && get16(p) == 1 && get16(p + 2) == kEtherIpv4 && p[4] == 6 && p[5] == 4) {
            const uint16_t op = get16(p + 6);
            const uint8_t* sha = p + 8;
            const uint32_t spa = get32(p + 14), tpa = get32(p + 24);
            std::array<uint8_t, 6> mac;
            std::memcpy(mac.data(), sha, 6);
            auto known = std::find_if(neighbours_.begin(), neighbours_.end(),
                                      [&](const auto& e) { return e.first == spa; });
            if (known != neighbours_.end())
                known->second = mac;
            else if (tpa == address_ || op == 2)
                neighbours_.emplace_back(spa, mac);
            if (op == 1 && tpa == address_) {
                out.push_back(frames::ethernet(sha, mac_, kEtherArp, frames::arpBody(2, mac_, address_, sha, spa)));
                ++arpReplies_;
            }
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->destination == spa) {
                    for (auto& f : fragments(mac.data(), *it)) out.push_back(std::move(f));
                    it = waiting_.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (type == kEtherIpv4 && n >= kIpHeader && (p[0] >> 4) == 4) {
            const size_t ihl = size_t(p[0] & 15) * 4;
            const size_t total = std::min<size_t>(get16(p + 2), n);
            const bool fragment = (get16(p + 6) & 0x3fff) != 0;
            if (ihl >= kIpHeader && total >= ihl + 8 && !fragment && p[9] == kProtoIcmp && get32(p + 16) == address_) {
                const uint8_t* icmp = p + ihl;
                if (icmp[0] == 8) {
                    std::vector<uint8_t> reply(icmp, p + total);
                    reply[0] = 0;
                    reply[2] = reply[3] = 0;
                    const uint16_t sum = frames::inetChecksum(reply.data(), reply.size());
                    reply[2] = uint8_t(sum >> 8);
                    reply[3] = uint8_t(sum);
                    auto d = frames::ipv4(address_, get32(p + 12), kProtoIcmp, nextId_++, 0, reply.data(), reply.size());
                    out.push_back(frames::ethernet(frame.data() + 6, mac_, kEtherIpv4, d));
                } else if (icmp[0] == 0) {
                    ++echoReplies_;
                }
            }
        }
    }
    for (auto& f : out) kit_.stackSend(adapter_, std::move(f));
}

std::vector<Frame> FakeStack::fragments(const uint8_t mac[6], const Waiting& w) {
    std::vector<Frame> out;
    const size_t room = mtu_ > kIpHeader ? ((mtu_ - kIpHeader) / 8) * 8 : 8;
    const uint16_t id = nextId_++;
    size_t offset = 0;
    do {
        const size_t size = std::min(room, w.payload.size() - offset);
        const bool more = offset + size < w.payload.size();
        const uint16_t field = uint16_t((more ? 0x2000 : 0) | (offset / 8));
        auto d = frames::ipv4(address_, w.destination, w.protocol, id, field, w.payload.data() + offset, size);
        out.push_back(frames::ethernet(mac, mac_, kEtherIpv4, d));
        offset += size;
    } while (offset < w.payload.size());
    return out;
}

void FakeStack::sendIpv4(uint32_t destination, uint8_t protocol, const std::vector<uint8_t>& payload) {
    std::vector<Frame> out;
    {
        std::lock_guard lock(mutex_);
        Waiting w{destination, protocol, payload};
        auto known = std::find_if(neighbours_.begin(), neighbours_.end(),
                                  [&](const auto& e) { return e.first == destination; });
        if (known != neighbours_.end()) {
            out = fragments(known->second.data(), w);
        } else {
            const bool asked = std::any_of(waiting_.begin(), waiting_.end(),
                                           [&](const Waiting& x) { return x.destination == destination; });
            waiting_.push_back(std::move(w));
            if (!asked) out.push_back(frames::arpRequest(mac_, address_, destination));
        }
    }
    for (auto& f : out) kit_.stackSend(adapter_, std::move(f));
}

void FakeStack::sendPing(uint32_t destination, uint16_t id, uint16_t sequence, size_t payloadSize) {
    std::vector<uint8_t> icmp = {8, 0, 0, 0};
    put16(icmp, id);
    put16(icmp, sequence);
    for (size_t i = 0; i < payloadSize; ++i) icmp.push_back(uint8_t(i));
    const uint16_t sum = frames::inetChecksum(icmp.data(), icmp.size());
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum);
    sendIpv4(destination, kProtoIcmp, icmp);
}

std::vector<Frame> FakeStack::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t FakeStack::arpReplies() const {
    std::lock_guard lock(mutex_);
    return arpReplies_;
}

size_t FakeStack::echoReplies() const {
    std::lock_guard lock(mutex_);
    return echoReplies_;
}

}  // namespace corvan::platform::memkit
