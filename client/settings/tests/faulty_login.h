// A login object that forwards every call to another one and fails the
// calls named in `faults` ("WriteFree 3841", "Write 1300", "SetKV",
// "SetModuleName", "WriteHeader", "OpenDevice", ...) with the given code;
// it records the memory writes and key slots it passed on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "token/login_type.h"

namespace corvan::client::settings::testutil {

class FaultyLogin final : public token::LoginType {
public:
    using TokenMemoryId = token::TokenMemoryId;
    using NotifyCallback = token::NotifyCallback;
    using DeviceCallback = token::DeviceCallback;

    explicit FaultyLogin(token::LoginType& inner) : inner_(inner) {}

    std::map<std::string, int> faults;
    std::vector<std::string> calls;  // "<op> <id>" of each write and key passed on

    int OpenDevice(int index) override {
        if (int rc = fault(std::string("OpenDevice"))) return rc;
        return inner_.OpenDevice(index);
    }
    int CloseDevice() override { return inner_.CloseDevice(); }
    int SelectProtocol(int useHid) override { return inner_.SelectProtocol(useHid); }
    int Reserved3(int value) override { return inner_.Reserved3(value); }
    int LoadSessionKeys(const std::uint8_t* sk1, const std::uint8_t* sk2, const std::uint8_t* sk3,
                        const std::uint8_t* sk4) override {
        return inner_.LoadSessionKeys(sk1, sk2, sk3, sk4);
    }
    int SetNotifyCallback(NotifyCallback callback, void* context) override {
        return inner_.SetNotifyCallback(callback, context);
    }
    int SetAttachCallback(DeviceCallback callback, void* context) override {
        return inner_.SetAttachCallback(callback, context);
    }
    int SetDetachCallback(DeviceCallback callback, void* context) override {
        return inner_.SetDetachCallback(callback, context);
    }
    int ModuleCommandA7(std::uint8_t* block1, std::uint8_t* block2) override {
        return inner_.ModuleCommandA7(block1, block2);
    }
    int Reserved9(int a, int b) override { return inner_.Reserved9(a, b); }
    int Reserved10(int a, int b) override { return inner_.Reserved10(a, b); }
    int ModuleCommandA9(std::uint8_t* block) override { return inner_.ModuleCommandA9(block); }
    int ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t* out) override {
        if (int rc = fault("ReadFree " + std::to_string(id))) return rc;
        return inner_.ReadFreeMemory(id, len, out);
    }
    int WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (int rc = fault("WriteFree " + std::to_string(id))) return rc;
        return inner_.WriteFreeMemory(id, len, data);
    }
    int ReadMemory(TokenMemoryId id, int len, std::uint8_t* out) override {
        if (int rc = fault("Read " + std::to_string(id))) return rc;
        return inner_.ReadMemory(id, len, out);
    }
    int ReadMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key, std::uint8_t* out) override {
        return inner_.ReadMemoryWithKey(id, len, key, out);
    }
    int WriteMemory(TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (int rc = fault("Write " + std::to_string(id))) return rc;
        return inner_.WriteMemory(id, len, data);
    }
    int WriteMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key,
                           const std::uint8_t* data) override {
        return inner_.WriteMemoryWithKey(id, len, key, data);
    }
    int ReadMemoryNoKey(TokenMemoryId id, int len, std::uint8_t* out) override {
        return inner_.ReadMemoryNoKey(id, len, out);
    }
    int WriteMemoryNoKey(TokenMemoryId id, int len, const std::uint8_t* data) override {
        return inner_.WriteMemoryNoKey(id, len, data);
    }
    int SetMasterPIN(const std::uint8_t* pin, int len) override { return inner_.SetMasterPIN(pin, len); }
    int ChangeMasterPIN(const char* oldPin, const char* newPin) override {
        return inner_.ChangeMasterPIN(oldPin, newPin);
    }
    int SetUserPIN(const std::uint8_t* pin, int len) override { return inner_.SetUserPIN(pin, len); }
    int ChangeUserPIN(const char* oldPin, const char* newPin) override {
        return inner_.ChangeUserPIN(oldPin, newPin);
    }
    int VerifyUserPIN(const std::uint8_t* pin, int len) override { return inner_.VerifyUserPIN(pin, len); }
    int VerifyMasterPIN(const std::uint8_t* pin, int len) override {
        return inner_.VerifyMasterPIN(pin, len);
    }
    int ChangePIN1(const char* oldPin, const char* newPin) override {
        return inner_.ChangePIN1(oldPin, newPin);
    }
    int VerifyPIN1(const std::uint8_t* pin, int len) override { return inner_.VerifyPIN1(pin, len); }
    int SetKV(int slot, const std::uint8_t* keyValue) override {
        if (int rc = fault("SetKV " + std::to_string(slot))) return rc;
        return inner_.SetKV(slot, keyValue);
    }
    int EncryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override {
        return inner_.EncryptBlock(slot, in, out, len);
    }
    int DecryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override {
        return inner_.DecryptBlock(slot, in, out, len);
    }
    int SetKV16(int slot, const std::uint8_t* key) override { return inner_.SetKV16(slot, key); }
    int EncryptBlock16(int slot, const std::uint8_t* in, std::uint8_t* out) override {
        return inner_.EncryptBlock16(slot, in, out);
    }
    int CheckModulePresence() override { return inner_.CheckModulePresence(); }
    int GetModuleCount() override { return inner_.GetModuleCount(); }
    int GetModuleSerial(std::uint8_t* out) override { return inner_.GetModuleSerial(out); }
    int Reserved36(int a, int b, int c) override { return inner_.Reserved36(a, b, c); }
    int GetModuleInfo(std::uint8_t* version, std::uint8_t* info1, std::uint8_t* info2, std::uint8_t* info3,
                      std::uint8_t* info4) override {
        return inner_.GetModuleInfo(version, info1, info2, info3, info4);
    }
    int GetMemoryInfo(int a, int b) override { return inner_.GetMemoryInfo(a, b); }
    int Reserved39(int value) override { return inner_.Reserved39(value); }
    int Reserved40(int value) override { return inner_.Reserved40(value); }
    void GetErrorText(int code, char* out) override { inner_.GetErrorText(code, out); }
    int AesEncryptBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) override {
        return inner_.AesEncryptBlock(key, in, out);
    }
    int AesDecryptBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) override {
        return inner_.AesDecryptBlock(key, in, out);
    }
    int GetLibraryVersion() override { return inner_.GetLibraryVersion(); }
    int SetModuleName(const char* name) override {
        if (int rc = fault(std::string("SetModuleName"))) return rc;
        return inner_.SetModuleName(name);
    }
    int GetModuleName(char* out) override {
        if (int rc = fault(std::string("GetModuleName"))) return rc;
        return inner_.GetModuleName(out);
    }
    int SetPINPolicy(const std::uint8_t* policy) override { return inner_.SetPINPolicy(policy); }
    int GetPINPolicy(std::uint8_t* out) override { return inner_.GetPINPolicy(out); }
    int VerifySavedPIN(const std::uint8_t* key) override { return inner_.VerifySavedPIN(key); }
    int SavePIN(const std::uint8_t* pin, int len, const std::uint8_t* key) override {
        return inner_.SavePIN(pin, len, key);
    }
    int ClearSavedPIN() override { return inner_.ClearSavedPIN(); }
    int HasSavedPIN() override { return inner_.HasSavedPIN(); }
    int GetType() override { return inner_.GetType(); }
    int UnblockUserPIN(const char* masterPin, const char* newUserPin) override {
        return inner_.UnblockUserPIN(masterPin, newUserPin);
    }
    int ChangePUK(const char* oldMasterPin, const char* newMasterPin) override {
        return inner_.ChangePUK(oldMasterPin, newMasterPin);
    }
    void SetFileName(const char* path) override { inner_.SetFileName(path); }
    bool WriteHeader() override {
        if (fault("WriteHeader")) return true;  // true: not written
        return inner_.WriteHeader();
    }
    bool CheckHeader() override { return inner_.CheckHeader(); }
    int ReadSalt(std::uint8_t* out, int len) override { return inner_.ReadSalt(out, len); }
    int WriteSalt(const std::uint8_t* salt, int len) override { return inner_.WriteSalt(salt, len); }
    int CreateFile() override { return inner_.CreateFile(); }
    void* GetDevice() override { return inner_.GetDevice(); }
    void DeriveKey() override { inner_.DeriveKey(); }
    bool DecryptField(std::uint8_t* buffer, int len) override { return inner_.DecryptField(buffer, len); }
    bool EncryptField(std::uint8_t* buffer, int len) override { return inner_.EncryptField(buffer, len); }
    int GetKV(int slot, std::uint8_t* out) override { return inner_.GetKV(slot, out); }
    int SetModuleSerial(std::uint8_t* field) override { return inner_.SetModuleSerial(field); }

private:
    int fault(const std::string& what) {
        if (what.rfind("Write", 0) == 0 || what.rfind("SetKV", 0) == 0 || what == "SetModuleName")
            calls.push_back(what);
        auto it = faults.find(what);
        if (it == faults.end() && what.rfind("SetKV ", 0) == 0) it = faults.find("SetKV");
        return it == faults.end() ? 0 : it->second;
    }
    token::LoginType& inner_;
};

}  // namespace corvan::client::settings::testutil
