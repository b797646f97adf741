// A hardware token in memory for the fuzz targets: free and protected
// memory as separate spaces of 1409-byte areas; every other operation
// answers without doing anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "token/login_type.h"

namespace corvan::policy::fuzzing {

class FuzzTokenLogin : public token::LoginType {
public:
    static constexpr int kAreaSize = 1409;

    enum class Space { kFree, kProtected };

    explicit FuzzTokenLogin(int kind = token::kKindTovi2) : kind_(kind) {}

    std::vector<std::uint8_t>& area(Space space, token::TokenMemoryId id) {
        auto& a = memory_[{space, id}];
        if (a.empty()) a.assign(kAreaSize, 0);
        return a;
    }
    std::map<std::pair<Space, token::TokenMemoryId>, std::vector<std::uint8_t>>& memory() { return memory_; }
    int failWith = 0;            // non-zero: every memory call returns it
    bool throwOnAccess = false;  // every memory call throws

    // Memory.
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return transfer(false, Space::kFree, id, len, out);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        return transfer(true, Space::kFree, id, len, const_cast<std::uint8_t*>(data));
    }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return transfer(false, Space::kProtected, id, len, out);
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        return transfer(true, Space::kProtected, id, len, const_cast<std::uint8_t*>(data));
    }
    int GetType() override { return kind_; }

    // Everything else is not used by the policy files.
    int OpenDevice(int) override { return 0; }
    int CloseDevice() override { return 0; }
    int SelectProtocol(int) override { return 0; }
    int Reserved3(int) override { return 0; }
    int LoadSessionKeys(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                        const std::uint8_t*) override {
        return 0;
    }
    int SetNotifyCallback(token::NotifyCallback, void*) override { return 0; }
    int SetAttachCallback(token::DeviceCallback, void*) override { return 0; }
    int SetDetachCallback(token::DeviceCallback, void*) override { return 0; }
    int ModuleCommandA7(std::uint8_t*, std::uint8_t*) override { return 0; }
    int Reserved9(int, int) override { return 0; }
    int Reserved10(int, int) override { return 0; }
    int ModuleCommandA9(std::uint8_t*) override { return 0; }
    int ReadMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, std::uint8_t*) override {
        return unused();
    }
    int WriteMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, const std::uint8_t*) override {
        return unused();
    }
    int ReadMemoryNoKey(token::TokenMemoryId, int, std::uint8_t*) override { return unused(); }
    int WriteMemoryNoKey(token::TokenMemoryId, int, const std::uint8_t*) override { return unused(); }
    int SetMasterPIN(const std::uint8_t*, int) override { return 0; }
    int ChangeMasterPIN(const char*, const char*) override { return 0; }
    int SetUserPIN(const std::uint8_t*, int) override { return 0; }
    int ChangeUserPIN(const char*, const char*) override { return 0; }
    int VerifyUserPIN(const std::uint8_t*, int) override { return 0; }
    int VerifyMasterPIN(const std::uint8_t*, int) override { return 0; }
    int ChangePIN1(const char*, const char*) override { return 0; }
    int VerifyPIN1(const std::uint8_t*, int) override { return 0; }
    int SetKV(int, const std::uint8_t*) override { return 0; }
    int EncryptBlock(int, const std::uint8_t*, std::uint8_t*, int) override { return 0; }
    int DecryptBlock(int, const std::uint8_t*, std::uint8_t*, int) override { return 0; }
    int SetKV16(int, const std::uint8_t*) override { return 0; }
    int EncryptBlock16(int, const std::uint8_t*, std::uint8_t*) override { return 0; }
    int CheckModulePresence() override { return 0; }
    int GetModuleCount() override { return 1; }
    int GetModuleSerial(std::uint8_t* out) override {
        std::memset(out, 0, 6);
        return 0;
    }
    int Reserved36(int, int, int) override { return 0; }
    int GetModuleInfo(std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*) override {
        return 0;
    }
    int GetMemoryInfo(int, int) override { return 0; }
    int Reserved39(int) override { return 0; }
    int Reserved40(int) override { return 0; }
    void GetErrorText(int, char*) override {}
    int AesEncryptBlock(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) override { return 0; }
    int AesDecryptBlock(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) override { return 0; }
    int GetLibraryVersion() override { return 0; }
    int SetModuleName(const char*) override { return 0; }
    int GetModuleName(char*) override { return 0; }
    int SetPINPolicy(const std::uint8_t*) override { return 1; }
    int GetPINPolicy(std::uint8_t*) override { return 1; }
    int VerifySavedPIN(const std::uint8_t*) override { return 1; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 1; }
    int ClearSavedPIN() override { return 0; }
    int HasSavedPIN() override { return 1; }
    int UnblockUserPIN(const char*, const char*) override { return 0; }
    int ChangePUK(const char*, const char*) override { return 0; }
    void SetFileName(const char*) override {}
    bool WriteHeader() override { return false; }
    bool CheckHeader() override { return false; }
    int ReadSalt(std::uint8_t*, int) override { return -1; }
    int WriteSalt(const std::uint8_t*, int) override { return -1; }
    int CreateFile() override { return -1; }
    void* GetDevice() override { return this; }
    void DeriveKey() override {}
    bool DecryptField(std::uint8_t*, int) override { return true; }
    bool EncryptField(std::uint8_t*, int) override { return true; }
    int GetKV(int, std::uint8_t*) override { return -1; }
    int SetModuleSerial(std::uint8_t*) override { return -1; }

private:
    int transfer(bool write, Space space, token::TokenMemoryId id, int len, std::uint8_t* buffer) {
        if (throwOnAccess) throw std::runtime_error("token gone");
        if (failWith != 0) return failWith;
        if (len < 0 || len > kAreaSize) return 0x6700;  // wrong length
        auto& a = area(space, id);
        if (write) {
            std::memcpy(a.data(), buffer, std::size_t(len));
        } else {
            std::memcpy(buffer, a.data(), std::size_t(len));
        }
        return 0;
    }
    int unused() {
        return 1;
    }

    int kind_;
    std::map<std::pair<Space, token::TokenMemoryId>, std::vector<std::uint8_t>> memory_;
};

}  // namespace corvan::policy::fuzzing
