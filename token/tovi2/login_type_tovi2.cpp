#include "token/tovi2/login_type_tovi2.h"

#include "token/login_type_constants.h"

namespace corvan::token {

namespace {

int constant(int slot) { return constantAnswer(kKindTovi2, slot).value_or(0); }

// A PIN length for the 8-bit argument of the library, or the refusal.
bool narrowPinLength(int len, uint8_t& narrowed, int& refusal) {
    if (len < 0) {
        refusal = kT2InvalidParameter;
        return false;
    }
    if (len > 255) {
        refusal = kT2PinTooLong;
        return false;
    }
    narrowed = static_cast<uint8_t>(len);
    return true;
}

uint8_t slot8(int slot) { return static_cast<uint8_t>(slot); }

}  // namespace

LoginTypeTovi2::LoginTypeTovi2() : tovi_(std::make_unique<CTovi>(1)) {}
LoginTypeTovi2::~LoginTypeTovi2() = default;

int LoginTypeTovi2::OpenDevice(int index) { return tovi_->OpenDevice(index); }
int LoginTypeTovi2::CloseDevice() { return tovi_->CloseDevice(); }
int LoginTypeTovi2::SelectProtocol(int useHid) { return tovi_->SelectProtocol(useHid); }
int LoginTypeTovi2::Reserved3(int) { return constant(kSlotReserved3); }

int LoginTypeTovi2::LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3, const uint8_t* sk4) {
    return tovi_->LoadSessionKeys(sk1, sk2, sk3, sk4);
}

int LoginTypeTovi2::SetNotifyCallback(NotifyCallback callback, void* context) {
    if (!tovi_) return 0;
    return tovi_->SetNotifyCallback(callback, context);
}

int LoginTypeTovi2::SetAttachCallback(DeviceCallback, void*) { return constant(kSlotSetAttachCallback); }
int LoginTypeTovi2::SetDetachCallback(DeviceCallback, void*) { return constant(kSlotSetDetachCallback); }
int LoginTypeTovi2::ModuleCommandA7(uint8_t* b1, uint8_t* b2) { return tovi_->ModuleCommandA7(b1, b2); }
int LoginTypeTovi2::Reserved9(int, int) { return constant(kSlotReserved9); }
int LoginTypeTovi2::Reserved10(int, int) { return constant(kSlotReserved10); }
int LoginTypeTovi2::ModuleCommandA9(uint8_t* block) { return tovi_->ModuleCommandA9(block); }

int LoginTypeTovi2::ReadFreeMemory(TokenMemoryId id, int len, uint8_t* out) {
    return tovi_->ReadFreeMemory(id, len, out);
}
int LoginTypeTovi2::WriteFreeMemory(TokenMemoryId id, int len, const uint8_t* data) {
    return tovi_->WriteFreeMemory(id, len, data);
}
int LoginTypeTovi2::ReadMemory(TokenMemoryId id, int len, uint8_t* out) { return tovi_->ReadMemory(id, len, out); }
int LoginTypeTovi2::ReadMemoryWithKey(TokenMemoryId id, int len, const uint8_t* key, uint8_t* out) {
    return tovi_->ReadMemoryWithKey(id, len, key, out);
}
int LoginTypeTovi2::WriteMemory(TokenMemoryId id, int len, const uint8_t* data) {
    return tovi_->WriteMemory(id, len, data);
}
int LoginTypeTovi2::WriteMemoryWithKey(TokenMemoryId id, int len, const uint8_t* key, const uint8_t* data) {
    return tovi_->WriteMemoryWithKey(id, len, key, data);
}
int LoginTypeTovi2::ReadMemoryNoKey(TokenMemoryId id, int len, uint8_t* out) {
    return tovi_->ReadMemoryNoKey(id, len, out);
}
int LoginTypeTovi2::WriteMemoryNoKey(TokenMemoryId id, int len, const uint8_t* data) {
    return tovi_->WriteMemoryNoKey(id, len, data);
}

int LoginTypeTovi2::SetMasterPIN(const uint8_t* pin, int len) {
    uint8_t n = 0;
    int refusal = 0;
    return narrowPinLength(len, n, refusal) ? tovi_->SetMasterPIN(pin, n) : refusal;
}
int LoginTypeTovi2::ChangeMasterPIN(const char*, const char*) { return constant(kSlotChangeMasterPIN); }
int LoginTypeTovi2::SetUserPIN(const uint8_t* pin, int len) {
    uint8_t n = 0;
    int refusal = 0;
    return narrowPinLength(len, n, refusal) ? tovi_->SetUserPIN(pin, n) : refusal;
}
int LoginTypeTovi2::ChangeUserPIN(const char*, const char*) { return constant(kSlotChangeUserPIN); }
int LoginTypeTovi2::VerifyUserPIN(const uint8_t* pin, int len) {
    uint8_t n = 0;
    int refusal = 0;
    return narrowPinLength(len, n, refusal) ? tovi_->VerifyUserPIN(pin, n) : refusal;
}
int LoginTypeTovi2::VerifyMasterPIN(const uint8_t* pin, int len) {
    uint8_t n = 0;
    int refusal = 0;
    return narrowPinLength(len, n, refusal) ? tovi_->VerifyMasterPIN(pin, n) : refusal;
}
int LoginTypeTovi2::ChangePIN1(const char*, const char*) { return constant(kSlotChangePIN1); }
int LoginTypeTovi2::VerifyPIN1(const uint8_t*, int) { return constant(kSlotVerifyPIN1); }

int LoginTypeTovi2::SetKV(int slot, const uint8_t* value) { return tovi_->SetKV(slot8(slot), value); }
int LoginTypeTovi2::EncryptBlock(int slot, const uint8_t* in, uint8_t* out, int) {
    return tovi_->EncryptBlock(slot8(slot), in, out);
}
int LoginTypeTovi2::DecryptBlock(int slot, const uint8_t* in, uint8_t* out, int) {
    return tovi_->DecryptBlock(slot8(slot), in, out);
}
int LoginTypeTovi2::SetKV16(int slot, const uint8_t* key) { return tovi_->SetKV16(slot8(slot), key); }
int LoginTypeTovi2::EncryptBlock16(int slot, const uint8_t* in, uint8_t* out) {
    return tovi_->EncryptBlock16(slot8(slot), in, out);
}

int LoginTypeTovi2::CheckModulePresence() { return tovi_->CheckModulePresence(); }
int LoginTypeTovi2::GetModuleCount() { return tovi_->GetModuleCount(); }
int LoginTypeTovi2::GetModuleSerial(uint8_t* out) { return tovi_->GetModuleSerial(out); }
int LoginTypeTovi2::Reserved36(int, int, int) { return constant(kSlotReserved36); }
int LoginTypeTovi2::GetModuleInfo(uint8_t* version, uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) {
    return tovi_->GetModuleInfo(version, i1, i2, i3, i4);
}
int LoginTypeTovi2::GetMemoryInfo(int, int) { return constant(kSlotGetMemoryInfo); }
int LoginTypeTovi2::Reserved39(int) { return constant(kSlotReserved39); }
int LoginTypeTovi2::Reserved40(int) { return constant(kSlotReserved40); }
void LoginTypeTovi2::GetErrorText(int code, char* out) { tovi_->GetErrorText(code, out, kTovi2ErrorTextCapacity); }
int LoginTypeTovi2::AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    return tovi_->AesEncryptBlock(key, in, out);
}
int LoginTypeTovi2::AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    return tovi_->AesDecryptBlock(key, in, out);
}
int LoginTypeTovi2::GetLibraryVersion() { return constant(kSlotGetLibraryVersion); }
int LoginTypeTovi2::SetModuleName(const char* name) { return tovi_->SetModuleName(name); }
int LoginTypeTovi2::GetModuleName(char* out) { return tovi_->GetModuleName(out); }
int LoginTypeTovi2::SetPINPolicy(const uint8_t*) { return constant(kSlotSetPINPolicy); }
int LoginTypeTovi2::GetPINPolicy(uint8_t*) { return constant(kSlotGetPINPolicy); }
int LoginTypeTovi2::VerifySavedPIN(const uint8_t* key) { return tovi_->VerifySavedPIN(key); }
int LoginTypeTovi2::SavePIN(const uint8_t* pin, int len, const uint8_t* key) { return tovi_->SavePIN(pin, len, key); }
int LoginTypeTovi2::ClearSavedPIN() { return tovi_->ClearSavedPIN(); }
int LoginTypeTovi2::HasSavedPIN() { return tovi_->HasSavedPIN(); }
int LoginTypeTovi2::GetType() { return kKindTovi2; }
int LoginTypeTovi2::UnblockUserPIN(const char*, const char*) { return constant(kSlotUnblockUserPIN); }
int LoginTypeTovi2::ChangePUK(const char*, const char*) { return constant(kSlotChangePUK); }
void LoginTypeTovi2::SetFileName(const char*) {}
bool LoginTypeTovi2::WriteHeader() { return constant(kSlotWriteHeader) != 0; }
bool LoginTypeTovi2::CheckHeader() { return constant(kSlotCheckHeader) != 0; }
int LoginTypeTovi2::ReadSalt(uint8_t*, int) { return constant(kSlotReadSalt); }
int LoginTypeTovi2::WriteSalt(const uint8_t*, int) { return constant(kSlotWriteSalt); }
int LoginTypeTovi2::CreateFile() { return constant(kSlotCreateFile); }
void* LoginTypeTovi2::GetDevice() { return tovi_.get(); }
void LoginTypeTovi2::DeriveKey() {}
bool LoginTypeTovi2::DecryptField(uint8_t*, int) { return constant(kSlotDecryptField) != 0; }
bool LoginTypeTovi2::EncryptField(uint8_t*, int) { return constant(kSlotEncryptField) != 0; }
int LoginTypeTovi2::GetKV(int, uint8_t*) { return constant(kSlotGetKV); }
int LoginTypeTovi2::SetModuleSerial(uint8_t*) { return constant(kSlotSetModuleSerial); }

}  // namespace corvan::token
