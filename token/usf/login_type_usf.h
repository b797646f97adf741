// LoginTypeUSF: the software token, one 948-byte User Security File on disk.
//
// File layout (little-endian numbers):
//     0   2  seed, low byte then high byte (clear)
//     2   8  magic "USFgFile"               header, scrambled
//    10   4  version "11", 0, 0             header, scrambled
//    14  14  zero                           header, scrambled
//    28   4  check word                     header, scrambled
//    32  64  key-derivation salt            scrambled
//    96  16  key value of slot 2            encrypted
//   112  16  key value of slot 3            encrypted
//   128  16  serial field (bytes 12..15 are the module serial's tail)  encrypted
//   144  32  zone record                    scrambled
//   176 320  server table                   scrambled
//   496  16  module name, 8 UTF-16LE chars  scrambled
//   512   1  reserved                       random
//   513   3  PIN policy                     scrambled
//   516 140  reserved                       random
//   656  32  flag bytes (656: forced PIN change)  scrambled
//   688 192  module setting area (EngineConfig)   scrambled
//   880  68  reserved                       random
//
// Compatibility, not protection: "scrambled" fields are XORed with a stream
// from the Microsoft run-time rand seeded with the clear seed, restarted at
// the first byte of every transfer. Existing files depend on exactly this,
// so a field must be read with the same start as it was written. Only the
// key values and the serial field are encrypted (vesk2fast ECB under a key
// derived from the PIN with PBKDF2 over the little-endian-word SHA-1).
//
// The format holds no PIN verifier: VerifyUserPIN only derives the file
// key, and a wrong PIN shows only as wrong decrypted values. Its 0 is no
// proof of the PIN.
//
// Departures from the historic behaviour, kept compatible with its files:
// memory, name, policy, salt and header transfers report short reads and
// writes as failures (-1, or true for WriteHeader); WriteMemory refuses
// identifiers the file does not hold; PINs longer than 255 bytes are
// refused; the PIN, the file key and decrypted values are wiped on close.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "token/login_type.h"

namespace corvan::crypto {
struct CryptoHandle;
}

namespace corvan::token {

class LoginTypeUSF final : public LoginType {
public:
    static constexpr int kFileSize = 948;
    static constexpr int kHeaderSize = 32;
    static constexpr int kBodySize = kFileSize - kHeaderSize;  // 916
    static constexpr int kSaltOffset = 32;
    static constexpr int kSaltSize = 64;
    static constexpr int kKeyValue2Offset = 96;
    static constexpr int kKeyValue3Offset = 112;
    static constexpr int kSerialOffset = 128;
    static constexpr int kFieldSize = 16;
    static constexpr int kZoneOffset = 144;
    static constexpr int kServerTableOffset = 176;
    static constexpr int kNameOffset = 496;
    static constexpr int kNameSize = 16;
    static constexpr int kPinPolicyOffset = 513;
    static constexpr int kPinPolicySize = 3;
    static constexpr int kFlagsOffset = 656;
    static constexpr int kSettingAreaOffset = 688;
    static constexpr int kPinBufferSize = 32;
    static constexpr int kPinKeyBytes = 16;  // the PIN counts by its first 16 bytes
    static constexpr int kFileKeySize = 32;
    static constexpr int kKdfIterations = 1000;
    static constexpr int kMaxPathLength = 1023;
    static constexpr int kOpenUnchecked = 2;  // OpenDevice mode that skips the checks

    LoginTypeUSF();
    // Closes an open file, releases the cipher handle and wipes the secrets.
    ~LoginTypeUSF() override;
    LoginTypeUSF(const LoginTypeUSF&) = delete;
    LoginTypeUSF& operator=(const LoginTypeUSF&) = delete;

    // True after a successful OpenDevice until CloseDevice.
    bool isOpen() const { return opened_; }
    std::uint16_t seed() const { return seed_; }
    const std::string& fileName() const { return path_; }
    // Test hook: the cipher handle as it stands (its key schedule included).
    crypto::CryptoHandle* cipherHandleForTest() const { return cipher_; }

    int OpenDevice(int mode) override;
    int CloseDevice() override;
    int SelectProtocol(int) override { return kNotSupported; }
    int Reserved3(int) override { return kNotSupported; }
    int LoadSessionKeys(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                        const std::uint8_t*) override {
        return kNotSupported;
    }
    int SetNotifyCallback(NotifyCallback, void*) override { return kNotSupported; }
    int SetAttachCallback(DeviceCallback, void*) override { return kNotSupportedCallback; }
    int SetDetachCallback(DeviceCallback, void*) override { return kNotSupportedCallback; }
    int ModuleCommandA7(std::uint8_t*, std::uint8_t*) override { return kNotSupported; }
    int Reserved9(int, int) override { return kNotSupported; }
    int Reserved10(int, int) override { return kNotSupported; }
    int ModuleCommandA9(std::uint8_t*) override { return kNotSupported; }

    int ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t* out) override;
    int WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t* data) override;
    int ReadMemory(TokenMemoryId id, int len, std::uint8_t* out) override;
    int ReadMemoryWithKey(TokenMemoryId, int, const std::uint8_t*, std::uint8_t*) override {
        return kNotSupported;
    }
    int WriteMemory(TokenMemoryId id, int len, const std::uint8_t* data) override;
    int WriteMemoryWithKey(TokenMemoryId, int, const std::uint8_t*, const std::uint8_t*) override {
        return kNotSupported;
    }
    int ReadMemoryNoKey(TokenMemoryId, int, std::uint8_t*) override { return kNotSupported; }
    int WriteMemoryNoKey(TokenMemoryId, int, const std::uint8_t*) override { return kNotSupported; }

    int SetMasterPIN(const std::uint8_t*, int) override { return kNotSupported; }
    int ChangeMasterPIN(const char*, const char*) override { return kNotSupported; }
    int SetUserPIN(const std::uint8_t*, int) override { return kNotSupported; }
    int ChangeUserPIN(const char*, const char*) override { return kNotSupported; }
    // Keeps the PIN (its first 32 bytes) and derives the file key from it and
    // the file's salt. 0 when the key was derived; -1 for a PIN longer than
    // 255 bytes or a salt that could not be read. Does not check the PIN.
    int VerifyUserPIN(const std::uint8_t* pin, int len) override;
    int VerifyMasterPIN(const std::uint8_t*, int) override { return kNotSupported; }
    int ChangePIN1(const char*, const char*) override { return kNotSupported; }
    int VerifyPIN1(const std::uint8_t*, int) override { return kNotSupported; }

    // Encrypts the first 16 bytes into the slot-3 field (low byte of slot
    // 3) or else the slot-2 field; 0, or -1 when nothing was stored.
    int SetKV(int slot, const std::uint8_t* keyValue) override;
    int EncryptBlock(int, const std::uint8_t*, std::uint8_t*, int) override { return kNotSupported; }
    int DecryptBlock(int, const std::uint8_t*, std::uint8_t*, int) override { return kNotSupported; }
    int SetKV16(int, const std::uint8_t*) override { return kNotSupported; }
    int EncryptBlock16(int, const std::uint8_t*, std::uint8_t*) override { return kNotSupported; }
    int CheckModulePresence() override { return kNotSupported; }
    int GetModuleCount() override { return kNotSupported; }
    // "ML" followed by bytes 12..15 of the decrypted serial field; 0, or 1
    // when the field could not be read or decrypted.
    int GetModuleSerial(std::uint8_t* out) override;
    int Reserved36(int, int, int) override { return kNotSupported; }
    int GetModuleInfo(std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*) override {
        return kNotSupported;
    }
    int GetMemoryInfo(int, int) override { return kNotSupported; }
    int Reserved39(int) override { return kNotSupported; }
    int Reserved40(int) override { return kNotSupported; }
    // Copies the 14 characters "No error text." (no terminator).
    void GetErrorText(int code, char* out) override;
    int AesEncryptBlock(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) override {
        return kNotSupported;
    }
    int AesDecryptBlock(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) override {
        return kNotSupported;
    }
    int GetLibraryVersion() override { return kNotSupported; }
    // The name in the ANSI code page, at most 8 characters.
    int SetModuleName(const char* name) override;
    // Writes at most 8 bytes, without a terminator.
    int GetModuleName(char* out) override;
    int SetPINPolicy(const std::uint8_t* policy) override;
    int GetPINPolicy(std::uint8_t* out) override;
    int VerifySavedPIN(const std::uint8_t*) override { return kNotSupported; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return kNotSupported; }
    int ClearSavedPIN() override { return kNotSupported; }
    int HasSavedPIN() override { return kNotSupported; }
    int GetType() override { return kKindUSF; }
    int UnblockUserPIN(const char*, const char*) override { return kNotSupported; }
    int ChangePUK(const char*, const char*) override { return kNotSupported; }

    void SetFileName(const char* path) override;
    bool WriteHeader() override;
    bool CheckHeader() override;
    int ReadSalt(std::uint8_t* out, int len) override;
    int WriteSalt(const std::uint8_t* salt, int len) override;
    // Creates (truncating) the file, private to its owner, with 948 filler
    // bytes from the run-time generator and picks a new seed from the tick
    // count; the file has no valid header until WriteHeader. 0, or 1 when
    // the file could not be created. The file is left closed.
    int CreateFile() override;
    void* GetDevice() override { return nullptr; }
    void DeriveKey() override;
    bool DecryptField(std::uint8_t* buffer, int len) override;
    bool EncryptField(std::uint8_t* buffer, int len) override;
    int GetKV(int slot, std::uint8_t* out) override;
    int SetModuleSerial(std::uint8_t* field) override;

private:
    bool readAt(int offset, std::uint8_t* out, int len) const;
    bool writeAt(int offset, const std::uint8_t* data, int len) const;
    // Reads len bytes at offset and unscrambles them.
    bool readScrambled(int offset, std::uint8_t* out, int len) const;
    // Scrambles a private copy of the bytes and writes it at offset.
    bool writeScrambled(int offset, const std::uint8_t* data, int len) const;
    bool deriveKey();
    bool crypt(int operation, std::uint8_t* buffer, int len);
    void wipeSecrets();

    // The descriptor is closed by whichever thread ends a login (a cancel)
    // while the session's thread may be reading: every use holds fdLock_.
    mutable std::mutex fdLock_;
    int fd_ = -1;
    bool opened_ = false;
    std::uint16_t seed_ = 0;
    std::uint8_t pin_[kPinBufferSize] = {};
    std::uint8_t fileKey_[kFileKeySize] = {};
    std::string path_;
    crypto::CryptoHandle* cipher_ = nullptr;
};

}  // namespace corvan::token
