// LoginType: the one interface through which the client and the service
// reach a user's credential store (a "module"): a Tovi2 token, a Tovi3 token
// or a User Security File. Every caller that opens a module, verifies a PIN,
// reads or writes module memory, sets key values or runs a block cipher in
// the token holds a LoginType* and asks GetType where the kinds differ.
//
// The class has no data members: 68 pure virtual operations followed by the
// virtual destructor. The order of the operations is part of the contract
// (every implementation and caller is built against it) and must not change;
// the slot number of each operation is noted beside it.
//
// Results: 0 is success for every operation that returns a status; a
// non-zero value is the kind's own code (Tovi2: the token library's codes;
// Tovi3: a 16-bit status word or 0x10xx library code; a User Security File:
// -1 for what a file does not support). Operations an implementation does
// not support answer a constant: a constant 0 or 1 is no proof that
// anything happened.
//
// A LoginType object is used by one thread at a time and carries no lock;
// the callbacks of slots 5 to 7 run on the token libraries' own threads.
#pragma once

#include <cstdint>

namespace corvan::token {

// Numeric identifier of a token memory area (see token/memory_map.h).
using TokenMemoryId = std::int32_t;

// Kind numbers returned by GetType. No implementation returns 1; callers
// test by equality and treat "not kKindUSF" as "hardware token".
inline constexpr int kKindUSF = 0;
inline constexpr int kKindTovi2 = 2;
inline constexpr int kKindTovi3 = 3;

// The -1 answer of a User Security File to a token-only operation, and its
// 0xFFFF answer to the Tovi3 callback registrations.
inline constexpr int kNotSupported = -1;
inline constexpr int kNotSupportedCallback = 0xFFFF;

// Tovi2 attach/detach notification (slot 5): attached is 1 when a token came,
// 0 when the open token went. Runs on a short-lived library thread.
using NotifyCallback = void (*)(int attached, void* context);

// Tovi3 attach and detach callbacks (slots 6 and 7) receive the Tovi3
// library's callback record (token/tovi3/tovi3_lib.h): the token's device slot
// index and the context given at registration, valid during the call only.
struct Tovi3CallbackRecord;
using DeviceCallback = void (*)(Tovi3CallbackRecord* record);

class LoginType {
public:
    // 0: opens the module. Tokens: the index-th attached token of the family.
    // USF: index is a mode; mode 2 opens without checking the file (used
    // while it is being built), any other mode requires a valid file.
    virtual int OpenDevice(int index) = 0;
    // 1
    virtual int CloseDevice() = 0;
    // 2: Tovi2 chooses the HID transport (non-zero) or the driver one (0).
    virtual int SelectProtocol(int useHid) = 0;
    // 3
    virtual int Reserved3(int value) = 0;
    // 4: Tovi2 hands four 16-byte session keys to the transport (sk4 may be null).
    virtual int LoadSessionKeys(const std::uint8_t* sk1, const std::uint8_t* sk2, const std::uint8_t* sk3,
                                const std::uint8_t* sk4) = 0;
    // 5: Tovi2: one callback for attach and detach.
    virtual int SetNotifyCallback(NotifyCallback callback, void* context) = 0;
    // 6, 7: Tovi3 attach and detach callbacks.
    virtual int SetAttachCallback(DeviceCallback callback, void* context) = 0;
    virtual int SetDetachCallback(DeviceCallback callback, void* context) = 0;
    // 8: Tovi2 token command 0xA7 with two 16-byte blocks.
    virtual int ModuleCommandA7(std::uint8_t* block1, std::uint8_t* block2) = 0;
    // 9, 10
    virtual int Reserved9(int a, int b) = 0;
    virtual int Reserved10(int a, int b) = 0;
    // 11: Tovi2 token command 0xA9 with one 16-byte block.
    virtual int ModuleCommandA9(std::uint8_t* block) = 0;

    // 12, 13: free (unprotected) memory.
    virtual int ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t* out) = 0;
    virtual int WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t* data) = 0;
    // 14..17: protected memory, with the library's access key or a caller's
    // 16-byte key.
    virtual int ReadMemory(TokenMemoryId id, int len, std::uint8_t* out) = 0;
    virtual int ReadMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key, std::uint8_t* out) = 0;
    virtual int WriteMemory(TokenMemoryId id, int len, const std::uint8_t* data) = 0;
    virtual int WriteMemoryWithKey(TokenMemoryId id, int len, const std::uint8_t* key,
                                   const std::uint8_t* data) = 0;
    // 18, 19: memory that needs no access key.
    virtual int ReadMemoryNoKey(TokenMemoryId id, int len, std::uint8_t* out) = 0;
    virtual int WriteMemoryNoKey(TokenMemoryId id, int len, const std::uint8_t* data) = 0;

    // 20..27: PINs. Byte lengths are narrowed to 8 bits by the implementation
    // after it has refused lengths it cannot hold; "zero-terminated" PINs are
    // C texts.
    virtual int SetMasterPIN(const std::uint8_t* pin, int len) = 0;
    virtual int ChangeMasterPIN(const char* oldPin, const char* newPin) = 0;
    virtual int SetUserPIN(const std::uint8_t* pin, int len) = 0;
    virtual int ChangeUserPIN(const char* oldPin, const char* newPin) = 0;
    // 24: on a User Security File this keeps the PIN and derives the file key;
    // the file holds no PIN verifier, so 0 there is no proof of the PIN.
    virtual int VerifyUserPIN(const std::uint8_t* pin, int len) = 0;
    virtual int VerifyMasterPIN(const std::uint8_t* pin, int len) = 0;
    virtual int ChangePIN1(const char* oldPin, const char* newPin) = 0;
    virtual int VerifyPIN1(const std::uint8_t* pin, int len) = 0;

    // 28..32: key values and in-token block ciphers. Slots are narrowed to 8
    // bits and the block lengths to 16 bits by the implementation.
    virtual int SetKV(int slot, const std::uint8_t* keyValue) = 0;
    virtual int EncryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) = 0;
    virtual int DecryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) = 0;
    virtual int SetKV16(int slot, const std::uint8_t* key) = 0;
    virtual int EncryptBlock16(int slot, const std::uint8_t* in, std::uint8_t* out) = 0;

    // 33: 0 while the opened token is still attached.
    virtual int CheckModulePresence() = 0;
    // 34: number of attached tokens of the family (a count, not a status).
    virtual int GetModuleCount() = 0;
    // 35: the 6-byte module serial.
    virtual int GetModuleSerial(std::uint8_t* out) = 0;
    // 36
    virtual int Reserved36(int a, int b, int c) = 0;
    // 37: Tovi2: version byte, then four information bytes.
    virtual int GetModuleInfo(std::uint8_t* version, std::uint8_t* info1, std::uint8_t* info2,
                              std::uint8_t* info3, std::uint8_t* info4) = 0;
    // 38
    virtual int GetMemoryInfo(int a, int b) = 0;
    // 39, 40
    virtual int Reserved39(int value) = 0;
    virtual int Reserved40(int value) = 0;
    // 41: text for a library error code, written without a guaranteed
    // terminator; returns nothing.
    virtual void GetErrorText(int code, char* out) = 0;
    // 42, 43: Tovi2 AES-128 of one block on the host.
    virtual int AesEncryptBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) = 0;
    virtual int AesDecryptBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) = 0;
    // 44
    virtual int GetLibraryVersion() = 0;
    // 45, 46: the module name; GetModuleName copies the characters without a
    // terminating zero into a caller buffer of 32 bytes.
    virtual int SetModuleName(const char* name) = 0;
    virtual int GetModuleName(char* out) = 0;
    // 47, 48: the 3-byte PIN policy of a User Security File.
    virtual int SetPINPolicy(const std::uint8_t* policy) = 0;
    virtual int GetPINPolicy(std::uint8_t* out) = 0;
    // 49..52: Tovi2 saved PIN.
    virtual int VerifySavedPIN(const std::uint8_t* key) = 0;
    virtual int SavePIN(const std::uint8_t* pin, int len, const std::uint8_t* key) = 0;
    virtual int ClearSavedPIN() = 0;
    virtual int HasSavedPIN() = 0;  // 0 when a saved PIN is present
    // 53: kKindUSF, kKindTovi2 or kKindTovi3.
    virtual int GetType() = 0;
    // 54, 55: Tovi3.
    virtual int UnblockUserPIN(const char* masterPin, const char* newUserPin) = 0;
    virtual int ChangePUK(const char* oldMasterPin, const char* newMasterPin) = 0;

    // 56..67: User Security File operations; the token kinds answer constants.
    virtual void SetFileName(const char* path) = 0;
    // 57, 58: true means failure (not written / not valid).
    virtual bool WriteHeader() = 0;
    virtual bool CheckHeader() = 0;
    // 59: returns len, or -1 when the salt could not be read whole.
    virtual int ReadSalt(std::uint8_t* out, int len) = 0;
    // 60: 0 when written, -1 when the salt could not be written whole.
    virtual int WriteSalt(const std::uint8_t* salt, int len) = 0;
    // 61: 0 created, 1 the file could not be created.
    virtual int CreateFile() = 0;
    // 62: the underlying library object, or null.
    virtual void* GetDevice() = 0;
    // 63
    virtual void DeriveKey() = 0;
    // 64, 65: true when done.
    virtual bool DecryptField(std::uint8_t* buffer, int len) = 0;
    virtual bool EncryptField(std::uint8_t* buffer, int len) = 0;
    // 66: reads and decrypts the key value of slot 2 or 3 into 16 bytes.
    virtual int GetKV(int slot, std::uint8_t* out) = 0;
    // 67: encrypts the caller's 16-byte serial field in place and stores it.
    virtual int SetModuleSerial(std::uint8_t* field) = 0;

    // 68: releases the implementation's library object.
    virtual ~LoginType() = default;

protected:
    LoginType() = default;
    LoginType(const LoginType&) = default;
    LoginType& operator=(const LoginType&) = default;
};

}  // namespace corvan::token
