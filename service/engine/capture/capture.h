// Packet capture: one reader thread per adapter pulls the frames the kit
// intercepts into PacketBuffers and appends them to the engine's one packet
// queue; CPU_NO workers take them off under their processor locks and run
// the dispatch (the thread that drained a burst of small packets serves it
// itself under a free processor lock, and the workers are woken for what it
// leaves); a watcher re-hooks when the adapter list changes and another
// asks for an engine restart when the machine's IPv4 addresses change.
//
// Capture plugs into the engine through EngineParts (attach()). Restarts of
// an engine that holds tunnel policies keep the adapters intercepting in the
// kit's control mode (ARP, PPPoE and EAPOL pass, the rest is dropped) so what
// those policies tunnel never leaves in the clear while the engine is down;
// only a stop of the engine returns the adapters to pass-through. The
// teardown of either frees what is still queued (counted in the engine's
// clearedPackets): nothing captured before it reaches the next start.
//
// The engine's UDP port is held bound by a socket that is never read, so no
// other local process can send from it and have its packets depart unlooked
// as tunnel packets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/packet_filter.h"
#include "service/engine/capture/packet_buffer.h"
#include "service/engine/capture/send_batch.h"
#include "service/engine/dispatch/dispatch.h"

namespace corvan::service {

class Engine;
struct EngineParts;

inline constexpr size_t kMaxAdapters = 64;
inline constexpr const char* kTooManyAdaptersText = "Too many adapters MAX number Of adapters violate.";

struct CaptureOptions {
    // Watch the machine's IPv4 addresses through netlink (tests drive
    // addressChanged() themselves).
    bool watchAddresses = true;
    // Where the local IPv4 list comes from; empty: the machine's interfaces.
    std::function<std::vector<uint32_t>()> localAddresses;
    // Hold the engine's UDP port bound.
    bool holdPort = true;
    // Packets one wake-up of a worker handles before it lets go of its
    // processor lock (the queue is drained in such rounds).
    size_t workerBatch = 256;
    // Packets a worker takes off the queue at a time, at most: consecutive
    // packets of one lane, whose turns it then holds (Capture::work).
    size_t workerRun = 8;
    // How long workers wait for a stalled turn of the queue's order before
    // they go on out of order (Turnstile::setStall); zero: always wait.
    std::chrono::microseconds orderStall = Turnstile::kStall;
    // The thread that drains an adapter serves what it queued itself when a
    // processor lock is free (Engine::serveHere), rather than waking a worker
    // for it, while no bulk is coming: no frame longer than bulkFrame queued
    // within bulkQuiet. One thread carries far more small packets a second
    // than a stream of them brings, and every wake-up it spares is one
    // stall less (a wake-up on a virtual machine's idle processor often
    // takes milliseconds, during which a stream of small datagrams piles up
    // and then leaves as one burst, more than the receiving socket holds).
    // Bulk (full-size frames: a download, a transfer) needs the workers'
    // parallel encryption, and the draining thread its time for reading:
    // serving even its small packets (the acknowledgements of a TCP
    // transfer) cost one stream a sixth of its rate.
    bool serveOnDrain = true;
    size_t bulkFrame = 576;  // bytes: the datagram every IPv4 host takes
    std::chrono::microseconds bulkQuiet{5000};
};

// The machine's IPv4 addresses (network order) in interface order, loopback
// left out, at most 64.
std::vector<uint32_t> GetLocalIpv4List();

// One run of a worker: takes up to `most` (at most 8) packets of one lane
// off `queue` (PacketQueue::popRun), whose turns are then consecutive and
// this worker's. The early steps of the packets at the run's head that have
// one are done first, in order, and their turns pass; then each packet is
// dispatched with its turn, while the encryption of the run's tunnel
// packets waits for the run's end (DeferScope). So the next run's turns
// come after this run's numbering, not after its encryption. The number of
// packets taken; 0 when the queue was empty.
size_t ServeRun(PacketQueue& queue, std::span<OrderLane> lanes, size_t most, PacketPath& path, int worker);
// The same with the steps given (tests): `early` may be empty; `dispatch`
// takes each packet and must not throw.
size_t ServeRun(PacketQueue& queue, std::span<OrderLane> lanes, size_t most, const PacketPath::EarlyStep& early,
                const std::function<void(PacketRef)>& dispatch);

class Capture {
public:
    using PacketCallback = std::function<bool(PacketRef)>;

    Capture(platform::PacketFilter& kit, CaptureOptions options = {});
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Fills the capture members of `parts` (they run with the engine given
    // to them).
    void attach(EngineParts& parts);

    // StartHooking: checks the kit (throws "Z_ERR ..." when it is missing,
    // reports another version, or lists more than 64 adapters), hooks every
    // adapter in mode 3 with one reader each and arms the adapter watcher.
    void startHooking(PacketCallback callback);
    // StopHooking: readers end, adapters go to `mode` (0 = pass-through),
    // their kit queues are flushed. The watcher keeps running.
    void stopHooking(uint32_t mode = platform::kModePass);
    void stopWatcher();

    // OnPacket / EnqueuePacket. What an adapter's drain reads reaches the
    // queue at the drain's end (or every 32 frames) in one push, which the
    // draining thread serves itself when a processor lock is free, with one
    // worker signal for whatever is still queued.
    bool onPacket(PacketRef packet);
    void enqueue(PacketRef packet);
    // One round of worker w: pops and dispatches packets (at most a batch).
    void work(int worker);

    // AddrChangeThread's action: logs and asks the engine for a restart.
    void addressChanged();

    // Whether the engine holds tunnel policies (set by the policy database).
    void setHoldingTunnelPolicies(bool v) { holdingTunnelPolicies_.store(v, std::memory_order_release); }
    bool holdingTunnelPolicies() const { return holdingTunnelPolicies_.load(std::memory_order_acquire); }

    // The packet path's stages (kept for every engine start).
    void setStages(PacketPath::Stage decapsulate, PacketPath::Stage encapsulate,
                   PacketPath::EarlyStep early = {});

    PacketQueue& queue() { return queue_; }
    // Null until the engine first starts capture.
    PacketPath* path() { return path_.get(); }
    size_t hookedAdapters() const;
    uint64_t readerFrames() const { return readerFrames_.load(std::memory_order_relaxed); }
    // Frames the kit refused to send (to the wire or the stack).
    uint64_t sendsRefused() const { return sendsRefused_.load(std::memory_order_relaxed); }
    // Packets the full engine queue refused.
    uint64_t queueRefused() const { return queueRefused_.load(std::memory_order_relaxed); }
    // Packets the lanes' in-order gates dropped at their cap.
    uint64_t gateDropped() const { return gateDropped_.load(std::memory_order_relaxed); }
    // The port the held socket is bound to (host order), 0 when none.
    uint16_t heldPort() const { return heldPort_; }
    // Waits for the next adapter-list or WAN change and returns 0; returns 10
    // at once, without waiting, when another watcher already waits (one
    // watcher at a time; the watcher thread ends on any result but 0).
    int adapterWatchOnce();

private:
    // Takes an adapter's waiting frames into the queue. The reader and the
    // kit's own thread (through the packet notifier, when the reader is not
    // draining already) both run it; its lock keeps one drainer at a time,
    // so frames keep their order.
    struct Drain {
        std::mutex mutex;
        bool open = true;  // cleared by StopHooking; under mutex
        platform::PacketFilter* kit = nullptr;
        platform::AdapterHandle handle;
        PacketCallback callback;
        std::atomic<uint64_t>* frames = nullptr;
        // Buffers a read did not fill, for the next burst.
        static constexpr size_t kReadBatch = 16;
        std::array<PacketRef, kReadBatch> spares;
        void run();       // the caller holds mutex
    };

    struct AdapterEntry {
        platform::AdapterHandle handle;
        std::shared_ptr<Drain> drain;
        PacketCallback callback;
        std::atomic<bool> running{false};
        std::atomic<bool> stopped{true};
        std::thread reader;
        std::shared_ptr<platform::ManualResetEvent> event;
    };

    void bindEngine(Engine& engine);
    // Queues `packets` (those beyond the refusal mark are dropped); with
    // `serve` (the thread that drains the kit) serves them itself when it can
    // (Engine::serveHere), and signals a worker once for what is left.
    void pushBatch(std::span<PacketRef> packets, bool serve);
    void readerThread(AdapterEntry& entry);
    void watcherThread();
    void addressThread();
    void holdPort(uint16_t port);
    void startAddressWatch();
    void stopAddressWatch();

    platform::PacketFilter& kit_;
    CaptureOptions options_;
    Engine* engine_ = nullptr;
    std::unique_ptr<PacketPath> path_;
    PacketPath::Stage decapsulate_, encapsulate_;
    PacketPath::EarlyStep early_;
    PacketQueue queue_;
    // The queue's order, per adapter and side: frames leave in it and tunnel
    // packets are numbered in it, whichever worker handles them.
    static constexpr size_t kLanes = 2 * (kMaxAdapters + 1);
    static constexpr size_t kMaxRun = 8;  // the largest workerRun taken (EnginePolicy::kReplayOpening)
    std::atomic<uint64_t> gateDropped_{0};  // outlives the lanes' gates
    std::unique_ptr<OrderLane[]> lanes_;

    mutable std::mutex hookMutex_;  // StartHooking / StopHooking
    std::array<AdapterEntry, kMaxAdapters + 1> entries_;
    size_t inUse_ = 0;
    PacketCallback callback_;
    std::atomic<uint64_t> readerFrames_{0};
    std::atomic<uint64_t> sendsRefused_{0};
    std::atomic<uint64_t> queueRefused_{0};
    // When a frame longer than bulkFrame was last queued (steady clock, ns).
    std::atomic<int64_t> lastBulk_{0};
    // One send batch per worker, made on the worker's first round.
    std::vector<std::unique_ptr<SendBatch>> batches_;

    // Adapter watcher.
    std::atomic<bool> watchArmed_{true};
    std::atomic<bool> watcherStop_{false};
    platform::ManualResetEvent watchEvent_;
    std::thread watcher_;

    // Address watcher.
    std::atomic<bool> addrArmed_{true};
    std::atomic<bool> addrStop_{false};
    int addrPipe_[2] = {-1, -1};
    std::thread addrThread_;

    std::atomic<bool> holdingTunnelPolicies_{false};
    int portSocket_ = -1;
    uint16_t heldPort_ = 0;
};

}  // namespace corvan::service
