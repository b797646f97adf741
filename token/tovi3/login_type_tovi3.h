// LoginTypeTovi3: the LoginType of Tovi3 tokens, over two small objects
// that wrap the flat Tovi3 library: Tovi3Device owns the library context of
// one token and offers one method per library function used, and
// Tovi3CryptoOps is its companion for key loading and block ciphers.
//
// Both objects keep a stored status: the library status of a failed
// start-up or context creation. While it is non-zero every method returns
// it without calling the library, so a LoginTypeTovi3 whose library could
// not start reports that status from every library-backed operation.
#pragma once

#include <cstdint>

#include "token/login_type.h"
#include "token/tovi3/tovi3_cmd.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::token {

class Tovi3CryptoOps {
public:
    Tovi3CryptoOps(uint16_t storedStatus, Tovi3Context** context, uint32_t libraryWord)
        : storedStatus_(storedStatus), context_(context), libraryWord_(libraryWord) {}

    uint16_t SetKey(uint8_t kind, uint8_t keyReference, const uint8_t* key, uint8_t keyLength);
    uint16_t Encrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                     uint8_t ivLength, const uint8_t* in, uint16_t length, uint8_t* out, uint16_t* outLength);
    uint16_t Decrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                     uint8_t ivLength, const uint8_t* in, uint16_t length, uint8_t* out, uint16_t* outLength);

private:
    uint16_t storedStatus_;
    Tovi3Context** context_;  // the device's context field: always its current context
    uint32_t libraryWord_;
};

class Tovi3Device {
public:
    Tovi3Device();
    ~Tovi3Device();
    Tovi3Device(const Tovi3Device&) = delete;
    Tovi3Device& operator=(const Tovi3Device&) = delete;

    uint16_t OpenDevice(uint8_t index, uint8_t logicalChannel, uint32_t level, const uint8_t* key,
                        uint16_t keyLength, uint8_t algorithm);
    uint16_t CloseDevice();
    uint16_t StartSecureMessaging(uint32_t level, const uint8_t* key, uint16_t keyLength, uint8_t algorithm);
    void StopSecureMessaging();
    uint16_t GetModuleCount(uint8_t* count);
    uint16_t GetSerial(uint8_t* buffer, uint8_t length);
    uint16_t GetLibraryVersion(uint8_t* record6);
    uint16_t SetLabel(const char16_t* text, uint8_t bytes);
    uint16_t GetLabel(uint8_t* buffer, uint8_t* length);
    uint16_t SetAttachCallback(Tovi3Callback callback, uintptr_t userContext);
    uint16_t SetDetachCallback(Tovi3Callback callback, uintptr_t userContext);
    void GetMemoryInfo(uint16_t* record9);
    uint16_t ReadFile(uint8_t file, uint16_t offset, uint8_t* buffer, uint16_t length);
    uint16_t WriteFile(uint8_t file, uint16_t offset, const uint8_t* data, uint16_t length);
    uint16_t ChangePIN(uint8_t reference, const char* oldPin, const char* newPin);
    uint16_t ChangePUK(uint8_t reference, const char* oldPin, const char* newPin);
    uint16_t UnblockPIN(uint8_t reference, const char* masterPin, const char* newPin);
    uint16_t VerifyPIN(uint8_t reference, const char* pin);

    uint16_t storedStatus() const { return storedStatus_; }
    Tovi3Context* context() const { return context_; }
    Tovi3CryptoOps* crypto() const { return crypto_; }

private:
    uint16_t storedStatus_ = 0;
    Tovi3Context* context_ = nullptr;
    uint32_t libraryWord_ = 0;
    Tovi3CryptoOps* crypto_ = nullptr;
    bool libraryStarted_ = false;  // only a start that succeeded is released
};

class LoginTypeTovi3 final : public LoginType {
public:
    LoginTypeTovi3();
    ~LoginTypeTovi3() override;
    LoginTypeTovi3(const LoginTypeTovi3&) = delete;
    LoginTypeTovi3& operator=(const LoginTypeTovi3&) = delete;

    int OpenDevice(int index) override;
    int CloseDevice() override;
    int SelectProtocol(int useHid) override;
    int Reserved3(int value) override;
    int LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                        const uint8_t* sk4) override;
    int SetNotifyCallback(NotifyCallback callback, void* context) override;
    int SetAttachCallback(DeviceCallback callback, void* context) override;
    int SetDetachCallback(DeviceCallback callback, void* context) override;
    int ModuleCommandA7(uint8_t* block1, uint8_t* block2) override;
    int Reserved9(int a, int b) override;
    int Reserved10(int a, int b) override;
    int ModuleCommandA9(uint8_t* block) override;
    int ReadFreeMemory(TokenMemoryId id, int len, uint8_t* out) override;
    int WriteFreeMemory(TokenMemoryId id, int len, const uint8_t* data) override;
    int ReadMemory(TokenMemoryId id, int len, uint8_t* out) override;
    int ReadMemoryWithKey(TokenMemoryId id, int len, const uint8_t* key, uint8_t* out) override;
    int WriteMemory(TokenMemoryId id, int len, const uint8_t* data) override;
    int WriteMemoryWithKey(TokenMemoryId id, int len, const uint8_t* key, const uint8_t* data) override;
    int ReadMemoryNoKey(TokenMemoryId id, int len, uint8_t* out) override;
    int WriteMemoryNoKey(TokenMemoryId id, int len, const uint8_t* data) override;
    int SetMasterPIN(const uint8_t* pin, int len) override;
    int ChangeMasterPIN(const char* oldPin, const char* newPin) override;
    int SetUserPIN(const uint8_t* pin, int len) override;
    int ChangeUserPIN(const char* oldPin, const char* newPin) override;
    int VerifyUserPIN(const uint8_t* pin, int len) override;
    int VerifyMasterPIN(const uint8_t* pin, int len) override;
    int ChangePIN1(const char* oldPin, const char* newPin) override;
    int VerifyPIN1(const uint8_t* pin, int len) override;
    int SetKV(int slot, const uint8_t* keyValue) override;
    int EncryptBlock(int slot, const uint8_t* in, uint8_t* out, int len) override;
    int DecryptBlock(int slot, const uint8_t* in, uint8_t* out, int len) override;
    int SetKV16(int slot, const uint8_t* key) override;
    int EncryptBlock16(int slot, const uint8_t* in, uint8_t* out) override;
    int CheckModulePresence() override;
    int GetModuleCount() override;
    int GetModuleSerial(uint8_t* out) override;
    int Reserved36(int a, int b, int c) override;
    int GetModuleInfo(uint8_t* version, uint8_t* info1, uint8_t* info2, uint8_t* info3,
                      uint8_t* info4) override;
    int GetMemoryInfo(int a, int b) override;
    int Reserved39(int value) override;
    int Reserved40(int value) override;
    void GetErrorText(int code, char* out) override;
    int AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) override;
    int GetLibraryVersion() override;
    int SetModuleName(const char* name) override;
    int GetModuleName(char* out) override;
    int SetPINPolicy(const uint8_t* policy) override;
    int GetPINPolicy(uint8_t* out) override;
    int VerifySavedPIN(const uint8_t* key) override;
    int SavePIN(const uint8_t* pin, int len, const uint8_t* key) override;
    int ClearSavedPIN() override;
    int HasSavedPIN() override;
    int GetType() override;
    int UnblockUserPIN(const char* masterPin, const char* newUserPin) override;
    int ChangePUK(const char* oldMasterPin, const char* newMasterPin) override;
    void SetFileName(const char* path) override;
    bool WriteHeader() override;
    bool CheckHeader() override;
    int ReadSalt(uint8_t* out, int len) override;
    int WriteSalt(const uint8_t* salt, int len) override;
    int CreateFile() override;
    void* GetDevice() override;
    void DeriveKey() override;
    bool DecryptField(uint8_t* buffer, int len) override;
    bool EncryptField(uint8_t* buffer, int len) override;
    int GetKV(int slot, uint8_t* out) override;
    int SetModuleSerial(uint8_t* field) override;

private:
    int memory(int op, TokenMemoryId id, int len, uint8_t* buffer);

    Tovi3Device* device_;
};

// The text a login dialog shows for a VerifyUserPIN result on a module of
// `kind` (0 gives an empty text). Only a Tovi3 answer of the form 0x63Cx
// carries a count of remaining tries; other failures get the plain texts.
const char* VerifyUserPinMessageFormat(int kind, int result);
int VerifyUserPinRetries(int result);  // the x of 0x63Cx, or -1

}  // namespace corvan::token
