// A LoginType whose every call answers with a neutral value (0, or the
// "not there" answer of the call), for test doubles to build on: each
// overrides the calls it simulates (memory, presence, serial, ...). The
// kind it reports is the one it was built with.
#pragma once

#include <cstdint>

#include "token/login_type.h"

namespace corvan::token::testing {

class StubLoginType : public LoginType {
public:
    explicit StubLoginType(int kind) : kind_(kind) {}

    int GetType() override { return kind_; }
    int OpenDevice(int) override { return 0; }
    int CloseDevice() override { return 0; }
    int SelectProtocol(int) override { return 0; }
    int Reserved3(int) override { return 0; }
    int LoadSessionKeys(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                        const std::uint8_t*) override {
        return 0;
    }
    int SetNotifyCallback(NotifyCallback, void*) override { return 0; }
    int SetAttachCallback(DeviceCallback, void*) override { return 0; }
    int SetDetachCallback(DeviceCallback, void*) override { return 0; }
    int ModuleCommandA7(std::uint8_t*, std::uint8_t*) override { return 0; }
    int Reserved9(int, int) override { return 0; }
    int Reserved10(int, int) override { return 0; }
    int ModuleCommandA9(std::uint8_t*) override { return 0; }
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
    int GetModuleCount() override { return 1; }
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
    int ClearSavedPIN() override { return 0; }
    int HasSavedPIN() override { return 1; }
    int UnblockUserPIN(const char*, const char*) override { return 0; }
    int ChangePUK(const char*, const char*) override { return 0; }
    void SetFileName(const char*) override {}
    bool WriteHeader() override { return false; }
    bool CheckHeader() override { return false; }
    int CreateFile() override { return -1; }
    void DeriveKey() override {}
    bool DecryptField(std::uint8_t*, int) override { return true; }
    bool EncryptField(std::uint8_t*, int) override { return true; }
    int GetKV(int, std::uint8_t*) override { return -1; }
    int SetModuleSerial(std::uint8_t*) override { return -1; }

protected:
    int kind_;
};

}  // namespace corvan::token::testing
