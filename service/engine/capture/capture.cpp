#include "service/engine/capture/capture.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/load_priority.h"
#include "service/base/defer_scope.h"
#include "service/engine/engine.h"

namespace corvan::service {

namespace {

// The frames one drain of an adapter reads, on their way to the queue
// together: a burst costs one hold of the queue's lock and one worker signal
// rather than one per frame.
struct PushBatch {
    static constexpr size_t kSize = 32;
    Capture* owner = nullptr;
    size_t count = 0;
    std::array<PacketRef, kSize> packets;
};
thread_local PushBatch* tPushBatch = nullptr;

}  // namespace

std::vector<uint32_t> GetLocalIpv4List() {
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a && out.size() < kMaxAdapters; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (a->ifa_flags & IFF_LOOPBACK) continue;
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(addr) >> 24) == 127 || addr == 0) continue;
        out.push_back(addr);
    }
    freeifaddrs(list);
    return out;
}

Capture::Capture(platform::PacketFilter& kit, CaptureOptions options)
    : kit_(kit), options_(std::move(options)), lanes_(new OrderLane[kLanes]), batches_(kMaxWorkers) {
    for (size_t i = 0; i < kLanes; ++i) {
        lanes_[i].arrivals = std::make_shared<ArrivalOrder>(kit_, &gateDropped_);
        lanes_[i].turnstile.setStall(options_.orderStall);
    }
}

Capture::~Capture() {
    stopAddressWatch();
    stopWatcher();
    stopHooking(platform::kModePass);
    if (portSocket_ >= 0) ::close(portSocket_);
}

void Capture::setStages(PacketPath::Stage decapsulate, PacketPath::Stage encapsulate, PacketPath::EarlyStep early) {
    decapsulate_ = std::move(decapsulate);
    encapsulate_ = std::move(encapsulate);
    early_ = std::move(early);
    if (path_) path_->setStages(decapsulate_, encapsulate_, early_);
}

void Capture::bindEngine(Engine& engine) {
    if (engine_ == &engine) return;
    engine_ = &engine;
    path_ = std::make_unique<PacketPath>(engine, kit_);
    path_->setStages(decapsulate_, encapsulate_, early_);
}

void Capture::attach(EngineParts& parts) {
    parts.localAddresses = [this](Engine& e) {
        bindEngine(e);
        return options_.localAddresses ? options_.localAddresses() : GetLocalIpv4List();
    };
    parts.startWatchers = [this](Engine& e) {
        bindEngine(e);
        if (options_.watchAddresses) startAddressWatch();
    };
    parts.stopWatchers = [this](Engine&) { stopAddressWatch(); };
    parts.startCapture = [this](Engine& e) {
        bindEngine(e);
        if (options_.holdPort) holdPort(e.port());
        startHooking([this](PacketRef p) { return onPacket(std::move(p)); });
    };
    parts.stopCapture = [this](Engine& e) {
        stopWatcher();
        // A restart of an engine that holds tunnel policies keeps
        // intercepting: only control frames pass until the engine is back.
        const bool keepClosed = !e.stopping() && holdingTunnelPolicies();
        stopHooking(keepClosed ? platform::kModePassControl : platform::kModePass);
    };
    // The teardown of a restart or stop (every processor lock held, the
    // readers ended) frees every packet still queued: none of them reaches
    // the workers of the next start or meets its policies.
    auto previousClear = parts.clear;
    parts.clear = [this, previousClear](Engine& e) {
        uint64_t dropped = 0;
        while (PacketRef p = queue_.pop()) ++dropped;
        e.counters().clearedPackets.fetch_add(dropped, std::memory_order_relaxed);
        if (previousClear) previousClear(e);
    };
    parts.work = [this](Engine&, int worker) { work(worker); };
    parts.workWaiting = [this](Engine&) { return queue_.count() > 0; };
    auto previous = parts.counts;
    parts.counts = [this, previous](Engine& e, StatisticsCounts& c) {
        c.queueLength = queue_.count();
        const platform::PacketFilterCounters kit = kit_.counters();
        c.lostWireIn = kit.wireReceiveDropped;
        c.lostStackIn = kit.stackReceiveDropped;
        c.lostKitQueue = kit.queueDropped;
        c.lostQueue = queueRefused();
        c.lostGate = gateDropped() + e.counters().gateDropped.load(std::memory_order_relaxed);
        c.lostSends = sendsRefused();
        if (previous) previous(e, c);
    };
}

// ---- the engine's UDP port -------------------------------------------------

void Capture::holdPort(uint16_t port) {
    if (port == heldPort_ && portSocket_ >= 0) return;
    if (portSocket_ >= 0) ::close(portSocket_);
    portSocket_ = -1;
    heldPort_ = 0;
    if (port == 0) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        ::close(fd);
        if (engine_) engine_->log().engine("\n GIPS_UDP PORT %d could not be held: %s", port, std::strerror(err));
        return;
    }
    portSocket_ = fd;
    heldPort_ = port;
}

// ---- hooking ---------------------------------------------------------------

size_t Capture::hookedAdapters() const {
    std::lock_guard g(hookMutex_);
    return inUse_;
}

void Capture::startHooking(PacketCallback callback) {
    std::lock_guard g(hookMutex_);
    if (!kit_.isOpen()) {
        std::string why = kit_.openError();
        throw std::runtime_error("Z_ERR the packet filter is not available" + (why.empty() ? "" : ": " + why));
    }
    const auto version = kit_.version();
    if (!version || *version != platform::kPacketFilterVersion) {
        char text[128];
        std::snprintf(text, sizeof text, "Z_ERR the packet filter reports version 0x%08X, not 0x%08X",
                      version ? *version : 0u, platform::kPacketFilterVersion);
        throw std::runtime_error(text);
    }
    std::vector<platform::AdapterInfo> adapters;
    if (!kit_.adapterList(adapters)) adapters.clear();
    if (adapters.size() > kMaxAdapters) throw std::runtime_error(std::string("Z_ERR ") + kTooManyAdaptersText);

    callback_ = std::move(callback);
    inUse_ = adapters.size();
    for (size_t i = 0; i < adapters.size(); ++i) {
        AdapterEntry& e = entries_[i];
        e.handle = adapters[i].handle;
        e.callback = callback_;
        e.running.store(true, std::memory_order_release);
        e.stopped.store(false, std::memory_order_release);
        e.event = std::make_shared<platform::ManualResetEvent>();
        // The event is registered and the mode set before the reader runs,
        // so nothing that arrives from here on waits unnoticed.
        e.drain = std::make_shared<Drain>();
        e.drain->kit = &kit_;
        e.drain->handle = e.handle;
        e.drain->callback = callback_;
        e.drain->frames = &readerFrames_;
        auto ev = e.event;
        auto drain = e.drain;
        // The kit's thread takes the frames itself while the reader is idle,
        // which spares a thread wake-up per burst; otherwise it wakes the reader.
        kit_.setPacketEvent(e.handle, [ev, drain] {
            std::unique_lock lock(drain->mutex, std::try_to_lock);
            if (lock.owns_lock() && drain->open) {
                drain->run();
                return;
            }
            ev->set();
        });
        kit_.setAdapterMode(e.handle, platform::kModeIntercept);
        e.event->set();  // frames already waiting are read at once
        e.reader = std::thread([this, &e] { readerThread(e); });
    }
    if (!watcher_.joinable()) {
        watcherStop_.store(false, std::memory_order_release);
        watchEvent_.reset();
        kit_.setAdapterListChangeEvent([this] { watchEvent_.set(); });
        kit_.setWanEvent([this] { watchEvent_.set(); });
        watcher_ = std::thread([this] { watcherThread(); });
    }
}

void Capture::stopHooking(uint32_t mode) {
    std::lock_guard g(hookMutex_);
    for (size_t i = 0; i < inUse_; ++i) {
        AdapterEntry& e = entries_[i];
        kit_.setPacketEvent(e.handle, {});
        if (e.drain) {
            // Waits for a drain in progress; none starts after this.
            std::lock_guard drainLock(e.drain->mutex);
            e.drain->open = false;
            for (PacketRef& spare : e.drain->spares) spare.reset();
        }
        kit_.setAdapterMode(e.handle, mode);
        kit_.flushAdapterQueue(e.handle);
        e.running.store(false, std::memory_order_release);
        if (e.event) e.event->set();
        if (e.reader.joinable()) e.reader.join();
        e.event.reset();
        e.drain.reset();
        e.callback = nullptr;
        e.handle = {};
    }
    inUse_ = 0;
}

void Capture::Drain::run() {
    // What the callback queues is held in this drain's batch and pushed when
    // the batch fills and when the drain ends (also by an exception).
    struct Scope {
        PushBatch batch;
        PushBatch* outer = std::exchange(tPushBatch, &batch);
        ~Scope() {
            tPushBatch = outer;
            if (batch.owner && batch.count > 0) batch.owner->pushBatch({batch.packets.data(), batch.count}, true);
        }
    } scope;
    // Frames are taken a batch at a time; the buffers a read left empty
    // wait for the next burst.
    for (;;) {
        std::unique_ptr<platform::PacketBlock>* slots[kReadBatch];
        for (size_t i = 0; i < kReadBatch; ++i) {
            if (!spares[i]) spares[i] = AllocatePacketForOverwrite(handle);
            slots[i] = &spares[i]->block;
        }
        const size_t n = kit->exchangeBatch(handle, slots, kReadBatch);
        if (n == 0) return;
        frames->fetch_add(n, std::memory_order_relaxed);
        for (size_t i = 0; i < n; ++i) callback(std::move(spares[i]));
        if (n < kReadBatch) return;
    }
}

void Capture::readerThread(AdapterEntry& entry) {
    auto event = entry.event;
    auto drain = entry.drain;
    while (entry.running.load(std::memory_order_acquire)) {
        event->wait();
        event->reset();
        if (!entry.running.load(std::memory_order_acquire)) break;
        std::lock_guard lock(drain->mutex);
        if (drain->open) drain->run();
    }
    entry.stopped.store(true, std::memory_order_release);
}

// ---- the adapter watcher ---------------------------------------------------

int Capture::adapterWatchOnce() {
    bool armed = true;
    if (!watchArmed_.compare_exchange_strong(armed, false, std::memory_order_acq_rel)) return 10;
    // The kit's notifiers stay registered while the watcher runs, so a change
    // that comes while the capture re-hooks is not lost.
    if (!watcherStop_.load(std::memory_order_acquire)) watchEvent_.wait();
    watchEvent_.reset();
    watchArmed_.store(true, std::memory_order_release);
    return 0;
}

void Capture::watcherThread() {
    while (!watcherStop_.load(std::memory_order_acquire)) {
        if (adapterWatchOnce() != 0) return;
        if (watcherStop_.load(std::memory_order_acquire)) break;
        stopHooking(platform::kModePass);
        try {
            PacketCallback cb;
            {
                std::lock_guard g(hookMutex_);
                cb = callback_;
            }
            startHooking(cb);
        } catch (const std::exception& e) {
            if (engine_) engine_->abort(e.what());
            return;
        }
    }
}

void Capture::stopWatcher() {
    if (!watcher_.joinable()) return;
    watcherStop_.store(true, std::memory_order_release);
    watchEvent_.set();
    watcher_.join();
    kit_.setAdapterListChangeEvent({});
    kit_.setWanEvent({});
}

// ---- the queue and the workers ---------------------------------------------

bool Capture::onPacket(PacketRef packet) {
    enqueue(std::move(packet));
    return true;
}

void Capture::enqueue(PacketRef packet) {
    if (PushBatch* b = tPushBatch; b && (!b->owner || b->owner == this)) {
        b->owner = this;
        b->packets[b->count++] = std::move(packet);
        // The batch is empty again before its push: a round served by the
        // push may queue packets again (into the batch, on this thread).
        if (b->count == PushBatch::kSize) pushBatch({b->packets.data(), std::exchange(b->count, 0)}, true);
        return;
    }
    pushBatch({&packet, 1}, false);
}

void Capture::pushBatch(std::span<PacketRef> packets, bool serve) {
    // A packet is taken while fewer than kRefuseAt are queued.
    const size_t queued = queue_.count();
    const size_t room = queued < PacketQueue::kRefuseAt ? PacketQueue::kRefuseAt - queued : 0;
    const size_t taken = std::min(room, packets.size());
    bool bulk = false;
    for (const PacketRef& p : packets.first(taken)) bulk = bulk || p->frameLength() > options_.bulkFrame;
    if (taken > 0) queue_.pushAll(packets.first(taken));
    // The refused ones go before anything is served: `packets` may be the
    // batch that a round served here queues into again.
    if (taken < packets.size()) queueRefused_.fetch_add(packets.size() - taken, std::memory_order_relaxed);
    for (PacketRef& refused : packets.subspan(taken)) {
        if (engine_ && engine_->log().packetLogOn(0)) engine_->log().write(1, "\n D");
        FreePacket(refused);
    }
    if (taken == 0 || !engine_) return;
    const int64_t now = platform::LoadPriority::now();
    if (bulk) {
        lastBulk_.store(now, std::memory_order_relaxed);
        platform::LoadPriority::noteBulk(now);  // the packet threads may be raised for it
    }
    // The draining thread serves small packets itself while no bulk comes;
    // a worker is woken for whatever is left.
    bool served = false;
    if (serve && options_.serveOnDrain) {
        if (now - lastBulk_.load(std::memory_order_relaxed) >=
            std::chrono::duration_cast<std::chrono::nanoseconds>(options_.bulkQuiet).count())
            served = engine_->serveHere();
    }
    if (!served || queue_.count() > 0) engine_->signalWorker(queue_.count());
}

void Capture::work(int worker) {
    // The caller holds this worker's processor lock, so the worker's batch
    // is its alone. What the round sends to the wire leaves together at its end.
    auto& batch = batches_[static_cast<size_t>(worker)];
    if (!batch) batch = std::make_unique<SendBatch>(kit_, sendsRefused_);
    SendBatch::Open open(*batch);
    // A worker takes a run of one lane's packets at a time: one hold of the
    // queue's lock, and turns that pass from worker to worker once per run.
    // Each takes about its share of what waits, so a short queue still
    // spreads over the workers.
    const size_t runMax = std::clamp<size_t>(options_.workerRun, 1, kMaxRun);
    const size_t workers = engine_ ? static_cast<size_t>(std::max(1, engine_->cpuNo())) : 1;
    for (size_t n = 0; n < options_.workerBatch;) {
        const size_t share = std::clamp<size_t>(queue_.count() / workers, 1, runMax);
        size_t got = 1;
        try {
            got = ServeRun(queue_, {lanes_.get(), kLanes}, share, *path_, worker);
        } catch (...) {
            if (engine_) engine_->counters().exceptions.fetch_add(1, std::memory_order_relaxed);
        }
        if (got == 0) return;
        n += got;
    }
    // What still waits is served by this worker's next round (the engine
    // asks workWaiting) or by another worker that the enqueues woke.
}

namespace {

template <typename Early, typename Dispatch>
size_t serveRun(PacketQueue& queue, std::span<OrderLane> lanes, size_t most, Early&& early, Dispatch&& dispatch) {
    std::array<PacketQueue::Popped, 8> run;
    OrderLane* lane = nullptr;
    const size_t got = queue.popRun(lanes, lane, {run.data(), std::clamp<size_t>(most, 1, run.size())});
    if (got == 0) return 0;
    // Every ticket of the run passes exactly once, an exception included:
    // those from `held.from` on are still the run's to pass (a TurnScope
    // takes one over).
    struct Held {
        Turnstile& turnstile;
        std::array<PacketQueue::Popped, 8>& run;
        size_t from, to;
        ~Held() {
            for (size_t i = from; i < to; ++i) turnstile.pass(run[i].ticket);
        }
    } held{lane->turnstile, run, 0, got};
    // The run's turns are consecutive: what needs them and can be done
    // before dispatch (a tunnel packet's replay claim) is done first, in
    // order, and those turns pass at once, not after the packets before them
    // in the run were handled in full.
    size_t passed = 0;
    while (passed < got && early(*run[passed].packet, lane->turnstile, run[passed].ticket)) {
        held.from = passed + 1;
        lane->turnstile.pass(run[passed].ticket);
        ++passed;
    }
    // Encryption waits until every packet of the run has its number.
    DeferScope defer;
    for (size_t i = 0; i < got; ++i) {
        if (held.from <= i) held.from = i + 1;
        TurnScope turn(lane->turnstile, run[i].ticket, i < passed);
        dispatch(std::move(run[i].packet));
    }
    return got;
}

}  // namespace

size_t ServeRun(PacketQueue& queue, std::span<OrderLane> lanes, size_t most, PacketPath& path, int worker) {
    return serveRun(
        queue, lanes, most,
        [&](PacketBuffer& p, const Turnstile& t, uint32_t ticket) { return path.earlyStep(p, t, ticket); },
        [&](PacketRef p) { path.dispatch(std::move(p), worker); });
}

size_t ServeRun(PacketQueue& queue, std::span<OrderLane> lanes, size_t most, const PacketPath::EarlyStep& early,
                const std::function<void(PacketRef)>& dispatch) {
    return serveRun(
        queue, lanes, most,
        [&](PacketBuffer& p, const Turnstile& t, uint32_t ticket) { return early && early(p, t, ticket); }, dispatch);
}

// ---- the address watcher ---------------------------------------------------

void Capture::addressChanged() {
    if (!engine_) return;
    engine_->log().engine("\n IP Address changed..\n");
    engine_->requestRestart();
}

void Capture::startAddressWatch() {
    stopAddressWatch();
    if (::pipe2(addrPipe_, O_CLOEXEC) != 0) {
        addrPipe_[0] = addrPipe_[1] = -1;
        return;
    }
    addrStop_.store(false, std::memory_order_release);
    addrThread_ = std::thread([this] { addressThread(); });
}

void Capture::stopAddressWatch() {
    if (addrThread_.joinable()) {
        addrStop_.store(true, std::memory_order_release);
        char c = 1;
        [[maybe_unused]] auto n = ::write(addrPipe_[1], &c, 1);
        addrThread_.join();
    }
    for (int& fd : addrPipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void Capture::addressThread() {
    bool armed = true;
    if (!addrArmed_.compare_exchange_strong(armed, false, std::memory_order_acq_rel)) return;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        addrArmed_.store(true, std::memory_order_release);
        if (engine_) engine_->log().engine("Notify Address Change Error...\n");
        return;
    }
    bool changed = false;
    while (!addrStop_.load(std::memory_order_acquire)) {
        pollfd p[2] = {{fd, POLLIN, 0}, {addrPipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) break;
        if (p[0].revents & POLLIN) {
            char buf[8192];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            // Only a new or removed IPv4 address counts.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
            }
            if (changed) break;
        }
    }
    ::close(fd);
    addrArmed_.store(true, std::memory_order_release);
    if (changed) addressChanged();
}

}  // namespace corvan::service
