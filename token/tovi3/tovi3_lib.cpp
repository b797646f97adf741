#include "token/tovi3/tovi3_lib.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "token/tovi3/tovi3_apdu.h"
#include "token/tovi3/tovi3_sm.h"

namespace corvan::token {

namespace {

struct CallbackThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Tovi3Library {
    std::mutex mutex;  // slot texts and transports, callback starts, shut-down
    std::atomic<int> initialised{0};
    uint64_t referenceCount = 0;  // changed under the init semaphore only
    std::unique_ptr<platform::AutoResetEvent> handOver;
    std::unique_ptr<Tovi3HidWatcher> watcher;
    std::array<std::atomic<Tovi3Context*>, kTovi3ContextCount> contexts{};
    // Held by every walk that acts on the registered contexts (a removal's
    // detach, the shut-down) and by the free that takes a context out of the
    // table: a context found by a walk stays alive until the walk is done.
    std::mutex contextsMutex;
    std::array<Tovi3DeviceSlot, kTovi3SlotCount> slots;
    std::atomic<int> transmitting{0};
    std::atomic<int> tokenLockHeld{0};
    std::atomic<int> entropyRefill{0};
    bool atExitRegistered = false;

    std::mutex threadsMutex;
    std::vector<CallbackThread> callbackThreads;
};

Tovi3Library g_lib;

std::unique_ptr<platform::NamedLock> openInitSemaphore() {
    std::error_code ec;
    return platform::NamedLock::openBreakable(kTovi3InitSemaphoreName, ec);
}

// Takes the init semaphore: one wait, and after a failed one the semaphore
// is released once and waited for again. A holder that died has lost it to
// the kernel already; the release frees it from one that is stopped (a
// signal, a debugger). A holder that is merely slow runs on and keeps it:
// freeing it would let two processes set up and tear down at once.
bool takeInitSemaphore(platform::NamedLock& sem) {
    if (sem.lock(kTovi3InitWaitMs) == platform::LockResult::Acquired) return true;
    sem.forceReleaseIfStopped();
    return sem.lock(kTovi3InitWaitMs) == platform::LockResult::Acquired;
}

bool registered(Tovi3Context* context) {
    if (context == nullptr) return false;
    for (auto& c : g_lib.contexts) {
        if (c.load() == context) return true;
    }
    return false;
}

void wipeChannels(Tovi3DeviceSlot& s) {
    std::lock_guard<std::mutex> channels(s.channelsMutex);
    OPENSSL_cleanse(s.channels, sizeof s.channels);
    for (auto& c : s.channels) c = Tovi3ChannelState{};
}

std::shared_ptr<Tovi3HidDevice> slotTransport(uint8_t index) {
    if (index >= kTovi3SlotCount) return nullptr;
    std::lock_guard<std::mutex> g(g_lib.mutex);
    return g_lib.slots[index].transport;
}

void reapCallbackThreads(bool all) {
    std::vector<CallbackThread> finished;
    {
        std::lock_guard<std::mutex> g(g_lib.threadsMutex);
        for (auto it = g_lib.callbackThreads.begin(); it != g_lib.callbackThreads.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(*it));
                it = g_lib.callbackThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : finished) {
        if (t.thread.get_id() == std::this_thread::get_id()) {
            t.thread.detach();  // a callback that shuts the library down ends by itself
        } else {
            t.thread.join();
        }
    }
}

// Runs one callback on a thread of its own. The caller has taken the
// hand-over event and stored the slot index in the context; the thread
// copies what it needs and gives the event back before calling.
void startCallbackThread(Tovi3Context* context, bool attach) {
    reapCallbackThreads(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([context, attach, done] {
        Tovi3CallbackRecord record{};
        Tovi3Callback cb;
        if (attach) {
            record = {context->attachSlot, context->attachUserContext};
            cb = context->attachCallback;
        } else {
            record = {context->detachSlot, context->detachUserContext};
            cb = context->detachCallback;
        }
        g_lib.handOver->set();
        if (cb != nullptr) cb(&record);
        done->store(true);
    });
    std::lock_guard<std::mutex> g(g_lib.threadsMutex);
    g_lib.callbackThreads.push_back({std::move(t), std::move(done)});
}

int findSlotLocked(const std::string& path) {
    for (size_t i = 0; i < kTovi3SlotCount; ++i) {
        const Tovi3DeviceSlot& s = g_lib.slots[i];
        if (s.empty.load() == 0 && s.devicePath.size() == path.size() &&
            std::equal(path.begin(), path.end(), s.devicePath.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                   std::tolower(static_cast<unsigned char>(b)); })) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Claims a slot unless the path already has one, so that a notification
// that repeats an enumerated or earlier arrival cannot take a second slot.
int claimSlotLocked(const std::string& path, const std::string& stableId) {
    if (int found = findSlotLocked(path); found >= 0) return found;
    for (size_t i = 0; i < kTovi3SlotCount; ++i) {
        int expected = 1;
        Tovi3DeviceSlot& s = g_lib.slots[i];
        if (s.empty.compare_exchange_strong(expected, 0)) {
            s.devicePath = path;
            s.stableId = stableId;
            s.transport.reset();
            s.channelMask = 0;
            s.basicChannelUsers = 0;
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string stableIdOf(const std::string& path) {
    std::vector<platform::HidDeviceInfo> devices;
    if (platform::processHidBus()->enumerate(devices) == platform::HidStatus::Ok) {
        for (const auto& d : devices) {
            if (d.path == path) return d.stableId;
        }
    }
    return {};
}

// The caller holds the context's stateMutex: the keep-alive thread is
// joined by one thread only.
void stopKeepAlive(Tovi3Context* context) {
    context->keepAliveStopping = true;
    if (context->keepAliveStopEvent) context->keepAliveStopEvent->set();
    if (context->keepAliveThread.joinable()) context->keepAliveThread.join();
    context->keepAliveStopEvent.reset();
}

enum class DeviceLock { Token, Transmit, ExecutionState };

std::shared_ptr<platform::NamedLock> deviceLock(Tovi3Context* context, DeviceLock which) {
    std::lock_guard<std::mutex> g(context->lockMutex);
    std::shared_ptr<platform::NamedLock>& slot = which == DeviceLock::Token      ? context->tokenEvent
                                                 : which == DeviceLock::Transmit ? context->libSynchEvent
                                                                                 : context->executionStateEvent;
    if (!slot) {
        std::error_code ec;
        const char* prefix = which == DeviceLock::Token      ? kTovi3TokenEventPrefix
                             : which == DeviceLock::Transmit ? kTovi3LibSynchEventPrefix
                                                             : kTovi3ExecutionStateEventPrefix;
        const std::string name = prefix + context->deviceText;
        // The execution-state lock is never taken over: a plain lock, which
        // the kernel frees when its holder dies.
        std::unique_ptr<platform::NamedLock> l = which == DeviceLock::ExecutionState
                                                     ? platform::NamedLock::open(name, ec)
                                                     : platform::NamedLock::openBreakable(name, ec);
        if (!l) return nullptr;
        slot = std::move(l);
    }
    return slot;
}

// Gives back and drops the context's locks (a rebind or a detach).
void dropDeviceLocks(Tovi3Context* context) {
    std::lock_guard<std::mutex> g(context->lockMutex);
    if (context->tokenEvent && context->tokenEvent->unlock()) g_lib.tokenLockHeld = 0;
    context->tokenEvent.reset();
    context->libSynchEvent.reset();
    context->executionStateEvent.reset();
}

// The stale-holder probe, after a wait for a per-device lock timed out:
// under the execution-state lock (a wait of its own, 1000 ms), the token is
// probed; when it answers, whoever holds the lock waited for does nothing
// with the token and is taken to be dead, and `onAnswer` frees its locks.
// No probe while an exchange of this process is on the wire: that holder
// is alive, and the probe would read the reports of its answer.
template <typename OnAnswer>
void probeStaleHolder(uint8_t slot, platform::NamedLock& executionState, OnAnswer onAnswer) {
    if (executionState.lock(kTovi3LockWaitMs) != platform::LockResult::Acquired) return;
    std::shared_ptr<Tovi3HidDevice> transport = slotTransport(slot);
    if (transport && !g_lib.transmitting.load() && Tovi3HidProbe(transport.get()) == 0) onAnswer();
    executionState.unlock();
}

void keepAliveThread(Tovi3Context* context, platform::AutoResetEvent* stop) {
    while (!stop->wait(kTovi3KeepAliveMs)) {
        const uint8_t ch = context->channel.load();
        const uint8_t apdu[4] = {Tovi3KeepAliveClass(ch), 0x06, 0x00, 0x00};
        std::vector<uint8_t> response(kTovi3ResponseCapacity);
        uint16_t len = 0;
        Tovi3Status st = Tovi3Transmit(apdu, sizeof apdu, response.data(), &len, context);
        // A detach that stops this thread owns the context's state from here.
        if (context->keepAliveStopping.load()) return;
        // The command goes plain, but an answer longer than a status word is
        // a wrapped one: its outer status says nothing of the channel, the
        // inner one does, and an answer that does not unwrap under the
        // channel's keys (4133) shows the channel lost.
        if (st == 0 && len > 2) st = Tovi3UnwrapResponse(response.data(), &len, context);
        uint16_t sw = st;
        if (st == 0) sw = len >= 2 ? static_cast<uint16_t>(response[len - 2] << 8 | response[len - 1]) : 0;
        OPENSSL_cleanse(response.data(), response.size());
        const bool alive = sw == 0x9000 || sw == 0x6400 || context->slotIndex.load() == kTovi3NoSlot ||
                           st == kTovi3DeviceContextInvalid;
        if (!alive) {
            const uint8_t slot = context->slotIndex.load();
            if (slot < kTovi3SlotCount && ch < kTovi3ChannelCount) {
                // The lost channel's keys are of no further use; when it was
                // the slot's last user, the transport goes as on a detach.
                Tovi3DeviceSlot& s = g_lib.slots[slot];
                s.channelMask.fetch_and(~(1u << ch));
                std::lock_guard<std::mutex> g(g_lib.mutex);
                {
                    std::lock_guard<std::mutex> channels(s.channelsMutex);
                    OPENSSL_cleanse(&s.channels[ch], sizeof s.channels[ch]);
                }
                if (s.channelMask.load() == 0 && s.basicChannelUsers.load() == 0) {
                    s.transport.reset();
                    wipeChannels(s);
                }
            }
            context->opened = 0;
            context->channel = 0;
            context->commandSmBits = 0;
            context->responsesProtected = 0;
            return;
        }
    }
}

void shutdownLibrary() {
    // No more notifications from here on.
    if (g_lib.watcher) Tovi3HidStopWatcher(g_lib.watcher);
    {
        std::lock_guard<std::mutex> walk(g_lib.contextsMutex);
        for (auto& entry : g_lib.contexts) {
            Tovi3Context* c = entry.load();
            if (c == nullptr) continue;
            std::lock_guard<std::mutex> state(c->stateMutex);
            stopKeepAlive(c);
            std::lock_guard<std::mutex> g(c->lockMutex);
            if (c->tokenEvent) c->tokenEvent->unlock();
            if (c->libSynchEvent) c->libSynchEvent->unlock();
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lib.mutex);
        for (auto& s : g_lib.slots) {
            if (s.channelMask.load() == 0 && s.basicChannelUsers.load() == 0) s.transport.reset();
            // The keys of secure messaging do not outlive the library.
            wipeChannels(s);
        }
    }
    reapCallbackThreads(true);
    g_lib.initialised = 0;
}

void atExit() {
    if (g_lib.initialised.load()) shutdownLibrary();
}

}  // namespace

std::string Tovi3DeviceText(const std::string& path, const std::string& stableId) {
    std::string text;
    int amps = 0;
    for (size_t i = 0; i < path.size() && i < 260; ++i) {
        char c = path[i];
        if (c == '&') {
            ++amps;
            if (amps == 4) return text;
            if (amps == 3) text.push_back('&');
            continue;
        }
        if (amps == 2 || amps == 3) text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // No Windows-style instance text in the path: the bus's stable id names the device.
    text.clear();
    for (char c : stableId) text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return text;
}

bool Tovi3EntropyRefill() { return g_lib.entropyRefill.load() != 0; }

uint8_t Tovi3KeepAliveClass(uint8_t channel) {
    return channel < 4 ? static_cast<uint8_t>(0x80 + channel) : static_cast<uint8_t>(0xC0 + (channel - 4));
}

Tovi3DeviceSlot* Tovi3Slot(uint8_t slotIndex) {
    return slotIndex < kTovi3SlotCount ? &g_lib.slots[slotIndex] : nullptr;
}

Tovi3Status Tovi3LibInit() {
    g_lib.transmitting = 0;
    g_lib.tokenLockHeld = 0;
    g_lib.entropyRefill = 1;
    Tovi3CryptoStartup();
    std::unique_ptr<platform::NamedLock> sem = openInitSemaphore();
    if (!sem) return kTovi3InitSemaphoreFailed;
    if (!takeInitSemaphore(*sem)) return kTovi3InitWaitFailed;
    if (g_lib.referenceCount != 0) {
        ++g_lib.referenceCount;
        sem->unlock();
        return kTovi3Ok;
    }
    g_lib.handOver = std::make_unique<platform::AutoResetEvent>(true);
    {
        std::lock_guard<std::mutex> g(g_lib.mutex);
        for (auto& s : g_lib.slots) {
            s.empty = 1;
            s.shortLayout = 0;
            s.channelMask = 0;
            s.basicChannelUsers = 0;
            s.devicePath.clear();
            s.stableId.clear();
            s.transport.reset();
            std::memset(s.serial, 0, sizeof s.serial);
            wipeChannels(s);
        }
    }
    for (auto& c : g_lib.contexts) c = nullptr;
    if (Tovi3HidStartWatcher(g_lib.watcher, Tovi3OnDeviceChange, 0) != 0) {
        g_lib.handOver.reset();
        sem->unlock();
        return kTovi3InitWatcherFailed;
    }
    // Notifications count from here; enumeration and arrivals that overlap
    // it find each other's slots.
    g_lib.initialised = 1;
    std::vector<platform::HidDeviceInfo> devices;
    std::vector<std::string> paths;
    if (Tovi3HidEnumerate(paths) != 0 || platform::processHidBus()->enumerate(devices) != platform::HidStatus::Ok) {
        g_lib.initialised = 0;
        Tovi3HidStopWatcher(g_lib.watcher);
        g_lib.handOver.reset();
        sem->unlock();
        return kTovi3InitWatcherFailed;
    }
    {
        std::lock_guard<std::mutex> g(g_lib.mutex);
        for (const auto& p : paths) {
            std::string stable;
            for (const auto& d : devices) {
                if (d.path == p) stable = d.stableId;
            }
            claimSlotLocked(p, stable);
        }
    }
    g_lib.referenceCount = 1;
    if (!g_lib.atExitRegistered) {
        g_lib.atExitRegistered = std::atexit(atExit) == 0;
    }
    sem->unlock();
    return kTovi3Ok;
}

void Tovi3LibRelease() {
    std::unique_ptr<platform::NamedLock> sem = openInitSemaphore();
    if (!sem || !takeInitSemaphore(*sem)) return;
    if (!g_lib.initialised.load()) {
        sem->unlock();
        return;
    }
    if (g_lib.referenceCount == 1) {
        shutdownLibrary();
        g_lib.referenceCount = 0;
        g_lib.handOver.reset();
    } else {
        --g_lib.referenceCount;
    }
    sem->unlock();
}

Tovi3Status Tovi3CheckContext(Tovi3Context* context, bool requireOpen) {
    if (!registered(context)) return kTovi3DeviceContextInvalid;
    if (!g_lib.initialised.load()) return kTovi3LibraryNotReady;
    if (!requireOpen) return kTovi3Ok;
    if (context->opened.load() != 1) return kTovi3ModuleIsNotOpen;
    // A removed token's slot is empty before its contexts are detached: from
    // the moment the module count no longer holds it, they are not open.
    const uint8_t slot = context->slotIndex.load();
    if (slot < kTovi3SlotCount && g_lib.slots[slot].empty.load() != 0) return kTovi3ModuleIsNotOpen;
    return kTovi3Ok;
}

Tovi3Status Tovi3CreateContext(Tovi3Context** context) {
    if (!g_lib.initialised.load()) return kTovi3LibraryNotReady;
    if (context == nullptr) return kTovi3DeviceContextNull;
    auto* c = new (std::nothrow) Tovi3Context;
    if (c == nullptr) return kTovi3CatastrophicFailure;
    for (auto& entry : g_lib.contexts) {
        Tovi3Context* expected = nullptr;
        if (entry.compare_exchange_strong(expected, c)) {
            *context = c;
            return kTovi3Ok;
        }
    }
    delete c;
    *context = nullptr;
    return kTovi3TooManyContexts;
}

void Tovi3FreeContext(Tovi3Context* context) {
    if (!g_lib.initialised.load() || context == nullptr) return;
    // A context whose close failed is still bound: give back its channel or
    // basic-channel use and its locks while it is registered, so that the
    // slot's last user closes the transport and wipes the channel keys. A
    // removal detaching it at the same time is serialised by its state lock;
    // whichever comes second finds it detached.
    if (registered(context) && context->opened.load() == 1) Tovi3DetachContext(context);
    {
        // Waits for a removal that is detaching the context; later walks no
        // longer find it.
        std::lock_guard<std::mutex> walk(g_lib.contextsMutex);
        for (auto& entry : g_lib.contexts) {
            Tovi3Context* expected = context;
            if (entry.compare_exchange_strong(expected, nullptr)) break;
        }
    }
    {
        // No callback thread may still be copying from the context.
        std::lock_guard<std::mutex> g(g_lib.mutex);
        g_lib.handOver->wait(-1);
        g_lib.handOver->set();
    }
    {
        std::lock_guard<std::mutex> state(context->stateMutex);
        stopKeepAlive(context);
    }
    delete context;
}

Tovi3Status Tovi3SetAttachCallback(Tovi3Callback callback, uintptr_t userContext, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, false); st != 0) return st;
    std::lock_guard<std::mutex> g(g_lib.mutex);
    // Holding the hand-over event: no callback thread is reading the context.
    g_lib.handOver->wait(-1);
    context->attachCallback = callback;
    context->attachUserContext = userContext;
    g_lib.handOver->set();
    if (callback == nullptr) return kTovi3Ok;
    // A new callback hears at once of every token already present.
    for (size_t i = 0; i < kTovi3SlotCount; ++i) {
        if (g_lib.slots[i].empty.load() != 0) continue;
        g_lib.handOver->wait(-1);
        context->attachSlot = static_cast<uint8_t>(i);
        startCallbackThread(context, true);
    }
    return kTovi3Ok;
}

Tovi3Status Tovi3SetDetachCallback(Tovi3Callback callback, uintptr_t userContext, Tovi3Context* context) {
    if (context == nullptr) return kTovi3DeviceContextInvalid;
    std::lock_guard<std::mutex> g(g_lib.mutex);
    if (g_lib.handOver) g_lib.handOver->wait(-1);
    context->detachCallback = callback;
    context->detachUserContext = userContext;
    if (g_lib.handOver) g_lib.handOver->set();
    return kTovi3Ok;
}

Tovi3Status Tovi3GetModuleCount(uint8_t* count, Tovi3Context* context) {
    if (count == nullptr) return kTovi3ParameterWrong;
    if (Tovi3Status st = Tovi3CheckContext(context, false); st != 0) return st;
    uint8_t n = 0;
    for (auto& s : g_lib.slots) n = static_cast<uint8_t>(n + (s.empty.load() == 0 ? 1 : 0));
    *count = n;
    return kTovi3Ok;
}

Tovi3Status Tovi3ClaimSlot(const std::string& path, const std::string& stableId) {
    std::lock_guard<std::mutex> g(g_lib.mutex);
    return claimSlotLocked(path, stableId) < 0 ? kTovi3TooManyDevices : kTovi3Ok;
}

Tovi3Status Tovi3ReleaseSlot(uint8_t slotIndex) {
    if (!g_lib.initialised.load()) return kTovi3LibraryNotReady;
    if (slotIndex >= kTovi3SlotCount) return kTovi3ModuleIndexWrong;
    {
        // An exchange in flight keeps its own reference to the transport and
        // fails with the device gone; nothing needs to wait for it here.
        std::lock_guard<std::mutex> g(g_lib.mutex);
        Tovi3DeviceSlot& s = g_lib.slots[slotIndex];
        s.empty = 1;
        s.transport.reset();
        s.channelMask = 0;
        s.basicChannelUsers = 0;
        s.devicePath.clear();
        s.stableId.clear();
        std::memset(s.serial, 0, sizeof s.serial);
        wipeChannels(s);
    }
    std::lock_guard<std::mutex> walk(g_lib.contextsMutex);
    for (auto& entry : g_lib.contexts) {
        Tovi3Context* c = entry.load();
        if (c != nullptr && c->opened.load() == 1 && c->slotIndex.load() == slotIndex) Tovi3DetachContext(c);
    }
    return kTovi3Ok;
}

Tovi3Status Tovi3OpenSlotTransport(uint8_t slotIndex) {
    if (slotIndex >= kTovi3SlotCount) return kTovi3ModuleIndexWrong;
    std::string path;
    {
        std::lock_guard<std::mutex> g(g_lib.mutex);
        if (g_lib.slots[slotIndex].transport) return kTovi3Ok;
        path = g_lib.slots[slotIndex].devicePath;
    }
    std::unique_ptr<Tovi3HidDevice> dev;
    if (Tovi3HidOpen(path, dev) != 0) return kTovi3SlotOpenFailed;
    std::lock_guard<std::mutex> g(g_lib.mutex);
    Tovi3DeviceSlot& s = g_lib.slots[slotIndex];
    // The token may have gone, or another thread opened it meanwhile.
    if (s.empty.load() != 0 || s.devicePath != path) return kTovi3SlotOpenFailed;
    if (!s.transport) s.transport = std::move(dev);
    return kTovi3Ok;
}

void Tovi3OnDeviceChange(const std::string& path, int arrival, uintptr_t /*unused*/) {
    if (arrival) {
        if (!g_lib.initialised.load()) return;
        std::string stable = stableIdOf(path);
        std::lock_guard<std::mutex> g(g_lib.mutex);
        if (findSlotLocked(path) >= 0) return;  // already known: a repeated notification
        int slot = claimSlotLocked(path, stable);
        if (slot < 0) return;
        for (auto& entry : g_lib.contexts) {
            Tovi3Context* c = entry.load();
            if (c == nullptr || c->attachCallback == nullptr) continue;
            g_lib.handOver->wait(kTovi3HandOverWaitMs);
            c->attachSlot = static_cast<uint8_t>(slot);
            startCallbackThread(c, true);
        }
        return;
    }
    int slot;
    {
        std::lock_guard<std::mutex> g(g_lib.mutex);
        slot = findSlotLocked(path);
    }
    if (slot >= 0) Tovi3ReleaseSlot(static_cast<uint8_t>(slot));
    if (!g_lib.initialised.load()) return;
    std::lock_guard<std::mutex> g(g_lib.mutex);
    for (auto& entry : g_lib.contexts) {
        Tovi3Context* c = entry.load();
        if (c == nullptr || c->detachCallback == nullptr) continue;
        g_lib.handOver->wait(-1);
        c->detachSlot = slot >= 0 ? static_cast<uint8_t>(slot) : kTovi3NoSlot;
        startCallbackThread(c, false);
    }
}

Tovi3Status Tovi3AttachContext(uint8_t slotIndex, Tovi3Context* context) {
    if (!g_lib.initialised.load()) return kTovi3LibraryNotReady;
    if (Tovi3Status st = Tovi3CheckContext(context, false); st != 0) return st;
    if (slotIndex >= kTovi3SlotCount || g_lib.slots[slotIndex].empty.load() != 0) return kTovi3ModuleNotExist;
    if (context->opened.load() == 1) Tovi3DetachContext(context);
    std::lock_guard<std::mutex> state(context->stateMutex);
    {
        std::unique_ptr<platform::NamedLock> sem = openInitSemaphore();
        if (!sem || !takeInitSemaphore(*sem)) return kTovi3InitWaitFailed;
        std::string path, stable;
        {
            std::lock_guard<std::mutex> g(g_lib.mutex);
            path = g_lib.slots[slotIndex].devicePath;
            stable = g_lib.slots[slotIndex].stableId;
        }
        dropDeviceLocks(context);
        std::lock_guard<std::mutex> g(context->lockMutex);
        context->deviceText = Tovi3DeviceText(path, stable);
        sem->unlock();
    }
    if (Tovi3OpenSlotTransport(slotIndex) != 0) return kTovi3ModuleIndexWrong;
    g_lib.slots[slotIndex].basicChannelUsers.fetch_add(1);
    context->channel = 0;
    context->commandSmBits = 0;
    context->responsesProtected = 0;
    context->slotIndex = slotIndex;
    context->opened = 1;
    return kTovi3Ok;
}

void Tovi3StopKeepAlive(Tovi3Context* context) {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> state(context->stateMutex);
    stopKeepAlive(context);
}

Tovi3Status Tovi3DetachContext(Tovi3Context* context, bool* detachedHere) {
    if (detachedHere != nullptr) *detachedHere = false;
    if (!g_lib.initialised.load()) return kTovi3LibraryNotReady;
    if (Tovi3Status st = Tovi3CheckContext(context, false); st != 0) return st;
    std::lock_guard<std::mutex> state(context->stateMutex);
    // A keep-alive thread that lost its channel has ended by itself; either way it is collected here.
    stopKeepAlive(context);
    if (context->opened.load() != 1) return kTovi3Ok;
    if (detachedHere != nullptr) *detachedHere = true;
    const uint8_t slot = context->slotIndex.load();
    if (slot >= kTovi3SlotCount) return kTovi3ModuleIndexWrong;
    Tovi3DeviceSlot& s = g_lib.slots[slot];
    const uint8_t ch = context->channel.load();
    if (ch != 0) {
        if (ch < kTovi3ChannelCount) {
            // CHANNEL RELEASE, wrapped as every command is while the channel's
            // secure messaging is on (a detach after a close that failed);
            // the token may be gone already, which changes nothing here.
            Tovi3Exchange(Tovi3EncodeApdu(Tovi3ContextClass(context, true), kTovi3InsChannelRelease, 0x00, 0x00, {}, 0),
                          0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
            s.channelMask.fetch_and(~(1u << ch));
            std::lock_guard<std::mutex> g(g_lib.mutex);
            std::lock_guard<std::mutex> channels(s.channelsMutex);
            OPENSSL_cleanse(&s.channels[ch], sizeof s.channels[ch]);
        }
    } else {
        int users = s.basicChannelUsers.load();
        while (users > 0 && !s.basicChannelUsers.compare_exchange_weak(users, users - 1)) {
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lib.mutex);
        if (s.channelMask.load() == 0 && s.basicChannelUsers.load() == 0) {
            // The last user: nothing of its secure messaging stays behind.
            s.transport.reset();
            wipeChannels(s);
        }
    }
    dropDeviceLocks(context);
    context->opened = 0;
    context->commandSmBits = 0;
    context->responsesProtected = 0;
    context->slotIndex = kTovi3NoSlot;
    context->channel = 0;
    return kTovi3Ok;
}

Tovi3Status Tovi3RecordChannelOpened(Tovi3Context* context, uint8_t channel) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    // The channel number comes from the token: only 1-19 fit the channel table.
    if (channel == 0 || channel >= kTovi3ChannelCount) return kTovi3ManageChannelFail;
    const uint8_t slot = context->slotIndex.load();
    if (slot >= kTovi3SlotCount) return kTovi3CatastrophicFailure;
    Tovi3DeviceSlot& s = g_lib.slots[slot];
    const uint8_t old = context->channel.load();
    if (old == 0) {
        int users = s.basicChannelUsers.load();
        while (users > 0 && !s.basicChannelUsers.compare_exchange_weak(users, users - 1)) {
        }
        std::lock_guard<std::mutex> state(context->stateMutex);
        stopKeepAlive(context);
        context->keepAliveStopEvent = std::make_unique<platform::AutoResetEvent>(false);
        context->keepAliveStopping = false;
        context->channel = channel;
        s.channelMask.fetch_or(1u << channel);
        context->keepAliveThread = std::thread(keepAliveThread, context, context->keepAliveStopEvent.get());
        return kTovi3Ok;
    }
    if (old < kTovi3ChannelCount) s.channelMask.fetch_and(~(1u << old));
    context->channel = channel;
    s.channelMask.fetch_or(1u << channel);
    return kTovi3Ok;
}

void Tovi3RecordChannelClosed(Tovi3Context* context, uint8_t channel) {
    if (context == nullptr || channel == 0 || channel >= kTovi3ChannelCount) return;
    const uint8_t slot = context->slotIndex.load();
    if (slot < kTovi3SlotCount) g_lib.slots[slot].channelMask.fetch_and(~(1u << channel));
}

Tovi3Status Tovi3LockToken(Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    std::shared_ptr<platform::NamedLock> lock = deviceLock(context, DeviceLock::Token);
    std::shared_ptr<platform::NamedLock> executionState = deviceLock(context, DeviceLock::ExecutionState);
    if (!lock || !executionState) return kTovi3TokenSemaphoreNotExist;
    // Every wait is 1000 ms; after each timed-out one the stale-holder probe
    // runs, so no wait lasts for ever while the token answers. A holder that
    // dies loses both locks to the kernel at once.
    for (;;) {
        platform::LockResult r = lock->lock(kTovi3LockWaitMs);
        if (r == platform::LockResult::Acquired) break;
        if (r == platform::LockResult::Failed) return kTovi3CatastrophicFailure;
        if (context->opened.load() != 1) return kTovi3CatastrophicFailure;
        // 1. The transmit lock: with it, no exchange is on the wire while
        // the token is probed.
        std::shared_ptr<platform::NamedLock> transmit = deviceLock(context, DeviceLock::Transmit);
        platform::LockResult t = transmit ? transmit->lock(kTovi3LockWaitMs) : platform::LockResult::Failed;
        if (t == platform::LockResult::Failed) continue;  // 4.
        // 2.
        const uint8_t slot = context->slotIndex.load();
        if (slot >= kTovi3SlotCount) {
            if (t == platform::LockResult::Acquired) transmit->unlock();
            return kTovi3CatastrophicFailure;
        }
        // 3. A token that answers frees the holder's transmit and token
        // locks. A transmit lock taken in 1 is given back in every case: kept
        // after a probe that found nothing, it would stop every exchange.
        probeStaleHolder(slot, *executionState, [&] {
            if (t != platform::LockResult::Acquired) transmit->forceRelease();
            lock->forceRelease();
        });
        if (t == platform::LockResult::Acquired) transmit->unlock();
        // 4. The next round's wait.
    }
    if (context->opened.load() != 1) {  // removed while waiting
        lock->unlock();
        return kTovi3ModuleIsNotOpen;
    }
    g_lib.tokenLockHeld = 1;
    return kTovi3Ok;
}

Tovi3Status Tovi3UnlockToken(Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, false); st != 0) return st;
    std::shared_ptr<platform::NamedLock> lock;
    {
        std::lock_guard<std::mutex> g(context->lockMutex);
        lock = context->tokenEvent;
    }
    if (!lock) return kTovi3TokenSemaphoreNotExist;
    g_lib.tokenLockHeld = 0;
    return lock->unlock() ? kTovi3Ok : kTovi3ReleaseSemaphoreFailed;
}

Tovi3Status Tovi3Transmit(const uint8_t* command, uint16_t length, uint8_t* response, uint16_t* responseLength,
                          Tovi3Context* context) {
    if (!g_lib.initialised.load()) return kTovi3LibraryNotReady;
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (command == nullptr || response == nullptr || responseLength == nullptr || length == 0) {
        return kTovi3ParameterWrong;
    }
    *responseLength = 0;
    const uint8_t slot = context->slotIndex.load();
    if (slot >= kTovi3SlotCount) return kTovi3CatastrophicFailure;
    std::shared_ptr<Tovi3HidDevice> transport = slotTransport(slot);
    if (!transport) return g_lib.slots[slot].empty.load() != 0 ? kTovi3ModuleIsNotOpen : kTovi3DeviceIsClose;
    std::shared_ptr<platform::NamedLock> lock = deviceLock(context, DeviceLock::Transmit);
    std::shared_ptr<platform::NamedLock> executionState = deviceLock(context, DeviceLock::ExecutionState);
    if (!lock || !executionState) return kTovi3TransmitSemaphoreNotExist;
    const bool keepAlive = length >= 2 && command[1] == 0x06;
    for (;;) {
        platform::LockResult r = lock->lock(kTovi3LockWaitMs);
        if (r == platform::LockResult::Acquired) break;
        if (r == platform::LockResult::Failed) return kTovi3TransmitFailed;
        if (context->opened.load() != 1) return kTovi3TransmitFailed;
        if (keepAlive) {
            // The keep-alive waits again, but never past its own stop: a
            // detach must not wait on a lock another process keeps.
            if (context->keepAliveStopping.load()) return kTovi3TransmitFailed;
            continue;
        }
        const uint8_t probed = context->slotIndex.load();
        if (probed >= kTovi3SlotCount) return kTovi3CatastrophicFailure;
        probeStaleHolder(probed, *executionState, [&] { lock->forceRelease(); });
    }
    g_lib.transmitting = 1;
    int32_t rc = Tovi3HidExchange(transport.get(), command, length, response, kTovi3ResponseCapacity, responseLength);
    g_lib.transmitting = 0;
    lock->unlock();
    if (rc != 0) {
        *responseLength = 0;
        return kTovi3TransmitFailed;
    }
    return kTovi3Ok;
}

}  // namespace corvan::token
