// The kernel-driver transport of the Tovi2 library. Every token is a device
// object "\\.\Tovi" followed by its number in lower-case hexadecimal (0 to
// 7f), reached through the process's TokenDriver; every command is one
// control call (code 4) whose request starts with the command byte.
//
// Keys and data travel protected: a running nonce, advanced under the
// family's driver key before each protected command, gives the command
// token T = E(driver key ^ SK1, N) and the command key CK = N ^ SK1, under
// which the authentication block (SK2, SK3 or SK4), keys and data are
// enciphered block by block; answers come back under CK. PINs travel under
// N ^ driver key, and the token answers a good PIN with the keys it holds
// for it. The token refuses a wrongly protected command, and its refusal is
// the error of the control call.
//
// A presence thread polls every 2000 ms while this transport is selected
// and a callback is set, and reports arrivals and the loss of the open
// token on short-lived threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/token_driver.h"
#include "token/tovi2/tovi2_crypto.h"
#include "token/tovi2/tovi2_presence.h"
#include "token/tovi2/tovi2_protocol.h"

namespace corvan::token {

constexpr int kTovi2DriverDeviceNames = 128;
constexpr uint32_t kTovi2DriverControlCode = 4;
constexpr int kTovi2DriverMaxMemory = 1024;
constexpr int kTovi2DriverMaxPin = 128;
constexpr int kTovi2DriverPresencePeriodMs = 2000;

// Codes of this transport beyond the shared ones.
constexpr int kT2InvalidHandle = 6;
constexpr int kT2DeviceNotConnected = 1167;

// The driver's command bytes.
enum Tovi2DriverCommand : uint8_t {
    kT2DrvLoadSessionKeys = 0x01,
    kT2DrvSetKv = 0x10,
    kT2DrvEncrypt = 0x11,
    kT2DrvDecrypt = 0x13,
    kT2DrvSetKv16 = 0x20,
    kT2DrvEncrypt16 = 0x21,
    kT2DrvPresence = 0x25,
    kT2DrvEncryptEx = 0x31,
    kT2DrvDecryptEx = 0x33,
    kT2DrvWriteKeyed = 0x40,
    kT2DrvReadKeyed = 0x41,
    kT2DrvWriteClearKey = 0x44,
    kT2DrvReadClearKey = 0x45,
    kT2DrvWritePlain = 0x50,
    kT2DrvReadPlain = 0x51,
    kT2DrvWriteFree = 0x54,
    kT2DrvReadFree = 0x55,
    kT2DrvUserPin = 0x5B,
    kT2DrvSetState = 0x60,
    kT2DrvGetState = 0x61,
    kT2DrvA7 = 0xA7,
    kT2DrvA8 = 0xA8,
    kT2DrvA9 = 0xA9,
    kT2DrvAA = 0xAA,
    kT2DrvVersion = 0xAB,
    kT2DrvSetUserPin = 0xAC,
    kT2DrvMasterPin = 0xAD,
    kT2DrvSetMasterPin = 0xAE,
    kT2DrvMemoryInfo = 0xB0,
    kT2DrvModuleInfo = 0xB1,
    kT2DrvSlotCounts = 0xB2,
    kT2DrvSerial = 0xB3,
};

// Sixteen fresh bytes from the process's random generator (GRandomGenerator)
// for a transport's nonce; false when it cannot give them.

// "\\.\Tovi" and the number in lower-case hexadecimal.
std::string Tovi2DriverDeviceName(int number);

class CTovi2Protocol final : public CToviBaseProtocol {
public:
    CTovi2Protocol();
    ~CTovi2Protocol() override;
    CTovi2Protocol(const CTovi2Protocol&) = delete;
    CTovi2Protocol& operator=(const CTovi2Protocol&) = delete;

    int GetModuleCount() override;
    int SetModelFlag(int) override { return -1; }
    int ModuleCommandAA(const uint8_t* key, const uint8_t* record15) override;
    int ModuleCommandA7(const uint8_t* block1, const uint8_t* block2) override;
    int ModuleCommandA8(const uint8_t* block1, const uint8_t* block2) override;
    int ModuleCommandA9(const uint8_t* block) override;
    int ReadFreeMemory(int address, int len, uint8_t* out) override;
    int WriteFreeMemory(int address, int len, const uint8_t* data) override;
    int ReadMemory(int address, int len, uint8_t* out, const uint8_t* key) override;
    int WriteMemory(int address, int len, const uint8_t* data, const uint8_t* key) override;
    int ReadMemory45(int address, int len, uint8_t* out) override;
    int WriteMemory44(int address, int len, const uint8_t* key, const uint8_t* data) override;
    int VerifyMasterPIN(uint8_t len, const uint8_t* pin) override;
    int SetMasterPIN(uint8_t len, const uint8_t* pin) override;
    int VerifyUserPIN(uint8_t len, const uint8_t* pin) override;
    int SetUserPIN(uint8_t len, const uint8_t* pin) override;
    int GetModuleVersion(uint8_t* version) override;
    int GetMemoryInfo(int* a, int* b, int* c) override;
    int GetModuleInfo(uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) override;
    int GetKeySlotCounts(int* kv16Slots, int* kvSlots) override;
    int GetModuleSerial(uint8_t* out6) override;
    int SetKV16(uint8_t slot, const uint8_t* key) override;
    int EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) override;
    int SetKV(uint8_t selector, uint8_t slot, const uint8_t* value) override;
    int EncryptBlock(uint8_t selector, uint8_t slot, uint8_t* block) override;
    int DecryptBlock(uint8_t slot, uint8_t* block) override;
    int EncryptBlockEx(const uint8_t* key, uint8_t* block) override;
    int DecryptBlockEx(const uint8_t* key, uint8_t* block) override;
    int AesBlock(int decrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int CheckModulePresence() override;
    int AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int SelectDevice(int index) override;
    int LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                        const uint8_t* sk4) override;
    int GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) override;
    int SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                       const uint8_t* sk4) override;
    int SetModuleState(uint8_t value) override;
    int GetModuleState(uint8_t* out) override;
    int RefreshKeySlotCounts() override;
    void SetNotifyCallback(Tovi2NotifyCallback callback, void* context) override;
    int CloseDevice() override;
    int SetModuleName(const char*) override { return kT2NotSupported; }
    int GetModuleName(char*) override { return kT2NotSupported; }
    int VerifySavedPIN(const uint8_t*) override { return kT2NotSupported; }
    int SavePIN(const uint8_t*, int, const uint8_t*) override { return kT2NotSupported; }
    int ClearSavedPIN() override { return kT2NotSupported; }
    int HasSavedPIN() override { return kT2NotSupported; }

    std::shared_ptr<platform::NamedLock> tokenLock() const override { return nullptr; }

    // The presence test (command 0x25); an open device the driver no longer
    // knows is closed.
    int PresenceTest();

private:
    struct Device {
        std::shared_ptr<platform::TokenDriver> driver;
        platform::DriverHandle handle = platform::kNoDriverHandle;
    };

    Device device() const;
    // One control call; `returned` (may be null) gets the bytes that came back.
    int call(const std::vector<uint8_t>& request, uint8_t* reply, size_t replyRoom,
             size_t* returned = nullptr);
    int callOn(const Device& d, const std::vector<uint8_t>& request, uint8_t* reply, size_t replyRoom,
               size_t* returned);
    // Advances the nonce and writes T and the authentication block (SK index
    // `answerKey`) into bytes 1-32 of `request`; `ck` gets the command key.
    int protect(std::vector<uint8_t>& request, int answerKey, Tovi2Block& ck);
    int verifyPin(uint8_t command, uint8_t len, const uint8_t* pin, int keys);
    int blockCommand(uint8_t command, uint8_t slot, const uint8_t* in, uint8_t* out);
    int blockExCommand(uint8_t command, const uint8_t* key, uint8_t* block);
    int infoCommand(uint8_t command, size_t requestLength, uint8_t* reply, size_t replyLength);
    int countDevices();
    void closeLocked();
    void presenceLoop();

    mutable std::mutex mutex_;  // device handle, callback, threads
    Device device_;
    std::mutex keyMutex_;  // the keys and the nonce
    uint8_t sk_[4][16] = {};
    uint8_t nonce_[16] = {};
    bool nonceReady_ = false;
    std::atomic<int> kvSlots_{0};
    std::atomic<int> kv16Slots_{0};

    // Last: its thread stops before the rest goes.
    Tovi2Presence presence_;
};

}  // namespace corvan::token
