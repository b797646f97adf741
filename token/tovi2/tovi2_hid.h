// The Tovi2 HID transport: a Tovi2 token reached as a HID device of vendor
// 0x0925 and product 0x1234. Commands travel as 8-byte report payloads: an
// 8-byte header, then blocks of 16 bytes as two reports each. Protected
// commands start with a challenge exchange and a proof, after which their
// blocks are enciphered under the answer key of that exchange (see
// token/tovi2/tovi2_crypto.h). Tokens with a non-zero low byte in their release
// number are the new model; the old model lacks several commands and uses
// other command bytes.
//
// A presence thread polls every 2000 ms while this transport is selected
// and a callback is set, and reports arrivals and the removal of the open
// token on short-lived threads. It polls under a lock every process shares;
// a wait for that lock that times out is tried again, never the end of the
// watch: any member of the lock group can hold the lock as long as it likes,
// and the thread ends only when the transport stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/hid_bus.h"
#include "token/tovi2/tovi2_crypto.h"
#include "token/tovi2/tovi2_presence.h"
#include "token/tovi2/tovi2_protocol.h"

namespace corvan::token {

constexpr uint16_t kTovi2VendorId = 0x0925;
constexpr uint16_t kTovi2ProductId = 0x1234;
constexpr size_t kTovi2Payload = 8;          // payload bytes of a report
constexpr size_t kTovi2MinReportLength = 9;  // report id and payload
constexpr int kTovi2PresencePeriodMs = 2000;
// The presence thread waits for its lock in slices of this length, so that
// a stop is never held up long by a busy lock.
constexpr int kTovi2PresenceLockSliceMs = 500;
// A token that stays silent this long fails the command (31, closed).
constexpr int kTovi2ReportLimitMs = 5000;
constexpr uint32_t kTovi2OldModelMemory = 1536;

// Command bytes.
enum Tovi2Command : uint8_t {
    kT2CmdHeaderMark = 0x3B,
    kT2CmdCheck = 0x31,          // user-level check; EncryptBlockEx (new)
    kT2CmdDecryptEx = 0x33,      // DecryptBlockEx (new)
    kT2CmdWriteKeyed = 0x40,     // also the check of SetUserPIN
    kT2CmdReadKeyed = 0x41,      // also the serial (new)
    kT2CmdWritePlain = 0x50,     // also the master-level check
    kT2CmdReadPlain = 0x51,
    kT2CmdWriteFree = 0x54,
    kT2CmdReadFree = 0x55,
    kT2CmdWriteRegister = 0x58,
    kT2CmdReadRegister = 0x59,
    kT2CmdUserPin = 0x5B,
    kT2CmdMasterPin = 0x5C,
    kT2CmdSetKv = 0x70,
    kT2CmdEncrypt = 0x71,
    kT2CmdDecrypt = 0x73,
    kT2CmdSetKv16 = 0x20,
    kT2CmdEncrypt16 = 0x21,
    kT2CmdA7 = 0xA7,
    kT2CmdA8 = 0xA8,
    kT2CmdA9 = 0xA9,
    kT2CmdAA = 0xAA,
    kT2CmdInfo = 0xAB,
    // Old model.
    kT2OldCmdA9 = 0x11,
    kT2OldCmdRead = 0x13,
    kT2OldCmdWrite = 0x14,
    kT2OldCmdSetKv = 0x16,
    kT2OldCmdEncrypt = 0x17,
    kT2OldCmdDecrypt = 0x19,
    kT2OldCmdEncryptEx = 0x21,
    kT2OldCmdDecryptEx = 0x23,
};

// Selectors that CTovi and the 16-slot operations pass.
constexpr uint8_t kT2SelectorKv16Old = 0x23;
constexpr uint8_t kT2SelectorEncrypt16Old = 0x22;

// Register rows.
enum Tovi2Register : uint16_t {
    kT2RegMasterSk1 = 0,
    kT2RegModuleState = 64,
    kT2RegSavedPinMark = 80,
    kT2RegSavedPin = 96,
    kT2RegUserSk1 = 128,
    kT2RegModuleName = 176,
};
constexpr uint8_t kT2SavedPinMark = 0x49;

// The name of the lock of an open token, shared by every process.
std::string Tovi2TokenLockName(const platform::HidDeviceInfo& device);
inline constexpr char kTovi2PresenceLockName[] = "Global\\ToviModuleService";
inline constexpr char kTovi2NoDevicePath[] = "ToviModule";

class CTovi2HProtocol final : public CToviBaseProtocol {
public:
    CTovi2HProtocol();
    ~CTovi2HProtocol() override;
    CTovi2HProtocol(const CTovi2HProtocol&) = delete;
    CTovi2HProtocol& operator=(const CTovi2HProtocol&) = delete;

    int GetModuleCount() override;
    int SetModelFlag(int query) override;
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
    int LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3, const uint8_t* sk4) override;
    int GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) override;
    int SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3, const uint8_t* sk4) override;
    int SetModuleState(uint8_t value) override;
    int GetModuleState(uint8_t* out) override;
    int RefreshKeySlotCounts() override;
    void SetNotifyCallback(Tovi2NotifyCallback callback, void* context) override;
    int CloseDevice() override;
    int SetModuleName(const char* name) override;
    int GetModuleName(char* out32) override;
    int VerifySavedPIN(const uint8_t* key) override;
    int SavePIN(const uint8_t* pin, int len, const uint8_t* key) override;
    int ClearSavedPIN() override;
    int HasSavedPIN() override;

    std::shared_ptr<platform::NamedLock> tokenLock() const override;

    bool newModel() const { return newModel_.load(); }
    bool deviceOpen() const;
    int kvSlotLimit() const { return kvSlots_.load(); }
    int kv16SlotLimit() const { return kv16Slots_.load(); }

private:
    using Device = std::shared_ptr<platform::HidDevice>;
    struct Keys {
        uint8_t sk[4][16];
        Keys();
        ~Keys();
        Keys(const Keys&) = delete;
        Keys& operator=(const Keys&) = delete;
    };
    // What a successful proof leaves: the answer key X and the token's echo.
    struct Session {
        Tovi2Block x{};
        uint8_t echo[2] = {};
        ~Session();
    };
    // An open device taken for one command, with its report lengths.
    struct Link {
        Device dev;
        size_t in = 0;
        size_t out = 0;
    };

    Link link() const;
    void dropDevice(const Device& dev);
    int writeReports(const Link& l, const uint8_t* data, size_t n);
    int readReports(const Link& l, uint8_t* buffer, size_t n);
    int sendHeader(const Link& l, uint8_t command, uint16_t address = 0, uint8_t value = 0, uint8_t flag = 0);
    void purge(const Link& l);
    int exchangeRaw(const Link& l, uint8_t command, uint8_t value, uint8_t challenge[kTovi2ChallengeSize],
                    uint8_t status[8]);
    int protect(const Link& l, uint8_t command, uint8_t value, int answerKey, Session& session);
    int authenticate(uint8_t command, int answerKey);
    int sendSealed(const Link& l, const Session& s, const uint8_t block[16]);
    void addressBlock(const Session& s, uint16_t address, uint8_t len, uint8_t out[16]) const;
    int readBlock(const Link& l, uint8_t command, uint16_t address, uint8_t len, uint8_t* out);
    int writeBlock(const Link& l, uint8_t command, int answerKey, uint16_t address, uint8_t len,
                   const uint8_t* data);
    int writeRegister(uint16_t address, uint8_t len, const uint8_t* data);
    int readPlainRow(uint8_t command, uint16_t address, uint8_t len, uint8_t* out);
    int readRegister(uint16_t address, uint8_t len, uint8_t* out) {
        return readPlainRow(kT2CmdReadRegister, address, len, out);
    }
    int writeFreeBlock(uint16_t address, uint8_t len, const uint8_t* data);
    int pinCommand(uint8_t command, const uint8_t pinKey[16], uint8_t flag, uint8_t answer[16]);
    int verifyPin(bool master, uint8_t len, const uint8_t* pin);
    int setPin(bool master, uint8_t len, const uint8_t* pin);
    int readInfo(uint8_t record[16]);
    int blockCommand(uint8_t command, uint8_t slot, uint8_t* block);
    int blockEx(bool decrypt, const uint8_t* key, uint8_t* block);
    int administrative(uint8_t command, const uint8_t* v1, const uint8_t* v2);
    void copyKeys(Keys& keys) const;
    bool haveSettings(Tovi2Block& handshake) const;
    int countTokens();

    void presenceLoop();
    // Takes the presence lock, opening it first when `lock` is null; waits
    // as long as it takes, false only once the watch is stopping.
    bool takePresenceLock(std::unique_ptr<platform::NamedLock>& lock);

    mutable std::mutex mutex_;  // device, lock, path, callback, threads
    Device device_;
    size_t inLen_ = 0;
    size_t outLen_ = 0;
    std::shared_ptr<platform::NamedLock> tokenLock_;
    std::string devicePath_ = kTovi2NoDevicePath;
    int releaseNumber_ = -1;
    std::atomic<bool> newModel_{false};
    std::atomic<int> keyed_{0};
    std::atomic<int> kvSlots_{0};
    std::atomic<int> kv16Slots_{0};

    mutable std::mutex keyMutex_;
    Keys keys_;

    // Last: its thread stops before the rest goes.
    Tovi2Presence presence_;
};

}  // namespace corvan::token
