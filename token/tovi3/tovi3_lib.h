// The Tovi3 library's frame: process-wide start-up and release, the table
// of device slots kept up to date from arrival and removal notifications,
// contexts and their binding to a slot and a logical channel, the per-device
// locks that serialise token access among all processes of the machine, the
// attach and detach callback threads, the keep-alive of a logical channel,
// and Tovi3Transmit, through which every command reaches the transport.
//
// Every function returns a 16-bit status: 0, a library code 4096 + n, or a
// token status word.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/named_lock.h"
#include "token/tovi3/tovi3_hid.h"

namespace corvan::token {

using Tovi3Status = uint16_t;

// Library codes.
constexpr Tovi3Status kTovi3Ok = 0;
constexpr Tovi3Status kTovi3ManageChannelFail = 4100;
constexpr Tovi3Status kTovi3DeviceContextNull = 4101;
constexpr Tovi3Status kTovi3ModuleIndexWrong = 4102;
constexpr Tovi3Status kTovi3ModuleNotExist = 4103;
constexpr Tovi3Status kTovi3DeviceIsClose = 4104;
constexpr Tovi3Status kTovi3DeviceContextInvalid = 4105;
constexpr Tovi3Status kTovi3LibraryNotReady = 4107;
constexpr Tovi3Status kTovi3TooManyDevices = 4108;
constexpr Tovi3Status kTovi3CatastrophicFailure = 4109;
constexpr Tovi3Status kTovi3TooManyContexts = 4110;
constexpr Tovi3Status kTovi3TransmitFailed = 4111;
constexpr Tovi3Status kTovi3SlotOpenFailed = 4112;
constexpr Tovi3Status kTovi3ParameterWrong = 4126;
constexpr Tovi3Status kTovi3ModuleNotResponse = 4127;
constexpr Tovi3Status kTovi3InitSemaphoreFailed = 4146;
constexpr Tovi3Status kTovi3InitWaitFailed = 4147;
constexpr Tovi3Status kTovi3InitEventFailed = 4150;
constexpr Tovi3Status kTovi3InitWatcherFailed = 4151;
constexpr Tovi3Status kTovi3ReleaseSemaphoreFailed = 4152;
constexpr Tovi3Status kTovi3TransmitSemaphoreNotExist = 4153;
constexpr Tovi3Status kTovi3TokenSemaphoreNotExist = 4154;
constexpr Tovi3Status kTovi3ModuleIsNotOpen = 4155;

// Library codes of the command and secure-messaging layers.
constexpr Tovi3Status kTovi3IsAdminless = 4098;
constexpr Tovi3Status kTovi3ModuleNotInitialize = 4114;
constexpr Tovi3Status kTovi3WrongKeyLength = 4116;
constexpr Tovi3Status kTovi3Vesk2Fail = 4121;
constexpr Tovi3Status kTovi3WrongIvLength = 4128;
constexpr Tovi3Status kTovi3CloseDeviceFail = 4129;
constexpr Tovi3Status kTovi3StopSmFail = 4130;
constexpr Tovi3Status kTovi3PackNotUsable = 4133;
constexpr Tovi3Status kTovi3OffsetTooBig = 4135;
constexpr Tovi3Status kTovi3MutualAuthFailed = 4136;
constexpr Tovi3Status kTovi3SmIsStopped = 4137;
constexpr Tovi3Status kTovi3InvalidCase = 4145;
constexpr Tovi3Status kTovi3EntropyRefillFailed = 4157;

constexpr size_t kTovi3SlotCount = 128;
constexpr size_t kTovi3ContextCount = 512;
constexpr size_t kTovi3ChannelCount = 20;
constexpr uint8_t kTovi3NoSlot = 255;
// Response buffers of the command builders; Tovi3Transmit refuses longer responses.
constexpr size_t kTovi3ResponseCapacity = 3000;

constexpr int kTovi3LockWaitMs = 1000;
constexpr int kTovi3InitWaitMs = 5000;
constexpr int kTovi3HandOverWaitMs = 1002;
constexpr int kTovi3KeepAliveMs = 500;

// Names of the cross-process locks ("Global\" dropped: lock files belong to the instance).
inline constexpr char kTovi3InitSemaphoreName[] = "Tovi3LibInitSemaphore";
inline constexpr char kTovi3TokenEventPrefix[] = "Tovi3TokenEvent";
inline constexpr char kTovi3LibSynchEventPrefix[] = "Tovi3LibSynchEvent";
inline constexpr char kTovi3ExecutionStateEventPrefix[] = "Tovi3ExecutionStateEvent";

struct Tovi3ChannelState {
    uint8_t algorithmId = 0;
    uint8_t cardChallenge[8] = {};
    uint8_t hostTime[8] = {};
    uint8_t hostRandom[32] = {};
    uint8_t sharedSecret[32] = {};
    uint8_t sessionKeys[128] = {};
    uint32_t sendCounter = 0;
};

struct Tovi3DeviceSlot {
    std::string devicePath;  // empty when the slot is free
    std::string stableId;    // the bus's stable id of the device
    std::atomic<int> empty{1};
    int shortLayout = 0;
    std::shared_ptr<Tovi3HidDevice> transport;  // shared with exchanges in flight
    std::atomic<uint32_t> channelMask{0};
    std::atomic<int> basicChannelUsers{0};
    uint8_t serial[8] = {};
    // Secure-messaging state per channel. Held by whoever reads or writes
    // it (wrapping, unwrapping, authentication, the wipe on a removal) so a
    // removal on the watcher thread never wipes keys under a command in flight.
    // Taken after the library's own mutex, never before it.
    std::mutex channelsMutex;
    Tovi3ChannelState channels[kTovi3ChannelCount];
};

struct Tovi3CallbackRecord {
    uint32_t slotIndex;
    uintptr_t userContext;
};
using Tovi3Callback = void (*)(Tovi3CallbackRecord* record);

struct Tovi3Context {
    std::atomic<uint32_t> opened{0};
    std::atomic<uint8_t> slotIndex{kTovi3NoSlot};
    std::atomic<uint8_t> channel{0};
    std::unique_ptr<platform::AutoResetEvent> keepAliveStopEvent;
    std::thread keepAliveThread;
    // Set before the keep-alive thread is told to stop: its wait for the
    // transmit lock gives up, and what it was sending no longer counts.
    std::atomic<bool> keepAliveStopping{false};
    // The per-device locks, opened on first use; shared so that a removal
    // can drop them while a waiter still holds a reference. The token and
    // transmit locks are breakable: a waiter whose wait timed out takes them
    // from a holder that no longer answers when the token itself still does
    // (the stale-holder probe, run under the execution-state lock).
    std::shared_ptr<platform::NamedLock> libSynchEvent;
    std::shared_ptr<platform::NamedLock> executionStateEvent;
    std::shared_ptr<platform::NamedLock> tokenEvent;
    std::string deviceText;
    uint32_t dfLevel = 0;
    std::atomic<uint8_t> commandSmBits{0};
    std::atomic<int> responsesProtected{0};
    Tovi3Callback attachCallback = nullptr;
    uint8_t attachSlot = kTovi3NoSlot;
    uintptr_t attachUserContext = 0;
    Tovi3Callback detachCallback = nullptr;
    uint8_t detachSlot = kTovi3NoSlot;
    uintptr_t detachUserContext = 0;

    std::mutex lockMutex;   // guards the three per-device locks and deviceText
    std::mutex stateMutex;  // serialises attach and detach of this context
};

// Public.
Tovi3Status Tovi3LibInit();
void Tovi3LibRelease();
Tovi3Status Tovi3CreateContext(Tovi3Context** context);
void Tovi3FreeContext(Tovi3Context* context);
Tovi3Status Tovi3SetAttachCallback(Tovi3Callback callback, uintptr_t userContext, Tovi3Context* context);
Tovi3Status Tovi3SetDetachCallback(Tovi3Callback callback, uintptr_t userContext, Tovi3Context* context);
Tovi3Status Tovi3GetModuleCount(uint8_t* count, Tovi3Context* context);

// Internal, for the command layers.
Tovi3Status Tovi3CheckContext(Tovi3Context* context, bool requireOpen);
Tovi3Status Tovi3AttachContext(uint8_t slotIndex, Tovi3Context* context);
// `detachedHere`, when given, tells whether this call ended the binding
// (false when a removal or a lost channel had ended it already).
Tovi3Status Tovi3DetachContext(Tovi3Context* context, bool* detachedHere = nullptr);
// Ends the context's keep-alive thread, if any, before its channel is
// released: a keep-alive sent after the release would find the channel gone
// and unbind the context under the close.
void Tovi3StopKeepAlive(Tovi3Context* context);
Tovi3Status Tovi3LockToken(Tovi3Context* context);
Tovi3Status Tovi3UnlockToken(Tovi3Context* context);
// `response` must hold kTovi3ResponseCapacity bytes.
Tovi3Status Tovi3Transmit(const uint8_t* command, uint16_t length, uint8_t* response, uint16_t* responseLength,
                          Tovi3Context* context);
// What MANAGE CHANNEL leaves behind: channel n obtained (1-19; anything
// else is refused with 4100) or closed.
Tovi3Status Tovi3RecordChannelOpened(Tovi3Context* context, uint8_t channel);
void Tovi3RecordChannelClosed(Tovi3Context* context, uint8_t channel);

// Slot handling and the notification handler.
Tovi3Status Tovi3ClaimSlot(const std::string& path, const std::string& stableId);
Tovi3Status Tovi3ReleaseSlot(uint8_t slotIndex);
Tovi3Status Tovi3OpenSlotTransport(uint8_t slotIndex);
void Tovi3OnDeviceChange(const std::string& path, int arrival, uintptr_t unused);
// The slot table; slots are valid while the library is initialised.
Tovi3DeviceSlot* Tovi3Slot(uint8_t slotIndex);

// The text that names a token's per-device locks: for a path in the form
// "...&a&b&c&..." the characters between its second and fourth '&',
// lower-cased (at most 260 scanned); for other paths the stable id,
// lower-cased.
std::string Tovi3DeviceText(const std::string& path, const std::string& stableId);

// Whether GET CHALLENGE may refill the token's entropy (set at start-up).
bool Tovi3EntropyRefill();

// Class byte of the keep-alive on a channel.
uint8_t Tovi3KeepAliveClass(uint8_t channel);

}  // namespace corvan::token
