// The front of the Tovi2 token library. CTovi passes every operation to its
// CToviWrapper, which hands it to the current transport (HID or driver)
// under the token's cross-process lock, repeats the operations that may be
// repeated once, and moves memory in pieces of at most 64 bytes, each under
// its own hold of the lock so that another process can come in between.
//
// Results are the library's codes (token/tovi2/tovi2_protocol.h): 0 for success,
// else a Windows system error number, or 0x4000 for a PIN longer than 16
// bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "token/tovi2/tovi2_protocol.h"

namespace corvan::token {

constexpr int kTovi2LibraryVersion = 0x201;
constexpr int kTovi2PieceSize = 64;
constexpr int kTovi2LockWaitMs = 5000;
constexpr int kTovi2SessionKeyLockWaitMs = 1000;
// The lock every process takes while it selects a token.
inline constexpr char kTovi2SelectLockName[] = "ToviModuleService";
// The room callers of GetErrorText through LoginType provide.
constexpr size_t kTovi2ErrorTextCapacity = 256;

class CBaseTovi {
public:
    virtual int OpenDevice(int index) = 0;                                                       // 0
    virtual int CloseDevice() = 0;                                                               // 1
    virtual int LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                const uint8_t* sk4) = 0;                                         // 2
    virtual int SetNotifyCallback(Tovi2NotifyCallback callback, void* context) = 0;              // 3
    virtual int ModuleCommandA7(const uint8_t* block1, const uint8_t* block2) = 0;               // 4
    virtual int ModuleCommandAA(const uint8_t* key, const uint8_t* record15) = 0;                // 5
    virtual int ModuleCommandA8(const uint8_t* block1, const uint8_t* block2) = 0;               // 6
    virtual int ModuleCommandA9(const uint8_t* block) = 0;                                       // 7
    virtual int ReadMemory45(int address, int len, uint8_t* out) = 0;                            // 8
    virtual int WriteMemory44(int address, int len, const uint8_t* key, const uint8_t* data) = 0;  // 9
    virtual int ReadFreeMemory(int address, int len, uint8_t* out) = 0;                          // 10
    virtual int WriteFreeMemory(int address, int len, const uint8_t* data) = 0;                  // 11
    virtual int ReadMemory(int address, int len, uint8_t* out) = 0;                              // 12
    virtual int ReadMemoryWithKey(int address, int len, const uint8_t* key, uint8_t* out) = 0;   // 13
    virtual int WriteMemory(int address, int len, const uint8_t* data) = 0;                      // 14
    virtual int WriteMemoryWithKey(int address, int len, const uint8_t* key, const uint8_t* data) = 0;  // 15
    virtual int ReadMemoryNoKey(int address, int len, uint8_t* out) = 0;                         // 16
    virtual int WriteMemoryNoKey(int address, int len, const uint8_t* data) = 0;                 // 17
    virtual int SetMasterPIN(const uint8_t* pin, uint8_t len) = 0;                               // 18
    virtual int SetUserPIN(const uint8_t* pin, uint8_t len) = 0;                                 // 19
    virtual int VerifyUserPIN(const uint8_t* pin, uint8_t len) = 0;                              // 20
    virtual int VerifyMasterPIN(const uint8_t* pin, uint8_t len) = 0;                            // 21
    virtual int SetKV(uint8_t slot, const uint8_t* value) = 0;                                   // 22
    virtual int EncryptBlock(uint8_t slot, const uint8_t* in, uint8_t* out) = 0;                 // 23
    virtual int DecryptBlock(uint8_t slot, const uint8_t* in, uint8_t* out) = 0;                 // 24
    virtual int SetKV16(uint8_t slot, const uint8_t* key) = 0;                                   // 25
    virtual int EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) = 0;               // 26
    virtual int EncryptBlockEx(const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;         // 27
    virtual int DecryptBlockEx(const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;         // 28
    virtual int CheckModulePresence() = 0;                                                       // 29
    virtual int GetModuleCount() = 0;                                                            // 30
    virtual int GetModuleSerial(uint8_t* out6) = 0;                                              // 31
    virtual int GetMemoryInfo(int* a, int* b, int* c) = 0;                                       // 32
    virtual int GetModuleInfo(uint8_t* version, uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) = 0;  // 33
    virtual int GetKeySlotCounts(int* kv16Slots, int* kvSlots) = 0;                              // 34
    virtual int SetModuleState(uint8_t value) = 0;                                               // 35
    virtual int GetModuleState(uint8_t* out) = 0;                                                // 36
    // 37: the text of a code, cut to `capacity` bytes with its terminating
    // zero; an unknown code leaves `text` as it was.
    virtual void GetErrorText(int code, char* text, size_t capacity) = 0;
    virtual int AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;        // 38
    virtual int AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) = 0;        // 39
    virtual int GetLibraryVersion() = 0;                                                         // 40
    virtual int SetModuleName(const char* name) = 0;                                             // 41
    virtual int GetModuleName(char* out32) = 0;                                                  // 42
    virtual int VerifySavedPIN(const uint8_t* key) = 0;                                          // 43
    virtual int SavePIN(const uint8_t* pin, int len, const uint8_t* key) = 0;                    // 44
    virtual int ClearSavedPIN() = 0;                                                             // 45
    virtual int HasSavedPIN() = 0;                                                               // 46

protected:
    ~CBaseTovi() = default;
};

class CToviWrapper;

class CTovi : public CBaseTovi {
public:
    // useHid non-zero: the HID transport is current, else the driver one.
    explicit CTovi(int useHid);
    virtual ~CTovi();
    CTovi(const CTovi&) = delete;
    CTovi& operator=(const CTovi&) = delete;

    // Changes the transport (closing the token of the one it leaves); 0.
    int SelectProtocol(int useHid);

    int OpenDevice(int index) override;
    int CloseDevice() override;
    int LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3, const uint8_t* sk4) override;
    int SetNotifyCallback(Tovi2NotifyCallback callback, void* context) override;
    int ModuleCommandA7(const uint8_t* block1, const uint8_t* block2) override;
    int ModuleCommandAA(const uint8_t* key, const uint8_t* record15) override;
    int ModuleCommandA8(const uint8_t* block1, const uint8_t* block2) override;
    int ModuleCommandA9(const uint8_t* block) override;
    int ReadMemory45(int address, int len, uint8_t* out) override;
    int WriteMemory44(int address, int len, const uint8_t* key, const uint8_t* data) override;
    int ReadFreeMemory(int address, int len, uint8_t* out) override;
    int WriteFreeMemory(int address, int len, const uint8_t* data) override;
    int ReadMemory(int address, int len, uint8_t* out) override;
    int ReadMemoryWithKey(int address, int len, const uint8_t* key, uint8_t* out) override;
    int WriteMemory(int address, int len, const uint8_t* data) override;
    int WriteMemoryWithKey(int address, int len, const uint8_t* key, const uint8_t* data) override;
    int ReadMemoryNoKey(int address, int len, uint8_t* out) override;
    int WriteMemoryNoKey(int address, int len, const uint8_t* data) override;
    int SetMasterPIN(const uint8_t* pin, uint8_t len) override;
    int SetUserPIN(const uint8_t* pin, uint8_t len) override;
    int VerifyUserPIN(const uint8_t* pin, uint8_t len) override;
    int VerifyMasterPIN(const uint8_t* pin, uint8_t len) override;
    int SetKV(uint8_t slot, const uint8_t* value) override;
    int EncryptBlock(uint8_t slot, const uint8_t* in, uint8_t* out) override;
    int DecryptBlock(uint8_t slot, const uint8_t* in, uint8_t* out) override;
    int SetKV16(uint8_t slot, const uint8_t* key) override;
    int EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) override;
    int EncryptBlockEx(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int DecryptBlockEx(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int CheckModulePresence() override;
    int GetModuleCount() override;
    int GetModuleSerial(uint8_t* out6) override;
    int GetMemoryInfo(int* a, int* b, int* c) override;
    int GetModuleInfo(uint8_t* version, uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) override;
    int GetKeySlotCounts(int* kv16Slots, int* kvSlots) override;
    int SetModuleState(uint8_t value) override;
    int GetModuleState(uint8_t* out) override;
    void GetErrorText(int code, char* text, size_t capacity) override;
    int AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int GetLibraryVersion() override;
    int SetModuleName(const char* name) override;
    int GetModuleName(char* out32) override;
    int VerifySavedPIN(const uint8_t* key) override;
    int SavePIN(const uint8_t* pin, int len, const uint8_t* key) override;
    int ClearSavedPIN() override;
    int HasSavedPIN() override;

    // The current transport (for tests and diagnostics).
    CToviBaseProtocol* transport() const;

private:
    std::unique_ptr<CToviWrapper> wrapper_;
};

// The process-wide busy flag: 1 while some token lock is held.
int Tovi2BusyFlag();

}  // namespace corvan::token
