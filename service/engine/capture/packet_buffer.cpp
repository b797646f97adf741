#include "service/engine/capture/packet_buffer.h"

#include "service/engine/capture/send_batch.h"

namespace corvan::service {

PacketRef AllocatePacket(platform::AdapterHandle adapter) {
    auto p = std::make_unique<PacketBuffer>();
    p->adapter = adapter;
    p->block = std::make_unique<platform::PacketBlock>();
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
    if (SendBatch* batch = SendBatch::current(); batch && &batch->kit() == &kit && packet->sendDirection()) {
        batch->add(std::move(packet));
        return true;
    }
    const bool ok = ReinjectPacket(kit, *packet);
    FreePacket(packet);
    return ok;
}

void PacketQueue::push(PacketRef packet) {
    PacketBuffer* node = packet.release();
    node->next = nullptr;
    std::lock_guard g(mutex_);
    if (tail_)
        tail_->next = node;
    else
        head_ = node;
    tail_ = node;
    count_.fetch_add(1, std::memory_order_release);
}

PacketRef PacketQueue::pop() {
    std::lock_guard g(mutex_);
    PacketBuffer* node = head_;
    if (!node) return nullptr;
    head_ = node->next;
    if (!head_) tail_ = nullptr;
    node->next = nullptr;
    count_.fetch_sub(1, std::memory_order_release);
    return PacketRef(node);
}

void PacketQueue::clear() {
    while (pop()) {
    }
}

}  // namespace corvan::service
