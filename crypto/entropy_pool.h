// The entropy pool: data sources sample unpredictable system state into a
// sample buffer, the buffer is folded into a 512-byte pool through SHA-1, an
// estimate tracks the entropy collected, and random bytes leave the pool as
// SHA-1 digests of it. A sampling thread, woken by timers, keeps collecting.
//
// Every output is also bound to fresh bytes from the kernel's generator, and
// every extraction is folded back into the pool, so that no two requests
// ever receive the same bytes and nothing depends on the tick-seeded
// run-time generator that fills the pool at first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ms_rand.h"
#include "platform/periodic_timer.h"
#include "platform/event.h"
#include "platform/system_state.h"

namespace corvan::crypto {

// Error numbers of the pool; RngErrorText gives their texts.
enum RngError : int32_t {
    RNG_LIBRARY_ERROR = -1,
    RNG_NO_ERROR = 0,
    RNG_SHA1_NO_OUTPUT = 1,
    RNG_CSP_INIT = 2,
    RNG_CSP_DATA = 3,
    RNG_CSP_SHUTDOWN = 4,
    RNG_KEYBOARD_INIT = 9,
    RNG_KEYBOARD_DATA = 10,
    RNG_KEYBOARD_SHUTDOWN = 11,
    RNG_MOUSE_INIT = 12,
    RNG_MOUSE_DATA = 13,
    RNG_MOUSE_SHUTDOWN = 14,
    RNG_NOT_ENOUGH_DATA = 15,
    RNG_BAD_PARAMETERS = 16,
    RNG_THREAD_START = 17,
    RNG_FIXED_TIMER_START = 18,
    RNG_FEEDBACK_TIMER_START = 19,
    RNG_FIXED_TIMER_STOP = 20,
    RNG_FEEDBACK_TIMER_STOP = 21,
    RNG_SYSINFO_LOAD = 26,
    RNG_SYSINFO_PROCEDURE = 27,
    RNG_NO_UPDATER = 28,
    RNG_NO_SOURCE = 29,
};

// The last error number set by any pool operation in the process (0 at start).
int32_t RngGetLastError();
void RngSetLastError(int32_t error);
// The text of an error number; "Library error!!" for numbers not in the table.
const char* RngErrorText(int32_t error);

// SHA-1 (FIPS 180-1) of length bytes into out (20 bytes). False with error 1
// when out is null.
bool RngSha1(const void* data, std::size_t length, uint8_t* out);

constexpr std::size_t kRngSampleBufferSize = 3000;
constexpr std::size_t kRngPoolSize = 512;
constexpr std::size_t kRngOutputUnit = 20;  // one SHA-1 digest
constexpr int kRngUnitBits = 160;
constexpr int32_t kRngSequentialUpdater = 1;

struct RngSettings {
    bool mouseSource = false;
    bool keyboardSource = false;
    bool winApiSource = false;
    bool cspSource = false;
    bool systemInfoSource = false;
    int32_t updaterKind = kRngSequentialUpdater;
    bool sampleOnMouseEvent = false;
    bool sampleOnKeyboardEvent = false;
    bool fixedTimer = false;
    bool feedbackTimer = false;
    int32_t timerPeriod = 100;       // ms, both timers
    int32_t feedbackModulus = 100;   // ms
    int32_t cspBytesPerSample = 10;  // 0 means 10

    // What Initialize takes when it is given no settings.
    static RngSettings poolDefaults();
};

// A source of unpredictable data: a fixed-size sample per call, credited with
// a fixed number of entropy bits.
class DataSource {
public:
    DataSource(std::size_t sampleSize, int entropyBits)
        : sampleSize_(sampleSize), entropyBits_(entropyBits) {}
    virtual ~DataSource() = default;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    virtual bool Initialize() = 0;
    // Writes sampleSize() bytes to out.
    virtual bool GetData(uint8_t* out) = 0;
    virtual bool ShutDown() = 0;

    std::size_t sampleSize() const { return sampleSize_; }
    int entropyBits() const { return entropyBits_; }

private:
    std::size_t sampleSize_;
    int entropyBits_;
};

// The latest mouse event of the display (platform/input_hooks.h); without
// a display Initialize fails with error 12.
class MouseDataSource final : public DataSource {
public:
    MouseDataSource() : DataSource(12, 32) {}
    bool Initialize() override;
    bool GetData(uint8_t* out) override;
    bool ShutDown() override;

private:
    bool installed_ = false;
};

// The latest key event of the display; without a display Initialize fails
// with error 9.
class KeyboardDataSource final : public DataSource {
public:
    KeyboardDataSource() : DataSource(8, 32) {}
    bool Initialize() override;
    bool GetData(uint8_t* out) override;
    bool ShutDown() override;

private:
    bool installed_ = false;
};

// The process's and thread's volatile state (platform::sampleProcessState).
class WinAPIDataSource final : public DataSource {
public:
    WinAPIDataSource() : DataSource(platform::kProcessStateSize, 160) {}
    bool Initialize() override { return true; }
    bool GetData(uint8_t* out) override;
    bool ShutDown() override { return true; }
};

// n bytes per sample from the kernel's random generator, credited 8n bits.
class CSPRandGenDataSource final : public DataSource {
public:
    using Generator = std::function<bool(uint8_t*, std::size_t)>;
    CSPRandGenDataSource(std::size_t bytesPerSample, Generator generator);
    bool Initialize() override;
    bool GetData(uint8_t* out) override;
    bool ShutDown() override { return true; }

private:
    Generator generator_;
};

// Machine-wide counters (platform::SystemInfoSampler): error 26 when
// /proc/stat cannot be read, 27 when sysinfo fails.
class SystemInfoDataSource final : public DataSource {
public:
    SystemInfoDataSource() : DataSource(platform::kSystemInfoSize, 160) {}
    bool Initialize() override { return true; }
    bool GetData(uint8_t* out) override;
    bool ShutDown() override { return true; }

private:
    platform::SystemInfoSampler sampler_;
};

// Folds data into the pool and hands out digests of it.
class PoolUpdateRoutine {
public:
    PoolUpdateRoutine(std::size_t poolSize, std::size_t outputUnit);
    virtual ~PoolUpdateRoutine();
    PoolUpdateRoutine(const PoolUpdateRoutine&) = delete;
    PoolUpdateRoutine& operator=(const PoolUpdateRoutine&) = delete;

    // Folds length bytes into the pool and credits bits to the estimate.
    virtual bool Update(const uint8_t* data, std::size_t length, int bits) = 0;
    // Writes length bytes (at most one output unit) and debits 8 * length bits.
    virtual bool Extract(uint8_t* out, std::size_t length) = 0;
    // Folds data into the pool the way Update does, with no credit and no
    // change to the estimate or the full flag.
    virtual void Mix(const uint8_t* data, std::size_t length) = 0;

    // Replaces the pool's contents (its first fill); extra bytes are ignored.
    void Load(const uint8_t* data, std::size_t length);

    const std::vector<uint8_t>& pool() const { return pool_; }
    std::size_t outputUnit() const { return outputUnit_; }
    int estimate() const { return estimate_; }
    bool full() const { return full_; }

protected:
    // Adds bits to the estimate. A positive amount that reaches 512 caps it
    // there and sets the full flag; zero or a debit clears the flag, and an
    // estimate below zero becomes 0 with error 15 and a false result.
    bool AdjustEstimate(int bits);

    std::vector<uint8_t> pool_;
    bool full_ = false;
    std::size_t outputUnit_;
    int estimate_ = 0;
};

// The 512-byte pool mixed at a position that advances 21 bytes per update.
class SequentialPoolUpdater : public PoolUpdateRoutine {
public:
    SequentialPoolUpdater();
    bool Update(const uint8_t* data, std::size_t length, int bits) override;
    bool Extract(uint8_t* out, std::size_t length) override;
    void Mix(const uint8_t* data, std::size_t length) override;

    std::size_t position() const { return position_; }

private:
    std::size_t position_ = 0;
};

// Feedback timer delay from the first k bytes of the sample buffer: the first
// little-endian word of their SHA-1, modulo modulus (0 when modulus is 0).
uint32_t RngFeedbackDelay(const uint8_t* data, std::size_t k, int32_t modulus);

enum class DataSourceKind { Mouse, Keyboard, WinAPI, CSP, SystemInfo };

// What the pool takes from its surroundings. An empty member means the
// system's own: the sources above, a SequentialPoolUpdater, getrandom, the
// tick count and a real sleep. Tests put deterministic fakes here.
struct RngEnvironment {
    std::function<std::unique_ptr<DataSource>(DataSourceKind, const RngSettings&)> makeSource;
    std::function<std::unique_ptr<PoolUpdateRoutine>()> makeUpdater;
    std::function<bool(uint8_t*, std::size_t)> kernelRandom;
    std::function<uint32_t()> tickCount;
    std::function<void(std::chrono::milliseconds)> sleep;
};

class RngPool {
public:
    RngPool();
    explicit RngPool(RngEnvironment environment);
    // Stops and releases.
    ~RngPool();
    RngPool(const RngPool&) = delete;
    RngPool& operator=(const RngPool&) = delete;

    // Creates the sources, the sample buffer and the updater, and fills the
    // pool. Without settings: RngSettings::poolDefaults(). A pool that was
    // initialised before is released first; a running pool refuses (16).
    bool Initialize();
    bool Initialize(const RngSettings& settings);
    // Starts the sampling thread and the configured triggers. True at once
    // when already running.
    bool Start();
    // One sample from every source into the buffer and pool.
    bool Collect();
    // Fills length bytes; blocks in 10 ms steps while the estimate is short.
    bool GetRandom(uint8_t* buffer, std::size_t length);
    // Wakes the sampling thread once, as a timer tick or an input event does.
    void Trigger() { wake_.set(); }
    // Ends the sampling thread, then the triggers.
    bool Stop();
    // Deletes the updater and the buffer; shuts down and deletes the sources.
    bool Release();

    bool running() const;
    // Collections made so far, by the sampling thread and by GetRandom.
    uint64_t collections() const { return collections_.load(std::memory_order_relaxed); }
    // The updater's estimate in bits (0 without an updater).
    int estimate() const;
    // For inspection while nothing else uses the pool.
    const PoolUpdateRoutine* updater() const { return updater_.get(); }
    uint32_t feedbackDelay() const { return feedbackDelay_.load(std::memory_order_relaxed); }

private:
    bool releaseLocked();
    bool stopLocked();
    bool collectLocked();
    bool extractLocked(uint8_t* out, std::size_t length);
    void samplerLoop();
    std::unique_ptr<DataSource> makeSource(DataSourceKind kind);

    RngEnvironment env_;
    RngSettings settings_;

    // Serialises Initialize, Start, Stop and Release against each other.
    std::mutex control_;
    std::thread sampler_;
    std::atomic<bool> stopRequested_{false};
    platform::AutoResetEvent wake_;
    platform::PeriodicTimer fixedTimer_;
    platform::PeriodicTimer feedbackTimer_;
    std::atomic<uint32_t> feedbackDelay_{0};
    bool keyboardRegistered_ = false;
    bool mouseRegistered_ = false;

    // Guards everything below: sampling, mixing and extraction.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<DataSource>> sources_;
    std::vector<uint8_t> buffer_;
    std::size_t fill_ = 0;
    int credit_ = 0;
    std::unique_ptr<PoolUpdateRoutine> updater_;
    platform::MsRand rand_;
    uint64_t extractions_ = 0;
    std::atomic<uint64_t> collections_{0};
};

// The process's settings and pool, created on first use.
RngSettings& processRngSettings();
RngPool& processRngPool();

}  // namespace corvan::crypto
