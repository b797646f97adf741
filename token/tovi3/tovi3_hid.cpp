#include "platform/byte_order.h"
#include "token/tovi3/tovi3_hid.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace corvan::token {

using platform::HidStatus;

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

int32_t errorOf(HidStatus s) {
    switch (s) {
        case HidStatus::Ok: return 0;
        case HidStatus::Timeout: return kErrWaitTimeout;
        case HidStatus::Gone: return kErrDeviceNotConnected;
        case HidStatus::NotFound: return kErrBadUnit;
        default: return kErrGenFailure;
    }
}

// The 40-byte pattern of the liveness probe.
constexpr char kProbePattern[41] = "Tovi3 liveness probe: echo these bytes.";
static_assert(sizeof kProbePattern == 41);

}  // namespace

std::vector<std::vector<uint8_t>> Tovi3BuildFrames(uint8_t command, uint32_t session, std::span<const uint8_t> message,
                                                   size_t L) {
    std::vector<std::vector<uint8_t>> frames;
    if (L <= kFrameOverhead) return frames;
    const size_t room = L - kFrameOverhead;
    const size_t count = message.size() / room + 1;
    if (count > 255) return frames;
    const uint32_t marked = command == kFrameProbe ? session + 1 : session;
    for (size_t k = 0; k < count; ++k) {
        std::vector<uint8_t> r(L, 0);
        const size_t off = k * room;
        const size_t len = std::min(room, message.size() - off);
        r[1] = command;
        r[2] = static_cast<uint8_t>(k + 1);
        r[3] = static_cast<uint8_t>(count);
        r[4] = static_cast<uint8_t>(len);
        for (int i = 0; i < 4; ++i) r[5 + i] = static_cast<uint8_t>(marked >> (8 * i));
        std::copy_n(message.begin() + static_cast<ptrdiff_t>(off), len, r.begin() + 9);
        unsigned sum = command == kFrameProbe ? 1 : 0;
        for (size_t i = 0; i + 1 < L; ++i) sum += r[i];
        r[L - 1] = static_cast<uint8_t>(sum);
        frames.push_back(std::move(r));
    }
    return frames;
}

int32_t Tovi3HidEnumerate(std::vector<std::string>& paths) {
    paths.clear();
    std::vector<platform::HidDeviceInfo> devices;
    HidStatus s = platform::processHidBus()->enumerate(devices);
    if (s != HidStatus::Ok) return errorOf(s);
    for (const auto& d : devices) {
        if (d.vendorId == kTovi3VendorId && d.productId == kTovi3ProductId && paths.size() < kTovi3MaxEnumerated) {
            paths.push_back(d.path);
        }
    }
    return 0;
}

int32_t Tovi3HidOpen(const std::string& path, std::unique_ptr<Tovi3HidDevice>& device) {
    if (device) Tovi3HidClose(device);
    auto dev = std::make_unique<Tovi3HidDevice>();
    // The low 32 bits of a high-resolution clock mark this host's reports.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    dev->sessionNumber = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
                                               static_cast<uint64_t>(ts.tv_nsec));
    auto bus = platform::processHidBus();
    std::vector<platform::HidDeviceInfo> devices;
    HidStatus s = bus->enumerate(devices);
    if (s != HidStatus::Ok) return errorOf(s);
    for (const auto& d : devices) {
        if (!equalsIgnoringCase(d.path, path)) continue;
        if (d.vendorId != kTovi3VendorId || d.productId != kTovi3ProductId) continue;
        s = bus->open(d.path, dev->handle);
        if (s == HidStatus::NotFound) continue;  // gone since the listing
        if (s != HidStatus::Ok) return errorOf(s);
        dev->devicePath = d.path;
        dev->versionNumber = d.releaseNumber;
        dev->stableId = d.stableId;
        int32_t rc = Tovi3HidReadCaps(dev.get());
        if (rc != 0) return rc;
        device = std::move(dev);
        return 0;
    }
    return kErrBadUnit;
}

int32_t Tovi3HidClose(std::unique_ptr<Tovi3HidDevice>& device) {
    if (!device) return kErrInvalidParameter;
    device.reset();
    return 0;
}

int32_t Tovi3HidReadCaps(Tovi3HidDevice* device) {
    if (device == nullptr) return kErrInvalidHandle;
    if (!device->handle) return kErrGenFailure;
    device->inputReportLength = static_cast<uint32_t>(device->handle->inputReportLength());
    device->outputReportLength = static_cast<uint32_t>(device->handle->outputReportLength());
    // Reports must at least hold their header; the bus reports what the device declares.
    if (device->inputReportLength <= kAnswerHeader || device->outputReportLength <= kFrameOverhead ||
        device->inputReportLength > kExchangeBufferSize || device->outputReportLength > kExchangeBufferSize) {
        return kErrGenFailure;
    }
    return 0;
}

int32_t Tovi3HidSendFrames(Tovi3HidDevice* device, uint8_t command, std::span<const uint8_t> message, int limitMs) {
    if (device == nullptr) return kErrInvalidHandle;
    if (!device->handle) return kErrGenFailure;
    if (message.empty()) return kErrSendFailed;
    auto frames = Tovi3BuildFrames(command, device->sessionNumber, message, device->outputReportLength);
    if (frames.empty()) return kErrSendFailed;
    for (const auto& f : frames) {
        HidStatus s = device->handle->write(f, limitMs);
        if (s == HidStatus::BadLength) return kErrGenFailure;
        if (s == HidStatus::Timeout) return kErrWaitTimeout;
        if (s != HidStatus::Ok && s != HidStatus::Gone) s = device->handle->write(f, limitMs);  // one more try
        if (s == HidStatus::Timeout) return kErrWaitTimeout;
        if (s != HidStatus::Ok) return kErrSendFailed;
    }
    return 0;
}

int32_t Tovi3HidReadReports(Tovi3HidDevice* device, uint8_t* buffer, size_t want, bool echo, int limitMs) {
    if (device == nullptr) return kErrInvalidHandle;
    if (!device->handle) return kErrGenFailure;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    const size_t R = device->inputReportLength;
    std::vector<uint8_t> report(R);
    size_t got = 0;
    while (got < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return kErrWaitTimeout;
        size_t n = 0;
        HidStatus s = device->handle->read(report, n, static_cast<int>(left));
        if (s != HidStatus::Ok) return errorOf(s);
        n = std::min(n, R);
        if (n < kAnswerHeader) continue;
        size_t start = kAnswerHeader;
        bool mine = platform::loadLe32(&report[1]) == device->sessionNumber;
        if (!mine && echo && n >= 9 && platform::loadLe32(&report[5]) == device->sessionNumber + 1) {
            mine = true;
            start = 0;  // an echoed probe frame is taken whole
        }
        if (!mine) continue;  // another host's report
        const size_t chunk = n - kAnswerHeader;
        std::memcpy(buffer + got, report.data() + start, std::min(want - got, chunk));
        got += chunk;
    }
    return 0;
}

int32_t Tovi3HidExchange(Tovi3HidDevice* device, const uint8_t* command, size_t length, uint8_t* answer,
                         size_t capacity, uint16_t* answerLength) {
    if (device == nullptr) return kErrInvalidHandle;
    if (!device->handle) return kErrGenFailure;
    if (command == nullptr || length == 0 || answer == nullptr || answerLength == nullptr) return kErrInvalidParameter;
    *answerLength = 0;
    HidStatus s = device->handle->purge();
    if (s == HidStatus::Gone) return kErrDeviceNotConnected;
    if (Tovi3HidSendFrames(device, kFrameTokenCommand, std::span<const uint8_t>(command, length),
                           kExchangeWriteLimitMs) != 0) {
        return kErrSendFailed;
    }
    const size_t step = device->inputReportLength - kAnswerHeader;
    std::vector<uint8_t> collected(kExchangeBufferSize);
    int32_t rc = Tovi3HidReadReports(device, collected.data(), std::min(step, kExchangeBufferSize), false,
                                     kExchangeReadLimitMs);
    if (rc != 0) return rc;
    const size_t d = collected[0] | static_cast<size_t>(collected[1]) << 8;
    // The length comes from the device: bound it before reading more.
    if (d > kMaxAnswer || d > capacity) return kErrInvalidData;
    size_t have = std::min(step, kExchangeBufferSize);
    while (d + 2 > have) {
        const size_t want = std::min(step, kExchangeBufferSize - have);
        rc = Tovi3HidReadReports(device, collected.data() + have, want, false, kExchangeReadLimitMs);
        if (rc != 0) return rc;
        have += want;
    }
    std::memcpy(answer, collected.data() + 2, d);
    *answerLength = static_cast<uint16_t>(d);
    return 0;
}

int32_t Tovi3HidProbe(Tovi3HidDevice* device) {
    if (device == nullptr) return kErrInvalidHandle;
    if (!device->handle) return kErrGenFailure;
    // Sequential, each step under its own time limit: nothing to end by force.
    int32_t rc = Tovi3HidSendFrames(
        device, kFrameProbe, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kProbePattern), 40),
        kProbeLimitMs);
    if (rc != 0) return rc;
    const size_t want = device->inputReportLength - kAnswerHeader;
    std::vector<uint8_t> answer(std::max<size_t>(want, 24), 0);
    rc = Tovi3HidReadReports(device, answer.data(), want, true, kProbeLimitMs);
    if (rc != 0) return rc;
    if (want < 24) return 1;
    if (answer[1] != 0) return 1;
    return std::memcmp(&answer[14], kProbePattern + 5, 10) == 0 ? 0 : 1;
}

int32_t Tovi3HidStartWatcher(std::unique_ptr<Tovi3HidWatcher>& watcher, Tovi3HidHandler handler, uintptr_t context) {
    if (handler == nullptr) return kErrInvalidParameter;
    if (watcher) Tovi3HidStopWatcher(watcher);
    auto w = std::make_unique<Tovi3HidWatcher>();
    w->handler = handler;
    w->context = context;
    // The monitor is registered before this returns: no arrival after it is missed.
    HidStatus s = platform::processHidBus()->monitor(w->monitor);
    if (s != HidStatus::Ok) return errorOf(s);
    Tovi3HidWatcher* raw = w.get();
    w->thread = std::thread([raw] {
        for (;;) {
            platform::HidEvent ev;
            HidStatus st = raw->monitor->next(ev, -1);
            if (st == HidStatus::Interrupted) return;
            if (st != HidStatus::Ok) {
                raw->failed = true;
                return;
            }
            if (ev.device.vendorId == kTovi3VendorId && ev.device.productId == kTovi3ProductId) {
                raw->handler(ev.device.path, ev.arrival ? 1 : 0, raw->context);
            }
        }
    });
    watcher = std::move(w);
    return 0;
}

int32_t Tovi3HidStopWatcher(std::unique_ptr<Tovi3HidWatcher>& watcher) {
    if (!watcher) return kErrInvalidParameter;
    watcher->monitor->interrupt();
    if (watcher->thread.joinable()) watcher->thread.join();
    watcher.reset();
    return 0;
}

void Tovi3CryptoStartup() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

int Tovi3GenRandom(uint8_t* buffer, uint8_t length) {
    if (buffer == nullptr) return 0;
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

}  // namespace corvan::token
