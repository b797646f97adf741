#include "token/tovi3/login_type_tovi3.h"

#include <openssl/crypto.h>

#include <cstring>

#include "token/login_type_constants.h"
#include "token/memory_map.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/tovi3/tovi3_sm.h"
#include "token/tovi3/tovi3_sm_start.h"

namespace corvan::token {

namespace {

constexpr uint8_t kSmLevel = 0;
constexpr uint8_t kLogicalChannel = 1;
constexpr uint8_t kKindKey32 = 1;
constexpr uint8_t kKindKey16 = 0;
constexpr uint8_t kKindBlock32 = 6;
constexpr uint8_t kKindBlock16 = 1;
constexpr uint8_t kAlgBlock32 = 64;
constexpr uint8_t kAlgBlock16 = 48;
constexpr size_t kNameChars = 16;
constexpr size_t kLabelBytes = 16;

int answer(int slot) {
    return constantAnswer(kKindTovi3, slot).value_or(0);
}

// Slot 4 of the 16-byte keys lives in key reference 1.
uint8_t key16Reference(int slot) {
    return slot == 4 ? 1 : static_cast<uint8_t>(slot);
}

// The system's ANSI code page (windows-1252) to and from UTF-16.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t fromAnsi(unsigned char c) {
    return c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : char16_t(c);
}

char toAnsi(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace

// --- Tovi3CryptoOps ----------------------------------------------------------

uint16_t Tovi3CryptoOps::SetKey(uint8_t kind, uint8_t keyReference, const uint8_t* key, uint8_t keyLength) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3SetKey(kind, keyReference, key, keyLength, *context_);
}

uint16_t Tovi3CryptoOps::Encrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                                 uint8_t ivLength, const uint8_t* in, uint16_t length, uint8_t* out,
                                 uint16_t* outLength) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3Encrypt(kind, algorithm, keyReference, iv, ivLength, in, length, out, outLength, *context_);
}

uint16_t Tovi3CryptoOps::Decrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                                 uint8_t ivLength, const uint8_t* in, uint16_t length, uint8_t* out,
                                 uint16_t* outLength) {
    if (storedStatus_ != 0) return storedStatus_;
    (void)libraryWord_;
    return Tovi3Decrypt(kind, algorithm, keyReference, iv, ivLength, in, length, out, outLength, *context_);
}

// --- Tovi3Device -------------------------------------------------------------

Tovi3Device::Tovi3Device() {
    storedStatus_ = Tovi3LibInit();
    if (storedStatus_ != 0) return;
    libraryStarted_ = true;
    storedStatus_ = Tovi3CreateContext(&context_);
    if (storedStatus_ != 0) context_ = nullptr;
    crypto_ = new Tovi3CryptoOps(storedStatus_, &context_, libraryWord_);
}

Tovi3Device::~Tovi3Device() {
    delete crypto_;
    crypto_ = nullptr;
    if (context_ != nullptr) {
        Tovi3CloseDevice(context_);
        Tovi3FreeContext(context_);
        context_ = nullptr;
    }
    // A failed start took no reference, so it gives none back.
    if (libraryStarted_) Tovi3LibRelease();
}

uint16_t Tovi3Device::OpenDevice(uint8_t index, uint8_t logicalChannel, uint32_t level, const uint8_t* key,
                                 uint16_t keyLength, uint8_t algorithm) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3OpenDevice(index, logicalChannel, level, key, keyLength, algorithm, context_, libraryWord_);
}

uint16_t Tovi3Device::CloseDevice() {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3CloseDevice(context_);
}

uint16_t Tovi3Device::StartSecureMessaging(uint32_t level, const uint8_t* key, uint16_t keyLength,
                                           uint8_t algorithm) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3StartSecureMessaging(level, key, keyLength, algorithm, context_, libraryWord_);
}

void Tovi3Device::StopSecureMessaging() {
    if (storedStatus_ != 0) return;
    Tovi3StopSecureMessaging(context_);
}

uint16_t Tovi3Device::GetModuleCount(uint8_t* count) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3GetModuleCount(count, context_);
}

uint16_t Tovi3Device::GetSerial(uint8_t* buffer, uint8_t length) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3GetSerial(buffer, length, context_);
}

uint16_t Tovi3Device::GetLibraryVersion(uint8_t* record6) {
    return Tovi3GetLibraryVersion(record6);
}

uint16_t Tovi3Device::SetLabel(const char16_t* text, uint8_t bytes) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3SetLabel(text, bytes, context_);
}

uint16_t Tovi3Device::GetLabel(uint8_t* buffer, uint8_t* length) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3GetLabel(buffer, length, context_);
}

uint16_t Tovi3Device::SetAttachCallback(Tovi3Callback callback, uintptr_t userContext) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3SetAttachCallback(callback, userContext, context_);
}

uint16_t Tovi3Device::SetDetachCallback(Tovi3Callback callback, uintptr_t userContext) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3SetDetachCallback(callback, userContext, context_);
}

void Tovi3Device::GetMemoryInfo(uint16_t* record9) {
    if (storedStatus_ != 0) return;
    Tovi3GetMemoryInfo(record9, context_);
}

uint16_t Tovi3Device::ReadFile(uint8_t file, uint16_t offset, uint8_t* buffer, uint16_t length) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3ReadFile(file, offset, buffer, length, context_);
}

uint16_t Tovi3Device::WriteFile(uint8_t file, uint16_t offset, const uint8_t* data, uint16_t length) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3WriteFile(file, offset, data, length, context_);
}

uint16_t Tovi3Device::ChangePIN(uint8_t reference, const char* oldPin, const char* newPin) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3ChangePIN(reference, oldPin, newPin, context_);
}

uint16_t Tovi3Device::ChangePUK(uint8_t reference, const char* oldPin, const char* newPin) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3ChangePUK(reference, oldPin, newPin, context_);
}

uint16_t Tovi3Device::UnblockPIN(uint8_t reference, const char* masterPin, const char* newPin) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3UnblockPIN(reference, masterPin, newPin, context_);
}

uint16_t Tovi3Device::VerifyPIN(uint8_t reference, const char* pin) {
    if (storedStatus_ != 0) return storedStatus_;
    return Tovi3VerifyPIN(reference, pin, context_);
}

// --- LoginTypeTovi3 ----------------------------------------------------------

LoginTypeTovi3::LoginTypeTovi3() : device_(new Tovi3Device) {}

LoginTypeTovi3::~LoginTypeTovi3() {
    delete device_;
}

int LoginTypeTovi3::OpenDevice(int index) {
    uint16_t st = device_->OpenDevice(static_cast<uint8_t>(index), kLogicalChannel, kSmLevel, nullptr, 0, 0);
    if (st != 0) return st;
    // The configured key; without one the start refuses with 4126.
    Tovi3Settings settings = Tovi3GetSettings();
    const bool haveKey = settings.smKey.size() == 32;
    return device_->StartSecureMessaging(kSmLevel, haveKey ? settings.smKey.data() : nullptr,
                                         haveKey ? 32 : 0, kTovi3AlgVesk2);
}

int LoginTypeTovi3::CloseDevice() {
    device_->StopSecureMessaging();
    return device_->CloseDevice();
}

int LoginTypeTovi3::SelectProtocol(int) {
    return answer(kSlotSelectProtocol);
}
int LoginTypeTovi3::Reserved3(int) {
    return answer(kSlotReserved3);
}
int LoginTypeTovi3::LoadSessionKeys(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*) {
    return answer(kSlotLoadSessionKeys);
}
int LoginTypeTovi3::SetNotifyCallback(NotifyCallback, void*) {
    return answer(kSlotSetNotifyCallback);
}

int LoginTypeTovi3::SetAttachCallback(DeviceCallback callback, void* context) {
    return device_->SetAttachCallback(callback, reinterpret_cast<uintptr_t>(context));
}

int LoginTypeTovi3::SetDetachCallback(DeviceCallback callback, void* context) {
    return device_->SetDetachCallback(callback, reinterpret_cast<uintptr_t>(context));
}

int LoginTypeTovi3::ModuleCommandA7(uint8_t*, uint8_t*) {
    return answer(kSlotModuleCommandA7);
}
int LoginTypeTovi3::Reserved9(int, int) {
    return answer(kSlotReserved9);
}
int LoginTypeTovi3::Reserved10(int, int) {
    return answer(kSlotReserved10);
}
int LoginTypeTovi3::ModuleCommandA9(uint8_t*) {
    return answer(kSlotModuleCommandA9);
}

int LoginTypeTovi3::memory(int op, TokenMemoryId id, int len, uint8_t* buffer) {
    const MemoryOp memoryOp = static_cast<MemoryOp>(op);
    const std::optional<MemoryPlace> place = lookupMemory(kKindTovi3, memoryOp, id);
    if (!place) return 1;
    const auto file = static_cast<uint8_t>(place->file);
    const auto offset = static_cast<uint16_t>(place->offset);
    const auto length = static_cast<uint16_t>(len);
    switch (memoryOp) {
        case MemoryOp::ReadFree:
        case MemoryOp::Read:
        case MemoryOp::ReadWithKey:
        case MemoryOp::ReadNoKey:
            return device_->ReadFile(file, offset, buffer, length);
        default:
            return device_->WriteFile(file, offset, buffer, length);
    }
}

int LoginTypeTovi3::ReadFreeMemory(TokenMemoryId id, int len, uint8_t* out) {
    return memory(static_cast<int>(MemoryOp::ReadFree), id, len, out);
}
int LoginTypeTovi3::WriteFreeMemory(TokenMemoryId id, int len, const uint8_t* data) {
    return memory(static_cast<int>(MemoryOp::WriteFree), id, len, const_cast<uint8_t*>(data));
}
int LoginTypeTovi3::ReadMemory(TokenMemoryId id, int len, uint8_t* out) {
    return memory(static_cast<int>(MemoryOp::Read), id, len, out);
}
int LoginTypeTovi3::ReadMemoryWithKey(TokenMemoryId id, int len, const uint8_t*, uint8_t* out) {
    return memory(static_cast<int>(MemoryOp::ReadWithKey), id, len, out);
}
int LoginTypeTovi3::WriteMemory(TokenMemoryId id, int len, const uint8_t* data) {
    return memory(static_cast<int>(MemoryOp::Write), id, len, const_cast<uint8_t*>(data));
}
int LoginTypeTovi3::WriteMemoryWithKey(TokenMemoryId id, int len, const uint8_t*, const uint8_t* data) {
    return memory(static_cast<int>(MemoryOp::WriteWithKey), id, len, const_cast<uint8_t*>(data));
}
int LoginTypeTovi3::ReadMemoryNoKey(TokenMemoryId id, int len, uint8_t* out) {
    return memory(static_cast<int>(MemoryOp::ReadNoKey), id, len, out);
}
int LoginTypeTovi3::WriteMemoryNoKey(TokenMemoryId id, int len, const uint8_t* data) {
    return memory(static_cast<int>(MemoryOp::WriteNoKey), id, len, const_cast<uint8_t*>(data));
}

int LoginTypeTovi3::SetMasterPIN(const uint8_t*, int) {
    return answer(kSlotSetMasterPIN);
}
int LoginTypeTovi3::ChangeMasterPIN(const char* oldPin, const char* newPin) {
    return device_->ChangePIN(kTovi3PinRefMaster, oldPin, newPin);
}
int LoginTypeTovi3::SetUserPIN(const uint8_t*, int) {
    return answer(kSlotSetUserPIN);
}
int LoginTypeTovi3::ChangeUserPIN(const char* oldPin, const char* newPin) {
    return device_->ChangePIN(kTovi3PinRefUser, oldPin, newPin);
}
int LoginTypeTovi3::VerifyUserPIN(const uint8_t* pin, int) {
    return device_->VerifyPIN(kTovi3PinRefUser, reinterpret_cast<const char*>(pin));
}
int LoginTypeTovi3::VerifyMasterPIN(const uint8_t* pin, int) {
    return device_->VerifyPIN(kTovi3PinRefMaster, reinterpret_cast<const char*>(pin));
}
int LoginTypeTovi3::ChangePIN1(const char* oldPin, const char* newPin) {
    return device_->ChangePIN(kTovi3PinRef1, oldPin, newPin);
}
int LoginTypeTovi3::VerifyPIN1(const uint8_t* pin, int) {
    return device_->VerifyPIN(kTovi3PinRef1, reinterpret_cast<const char*>(pin));
}

int LoginTypeTovi3::SetKV(int slot, const uint8_t* keyValue) {
    if (device_->crypto() == nullptr) return device_->storedStatus();
    return device_->crypto()->SetKey(kKindKey32, static_cast<uint8_t>(slot), keyValue, 32);
}

int LoginTypeTovi3::EncryptBlock(int slot, const uint8_t* in, uint8_t* out, int len) {
    if (device_->crypto() == nullptr) return device_->storedStatus();
    uint16_t outLength = static_cast<uint16_t>(len);
    return device_->crypto()->Encrypt(kKindBlock32, kAlgBlock32, static_cast<uint8_t>(slot), nullptr, 0, in,
                                      static_cast<uint16_t>(len), out, &outLength);
}

int LoginTypeTovi3::DecryptBlock(int slot, const uint8_t* in, uint8_t* out, int len) {
    if (device_->crypto() == nullptr) return device_->storedStatus();
    uint16_t outLength = static_cast<uint16_t>(len);
    return device_->crypto()->Decrypt(kKindBlock32, kAlgBlock32, static_cast<uint8_t>(slot), nullptr, 0, in,
                                      static_cast<uint16_t>(len), out, &outLength);
}

int LoginTypeTovi3::SetKV16(int slot, const uint8_t* key) {
    if (device_->crypto() == nullptr) return device_->storedStatus();
    return device_->crypto()->SetKey(kKindKey16, key16Reference(slot), key, 16);
}

int LoginTypeTovi3::EncryptBlock16(int slot, const uint8_t* in, uint8_t* out) {
    if (device_->crypto() == nullptr) return device_->storedStatus();
    uint16_t outLength = 16;
    return device_->crypto()->Encrypt(kKindBlock16, kAlgBlock16, key16Reference(slot), nullptr, 0, in, 16,
                                      out, &outLength);
}

int LoginTypeTovi3::CheckModulePresence() {
    uint8_t count = 0;
    device_->GetModuleCount(&count);
    return count == 0 ? 1 : 0;
}

int LoginTypeTovi3::GetModuleCount() {
    uint8_t count = 0;
    device_->GetModuleCount(&count);
    return count;
}

int LoginTypeTovi3::GetModuleSerial(uint8_t* out) {
    uint8_t serial[8] = {};
    uint16_t st = device_->GetSerial(serial, sizeof serial);
    if (out != nullptr) std::memcpy(out, serial + 2, 6);
    return st;
}

int LoginTypeTovi3::Reserved36(int, int, int) {
    return answer(kSlotReserved36);
}
int LoginTypeTovi3::GetModuleInfo(uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) {
    return answer(kSlotGetModuleInfo);
}

int LoginTypeTovi3::GetMemoryInfo(int, int) {
    uint16_t record[9] = {};
    device_->GetMemoryInfo(record);
    return 0;
}

int LoginTypeTovi3::Reserved39(int) {
    return answer(kSlotReserved39);
}
int LoginTypeTovi3::Reserved40(int) {
    return answer(kSlotReserved40);
}
void LoginTypeTovi3::GetErrorText(int, char*) {}
int LoginTypeTovi3::AesEncryptBlock(const uint8_t*, const uint8_t*, uint8_t*) {
    return answer(kSlotAesEncryptBlock);
}
int LoginTypeTovi3::AesDecryptBlock(const uint8_t*, const uint8_t*, uint8_t*) {
    return answer(kSlotAesDecryptBlock);
}

int LoginTypeTovi3::GetLibraryVersion() {
    uint8_t record[6] = {};
    device_->GetLibraryVersion(record);
    return record[0];
}

int LoginTypeTovi3::SetModuleName(const char* name) {
    char16_t wide[kNameChars] = {};
    size_t n = 0;
    if (name != nullptr) {
        // A longer name keeps its first 15 characters.
        while (name[n] != '\0' && n < kNameChars - 1) {
            wide[n] = fromAnsi(static_cast<unsigned char>(name[n]));
            ++n;
        }
    }
    return device_->SetLabel(wide, static_cast<uint8_t>(2 * n));
}

int LoginTypeTovi3::GetModuleName(char* out) {
    uint8_t label[kLabelBytes] = {};
    uint8_t length = kLabelBytes;
    uint16_t st = device_->GetLabel(label, &length);
    if (out == nullptr) return st;
    for (size_t i = 0; i + 1 < kLabelBytes; i += 2) {
        const char16_t c = static_cast<char16_t>(label[i] | label[i + 1] << 8);
        if (c == 0) break;
        out[i / 2] = toAnsi(c);
    }
    return st;
}

int LoginTypeTovi3::SetPINPolicy(const uint8_t*) {
    return answer(kSlotSetPINPolicy);
}
int LoginTypeTovi3::GetPINPolicy(uint8_t*) {
    return answer(kSlotGetPINPolicy);
}
int LoginTypeTovi3::VerifySavedPIN(const uint8_t*) {
    return answer(kSlotVerifySavedPIN);
}
int LoginTypeTovi3::SavePIN(const uint8_t*, int, const uint8_t*) {
    return answer(kSlotSavePIN);
}
int LoginTypeTovi3::ClearSavedPIN() {
    return answer(kSlotClearSavedPIN);
}
int LoginTypeTovi3::HasSavedPIN() {
    return answer(kSlotHasSavedPIN);
}
int LoginTypeTovi3::GetType() {
    return kKindTovi3;
}

int LoginTypeTovi3::UnblockUserPIN(const char* masterPin, const char* newUserPin) {
    return device_->UnblockPIN(kTovi3PinRefUser, masterPin, newUserPin);
}

int LoginTypeTovi3::ChangePUK(const char* oldMasterPin, const char* newMasterPin) {
    return device_->ChangePUK(kTovi3PinRefUser, oldMasterPin, newMasterPin);
}

void LoginTypeTovi3::SetFileName(const char*) {}
bool LoginTypeTovi3::WriteHeader() {
    return answer(kSlotWriteHeader) != 0;
}
bool LoginTypeTovi3::CheckHeader() {
    return answer(kSlotCheckHeader) != 0;
}
int LoginTypeTovi3::ReadSalt(uint8_t*, int) {
    return answer(kSlotReadSalt);
}
int LoginTypeTovi3::WriteSalt(const uint8_t*, int) {
    return answer(kSlotWriteSalt);
}
int LoginTypeTovi3::CreateFile() {
    return answer(kSlotCreateFile);
}
void* LoginTypeTovi3::GetDevice() {
    return device_;
}
void LoginTypeTovi3::DeriveKey() {}
bool LoginTypeTovi3::DecryptField(uint8_t*, int) {
    return answer(kSlotDecryptField) != 0;
}
bool LoginTypeTovi3::EncryptField(uint8_t*, int) {
    return answer(kSlotEncryptField) != 0;
}
int LoginTypeTovi3::GetKV(int, uint8_t*) {
    return answer(kSlotGetKV);
}
int LoginTypeTovi3::SetModuleSerial(uint8_t*) {
    return answer(kSlotSetModuleSerial);
}

// --- PIN messages ------------------------------------------------------------

int VerifyUserPinRetries(int result) {
    return (result & 0xFFF0) == 0x63C0 && (result & ~0xFFFF) == 0 ? result & 0x0F : -1;
}

const char* VerifyUserPinMessageFormat(int kind, int result) {
    if (result == 0) return "";
    if (result == 0x6983) return "Your PIN is blocked.";
    if (result == kTovi3ModuleIsNotOpen) return "Error finding proper module.";
    if (kind == kKindTovi3 && VerifyUserPinRetries(result) >= 0) {
        return "Your PIN will be blocked after [%1] more unsuccessful retries.\nRepeated failure may lock "
               "the token.";
    }
    return "The entered PIN is incorrect.\n Repeated failure may lock the token.";
}

}  // namespace corvan::token
