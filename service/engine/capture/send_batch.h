// The frames a worker sends in one round, handed to the kit together at the
// round's end (or whenever the batch fills), so the kit can send them with
// one system call instead of one each: those for the wire per adapter in
// their order, those for the stack per adapter in their order (where the
// kit can merge a flow's run of TCP segments into one write).
//
// While a batch is open on a thread (SendBatch::Open), ReinjectAndFree puts
// the thread's frames into it. A frame the kit refuses is counted, never
// dropped unseen.
//
// In-order gates: a tunnel association's frames leave in number order through
// its gate. A thread whose gate hand-on only put frames into its batch keeps
// the gate closed (hold) until the batch has sent them; flushing then resumes
// the gate, which hands on what other workers completed meanwhile into the
// batch, and so on until the gate has nothing more and opens again. So one
// association's frames reach the kit in their order, whichever worker's
// batch carries them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/packet_filter.h"
#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

class SendBatch {
public:
    static constexpr size_t kCapacity = 64;
    // Resumes a held gate (`owner`), handing on into the open batch; true
    // while the gate is still held.
    using Resume = bool (*)(void* owner, platform::PacketFilter& kit);

    // `refused` counts the frames the kit did not send.
    SendBatch(platform::PacketFilter& kit, std::atomic<uint64_t>& refused);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    platform::PacketFilter& kit() const { return kit_; }
    // Takes a frame; a full batch is sent first.
    void add(PacketRef packet);
    // This thread holds the gate until the frames it handed on have left.
    void hold(std::shared_ptr<void> owner, Resume resume);
    // Sends everything and resumes the held gates until none is held.
    void flush();
    size_t pending() const { return frames_.size(); }
    size_t held() const { return held_.size(); }

    // The batch open on this thread, or null.
    static SendBatch* current();

    // Opens the batch on this thread for the object's life; it is flushed at
    // the end.
    class Open {
    public:
        explicit Open(SendBatch& batch);
        ~Open();
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        SendBatch& batch_;
        SendBatch* previous_;
    };

private:
    void sendFrames();
    void sendRuns(bool toStack);

    struct Held {
        std::shared_ptr<void> owner;
        Resume resume = nullptr;
    };

    platform::PacketFilter& kit_;
    std::atomic<uint64_t>& refused_;
    std::vector<PacketRef> frames_;
    std::vector<const platform::PacketBlock*> blocks_;
    std::vector<platform::AdapterHandle> adapters_;
    std::vector<Held> held_, resuming_;
};

}  // namespace corvan::service
