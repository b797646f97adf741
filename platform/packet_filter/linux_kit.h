// The Linux packet-filter kit: a user-space bump in the wire.
//
// For each managed interface W:
//   1. An AF_PACKET socket on W (PACKET_IGNORE_OUTGOING, so what we send is
//      not read back) takes every frame from the network; a second one sends.
//   2. A TAP device T faces the local stack in W's place: W's MAC, MTU of W (at most
//      1,500, so the stack never makes a frame the block cannot hold) less
//      the decrement. W's IPv4 addresses and routes move to T.
//   3. W is enslaved to a bridge that stays down: the kernel's stack no
//      longer takes W's frames, while the AF_PACKET socket still receives
//      them. (Kernels here have no tc classifiers; the down bridge does what
//      an ingress drop rule would.)
//   4. GRO, GSO and TSO are switched off on W, so no frame from the wire is
//      longer than the block; one that still is gets dropped and counted.
//      T, in turn, speaks virtio-net headers with checksum and TCPv4
//      segmentation offload: the stack hands over large TCP segments, which
//      the kit cuts into frames, and takes merged runs of the frames the kit
//      writes (offload.h), so a burst costs one read and one write. The
//      packet socket on W reads such headers as well, for a virtual wire
//      (veth) whose peer sends large segments: they are cut the same way.
//   5. A restorer process, forked before W is touched, holds the steps that
//      give W back its addresses, routes and freedom. Release runs the same
//      steps and tells it to go; when this process dies instead (and the
//      kernel closes T), the restorer runs them itself.
// One thread per adapter moves frames: in mode 0 it pumps T and W into each
// other, in mode 3 it queues them for readPacket, in kModePassControl it pumps
// only ARP, PPPoE and EAPOL. A netlink thread watches links come and go.
//
// Opening needs CAP_NET_ADMIN (and CAP_NET_RAW); without it the kit stays
// closed and openError() says so. A failed open leaves every W as it was.
#pragma once

#include "platform/packet_filter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvan::platform {

struct LinuxKitOptions {
    std::vector<std::string> interfaces;
    std::optional<uint32_t> mtuDecrement;  // the registry's value when not given
};

class LinuxPacketFilter final : public PacketFilter {
public:
    explicit LinuxPacketFilter(LinuxKitOptions options);
    ~LinuxPacketFilter() override;
    LinuxPacketFilter(const LinuxPacketFilter&) = delete;
    LinuxPacketFilter& operator=(const LinuxPacketFilter&) = delete;

    // Gives every W back; afterwards the kit is closed.
    void release();
    // The name of the TAP device standing in for the adapter ("" for a stale handle).
    std::string tapName(AdapterHandle adapter) const;

    bool isOpen() const override;
    std::optional<uint32_t> version() const override;
    bool isLoaded() const override;
    std::string openError() const override;
    bool adapterList(std::vector<AdapterInfo>& out) override;
    bool setPacketEvent(AdapterHandle adapter, PacketNotifier notifier) override;
    bool setAdapterMode(AdapterHandle adapter, uint32_t mode) override;
    bool readPacket(AdapterHandle adapter, PacketBlock& block) override;
    size_t readBatch(AdapterHandle adapter, PacketBlock* const* blocks, size_t count) override;
    // The frames come in the blocks the pump put them in.
    size_t exchangeBatch(AdapterHandle adapter, std::unique_ptr<PacketBlock>* const* slots,
                         size_t count) override;
    bool sendToAdapter(AdapterHandle adapter, const PacketBlock& block) override;
    // One sendmmsg per 64 frames; a frame the device refuses is retried once
    // and then skipped.
    size_t sendBatchToAdapter(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count) override;
    bool sendToStack(AdapterHandle adapter, const PacketBlock& block) override;
    // Consecutive in-sequence TCP segments of one flow reach the stack as one
    // large segment in one write (offload.h); everything else one write each.
    size_t sendBatchToStack(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count) override;
    bool flushAdapterQueue(AdapterHandle adapter) override;
    bool setAdapterListChangeEvent(PacketNotifier notifier) override;
    bool setWanEvent(PacketNotifier notifier) override;
    uint32_t mtuDecrement() const override { return mtuDecrement_; }
    PacketFilterCounters counters() const override;

    static constexpr size_t kQueueLimit = 8192;
    // Frames the TAP device holds for the pump (the kernel's default: 500).
    static constexpr size_t kTapQueueLength = 4096;
    // Blocks kept for reuse per adapter.
    static constexpr size_t kSpareLimit = 1024;

private:
    struct Managed;
    struct Shared;
    template <typename Take>
    size_t takeQueued(AdapterHandle adapter, size_t count, Take take);
    std::shared_ptr<Shared> shared_;
    uint32_t mtuDecrement_;
};

// Completes the TCP or UDP checksum of an IPv4 frame whose checksum the
// sender left to hardware (a frame from a virtual link with offload on).
// Returns false, leaving the frame as it is, for anything else.
bool completeIpv4Checksum(uint8_t* frame, size_t size);

}  // namespace corvan::platform
