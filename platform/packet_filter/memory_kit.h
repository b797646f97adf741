// The in-memory packet-filter kit: adapters with a stack port and a wire
// port, virtual wires that join the adapters of several kits (one per engine
// under test), with fault hooks and a pcap writer, and a fake stack that
// answers ARP and ICMP echo and fragments at the wire MTU minus the decrement.
//
// Everything that moves a frame is a task on one MemoryNetwork. With
// Dispatch::Manual nothing moves until the test calls runUntilIdle(); with
// Dispatch::Synchronous the tasks run at once in the calling thread (a task
// posted from inside a task runs after it, so the order stays first-in,
// first-out and the stack stays flat). Either way the order of deliveries
// and the faults a seeded wire applies are the same on every run.
#pragma once

#include "platform/packet_filter.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvan::platform::memkit {

using Frame = std::vector<uint8_t>;

enum class Dispatch { Manual, Synchronous };

class MemoryNetwork {
public:
    explicit MemoryNetwork(Dispatch dispatch = Dispatch::Synchronous) : dispatch_(dispatch) {}

    void post(std::function<void()> task);
    // Runs tasks until none is left or maxTasks ran; returns how many ran.
    size_t runUntilIdle(size_t maxTasks = 1'000'000);
    Dispatch dispatch() const { return dispatch_; }

private:
    Dispatch dispatch_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool draining_ = false;
};

// Something that takes frames: a wire end's peer, a stack, a test.
class FramePort {
public:
    virtual ~FramePort() = default;
    virtual void receiveFrame(Frame frame) = 0;
};

// What a wire does to the frames it carries. Rates are out of 1.0 and drawn
// from a generator seeded with `seed`, so a run repeats exactly.
struct WireFaults {
    uint32_t mtu = 1500;  // a frame with more payload than this is dropped
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;  // the frame is held back and sent after the next one
    uint64_t seed = 1;
    // Sees (and may change) every frame that survives the other faults.
    std::function<void(Frame&)> tamper;
    // When not empty, every frame put on the wire is written here (pcap, Ethernet).
    std::string pcapPath;
};

struct WireCounters {
    uint64_t sent = 0, delivered = 0, lost = 0, duplicated = 0, reordered = 0, tooBig = 0;
};

class MemoryWire {
public:
    MemoryWire(MemoryNetwork& network, WireFaults faults);
    ~MemoryWire();
    MemoryWire(const MemoryWire&) = delete;
    MemoryWire& operator=(const MemoryWire&) = delete;

    // Each of the two ends (0, 1) delivers what the other end transmits.
    void attach(int end, FramePort* port);
    void transmit(int fromEnd, Frame frame);
    // Sends a held-back frame now (the end of a reordering run).
    void flushHeld();
    WireCounters counters() const;

private:
    void deliver(int toEnd, Frame frame);
    double draw();
    void writePcap(const Frame& frame);

    MemoryNetwork& network_;
    WireFaults faults_;
    mutable std::mutex mutex_;
    FramePort* ends_[2] = {nullptr, nullptr};
    uint64_t rng_;
    bool holding_ = false;
    int heldTo_ = 0;
    Frame held_;
    WireCounters counters_;
    std::FILE* pcap_ = nullptr;
    uint64_t pcapClock_ = 0;
};

class MemoryPacketFilter final : public PacketFilter {
public:
    // mtuDecrement: the registry's value when not given.
    explicit MemoryPacketFilter(std::shared_ptr<MemoryNetwork> network, std::optional<uint32_t> mtuDecrement = {});
    ~MemoryPacketFilter() override;

    // Test controls.
    AdapterHandle addAdapter(const std::string& name, const uint8_t mac[6], uint32_t mtu = 1500);
    bool removeAdapter(AdapterHandle adapter);
    void setDevice(bool open, uint32_t version = kPacketFilterVersion, bool loaded = true);
    void signalWan();
    // Joins the adapter's wire side to one end of a wire.
    bool connectWire(AdapterHandle adapter, MemoryWire& wire, int end);
    // Where frames for the adapter's stack side go (a FakeStack, a test port).
    bool connectStack(AdapterHandle adapter, FramePort* stack);
    // The local stack sends a frame through the adapter.
    bool stackSend(AdapterHandle adapter, Frame frame);
    MemoryNetwork& network() { return *network_; }
    size_t queued(AdapterHandle adapter) const;

    bool isOpen() const override;
    std::optional<uint32_t> version() const override;
    bool isLoaded() const override;
    std::string openError() const override;
    bool adapterList(std::vector<AdapterInfo>& out) override;
    bool setPacketEvent(AdapterHandle adapter, PacketNotifier notifier) override;
    bool setAdapterMode(AdapterHandle adapter, uint32_t mode) override;
    bool readPacket(AdapterHandle adapter, PacketBlock& block) override;
    bool sendToAdapter(AdapterHandle adapter, const PacketBlock& block) override;
    bool sendToStack(AdapterHandle adapter, const PacketBlock& block) override;
    bool flushAdapterQueue(AdapterHandle adapter) override;
    bool setAdapterListChangeEvent(PacketNotifier notifier) override;
    bool setWanEvent(PacketNotifier notifier) override;
    uint32_t mtuDecrement() const override { return mtuDecrement_; }
    PacketFilterCounters counters() const override;

    static constexpr size_t kQueueLimit = 4096;

private:
    struct Adapter;
    class WirePort;
    Adapter* find(AdapterHandle handle);
    const Adapter* find(AdapterHandle handle) const;
    void fromSide(AdapterHandle handle, uint32_t deviceFlags, Frame frame);
    void toStack(AdapterHandle handle, Frame frame);
    void toWire(AdapterHandle handle, Frame frame);

    std::shared_ptr<MemoryNetwork> network_;
    uint32_t mtuDecrement_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Adapter>> slots_;
    bool open_ = true;
    bool loaded_ = true;
    uint32_t version_ = kPacketFilterVersion;
    PacketNotifier listChange_;
    PacketNotifier wan_;
    PacketFilterCounters counters_;
};

// A small IPv4 stack on an adapter's stack side: answers ARP for its
// address and ICMP echo requests, resolves neighbours by ARP, and sends IPv4
// datagrams fragmented to the adapter's MTU (at most 1,500) minus the kit's
// decrement.
class FakeStack final : public FramePort {
public:
    // address in host byte order.
    FakeStack(MemoryPacketFilter& kit, AdapterHandle adapter, uint32_t address);

    void receiveFrame(Frame frame) override;
    // Sends one datagram (fragmented when needed) once the neighbour's MAC is known.
    void sendIpv4(uint32_t destination, uint8_t protocol, const std::vector<uint8_t>& payload);
    void sendPing(uint32_t destination, uint16_t id, uint16_t sequence, size_t payloadSize);
    uint32_t mtu() const { return mtu_; }

    std::vector<Frame> received() const;  // every frame that reached this stack
    size_t arpReplies() const;            // replies this stack sent
    size_t echoReplies() const;           // echo replies this stack received

private:
    struct Waiting {
        uint32_t destination;
        uint8_t protocol;
        std::vector<uint8_t> payload;
    };
    // The frames of one datagram, fragmented to the stack's MTU.
    std::vector<Frame> fragments(const uint8_t mac[6], const Waiting& datagram);

    MemoryPacketFilter& kit_;
    AdapterHandle adapter_;
    uint32_t address_;
    uint8_t mac_[6] = {};
    uint32_t mtu_ = 0;
    uint16_t nextId_ = 1;
    mutable std::mutex mutex_;
    std::vector<Frame> received_;
    std::vector<std::pair<uint32_t, std::array<uint8_t, 6>>> neighbours_;
    std::vector<Waiting> waiting_;  // datagrams waiting for ARP
    size_t arpReplies_ = 0;
    size_t echoReplies_ = 0;
};

// Frame helpers shared by the fake stack and tests.
namespace frames {
uint16_t inetChecksum(const uint8_t* data, size_t size, uint32_t initial = 0);
Frame ethernet(const uint8_t dst[6], const uint8_t src[6], uint16_t etherType, const std::vector<uint8_t>& payload);
Frame arpRequest(const uint8_t srcMac[6], uint32_t srcIp, uint32_t targetIp);
// An IPv4 header (checksum filled) followed by the payload.
std::vector<uint8_t> ipv4(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t id, uint16_t fragField,
                          const uint8_t* payload, size_t size);
uint16_t etherType(const Frame& frame);
bool isControlFrame(const Frame& frame);  // ARP, PPPoE, EAPOL
}  // namespace frames

}  // namespace corvan::platform::memkit
