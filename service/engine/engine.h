// Engine: the packet engine of the service, one object holding every value
// the engine shares between its threads (flags, configuration copy, tables,
// counters, the log), so two engines can run side by side in one test.
//
// The engine's parts that other pieces provide (configuration and policy
// sources, capture, the packet path) plug in through EngineParts; each is
// optional, and an engine without them starts, ticks, restarts and stops
// with no adapters. The start/stop sequence is described atop engine.cpp.
//
// Lock order: a worker holds its processor lock while it handles a packet
// and may then take the engine's other locks; a restart or a policy change
// takes every processor lock in index order first.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_config.h"
#include "common/service_key.h"
#include "platform/event.h"
#include "platform/periodic_timer.h"
#include "platform/registry.h"
#include "platform/short_lock.h"
#include "service/base/locked_avl_tree.h"
#include "service/engine/statistics.h"
#include "service/engine/tunnel/route_probe.h"
#include "service/engine/tunnel/route_table.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/log/diag_files.h"
#include "service/log/service_log.h"
#include "service/spad/spad.h"

namespace corvan::service {

class Engine;

// The service's registry key and its two engine values.
inline constexpr const char* kServiceKey = common::kServiceKey;
inline constexpr const char* kCpuNoValue = "CPU_NO";
inline constexpr const char* kTcpMssValue = common::kTcpMssValue;
inline constexpr int kMaxWorkers = 32;
inline constexpr int kAddressListSize = 65;  // zero-ended lists of u32 addresses
inline constexpr const char* kVersion = "4.7.2.3473";

// CPU_NO: 1 to 32 is taken; missing, 0 or above 32 gives 1.
int ReadCpuNo(platform::Registry& registry);
// TCP_MSS: 20 to 1460 is the clamp (host order); missing or anything else 0.
uint16_t ReadTcpMssSetting(platform::Registry& registry);

struct EngineTimings {
    std::chrono::milliseconds logSettle{1000};         // after the log thread starts
    std::chrono::milliseconds readyPoll{10};           // while the ready flag is 0
    std::chrono::milliseconds drainAfterUnhook{500};   // after capture stops, before the teardown
    std::chrono::milliseconds pauseAfterClear{1000};   // between a teardown and the next start
    std::chrono::milliseconds tick{500};
    std::chrono::milliseconds logPoll{2000};
};

// What later pieces plug in. Every member may be empty. A part may throw
// std::runtime_error with a "Z_ERR ..." text: the engine then stops in
// order and failure() holds the text.
struct EngineParts {
    std::function<void(Engine&)> initialise;  // thread start: the algorithm library
    std::function<void(Engine&)> finalise;    // thread end
    std::function<void(Engine&)> restart8021x;
    // LoadEngineConfig and LoadPatServers over the default block.
    std::function<void(Engine&, common::EngineConfig&)> loadConfiguration;
    std::function<std::vector<uint32_t>(Engine&)> localAddresses;  // network byte order
    std::function<void(Engine&)> loadPolicies;  // stored, registry and built-in policies
    std::function<void(Engine&)> startWatchers;  // address-change watcher of this start
    std::function<void(Engine&)> stopWatchers;
    std::function<void(Engine&)> startCapture;  // StartHooking
    std::function<void(Engine&)> stopCapture;   // StopHooking
    // The data-plane teardown of a restart or stop, run under every processor lock.
    std::function<void(Engine&)> clear;
    // One round of worker i (it holds processor lock i): handle queued packets.
    std::function<void(Engine&, int worker)> work;
    // Whether packets still wait after a round: the woken worker runs
    // another round while it does. Empty: one round per wake-up.
    std::function<bool(Engine&)> workWaiting;
    std::function<void(Engine&, StatisticsCounts&)> counts;
    // The policy database's calls out: a route request to a tunnel peer
    // (network order; true when sent) and the return of a virtual address.
    std::function<bool(Engine&, uint32_t peer)> routeRequest;
    std::function<void(Engine&, uint32_t address)> releaseVirtualAddress;
};

// The service's lifecycle hooks: the main thread starts the algorithm
// library when it does not run yet (a failure ends the start with its
// "Z_ERR ..." text) and finalises it when the thread ends, so a later engine
// starts it again. The finalisation holds the policy database's changes and
// empties it first: policies the mailbox adds after it are refused (their
// handles cannot be made) rather than left with freed ones.
void SetAlgorithmLibraryHooks(EngineParts& parts);

class Engine {
public:
    Engine(platform::Registry& registry, std::filesystem::path logDir, EngineParts parts = {},
           EngineTimings timings = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the engine's main thread; false (failure() set) when it cannot be created.
    bool start();
    // EngineStop: asks the main thread to end and waits up to `limit` for the
    // stopped flag. A stop during a start lets the start finish first.
    bool stop(std::chrono::milliseconds limit);
    // Waits up to `limit` until the main thread has ended (stopped or failed).
    bool waitStopped(std::chrono::milliseconds limit);
    // Asks for a rebuild; the main thread acts on the next tick. Requests are
    // counted: one made while a build runs gets a build of its own.
    void requestRestart() { restartsAsked_.fetch_add(1, std::memory_order_acq_rel); }
    // Ends the engine from one of its own threads (no wait): failure() holds
    // `text` and the main thread stops in order.
    void abort(const std::string& text);
    // True once a stop (not a restart) was asked for.
    bool stopping() const { return stopRequested_.load(std::memory_order_acquire); }
    // Waits until the engine runs with a generation above `after`.
    bool waitRunning(std::chrono::milliseconds limit, uint64_t after = 0);

    bool running() const { return running_.load(std::memory_order_acquire); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    bool started() const { return started_.load(std::memory_order_acquire); }
    // True until a build that began after the last request has come up.
    bool restartPending() const {
        return restartsAsked_.load(std::memory_order_acquire) != restartsServed_.load(std::memory_order_acquire);
    }
    // Worker threads alive at this moment.
    int liveWorkers() const { return liveWorkers_.load(std::memory_order_acquire); }
    // How many times the engine came up (capture started).
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // The "Z_ERR ..." text of a failed start, empty when none.
    std::string failure() const;

    // The ready flag: 0 holds the next start before workers and capture.
    // Sequentially consistent with starts(): whoever clears the flag and then
    // reads starts() knows that every later start waits for the flag.
    void setReady(bool ready) { ready_.store(ready); }
    bool ready() const { return ready_.load(); }
    // How many times EngineStart has finished (the started flag set).
    uint64_t starts() const { return starts_.load(); }
    // The client dictated the UDP port: kept across restarts until a token
    // attach or detach clears the flag.
    void setClientPort(uint16_t port);
    void clearPortFromClient() { portFromClient_.store(false, std::memory_order_release); }
    bool portFromClient() const { return portFromClient_.load(std::memory_order_acquire); }
    uint16_t port() const { return port_.load(std::memory_order_acquire); }  // host order

    int cpuNo() const { return cpuNo_; }
    // The MSS clamp in network byte order; 0 = none.
    uint16_t tcpMss() const { return tcpMss_.load(std::memory_order_relaxed); }
    // Virtual-IP pool, network byte order.
    uint32_t poolNetwork() const { return poolNetwork_; }
    uint32_t poolMask() const { return poolMask_; }
    uint32_t poolNext() const { return poolNext_; }
    // The configuration copy as loaded (block order); only the main thread writes it.
    const common::EngineConfig& config() const { return config_; }
    // Local IPv4 addresses (network order), zero-ended.
    const std::array<uint32_t, kAddressListSize>& localAddresses() const { return localAddresses_; }
    // A copy of the non-zero local addresses, safe from any thread.
    std::vector<uint32_t> localAddressList() const;
    // The engine's own UDP endpoint {17, port in network order}.
    uint16_t endpointProtocol() const { return 17; }
    uint16_t endpointPort() const { return endpointPort_.load(std::memory_order_relaxed); }

    // Shared values of the packet path.
    std::atomic<uint32_t>& policyNumberCounter() { return policyNumber_; }
    std::atomic<uint16_t>& ipIdCounter() { return ipId_; }
    platform::ShortLock& sequenceLock() { return sequenceLock_; }
    std::mutex& processorLock(int worker) { return processorLocks_[static_cast<size_t>(worker)]; }
    // Takes every processor lock in index order (policy changes, teardown).
    std::vector<std::unique_lock<std::mutex>> lockAllProcessors();
    // The policy database with its flow cache. It lives as long as the
    // engine: a restart empties it (policies, trees, SPI entries), the cache
    // entries going with their policies.
    Spad& spad() { return *spad_; }
    // Tunnel byte counters of the status command (kept across restarts).
    TunnelByteCounters& tunnelBytes() { return tunnelBytes_; }
    EngineCounters& counters() { return counters_; }
    ServiceLog& log() { return log_; }
    DiagnosticFiles& files() { return files_; }
    platform::Registry& registry() { return registry_; }
    // Routes to tunnel peers, emptied at every start.
    RouteTable& routes() { return routes_; }
    // RouteRequest: a probe to `peer` (network order) on the engine's port;
    // the policy database's route hook.
    bool routeRequest(uint32_t peer) { return routeRequester_.request(peer, endpointPort()); }
    // Worker w's transform buffers, made when the workers start.
    CpuWorkArea& workArea(int worker) { return *workAreas_[static_cast<size_t>(worker)]; }
    // Wakes one worker for queued packets (auto-reset: signals given before a
    // worker takes the wake-up count once). `queued`: the queue's length
    // after the packets were added. One serving worker is often too few for
    // a single fast stream, so a second joins at once; each further one only
    // while the queue holds more than kHelpDepth per serving worker beyond
    // the first. Workers that find little to do cost more in wake-ups and
    // in waiting for each other's turns than they add.
    void signalWorker(size_t queued = SIZE_MAX);
    static constexpr size_t kHelpDepth = 128;
    // Serves one round of the queue on the calling thread (the thread that
    // drained the kit) under a processor lock no worker holds, so a burst
    // that one thread can carry costs no thread wake-up: on a machine whose
    // idle processors are slow to wake (a virtual machine's, often a few
    // milliseconds) every wake-up on the packet path holds the packets
    // behind it that long and lets them go as one burst, more than a
    // receiving socket takes. The caller signals a worker for what is still
    // queued afterwards. False, serving nothing, when the engine is not
    // running, every processor lock is held, or the thread serves already
    // (a packet the path queues again from inside a round).
    bool serveHere();
    // Worker wake-ups and rounds (one round per processor-lock hold) since
    // the engine was made.
    uint64_t workerWakeUps() const { return wakeUps_.load(std::memory_order_relaxed); }
    // Rounds served by the thread that queued the packets (serveHere).
    uint64_t hereRounds() const { return hereRounds_.load(std::memory_order_relaxed); }
    uint64_t workerRounds() const { return rounds_.load(std::memory_order_relaxed); }
    // Console output of the statistics block and of a dot per poll while a
    // start waits for the ready flag (a foreground run on a terminal).
    void setConsole(std::FILE* console) { console_ = console; }
    const StatisticsDumper& statistics() const { return dumper_; }

private:
    // The worker event: auto-reset, so any number of signals while it is set
    // wake one worker; endAll() wakes all of them for good.
    class WorkerSignal {
    public:
        void signalOne();
        void endAll();
        void reset();
        enum class Woken { Signalled, Ending, TimedOut };
        // Waits for a signal, at most `bound` (nanoseconds::max(): no bound).
        Woken wait(std::chrono::nanoseconds bound);

    private:
        std::mutex mutex_;
        std::condition_variable cv_;
        std::atomic<bool> signaled_{false};
        bool ending_ = false;  // under mutex_
    };

    void mainThread();
    void engineStart();
    void tearDown();
    void startWorkers();
    void endWorkers();
    void workerThread(int index);
    void readTcpMss();
    bool pause(std::chrono::milliseconds d);  // false when a stop cut it short
    void fail(const std::string& text);

    platform::Registry& registry_;
    EngineParts parts_;
    EngineTimings timings_;
    ServiceLog log_;
    DiagnosticFiles files_;
    EngineCounters counters_;
    TunnelByteCounters tunnelBytes_;
    StatisticsDumper dumper_;
    std::FILE* console_ = nullptr;

    // Control flags, read by other threads.
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> ready_{true};
    std::atomic<uint64_t> restartsAsked_{0};   // requests made
    std::atomic<uint64_t> restartsServed_{0};  // requests the last build that came up began after
    std::atomic<bool> tick_{false};
    std::atomic<bool> portFromClient_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> threadEnded_{false};
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint64_t> starts_{0};
    std::atomic<int> liveWorkers_{0};
    std::atomic<uint64_t> wakeUps_{0};
    std::atomic<uint64_t> rounds_{0};
    std::atomic<uint64_t> hereRounds_{0};
    std::atomic<uint16_t> port_{0};
    std::atomic<uint16_t> tcpMss_{0};

    // Written by the main thread while no worker runs.
    common::EngineConfig config_;
    uint32_t poolNetwork_ = 0, poolMask_ = 0, poolNext_ = 0;
    // Set by each start; the mailbox's policies ask for routes from it
    // while a start runs.
    std::atomic<uint16_t> endpointPort_{0};
    bool built_ = false;  // engineStart ran since the last teardown
    std::array<uint32_t, kAddressListSize> localAddresses_{};
    const int cpuNo_;

    std::atomic<uint32_t> policyNumber_{0};
    std::atomic<uint16_t> ipId_{0};
    platform::ShortLock sequenceLock_;
    std::array<std::mutex, kMaxWorkers> processorLocks_;
    std::array<std::unique_ptr<CpuWorkArea>, kMaxWorkers> workAreas_;
    RouteTable routes_;
    RouteRequester routeRequester_;

    platform::ManualResetEvent restartEvent_;
    platform::ManualResetEvent stopEvent_;  // cuts the main thread's pauses short
    platform::PeriodicTimer ticker_;
    WorkerSignal workerSignal_;
    std::atomic<size_t> servingWorkers_{0};
    std::vector<std::thread> workers_;

    mutable std::mutex stateMutex_;  // failure_ and the waits below
    std::condition_variable stateCv_;
    std::string failure_;
    std::thread main_;
    // Last: its teardown takes the processor locks and writes the logs.
    std::unique_ptr<Spad> spad_;
};

}  // namespace corvan::service
