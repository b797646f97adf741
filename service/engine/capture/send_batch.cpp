#include "service/engine/capture/send_batch.h"

#include <algorithm>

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
    sendRuns(false);
    sendRuns(true);
    frames_.clear();  // the buffers go back to their free lists
}

void SendBatch::sendRuns(bool toStack) {
    // Each adapter's frames of one side go to the kit in one call, in batch
    // order; frames of other adapters or the other side between them do not
    // split the call.
    adapters_.clear();
    for (const PacketRef& f : frames_)
        if (f->sendDirection() != toStack &&
            std::find(adapters_.begin(), adapters_.end(), f->adapter) == adapters_.end())
            adapters_.push_back(f->adapter);
    for (const platform::AdapterHandle adapter : adapters_) {
        blocks_.clear();
        for (const PacketRef& f : frames_)
            if (f->sendDirection() != toStack && f->adapter == adapter) blocks_.push_back(f->block.get());
        const size_t sent = toStack ? kit_.sendBatchToStack(adapter, blocks_.data(), blocks_.size())
                                    : kit_.sendBatchToAdapter(adapter, blocks_.data(), blocks_.size());
        if (sent < blocks_.size()) refused_.fetch_add(blocks_.size() - sent, std::memory_order_relaxed);
    }
}

}  // namespace corvan::service
