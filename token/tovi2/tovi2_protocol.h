// The transport interface of the Tovi2 library: what the front (CTovi) asks
// of the HID transport and of the kernel-driver transport, in a fixed order
// of 47 operations. Results are Windows system error numbers (0 = success);
// 50 is the answer of a transport to an operation it does not offer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/named_lock.h"

namespace corvan::token {

// Result codes of the Tovi2 library.
enum Tovi2Code : int {
    kT2Ok = 0,
    kT2FileNotFound = 2,       // the PIN key was refused
    kT2InvalidAccess = 12,     // wrong answer to the proof; slot beyond its limit
    kT2WriteProtect = 19,      // a read got the error marker
    kT2BadUnit = 20,           // no token with that number
    kT2NotReady = 21,          // lock not taken; challenge refused
    kT2BadCommand = 22,        // an answer for another command
    kT2GenFailure = 31,        // report I/O failed; the device is closed
    kT2NotSupported = 50,
    kT2AdapterHardware = 57,   // module state: authentication failed
    kT2InvalidParameter = 87,
    kT2OpenFailed = 110,
    kT2InvalidEaName = 255,    // serial or record command: wrong answer
    kT2LogonFailure = 1326,    // PIN verification failed
    kT2PinTooLong = 0x4000,    // PIN longer than 16 bytes at the front
};

// Kind flag values of a transport.
constexpr int kT2KindDriver = 0;
constexpr int kT2KindHid = 1;
constexpr int kT2KindNone = 2;

using Tovi2NotifyCallback = void (*)(int attached, void* context);

class CToviBaseProtocol {
public:
    virtual int GetModuleCount() = 0;                                                   // 0
    virtual int SetModelFlag(int query) = 0;                                            // 1
    virtual int ModuleCommandAA(const uint8_t* key, const uint8_t* record15) = 0;       // 2
    virtual int ModuleCommandA7(const uint8_t* block1, const uint8_t* block2) = 0;      // 3
    virtual int ModuleCommandA8(const uint8_t* block1, const uint8_t* block2) = 0;      // 4
    virtual int ModuleCommandA9(const uint8_t* block) = 0;                              // 5
    virtual int ReadFreeMemory(int address, int len, uint8_t* out) = 0;                 // 6
    virtual int WriteFreeMemory(int address, int len, const uint8_t* data) = 0;         // 7
    virtual int ReadMemory(int address, int len, uint8_t* out, const uint8_t* key) = 0;  // 8
    virtual int WriteMemory(int address, int len, const uint8_t* data, const uint8_t* key) = 0;  // 9
    virtual int ReadMemory45(int address, int len, uint8_t* out) = 0;                             // 10
    virtual int WriteMemory44(int address, int len, const uint8_t* key, const uint8_t* data) = 0;  // 11
    virtual int VerifyMasterPIN(uint8_t len, const uint8_t* pin) = 0;                              // 12
    virtual int SetMasterPIN(uint8_t len, const uint8_t* pin) = 0;                                 // 13
    virtual int VerifyUserPIN(uint8_t len, const uint8_t* pin) = 0;                                // 14
    virtual int SetUserPIN(uint8_t len, const uint8_t* pin) = 0;                                   // 15
    virtual int GetModuleVersion(uint8_t* version) = 0;                                            // 16
    virtual int GetMemoryInfo(int* a, int* b, int* c) = 0;                                         // 17
    virtual int GetModuleInfo(uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) = 0;             // 18
    virtual int GetKeySlotCounts(int* kv16Slots, int* kvSlots) = 0;                                // 19
    virtual int GetModuleSerial(uint8_t* out6) = 0;                                                // 20
    virtual int SetKV16(uint8_t slot, const uint8_t* key) = 0;                                     // 21
    virtual int EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) = 0;                 // 22
    virtual int SetKV(uint8_t selector, uint8_t slot, const uint8_t* value) = 0;                   // 23
    virtual int EncryptBlock(uint8_t selector, uint8_t slot, uint8_t* block) = 0;                  // 24
    virtual int DecryptBlock(uint8_t slot, uint8_t* block) = 0;                                    // 25
    virtual int EncryptBlockEx(const uint8_t* key, uint8_t* block) = 0;                            // 26
    virtual int DecryptBlockEx(const uint8_t* key, uint8_t* block) = 0;                            // 27
    virtual int AesBlock(int decrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;    // 28
    virtual int CheckModulePresence() = 0;                                                         // 29
    virtual int AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;          // 30
    virtual int AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;          // 31
    virtual int SelectDevice(int index) = 0;                                                       // 32
    virtual int LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                const uint8_t* sk4) = 0;  // 33
    virtual int GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) = 0;  // 34
    virtual int SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                               const uint8_t* sk4) = 0;                          // 35
    virtual int SetModuleState(uint8_t value) = 0;                               // 36
    virtual int GetModuleState(uint8_t* out) = 0;                                // 37
    virtual int RefreshKeySlotCounts() = 0;                                      // 38
    virtual void SetNotifyCallback(Tovi2NotifyCallback callback, void* context) = 0;  // 39
    virtual int CloseDevice() = 0;                                               // 40
    virtual int SetModuleName(const char* name) = 0;                             // 41
    virtual int GetModuleName(char* out32) = 0;                                  // 42
    virtual int VerifySavedPIN(const uint8_t* key) = 0;                          // 43
    virtual int SavePIN(const uint8_t* pin, int len, const uint8_t* key) = 0;    // 44
    virtual int ClearSavedPIN() = 0;                                             // 45
    virtual int HasSavedPIN() = 0;                                               // 46
    virtual ~CToviBaseProtocol() = default;                                      // 47

    // The lock of the open token that serialises commands among all
    // processes, or null (the driver transport never has one).
    virtual std::shared_ptr<platform::NamedLock> tokenLock() const = 0;

    std::atomic<int> kindFlag{kT2KindNone};

protected:
    CToviBaseProtocol() = default;
};

}  // namespace corvan::token
