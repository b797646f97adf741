// One captured frame and the engine's packet queue.
//
// A PacketBuffer is the adapter the frame came from (or is to leave by) and
// the kit's 1,558-byte block. It has exactly one owner at a time: the reader
// until it is queued, the queue, then the worker that popped it; whoever
// drops or re-injects it frees it. Ownership travels as a PacketRef.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/object_pool.h"
#include "platform/packet_filter.h"
#include "platform/short_lock.h"
#include "service/base/in_order_gate.h"
#include "service/base/turnstile.h"

namespace corvan::service {

struct ArrivalOrder;

struct PacketBuffer {
    PacketBuffer() = default;
    // A buffer that still holds a place in an arrival order or an early
    // claim gives them up.
    ~PacketBuffer();
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // Made by readers and freed by workers at packet rate: pooled.
    static void* operator new(std::size_t size) {
        if (size != sizeof(PacketBuffer)) return ::operator new(size);
        return platform::ObjectPool<sizeof(PacketBuffer)>::take();
    }
    static void operator delete(void* p, std::size_t size) noexcept {
        if (size != sizeof(PacketBuffer))
            ::operator delete(p);
        else
            platform::ObjectPool<sizeof(PacketBuffer)>::give(p);
    }

    platform::AdapterHandle adapter;
    std::unique_ptr<platform::PacketBlock> block;
    PacketBuffer* next = nullptr;  // the queue's link while queued
    // The arrival order the frame keeps its place in, and its number there.
    std::shared_ptr<ArrivalOrder> order;
    uint32_t orderNumber = 0;
    // A tunnel packet's replay-window number, claimed before its dispatch
    // while the worker held the packet's turn (Capture::work). The packet
    // path takes it over; a buffer that goes before gives it up.
    struct EarlyClaim {
        void* owner = nullptr;
        uint32_t number = 0;
        void (*release)(void* owner, uint32_t number) = nullptr;
    } early;

    // Whether the local stack sent the frame (it leaves towards the adapter).
    bool sendDirection() const { return block->deviceFlags == platform::kFromStack; }
    // The frame's bytes, never more than the block holds.
    size_t frameLength() const {
        return block->length < platform::kMaxFrameSize ? block->length : platform::kMaxFrameSize;
    }
};

using PacketRef = std::unique_ptr<PacketBuffer>;

// The packets one in-order gate of the packet path holds back at most: a
// worker stalled on the packet the gate waits for (descheduled, or holding
// the gate while its batch is sent) costs the packets past these, counted
// as the gate's losses, and not memory without bound.
inline constexpr size_t kGateMostWaiting = 16384;

// One tunnel association's arrivals: numbered as they pass the replay
// window, decrypted on any worker, handed on (re-injected) in number order
// through the gate, whichever worker finished each; a frame dropped on the
// way gives its place up. With send batches open, the holding rules of
// send_batch.h apply, so one association's frames reach the kit in order
// and its stack can take a run of them merged.
struct ArrivalOrder {
    // `dropped`: where the gate counts the packets its cap dropped.
    explicit ArrivalOrder(platform::PacketFilter& k, std::atomic<uint64_t>* dropped = nullptr)
        : gate(kGateMostWaiting, dropped), kit(k) {}
    InOrderGate<PacketRef> gate;
    platform::PacketFilter& kit;
};

// The order of the packets that came in by one adapter on one side: a flow's
// packets all do, so keeping each lane's order keeps every flow's, and
// lanes do not wait for each other.
struct OrderLane {
    std::shared_ptr<ArrivalOrder> arrivals;  // set by the lanes' owner
    Turnstile turnstile;
};

// The packet takes the next place in the order.
void TakeArrivalPlace(PacketBuffer& packet, std::shared_ptr<ArrivalOrder> order);
// The packet gives its place up (it is set aside for a while): the frames
// after it no longer wait for it.
void ReleaseArrivalPlace(PacketBuffer& packet);

// A new buffer on `adapter` with a zeroed block.
PacketRef AllocatePacket(platform::AdapterHandle adapter);
// As AllocatePacket for a frame the caller writes whole (kit header words
// zero, frame bytes not cleared): a frame read from the kit, a piece cut
// from a packet. Nothing may read the frame past what the caller wrote.
PacketRef AllocatePacketForOverwrite(platform::AdapterHandle adapter);
// A new pair with the same adapter and a byte-for-byte copy of the block.
PacketRef ClonePacket(const PacketBuffer& packet);
// Frees block and pair and nulls the caller's reference; null is ignored.
inline void FreePacket(PacketRef& packet) { packet.reset(); }
// The send direction goes out by the adapter, anything else up to the stack.
// The buffer stays the caller's.
bool ReinjectPacket(platform::PacketFilter& kit, const PacketBuffer& packet);
// As ReinjectPacket, then frees. A frame with a place in an arrival order
// waits for the frames before it. A frame goes into the send batch open on
// this thread, if any (send_batch.h), and leaves with it.
bool ReinjectAndFree(platform::PacketFilter& kit, PacketRef& packet);

// The engine's single FIFO. The count is read without the lock (the bound
// in EnqueuePacket is approximate by up to the number of readers); the lock
// is held for one push or pop only.
class PacketQueue {
public:
    // A packet is refused when this many or more are queued: at most 50,001.
    static constexpr size_t kRefuseAt = 50'001;

    PacketQueue() = default;
    ~PacketQueue() { clear(); }
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    void push(PacketRef packet);
    // Pushes all of `packets` in their order under one hold of the lock.
    void pushAll(std::span<PacketRef> packets);
    PacketRef pop();  // null when empty
    // Pops for a worker. The packet takes, in queue order, the next place in
    // its lane's arrival order (its frames leave in the order the lane's
    // packets were queued, unless the packet path moves it to an order of its
    // own) and the next ticket of the lane's turnstile (its number, if it
    // gets one, follows the numbers of the lane's packets popped before it).
    // `lanes` holds two per adapter index, the frames from the wire and those
    // from the stack; higher indexes share the last pair. The caller passes
    // the ticket on `lane`'s turnstile.
    PacketRef popInOrder(std::span<OrderLane> lanes, OrderLane*& lane, uint32_t& ticket);
    // As popInOrder, for up to `out.size()` packets of one lane under one
    // hold of the lock: the head and those after it while they are of its
    // lane. Their tickets are consecutive. The number taken; 0 when empty.
    struct Popped {
        PacketRef packet;
        uint32_t ticket = 0;
    };
    size_t popRun(std::span<OrderLane> lanes, OrderLane*& lane, std::span<Popped> out);
    size_t count() const { return count_.load(std::memory_order_acquire); }
    void clear();

private:
    PacketRef unlinkHead();  // the caller holds mutex_
    static OrderLane& laneOf(std::span<OrderLane> lanes, const PacketBuffer& packet);

    platform::ShortLock mutex_;  // also the order of places and tickets
    PacketBuffer* head_ = nullptr;
    PacketBuffer* tail_ = nullptr;
    std::atomic<size_t> count_{0};
};

}  // namespace corvan::service
