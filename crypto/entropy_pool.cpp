#include "crypto/entropy_pool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/byte_order.h"
#include "platform/input_hooks.h"
#include "platform/kernel_random.h"

namespace corvan::crypto {

using platform::loadLe32;
using platform::storeLe32;

namespace {

std::atomic<int32_t> g_lastError{0};

constexpr auto kWaitStep = std::chrono::milliseconds(10);

uint32_t rol(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

bool systemKernelRandom(uint8_t* out, std::size_t length) {
    return platform::kernelRandom(out, length);
}

}  // namespace

int32_t RngGetLastError() {
    return g_lastError.load(std::memory_order_relaxed);
}

void RngSetLastError(int32_t error) {
    g_lastError.store(error, std::memory_order_relaxed);
}

const char* RngErrorText(int32_t error) {
    switch (error) {
        case RNG_SHA1_NO_OUTPUT:
            return "SHA1 output buf is NULL";
        case RNG_CSP_INIT:
            return "Can not initialize CSP data source";
        case RNG_CSP_DATA:
            return "Can not get data from CSP data source";
        case RNG_CSP_SHUTDOWN:
            return "Can not shut down the CSP data source";
        case RNG_KEYBOARD_INIT:
            return "Can not initialize keyboard data source";
        case RNG_KEYBOARD_DATA:
            return "Can not get data from keyboard data source";
        case RNG_KEYBOARD_SHUTDOWN:
            return "Can not shut down keyboard data source";
        case RNG_MOUSE_INIT:
            return "Can not initialize the mouse data source";
        case RNG_MOUSE_DATA:
            return "Can not get data from mouse data source";
        case RNG_MOUSE_SHUTDOWN:
            return "Can not shut down mouse data source";
        case RNG_NOT_ENOUGH_DATA:
            return "There was not enough data in RNG pool. However the random number was generated!";
        case RNG_BAD_PARAMETERS:
            return "RNG initial parameters are wrong";
        case RNG_THREAD_START:
            return "Can not start the sampling thread";
        case RNG_FIXED_TIMER_START:
            return "Can not setup fixed timer";
        case RNG_FEEDBACK_TIMER_START:
            return "Can not setup feedback timer";
        case RNG_FIXED_TIMER_STOP:
            return "Can not stop fixed timer";
        case RNG_FEEDBACK_TIMER_STOP:
            return "Can not stop feedback timer";
        case RNG_SYSINFO_LOAD:
            return "Loading of ntdll.dll failed";
        case RNG_SYSINFO_PROCEDURE:
            return "Can not find procedure address in system info data source";
        case RNG_NO_UPDATER:
            return "No pool updater is specified. please specify one";
        case RNG_NO_SOURCE:
            return "No data source is specified. please specify one at least";
        default:
            return "Library error!!";
    }
}

bool RngSha1(const void* data, std::size_t length, uint8_t* out) {
    if (out == nullptr) {
        RngSetLastError(RNG_SHA1_NO_OUTPUT);
        return false;
    }
    static const uint8_t kEmpty = 0;
    unsigned int size = 0;
    return EVP_Digest(length == 0 ? &kEmpty : data, length, out, &size, EVP_sha1(), nullptr) == 1;
}

RngSettings RngSettings::poolDefaults() {
    RngSettings s;
    s.winApiSource = true;
    s.updaterKind = kRngSequentialUpdater;
    s.fixedTimer = true;
    s.timerPeriod = 100;
    s.feedbackModulus = 100;
    s.cspBytesPerSample = 10;
    return s;
}

// ---- sources ----

namespace {

// The latest event's first `words` words, little-endian.
bool latestWords(platform::InputHookKind kind, uint8_t* out, std::size_t words) {
    platform::InputEventWords w{};
    if (!platform::latestInputEvent(kind, w)) return false;
    for (std::size_t i = 0; i < words; ++i) {
        for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
    }
    return true;
}

}  // namespace

bool MouseDataSource::Initialize() {
    installed_ = platform::acquireInputHook(platform::InputHookKind::Mouse);
    if (!installed_) RngSetLastError(RNG_MOUSE_INIT);
    return installed_;
}

bool MouseDataSource::GetData(uint8_t* out) {
    if (installed_ && latestWords(platform::InputHookKind::Mouse, out, 3)) return true;
    RngSetLastError(RNG_MOUSE_DATA);
    return false;
}

bool MouseDataSource::ShutDown() {
    if (!installed_) return true;
    installed_ = false;
    if (platform::releaseInputHook(platform::InputHookKind::Mouse)) return true;
    RngSetLastError(RNG_MOUSE_SHUTDOWN);
    return false;
}

bool KeyboardDataSource::Initialize() {
    installed_ = platform::acquireInputHook(platform::InputHookKind::Keyboard);
    if (!installed_) RngSetLastError(RNG_KEYBOARD_INIT);
    return installed_;
}

bool KeyboardDataSource::GetData(uint8_t* out) {
    if (installed_ && latestWords(platform::InputHookKind::Keyboard, out, 2)) return true;
    RngSetLastError(RNG_KEYBOARD_DATA);
    return false;
}

bool KeyboardDataSource::ShutDown() {
    if (!installed_) return true;
    installed_ = false;
    if (platform::releaseInputHook(platform::InputHookKind::Keyboard)) return true;
    RngSetLastError(RNG_KEYBOARD_SHUTDOWN);
    return false;
}

bool WinAPIDataSource::GetData(uint8_t* out) {
    platform::sampleProcessState(out);
    return true;
}

CSPRandGenDataSource::CSPRandGenDataSource(std::size_t bytesPerSample, Generator generator)
    : DataSource(bytesPerSample, static_cast<int>(8 * bytesPerSample)), generator_(std::move(generator)) {}

bool CSPRandGenDataSource::Initialize() {
    // Proves the generator answers before the pool relies on it.
    uint8_t probe[1];
    const bool ok = generator_ && generator_(probe, sizeof probe);
    if (!ok) RngSetLastError(RNG_CSP_INIT);
    return ok;
}

bool CSPRandGenDataSource::GetData(uint8_t* out) {
    if (!generator_(out, sampleSize())) {
        RngSetLastError(RNG_CSP_DATA);
        return false;
    }
    return true;
}

bool SystemInfoDataSource::GetData(uint8_t* out) {
    switch (sampler_.sample(out)) {
        case platform::SystemInfoStatus::Ok:
            return true;
        case platform::SystemInfoStatus::ProcStatUnavailable:
            RngSetLastError(RNG_SYSINFO_LOAD);
            return false;
        case platform::SystemInfoStatus::SysinfoFailed:
            RngSetLastError(RNG_SYSINFO_PROCEDURE);
            return false;
    }
    return false;
}

// ---- pool updaters ----

PoolUpdateRoutine::PoolUpdateRoutine(std::size_t poolSize, std::size_t outputUnit)
    : pool_(poolSize, 0), outputUnit_(outputUnit) {}

PoolUpdateRoutine::~PoolUpdateRoutine() {
    OPENSSL_cleanse(pool_.data(), pool_.size());
}

void PoolUpdateRoutine::Load(const uint8_t* data, std::size_t length) {
    std::copy_n(data, std::min(length, pool_.size()), pool_.begin());
}

bool PoolUpdateRoutine::AdjustEstimate(int bits) {
    estimate_ += bits;
    const int capacity = static_cast<int>(pool_.size());
    if (bits > 0) {
        if (estimate_ >= capacity) {
            estimate_ = capacity;
            full_ = true;
        }
        return true;
    }
    full_ = false;
    if (estimate_ < 0) {
        estimate_ = 0;
        RngSetLastError(RNG_NOT_ENOUGH_DATA);
        return false;
    }
    return true;
}

SequentialPoolUpdater::SequentialPoolUpdater() : PoolUpdateRoutine(kRngPoolSize, kRngOutputUnit) {}

void SequentialPoolUpdater::Mix(const uint8_t* data, std::size_t length) {
    uint8_t digest[kRngOutputUnit];
    RngSha1(data, length, digest);
    const std::size_t size = pool_.size();
    for (std::size_t i = 0; i < sizeof digest; ++i) pool_[(position_ + i) % size] ^= digest[i];
    OPENSSL_cleanse(digest, sizeof digest);

    // Stir: the pool as 128 little-endian words; a new first word from the
    // old last, seventh, second and first words, everything else moves up one.
    uint8_t* p = pool_.data();
    const std::size_t words = size / 4;
    const uint32_t t = rol(loadLe32(p + 4 * (words - 1)), 3) ^ rol(loadLe32(p + 4 * 6), 5) ^
                       rol(loadLe32(p + 4 * 1), 9) ^ loadLe32(p);
    std::memmove(p + 4, p, size - 4);
    storeLe32(p, t);

    position_ = (position_ + 21) % size;
}

bool SequentialPoolUpdater::Update(const uint8_t* data, std::size_t length, int bits) {
    Mix(data, length);
    return AdjustEstimate(bits);
}

bool SequentialPoolUpdater::Extract(uint8_t* out, std::size_t length) {
    if (length > outputUnit_) {
        RngSetLastError(RNG_LIBRARY_ERROR);
        return false;
    }
    uint8_t digest[kRngOutputUnit];
    RngSha1(pool_.data(), pool_.size(), digest);
    if (length > 0) std::memcpy(out, digest, length);
    OPENSSL_cleanse(digest, sizeof digest);
    return AdjustEstimate(-8 * static_cast<int>(length));
}

uint32_t RngFeedbackDelay(const uint8_t* data, std::size_t k, int32_t modulus) {
    uint8_t digest[kRngOutputUnit];
    RngSha1(data, k, digest);
    // A zero modulus would divide by zero; it means no delay.
    if (modulus <= 0) return 0;
    return loadLe32(digest) % static_cast<uint32_t>(modulus);
}

// ---- the pool ----

RngPool::RngPool() : RngPool(RngEnvironment{}) {}

RngPool::RngPool(RngEnvironment environment) : env_(std::move(environment)) {
    // OpenSSL cleans up at exit through atexit. Initialising it before this
    // pool exists makes a process-wide pool (and its sampling thread, which
    // hashes) go before that clean-up. (A call without options does nothing.)
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    if (!env_.kernelRandom) env_.kernelRandom = systemKernelRandom;
    if (!env_.tickCount) env_.tickCount = platform::tickCount;
    if (!env_.sleep) env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!env_.makeUpdater) env_.makeUpdater = [] { return std::make_unique<SequentialPoolUpdater>(); };
}

RngPool::~RngPool() {
    std::lock_guard<std::mutex> control(control_);
    stopLocked();
    releaseLocked();
}

std::unique_ptr<DataSource> RngPool::makeSource(DataSourceKind kind) {
    if (env_.makeSource) return env_.makeSource(kind, settings_);
    switch (kind) {
        case DataSourceKind::Mouse:
            return std::make_unique<MouseDataSource>();
        case DataSourceKind::Keyboard:
            return std::make_unique<KeyboardDataSource>();
        case DataSourceKind::WinAPI:
            return std::make_unique<WinAPIDataSource>();
        case DataSourceKind::CSP: {
            const auto n =
                static_cast<std::size_t>(settings_.cspBytesPerSample == 0 ? 10 : settings_.cspBytesPerSample);
            return std::make_unique<CSPRandGenDataSource>(n, env_.kernelRandom);
        }
        case DataSourceKind::SystemInfo:
            return std::make_unique<SystemInfoDataSource>();
    }
    return nullptr;
}

bool RngPool::Initialize() {
    return Initialize(RngSettings::poolDefaults());
}

bool RngPool::Initialize(const RngSettings& settings) {
    std::lock_guard<std::mutex> control(control_);
    if (sampler_.joinable()) {
        RngSetLastError(RNG_BAD_PARAMETERS);
        return false;
    }
    releaseLocked();

    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    fill_ = 0;
    credit_ = 0;
    // A sample larger than the buffer could never fit in it.
    if (settings_.timerPeriod < 0 || settings_.feedbackModulus < 0 || settings_.cspBytesPerSample < 0 ||
        static_cast<std::size_t>(settings_.cspBytesPerSample) > kRngSampleBufferSize) {
        RngSetLastError(RNG_BAD_PARAMETERS);
        return false;
    }

    const std::pair<bool, DataSourceKind> selected[] = {
        {settings_.mouseSource, DataSourceKind::Mouse},
        {settings_.keyboardSource, DataSourceKind::Keyboard},
        {settings_.winApiSource, DataSourceKind::WinAPI},
        {settings_.cspSource, DataSourceKind::CSP},
        {settings_.systemInfoSource, DataSourceKind::SystemInfo},
    };
    for (const auto& [on, kind] : selected) {
        if (!on) continue;
        std::unique_ptr<DataSource> source = makeSource(kind);
        if (!source || !source->Initialize()) return false;
        sources_.push_back(std::move(source));
    }
    if (sources_.empty()) {
        RngSetLastError(RNG_NO_SOURCE);
        return false;
    }

    buffer_.assign(kRngSampleBufferSize, 0);

    if (settings_.updaterKind != kRngSequentialUpdater) {
        RngSetLastError(RNG_NO_UPDATER);
        return false;
    }
    std::unique_ptr<PoolUpdateRoutine> updater = env_.makeUpdater();
    if (!updater) {
        RngSetLastError(RNG_NO_UPDATER);
        return false;
    }

    // First fill: the low bytes of the run-time generator seeded with the tick
    // count, as before, with bytes from the kernel laid over them so that the
    // pool never starts from a guessable state.
    std::vector<uint8_t> fill(updater->pool().size());
    rand_.srand(env_.tickCount());
    for (uint8_t& b : fill) b = static_cast<uint8_t>(rand_.rand());
    std::vector<uint8_t> fresh(fill.size());
    if (!env_.kernelRandom(fresh.data(), fresh.size())) {
        RngSetLastError(RNG_CSP_INIT);
        return false;
    }
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] ^= fresh[i];
    updater->Load(fill.data(), fill.size());
    OPENSSL_cleanse(fill.data(), fill.size());
    OPENSSL_cleanse(fresh.data(), fresh.size());
    updater_ = std::move(updater);
    return true;
}

bool RngPool::Start() {
    std::lock_guard<std::mutex> control(control_);
    if (sampler_.joinable()) return true;

    // A start that fails part way undoes what it started (the thread, the
    // hooks, a timer), so the pool is as before and a later Start tries the
    // whole again. The error is the step's that failed.
    auto fail = [this](auto error) {
        stopLocked();
        RngSetLastError(error);
        return false;
    };
    stopRequested_.store(false);
    wake_.reset();  // a wake-up left over from an earlier run
    try {
        sampler_ = std::thread([this] { samplerLoop(); });
    } catch (const std::system_error&) {
        return fail(RNG_THREAD_START);
    }

    if (settings_.sampleOnKeyboardEvent && !keyboardRegistered_) {
        if (!platform::acquireInputHook(platform::InputHookKind::Keyboard)) return fail(RNG_KEYBOARD_INIT);
        platform::addInputWake(platform::InputHookKind::Keyboard, &wake_);
        keyboardRegistered_ = true;
    }
    if (settings_.sampleOnMouseEvent && !mouseRegistered_) {
        if (!platform::acquireInputHook(platform::InputHookKind::Mouse)) return fail(RNG_MOUSE_INIT);
        platform::addInputWake(platform::InputHookKind::Mouse, &wake_);
        mouseRegistered_ = true;
    }

    const auto period = std::chrono::milliseconds(settings_.timerPeriod);
    if (settings_.fixedTimer && !fixedTimer_.start(period, [this](std::stop_token) { wake_.set(); }))
        return fail(RNG_FIXED_TIMER_START);
    if (settings_.feedbackTimer && !feedbackTimer_.start(period, [this](std::stop_token token) {
            const auto delay = std::chrono::milliseconds(feedbackDelay_.load(std::memory_order_relaxed));
            if (platform::PeriodicTimer::sleepFor(token, delay)) wake_.set();
        }))
        return fail(RNG_FEEDBACK_TIMER_START);
    return true;
}

bool RngPool::running() const {
    return sampler_.joinable();
}

void RngPool::samplerLoop() {
    while (!stopRequested_.load()) {
        wake_.wait();
        if (stopRequested_.load()) break;
        std::lock_guard<std::mutex> lock(mutex_);
        collectLocked();
        // The next feedback delay depends on what was just sampled.
        const std::size_t k = static_cast<std::size_t>(rand_.rand() % 100);
        feedbackDelay_.store(
            RngFeedbackDelay(buffer_.data(), std::min(k, buffer_.size()), settings_.feedbackModulus),
            std::memory_order_relaxed);
    }
}

bool RngPool::Collect() {
    std::lock_guard<std::mutex> lock(mutex_);
    return collectLocked();
}

bool RngPool::collectLocked() {
    if (!updater_ || buffer_.size() != kRngSampleBufferSize) return false;
    for (const auto& source : sources_) {
        const std::size_t size = source->sampleSize();
        if (size > buffer_.size()) return false;
        if (fill_ + size >= buffer_.size()) {
            if (!updater_->Update(buffer_.data(), fill_, credit_)) return false;
            fill_ = 0;
            credit_ = 0;
        }
        if (!source->GetData(buffer_.data() + fill_)) return false;
        fill_ += size;
        credit_ += source->entropyBits();
        if (credit_ >= kRngUnitBits) {
            if (!updater_->Update(buffer_.data(), fill_, kRngUnitBits)) return false;
            fill_ = 0;
            credit_ = 0;
        }
    }
    rand_.srand(env_.tickCount());
    uint8_t value[4];
    storeLe32(value, static_cast<uint32_t>(rand_.rand()));
    if (!updater_->Update(value, sizeof value, 32)) return false;
    collections_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool RngPool::extractLocked(uint8_t* out, std::size_t length) {
    // Fresh kernel bytes go into the pool before every extraction, so every
    // output depends on them whatever the other sources delivered.
    uint8_t fresh[kRngOutputUnit];
    if (!env_.kernelRandom(fresh, sizeof fresh)) {
        RngSetLastError(RNG_CSP_DATA);
        return false;
    }
    updater_->Mix(fresh, sizeof fresh);
    OPENSSL_cleanse(fresh, sizeof fresh);

    // A short estimate (error 15) still delivers the bytes.
    updater_->Extract(out, length);

    // Fold the extraction back in with a running count, so that the pool
    // never again stands where it stood when it produced these bytes.
    uint8_t feedback[8 + kRngOutputUnit] = {};
    for (int i = 0; i < 8; ++i) feedback[i] = static_cast<uint8_t>(extractions_ >> (8 * i));
    if (length > 0) std::memcpy(feedback + 8, out, length);
    updater_->Mix(feedback, 8 + length);
    OPENSSL_cleanse(feedback, sizeof feedback);
    ++extractions_;
    return true;
}

bool RngPool::GetRandom(uint8_t* buffer, std::size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!updater_) {
            RngSetLastError(RNG_NO_UPDATER);
            return false;
        }
    }
    const std::size_t unit = kRngOutputUnit;
    // Signed, so that a request shorter than one unit skips the loop.
    const auto n = static_cast<int64_t>(length);
    int64_t delivered = 0;
    while (delivered <= n - static_cast<int64_t>(unit)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!collectLocked()) return false;
        if (updater_->estimate() / 8 >= static_cast<int>(unit)) {
            if (!extractLocked(buffer + delivered, unit)) return false;
            delivered += static_cast<int64_t>(unit);
        } else {
            lock.unlock();
            env_.sleep(kWaitStep);
        }
    }

    std::unique_lock<std::mutex> lock(mutex_);
    if (!collectLocked()) return false;
    for (;;) {
        if (!updater_) {
            RngSetLastError(RNG_NO_UPDATER);
            return false;
        }
        if (updater_->estimate() / 8 >= static_cast<int>(unit)) {
            return extractLocked(buffer + delivered, length % unit);
        }
        // Only the sampling thread (or another caller) raises the estimate now.
        lock.unlock();
        env_.sleep(kWaitStep);
        lock.lock();
    }
}

bool RngPool::Stop() {
    std::lock_guard<std::mutex> control(control_);
    return stopLocked();
}

bool RngPool::stopLocked() {
    if (sampler_.joinable()) {
        // The thread ends at its next wake-up; wake it now rather than wait
        // for a trigger, of which there may be none.
        stopRequested_.store(true);
        wake_.set();
        sampler_.join();
        sampler_ = std::thread();
    }
    if (keyboardRegistered_) {
        platform::removeInputWake(platform::InputHookKind::Keyboard, &wake_);
        keyboardRegistered_ = false;
        if (!platform::releaseInputHook(platform::InputHookKind::Keyboard)) {
            RngSetLastError(RNG_KEYBOARD_SHUTDOWN);
            return false;
        }
    }
    if (mouseRegistered_) {
        platform::removeInputWake(platform::InputHookKind::Mouse, &wake_);
        mouseRegistered_ = false;
        if (!platform::releaseInputHook(platform::InputHookKind::Mouse)) {
            RngSetLastError(RNG_MOUSE_SHUTDOWN);
            return false;
        }
    }
    if (!fixedTimer_.stop()) {
        RngSetLastError(RNG_FIXED_TIMER_STOP);
        return false;
    }
    if (!feedbackTimer_.stop()) {
        RngSetLastError(RNG_FEEDBACK_TIMER_STOP);
        return false;
    }
    return true;
}

bool RngPool::Release() {
    std::lock_guard<std::mutex> control(control_);
    // Sources must outlive the sampling thread that reads them.
    stopLocked();
    return releaseLocked();
}

bool RngPool::releaseLocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    updater_.reset();
    if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
    buffer_.shrink_to_fit();
    fill_ = 0;
    credit_ = 0;
    for (auto& source : sources_) source->ShutDown();
    sources_.clear();
    return true;
}

int RngPool::estimate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updater_ ? updater_->estimate() : 0;
}

RngSettings& processRngSettings() {
    static RngSettings settings;
    return settings;
}

RngPool& processRngPool() {
    static RngPool pool;
    return pool;
}

}  // namespace corvan::crypto
