#include "service/engine/capture/send_batch.h"

namespace corvan::service {

namespace {
thread_local SendBatch* openBatch = nullptr;
}

SendBatch::SendBatch(platform::PacketFilter& kit, std::atomic<uint64_t>& refused) : kit_(kit), refused_(refused) {
    frames_.reserve(kCapacity);
    blocks_.reserve(kCapacity);
    held_.reserve(8);
    resuming_.reserve(8);
}

SendBatch::~SendBatch() { flush(); }

SendBatch* SendBatch::current() { return openBatch; }

SendBatch::Open::Open(SendBatch& batch) : batch_(batch), previous_(openBatch) { openBatch = &batch; }

SendBatch::Open::~Open() {
    // Hand-ons during the flush still go into the batch.
    batch_.flush();
    openBatch = previous_;
}

void SendBatch::add(PacketRef packet) {
    if (!packet) return;
    if (frames_.size() == kCapacity) sendFrames();
    frames_.push_back(std::move(packet));
}

void SendBatch::hold(std::shared_ptr<void> owner, Resume resume) { held_.push_back({std::move(owner), resume}); }

void SendBatch::flush() {
    for (;;) {
        sendFrames();
        if (held_.empty()) return;
        resuming_.swap(held_);
        for (Held& h : resuming_)
            if (h.resume(h.owner.get(), kit_)) held_.push_back(std::move(h));
        resuming_.clear();
    }
}

void SendBatch::sendFrames() {
    // Runs of frames for one adapter go to the kit together, in batch order.
    size_t start = 0;
    while (start < frames_.size()) {
        const platform::AdapterHandle adapter = frames_[start]->adapter;
        blocks_.clear();
        size_t end = start;
        for (; end < frames_.size() && frames_[end]->adapter == adapter; ++end)
            blocks_.push_back(frames_[end]->block.get());
        const size_t sent = kit_.sendBatchToAdapter(adapter, blocks_.data(), blocks_.size());
        if (sent < blocks_.size()) refused_.fetch_add(blocks_.size() - sent, std::memory_order_relaxed);
        start = end;
    }
    frames_.clear();  // the buffers go back to their free lists
}

}  // namespace corvan::service
