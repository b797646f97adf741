// The engine's main thread: start, run, restart and stop.
//
// Start-up and restart flow (main thread):
//   1. initialise (the algorithm library); start the log thread; let it settle.
//   2. restart8021x; set the ready flag.
//   3. EngineStart: configuration (default block, loadConfiguration; the port
//      the client dictated survives), virtual-IP pool, local addresses and
//      the UDP port, also for the policy database; the stored policies, the
//      address watchers; started flag set.
//   4. Wait while the ready flag is 0 (an advanced-policy load holds it).
//   5. Running: running flag set, stopped flag clear, the tick timer (500 ms),
//      CPU_NO workers, capture (startCapture); restart flag cleared.
//   6. Wait on the restart event: every tick reads TCP_MSS and dumps the
//      statistics; a set restart flag leaves the wait for 7, a stop for 8.
//   7. Restart: stop the ticks and capture, let in-flight packets drain, take
//      every processor lock, tear the data plane down, end the workers (every
//      one is woken at once), empty the policy database, pause, then back to 3.
//   8. Stop: as 7 without the pause; finalise; stopped flag set; the log
//      thread ends.
// A part that throws a "Z_ERR ..." text at 3 ends the thread through 8 with
// the text kept in failure(). A stop asked for during 3 or 4 lets 3 finish
// and then goes to 8.
#include "service/engine/engine.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <ctime>
#include <stdexcept>

#include "crypto/crlib.h"
#include "platform/load_priority.h"
#include "service/base/address.h"

namespace corvan::service {

using namespace std::chrono_literals;

int ReadCpuNo(platform::Registry& registry) {
    auto v = registry.dword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue);
    if (!v || *v == 0 || *v > static_cast<uint32_t>(kMaxWorkers)) return 1;
    return static_cast<int>(*v);
}

uint16_t ReadTcpMssSetting(platform::Registry& registry) {
    auto v = registry.dword(platform::RegistryRoot::LocalMachine, kServiceKey, kTcpMssValue);
    if (!v || *v < common::kTcpMssLowest || *v > common::kTcpMssHighest) return 0;
    return static_cast<uint16_t>(*v);
}

// ---- worker wake-ups -------------------------------------------------------

// The flag is auto-reset: signals given while it is set add nothing, and the
// waiter that takes it clears it. A signal only costs the mutex and a notify
// when it sets the flag.
void Engine::WorkerSignal::signalOne() {
    if (signaled_.exchange(true, std::memory_order_acq_rel)) return;
    { std::lock_guard g(mutex_); }
    cv_.notify_one();
}

void Engine::WorkerSignal::endAll() {
    {
        std::lock_guard g(mutex_);
        ending_ = true;
    }
    cv_.notify_all();
}

void Engine::WorkerSignal::reset() {
    std::lock_guard g(mutex_);
    signaled_.store(false, std::memory_order_release);
    ending_ = false;
}

Engine::WorkerSignal::Woken Engine::WorkerSignal::wait(std::chrono::nanoseconds bound) {
    std::unique_lock g(mutex_);
    // The flag is read and cleared under the mutex, and a signaller that set
    // it passes through the mutex before notifying, so no wake-up is lost.
    auto woken = [this] { return ending_ || signaled_.exchange(false, std::memory_order_acq_rel); };
    if (bound == std::chrono::nanoseconds::max())
        cv_.wait(g, woken);
    else if (!cv_.wait_for(g, bound, woken))
        return Woken::TimedOut;
    return ending_ ? Woken::Ending : Woken::Signalled;
}

// ---- construction ----------------------------------------------------------

Engine::Engine(platform::Registry& registry, std::filesystem::path logDir, EngineParts parts, EngineTimings timings)
    : registry_(registry),
      parts_(std::move(parts)),
      timings_(timings),
      log_(logDir),
      files_(logDir),
      cpuNo_(ReadCpuNo(registry)),
      routes_([this](std::string_view line) { files_.writeSlLine(std::string(line) + "\n"); }) {
    port_.store(config_.port(), std::memory_order_relaxed);
    log_.setWorkerCount(cpuNo_);

    SpadEnvironment env;
    env.workers = cpuNo_;
    env.port = config_.port();
    env.lockAllProcessors = [this] { return lockAllProcessors(); };
    env.logOn = [this](int index) { return index == 0 ? log_.engineLogOn() : log_.packetLogOn(index - 1); };
    env.log = [this, on = env.logOn](int index, std::string_view text) {
        if (on(index)) log_.write(index, text);
    };
    env.errorLine = [this](std::string_view text) { files_.writeErrorLine(text); };
    env.slLine = [this](std::string_view text) { files_.writeSlLine(text); };
    env.routeRequest = [this](uint32_t peer) {
        return parts_.routeRequest ? parts_.routeRequest(*this, peer) : routeRequest(peer);
    };
    env.releaseVirtualAddress = [this](uint32_t address) {
        if (parts_.releaseVirtualAddress) parts_.releaseVirtualAddress(*this, address);
    };
    spad_ = std::make_unique<Spad>(std::move(env));
}

Engine::~Engine() {
    stop(std::chrono::milliseconds::max());
    if (main_.joinable()) main_.join();
}

bool Engine::start() {
    if (main_.joinable()) return false;
    try {
        main_ = std::thread([this] { mainThread(); });
    } catch (const std::system_error&) {
        fail("Z_ERR (GIPS_Main.Thread_Handle  ==  0 )");
        stopped_.store(true, std::memory_order_release);
        threadEnded_.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

std::string Engine::failure() const {
    std::lock_guard g(stateMutex_);
    return failure_;
}

void Engine::fail(const std::string& text) {
    std::lock_guard g(stateMutex_);
    if (failure_.empty()) failure_ = text;
}

void Engine::setClientPort(uint16_t port) {
    port_.store(port, std::memory_order_release);
    portFromClient_.store(true, std::memory_order_release);
}

void Engine::signalWorker(size_t queued) {
    // A read-modify-write, not a load: it reads the count's latest value, and
    // a worker's later decrement reads from it and so sees the packets just
    // queued (workerThread). Either way a worker that stops serving is not
    // missed.
    const size_t serving = servingWorkers_.fetch_add(0, std::memory_order_acq_rel);
    if (serving > 0 && queued <= (serving - 1) * kHelpDepth) return;
    workerSignal_.signalOne();
}

namespace {
// Set while this thread serves a round (a worker, or serveHere).
thread_local bool tServing = false;
struct ServingScope {
    ServingScope() { tServing = true; }
    ~ServingScope() { tServing = false; }
};
}  // namespace

bool Engine::serveHere() {
    if (tServing || !parts_.work || !running_.load(std::memory_order_acquire)) return false;
    // From the last processor down: a woken worker takes its own lock, and
    // the first ones are woken first.
    for (int i = cpuNo_ - 1; i >= 0; --i) {
        std::unique_lock g(processorLocks_[static_cast<size_t>(i)], std::try_to_lock);
        if (!g.owns_lock()) continue;
        ServingScope serving;
        servingWorkers_.fetch_add(1, std::memory_order_acq_rel);
        rounds_.fetch_add(1, std::memory_order_relaxed);
        hereRounds_.fetch_add(1, std::memory_order_relaxed);
        try {
            parts_.work(*this, i);
        } catch (...) {
            counters_.exceptions.fetch_add(1, std::memory_order_relaxed);
        }
        servingWorkers_.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }
    return false;
}

std::vector<std::unique_lock<std::mutex>> Engine::lockAllProcessors() {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(static_cast<size_t>(cpuNo_));
    for (int i = 0; i < cpuNo_; ++i) locks.emplace_back(processorLocks_[static_cast<size_t>(i)]);
    return locks;
}

// ---- stop and waits --------------------------------------------------------

bool Engine::stop(std::chrono::milliseconds limit) {
    if (!main_.joinable() && !threadEnded_.load()) return true;  // never started
    stopRequested_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    stopEvent_.set();
    restartEvent_.set();
    return waitStopped(limit);
}

void Engine::abort(const std::string& text) {
    fail(text);
    stopRequested_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    stopEvent_.set();
    restartEvent_.set();
}

bool Engine::waitStopped(std::chrono::milliseconds limit) {
    std::unique_lock g(stateMutex_);
    auto done = [this] { return threadEnded_.load(std::memory_order_acquire); };
    if (limit == std::chrono::milliseconds::max()) {
        stateCv_.wait(g, done);
        return true;
    }
    return stateCv_.wait_for(g, limit, done);
}

void SetAlgorithmLibraryHooks(EngineParts& parts) {
    parts.initialise = [](Engine&) {
        if (!crypto::crlib_initialised() && crypto::crlib_init() != crypto::CRLIB_OK)
            throw std::runtime_error("Z_ERR crlib_init failed");
    };
    parts.finalise = [](Engine& e) {
        // The mailbox may still add policies: none is added while the library
        // goes, and none that was added keeps a handle the library freed.
        auto changes = e.spad().beginChanges();
        e.spad().clear();
        crypto::crlib_finalize();
    };
}

bool Engine::waitRunning(std::chrono::milliseconds limit, uint64_t after) {
    std::unique_lock g(stateMutex_);
    return stateCv_.wait_for(g, limit, [&] {
        return (running() && generation() > after) || threadEnded_.load(std::memory_order_acquire);
    }) && running() && generation() > after;
}

bool Engine::pause(std::chrono::milliseconds d) { return !stopEvent_.waitFor(d); }

// ---- the main thread -------------------------------------------------------

void Engine::mainThread() {
    bool initialised = false;
    try {
        // 1-2.
        if (parts_.initialise) parts_.initialise(*this);
        initialised = true;
        log_.startThread(timings_.logPoll);
        pause(timings_.logSettle);
        if (parts_.restart8021x) parts_.restart8021x(*this);
        ready_.store(true, std::memory_order_release);

        while (!stopRequested_.load(std::memory_order_acquire)) {
            // 3.
            started_.store(false, std::memory_order_release);
            stopped_.store(true, std::memory_order_release);
            // Requests made from here on are not met by this build.
            const uint64_t asked = restartsAsked_.load(std::memory_order_acquire);
            engineStart();
            // 4.
            while (!ready_.load() && !stopRequested_.load(std::memory_order_acquire)) {
                if (console_) {
                    std::fputc('.', console_);
                    std::fflush(console_);
                }
                pause(timings_.readyPoll);
            }
            if (stopRequested_.load(std::memory_order_acquire)) break;
            // 5.
            restartEvent_.reset();
            running_.store(true, std::memory_order_release);
            stopped_.store(false, std::memory_order_release);
            if (stopRequested_.load(std::memory_order_acquire)) running_.store(false, std::memory_order_release);
            workerSignal_.reset();
            ticker_.start(timings_.tick, [this](std::stop_token) {
                tick_.store(true, std::memory_order_release);
                restartEvent_.set();
            });
            startWorkers();
            if (parts_.startCapture) parts_.startCapture(*this);
            restartsServed_.store(asked, std::memory_order_release);
            generation_.fetch_add(1, std::memory_order_acq_rel);
            {
                std::lock_guard g(stateMutex_);
            }
            stateCv_.notify_all();
            // 6.
            bool restarting = false;
            while (running_.load(std::memory_order_acquire)) {
                restartEvent_.wait();
                restartEvent_.reset();
                if (!running_.load(std::memory_order_acquire)) break;
                if (restartPending()) {
                    restarting = true;
                    break;
                }
                readTcpMss();
            }
            if (!restarting) break;
            // 7.
            log_.engine("\n GIPS_Restart = %d", 1);
            running_.store(false, std::memory_order_release);
            tearDown();
            pause(timings_.pauseAfterClear);
        }
    } catch (const std::exception& e) {
        fail(e.what());
        running_.store(false, std::memory_order_release);
    }
    // 8.
    tearDown();
    if (initialised && parts_.finalise) {
        try {
            parts_.finalise(*this);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    stopped_.store(true, std::memory_order_release);
    log_.stopThread();
    {
        std::lock_guard g(stateMutex_);
        threadEnded_.store(true, std::memory_order_release);
    }
    stateCv_.notify_all();
}

void Engine::engineStart() {
    // Configuration: the default block, then the stored one over it; the port
    // the client dictated stays.
    built_ = true;  // whatever comes up from here is torn down again
    const uint16_t remembered = port_.load(std::memory_order_acquire);
    config_ = common::EngineConfig();
    if (parts_.loadConfiguration) parts_.loadConfiguration(*this, config_);
    if (portFromClient_.load(std::memory_order_acquire)) config_.setPort(remembered);
    port_.store(config_.port(), std::memory_order_release);
    endpointPort_.store(htons(config_.port()), std::memory_order_relaxed);
    log_.engine("\nGIPS_UDP PORT : %d", config_.port());

    // Virtual-IP pool; the first candidate is the network's first host.
    poolNetwork_ = htonl(config_.poolNetwork());
    poolMask_ = htonl(config_.poolMask());
    poolNext_ = poolNetwork_ | 0x01000000u;
    log_.engine("\nGIPS VIRIP:%s", FormatIpv4(poolNetwork_).c_str());
    log_.engine("\nGIPS VIRIPNetMask:%s", FormatIpv4(poolMask_).c_str());
    log_.engine("\n CPU No = %d", cpuNo_);

    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &tm);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    log_.engine("\n\n\n STARTING GIPS version %s %s : %s \n\n\n", kVersion, date, clock);

    routes_.init();

    {
        auto list = parts_.localAddresses ? parts_.localAddresses(*this) : std::vector<uint32_t>();
        std::lock_guard g(stateMutex_);
        localAddresses_.fill(0);
        for (size_t i = 0; i < list.size() && i + 1 < localAddresses_.size(); ++i) localAddresses_[i] = list[i];
    }
    for (size_t i = 0; i < localAddresses_.size() && localAddresses_[i] != 0; ++i)
        log_.engine("\nIP %d = %s ", static_cast<int>(i), FormatIpv4(localAddresses_[i]).c_str());

    {
        // No worker runs yet; the scope keeps the mailbox's policy changes
        // out of the database's set-up and the load.
        auto changes = spad_->beginChanges();
        spad_->setLocalAddresses(std::vector<uint32_t>(localAddresses_.begin(), localAddresses_.end()));
        spad_->setPort(config_.port());
        if (parts_.loadPolicies) parts_.loadPolicies(*this);
    }
    if (parts_.startWatchers) parts_.startWatchers(*this);
    started_.store(true, std::memory_order_release);
    starts_.fetch_add(1);
}

std::vector<uint32_t> Engine::localAddressList() const {
    std::lock_guard g(stateMutex_);
    std::vector<uint32_t> out;
    for (uint32_t a : localAddresses_) {
        if (a == 0) break;
        out.push_back(a);
    }
    return out;
}

void Engine::startWorkers() {
    workers_.reserve(static_cast<size_t>(cpuNo_));
    for (int i = 0; i < cpuNo_; ++i) {
        workAreas_[static_cast<size_t>(i)] = std::make_unique<CpuWorkArea>();
        try {
            workers_.emplace_back([this, i] { workerThread(i); });
        } catch (const std::system_error&) {
            throw std::runtime_error("Z_ERR Failed to Create Worker Thread");
        }
    }
}

void Engine::workerThread(int index) {
    pthread_setname_np(pthread_self(), ("cv-worker " + std::to_string(index)).c_str());
    liveWorkers_.fetch_add(1, std::memory_order_acq_rel);
    // A worker that serves a sustained load runs above normal threads.
    platform::LoadPriority priority;
    for (;;) {
        // A raised worker that finds no more work goes back to normal once
        // its calm has passed, without waiting for the next packet.
        const auto woken = workerSignal_.wait(priority.idle());
        if (woken == WorkerSignal::Woken::Ending) break;
        if (woken == WorkerSignal::Woken::TimedOut) continue;
        if (!running_.load(std::memory_order_acquire)) break;
        wakeUps_.fetch_add(1, std::memory_order_relaxed);
        platform::LoadPriority::Period period(priority);
        // One wake-up serves the queue until it is empty, in rounds; the
        // processor lock is let go between rounds so a policy change can
        // take it.
        servingWorkers_.fetch_add(1, std::memory_order_relaxed);
        ServingScope serving;
        do {
            // A flood that keeps the queue from emptying keeps this wake-up
            // going: the worker is raised in it, not after it.
            period.lap();
            rounds_.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard g(processorLocks_[static_cast<size_t>(index)]);
            if (parts_.work) parts_.work(*this, index);
        } while (parts_.workWaiting && running_.load(std::memory_order_acquire) && parts_.workWaiting(*this));
        servingWorkers_.fetch_sub(1, std::memory_order_acq_rel);
        // Packets queued by a signaller that counted this worker as serving
        // are not left without one.
        if (parts_.workWaiting && running_.load(std::memory_order_acquire) && parts_.workWaiting(*this))
            workerSignal_.signalOne();
    }
    liveWorkers_.fetch_sub(1, std::memory_order_acq_rel);
}

void Engine::endWorkers() {
    // Every worker wakes at once and finds the running flag clear.
    workerSignal_.endAll();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
}

void Engine::tearDown() {
    ticker_.stop();
    if (!built_) return;
    built_ = false;
    if (parts_.stopCapture) {
        try {
            parts_.stopCapture(*this);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    // Packets in flight reach their workers before the teardown.
    if (!workers_.empty()) std::this_thread::sleep_for(timings_.drainAfterUnhook);
    if (parts_.stopWatchers) parts_.stopWatchers(*this);
    {
        // Every processor lock, held for the database's changes too.
        auto changes = spad_->beginChanges();
        if (parts_.clear) {
            try {
                parts_.clear(*this);
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
        spad_->clear();
        routes_.clear();
        started_.store(false, std::memory_order_release);
    }
    endWorkers();
}

void Engine::readTcpMss() {
    while (tick_.exchange(false, std::memory_order_acq_rel)) {
        StatisticsCounts counts;
        Spad& db = *spad_;
        counts.spiEntries = db.treeCount(Spad::Tree::Spi);
        counts.siAddresses = db.treeCount(Spad::Tree::SourceIn);
        counts.soAddresses = db.treeCount(Spad::Tree::SourceOut);
        counts.diAddresses = db.treeCount(Spad::Tree::DestinationIn);
        counts.doAddresses = db.treeCount(Spad::Tree::DestinationOut);
        counts.owners = db.treeCount(Spad::Tree::Owner);
        counts.spadGeneration = db.generation();
        counts.cacheEntries = db.cache().count();
        if (parts_.counts) parts_.counts(*this, counts);
        dumper_.dump(counters_, counts, cpuNo_, log_, console_);
        tcpMss_.store(htons(ReadTcpMssSetting(registry_)), std::memory_order_relaxed);
    }
}

}  // namespace corvan::service
