// The kernel-driver transport of the Tovi2 library. Tokens of the family
// that come with their own driver are reached through it on the platforms
// that have one; this build has no such driver, so the transport finds no
// token: it counts none, opens none and answers 50 (not supported) to every
// token command. The host-side operations (AES of one block, the session
// keys it keeps) work as on the HID transport.
#pragma once

#include <mutex>

#include "token/tovi2_protocol.h"

namespace corvan::token {

class CTovi2Protocol final : public CToviBaseProtocol {
public:
    CTovi2Protocol() = default;
    ~CTovi2Protocol() override;

    int GetModuleCount() override { return 0; }
    int SetModelFlag(int query) override { return query == 1 ? -1 : 0; }
    int ModuleCommandAA(const uint8_t*, const uint8_t*) override { return kT2NotSupported; }
    int ModuleCommandA7(const uint8_t*, const uint8_t*) override { return kT2NotSupported; }
    int ModuleCommandA8(const uint8_t*, const uint8_t*) override { return kT2NotSupported; }
    int ModuleCommandA9(const uint8_t*) override { return kT2NotSupported; }
    int ReadFreeMemory(int, int, uint8_t*) override { return kT2NotSupported; }
    int WriteFreeMemory(int, int, const uint8_t*) override { return kT2NotSupported; }
    int ReadMemory(int, int, uint8_t*, const uint8_t*) override { return kT2NotSupported; }
    int WriteMemory(int, int, const uint8_t*, const uint8_t*) override { return kT2NotSupported; }
    int ReadMemory45(int, int, uint8_t*) override { return kT2NotSupported; }
    int WriteMemory44(int, int, const uint8_t*, const uint8_t*) override { return kT2NotSupported; }
    int VerifyMasterPIN(uint8_t, const uint8_t*) override { return kT2NotSupported; }
    int SetMasterPIN(uint8_t, const uint8_t*) override { return kT2NotSupported; }
    int VerifyUserPIN(uint8_t, const uint8_t*) override { return kT2NotSupported; }
    int SetUserPIN(uint8_t, const uint8_t*) override { return kT2NotSupported; }
    int GetModuleVersion(uint8_t*) override { return kT2NotSupported; }
    int GetMemoryInfo(int*, int*, int*) override { return kT2NotSupported; }
    int GetModuleInfo(uint8_t*, uint8_t*, uint8_t*, uint8_t*) override { return kT2NotSupported; }
    int GetKeySlotCounts(int*, int*) override { return kT2NotSupported; }
    int GetModuleSerial(uint8_t*) override { return kT2NotSupported; }
    int SetKV16(uint8_t, const uint8_t*) override { return kT2NotSupported; }
    int EncryptBlock16(uint8_t, const uint8_t*, uint8_t*) override { return kT2NotSupported; }
    int SetKV(uint8_t, uint8_t, const uint8_t*) override { return kT2NotSupported; }
    int EncryptBlock(uint8_t, uint8_t, uint8_t*) override { return kT2NotSupported; }
    int DecryptBlock(uint8_t, uint8_t*) override { return kT2NotSupported; }
    int EncryptBlockEx(const uint8_t*, uint8_t*) override { return kT2NotSupported; }
    int DecryptBlockEx(const uint8_t*, uint8_t*) override { return kT2NotSupported; }
    int AesBlock(int decrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int CheckModulePresence() override { return 1; }
    int AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int SelectDevice(int) override { return kT2BadUnit; }
    int LoadSessionKeys(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*) override {
        return kT2NotSupported;
    }
    int GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) override;
    int SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3, const uint8_t* sk4) override;
    int SetModuleState(uint8_t) override { return kT2NotSupported; }
    int GetModuleState(uint8_t*) override { return kT2NotSupported; }
    int RefreshKeySlotCounts() override { return kT2NotSupported; }
    void SetNotifyCallback(Tovi2NotifyCallback, void*) override {}
    int CloseDevice() override;
    int SetModuleName(const char*) override { return kT2NotSupported; }
    int GetModuleName(char*) override { return kT2NotSupported; }
    int VerifySavedPIN(const uint8_t*) override { return kT2NotSupported; }
    int SavePIN(const uint8_t*, int, const uint8_t*) override { return kT2NotSupported; }
    int ClearSavedPIN() override { return kT2NotSupported; }
    int HasSavedPIN() override { return kT2NotSupported; }

    std::shared_ptr<platform::NamedLock> tokenLock() const override { return nullptr; }

private:
    std::mutex mutex_;
    uint8_t sk_[4][16] = {};
};

}  // namespace corvan::token
