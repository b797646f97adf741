// LoginTypeTovi2: the LoginType of a Tovi2 hardware token. It owns one CTovi
// (created with the HID transport current) and forwards each operation to
// it, narrowing PIN lengths and key slots to 8 bits, or answers the fixed
// value of token/login_type_constants.h. Token memory identifiers go to the
// library unchanged as addresses.
//
// Lengths the 8-bit PIN argument cannot hold (negative, or above 255) are
// refused before narrowing, so that a long PIN can never pass as a short
// one: above 255 with 0x4000 like any PIN over 16 bytes, negative with 87.
//
// GetErrorText writes at most kTovi2ErrorTextCapacity (256) bytes, with the
// terminating zero; callers provide that much room.
#pragma once

#include <memory>

#include "token/login_type.h"
#include "token/tovi2/tovi2_lib.h"

namespace corvan::token {

class LoginTypeTovi2 final : public LoginType {
public:
    LoginTypeTovi2();
    ~LoginTypeTovi2() override;
    LoginTypeTovi2(const LoginTypeTovi2&) = delete;
    LoginTypeTovi2& operator=(const LoginTypeTovi2&) = delete;

    int OpenDevice(int index) override;
    int CloseDevice() override;
    int SelectProtocol(int useHid) override;
    int Reserved3(int value) override;
    int LoadSessionKeys(const std::uint8_t* sk1, const std::uint8_t* sk2, const std::uint8_t* sk3,
                        const std::uint8_t* sk4) override;
    int SetNotifyCallback(NotifyCallback callback, void* context) override;
    int SetAttachCallback(DeviceCallback callback, void* context) override;
    int SetDetachCallback(DeviceCallback callback, void* context) override;
    int ModuleCommandA7(std::uint8_t* block1, std::uint8_t* block2) override;
    int Reserved9(int a, int b) override;
    int Reserved10(int a, int b) override;
    int ModuleCommandA9(std::uint8_t* block) override;
    int ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t* out) override;
    int WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t* data) override;
    int ReadMemory(TokenMemoryId id, int len, std::uint8_t* out) override;
    int ReadMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key, std::uint8_t* out) override;
    int WriteMemory(TokenMemoryId id, int len, const std::uint8_t* data) override;
    int WriteMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key, const std::uint8_t* data) override;
    int ReadMemoryNoKey(TokenMemoryId id, int len, std::uint8_t* out) override;
    int WriteMemoryNoKey(TokenMemoryId id, int len, const std::uint8_t* data) override;
    int SetMasterPIN(const std::uint8_t* pin, int len) override;
    int ChangeMasterPIN(const char* oldPin, const char* newPin) override;
    int SetUserPIN(const std::uint8_t* pin, int len) override;
    int ChangeUserPIN(const char* oldPin, const char* newPin) override;
    int VerifyUserPIN(const std::uint8_t* pin, int len) override;
    int VerifyMasterPIN(const std::uint8_t* pin, int len) override;
    int ChangePIN1(const char* oldPin, const char* newPin) override;
    int VerifyPIN1(const std::uint8_t* pin, int len) override;
    int SetKV(int slot, const std::uint8_t* keyValue) override;
    int EncryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override;
    int DecryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override;
    int SetKV16(int slot, const std::uint8_t* key) override;
    int EncryptBlock16(int slot, const std::uint8_t* in, std::uint8_t* out) override;
    int CheckModulePresence() override;
    int GetModuleCount() override;
    int GetModuleSerial(std::uint8_t* out) override;
    int Reserved36(int a, int b, int c) override;
    int GetModuleInfo(std::uint8_t* version, std::uint8_t* info1, std::uint8_t* info2, std::uint8_t* info3,
                      std::uint8_t* info4) override;
    int GetMemoryInfo(int a, int b) override;
    int Reserved39(int value) override;
    int Reserved40(int value) override;
    void GetErrorText(int code, char* out) override;
    int AesEncryptBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) override;
    int AesDecryptBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) override;
    int GetLibraryVersion() override;
    int SetModuleName(const char* name) override;
    int GetModuleName(char* out) override;
    int SetPINPolicy(const std::uint8_t* policy) override;
    int GetPINPolicy(std::uint8_t* out) override;
    int VerifySavedPIN(const std::uint8_t* key) override;
    int SavePIN(const std::uint8_t* pin, int len, const std::uint8_t* key) override;
    int ClearSavedPIN() override;
    int HasSavedPIN() override;
    int GetType() override;
    int UnblockUserPIN(const char* masterPin, const char* newUserPin) override;
    int ChangePUK(const char* oldMasterPin, const char* newMasterPin) override;
    void SetFileName(const char* path) override;
    bool WriteHeader() override;
    bool CheckHeader() override;
    int ReadSalt(std::uint8_t* out, int len) override;
    int WriteSalt(const std::uint8_t* salt, int len) override;
    int CreateFile() override;
    void* GetDevice() override;
    void DeriveKey() override;
    bool DecryptField(std::uint8_t* buffer, int len) override;
    bool EncryptField(std::uint8_t* buffer, int len) override;
    int GetKV(int slot, std::uint8_t* out) override;
    int SetModuleSerial(std::uint8_t* field) override;

private:
    std::unique_ptr<CTovi> tovi_;
};

}  // namespace corvan::token
