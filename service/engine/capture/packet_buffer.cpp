#include "service/engine/capture/packet_buffer.h"

#include "service/engine/capture/send_batch.h"

#include <algorithm>

namespace corvan::service {

namespace {

bool resumeArrivals(void* owner, platform::PacketFilter& kit) {
    return static_cast<ArrivalOrder*>(owner)->gate.resume([&kit](PacketRef p) { ReinjectAndFree(kit, p); });
}

// Completes a place with the packet (or with nothing); with a batch open for
// the kit, what this thread hands on waits in the batch and the gate stays
// held until the batch has sent it.
void completeArrival(std::shared_ptr<ArrivalOrder> order, uint32_t number, PacketRef packet) {
    platform::PacketFilter& kit = order->kit;
    SendBatch* batch = SendBatch::current();
    const bool hold = batch && &batch->kit() == &kit;
    if (order->gate.complete(number, std::move(packet), [&kit](PacketRef p) { ReinjectAndFree(kit, p); }, hold))
        batch->hold(std::move(order), &resumeArrivals);
}

}  // namespace

PacketBuffer::~PacketBuffer() {
    if (early.owner) early.release(early.owner, early.number);
    if (order) completeArrival(std::move(order), orderNumber, nullptr);
}

void TakeArrivalPlace(PacketBuffer& packet, std::shared_ptr<ArrivalOrder> order) {
    ReleaseArrivalPlace(packet);
    packet.orderNumber = order->gate.take();
    packet.order = std::move(order);
}

void ReleaseArrivalPlace(PacketBuffer& packet) {
    if (packet.order) completeArrival(std::move(packet.order), packet.orderNumber, nullptr);
    packet.order.reset();
}

PacketRef AllocatePacket(platform::AdapterHandle adapter) {
    auto p = std::make_unique<PacketBuffer>();
    p->adapter = adapter;
    p->block = std::make_unique<platform::PacketBlock>();
    return p;
}

PacketRef AllocatePacketForOverwrite(platform::AdapterHandle adapter) {
    auto p = std::make_unique<PacketBuffer>();
    p->adapter = adapter;
    p->block = std::make_unique<platform::PacketBlock>(platform::PacketBlock::ForOverwrite{});
    return p;
}

PacketRef ClonePacket(const PacketBuffer& packet) {
    auto p = std::make_unique<PacketBuffer>();
    p->adapter = packet.adapter;
    p->block = std::make_unique<platform::PacketBlock>(*packet.block);
    return p;
}

bool ReinjectPacket(platform::PacketFilter& kit, const PacketBuffer& packet) {
    if (packet.sendDirection()) return kit.sendToAdapter(packet.adapter, *packet.block);
    return kit.sendToStack(packet.adapter, *packet.block);
}

bool ReinjectAndFree(platform::PacketFilter& kit, PacketRef& packet) {
    if (!packet) return false;
    if (packet->order) {
        std::shared_ptr<ArrivalOrder> order = std::move(packet->order);
        packet->order.reset();
        const uint32_t number = packet->orderNumber;
        completeArrival(std::move(order), number, std::move(packet));
        return true;
    }
    if (SendBatch* batch = SendBatch::current(); batch && &batch->kit() == &kit) {
        batch->add(std::move(packet));
        return true;
    }
    const bool ok = ReinjectPacket(kit, *packet);
    FreePacket(packet);
    return ok;
}

void PacketQueue::push(PacketRef packet) { pushAll({&packet, 1}); }

void PacketQueue::pushAll(std::span<PacketRef> packets) {
    if (packets.empty()) return;
    // Linked outside the lock; only the splice onto the tail is under it.
    PacketBuffer* first = packets[0].release();
    PacketBuffer* last = first;
    for (size_t i = 1; i < packets.size(); ++i) {
        PacketBuffer* node = packets[i].release();
        last->next = node;
        last = node;
    }
    last->next = nullptr;
    std::lock_guard g(mutex_);
    if (tail_)
        tail_->next = first;
    else
        head_ = first;
    tail_ = last;
    count_.fetch_add(packets.size(), std::memory_order_release);
}

PacketRef PacketQueue::unlinkHead() {
    PacketBuffer* node = head_;
    if (!node) return nullptr;
    head_ = node->next;
    if (!head_) tail_ = nullptr;
    node->next = nullptr;
    count_.fetch_sub(1, std::memory_order_release);
    return PacketRef(node);
}

PacketRef PacketQueue::pop() {
    std::lock_guard g(mutex_);
    return unlinkHead();
}

OrderLane& PacketQueue::laneOf(std::span<OrderLane> lanes, const PacketBuffer& packet) {
    const size_t pairs = lanes.size() / 2;
    const size_t index = std::min<size_t>(packet.adapter.index, pairs - 1);
    return lanes[2 * index + (packet.sendDirection() ? 1 : 0)];
}

PacketRef PacketQueue::popInOrder(std::span<OrderLane> lanes, OrderLane*& lane, uint32_t& ticket) {
    Popped one;
    if (popRun(lanes, lane, {&one, 1}) == 0) return nullptr;
    ticket = one.ticket;
    return std::move(one.packet);
}

size_t PacketQueue::popRun(std::span<OrderLane> lanes, OrderLane*& lane, std::span<Popped> out) {
    if (out.empty()) return 0;
    std::lock_guard g(mutex_);
    if (!head_) return 0;
    lane = &laneOf(lanes, *head_);
    size_t n = 0;
    while (n < out.size() && head_ && &laneOf(lanes, *head_) == lane) {
        PacketRef packet = unlinkHead();
        TakeArrivalPlace(*packet, lane->arrivals);
        out[n].ticket = lane->turnstile.issue();
        out[n].packet = std::move(packet);
        ++n;
    }
    return n;
}

void PacketQueue::clear() {
    while (pop()) {
    }
}

}  // namespace corvan::service
