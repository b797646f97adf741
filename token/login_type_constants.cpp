#include "token/login_type_constants.h"

#include "token/login_type.h"

namespace corvan::token {

namespace {

struct Answer {
    int slot;
    int value;
};

constexpr Answer kTovi2Answers[] = {
    {kSlotReserved3, 0},        {kSlotSetAttachCallback, 0}, {kSlotSetDetachCallback, 0},
    {kSlotReserved9, 0},        {kSlotReserved10, 0},        {kSlotChangeMasterPIN, 0},
    {kSlotChangeUserPIN, 0},    {kSlotChangePIN1, 0},        {kSlotVerifyPIN1, 0},
    {kSlotReserved36, 0},       {kSlotGetMemoryInfo, 0},     {kSlotReserved39, 0},
    {kSlotReserved40, 0},       {kSlotGetLibraryVersion, 0}, {kSlotSetPINPolicy, 1},
    {kSlotGetPINPolicy, 1},     {kSlotGetType, kKindTovi2},  {kSlotUnblockUserPIN, 0},
    {kSlotChangePUK, 0},        {kSlotWriteHeader, 0},       {kSlotCheckHeader, 0},
    {kSlotReadSalt, 0},         {kSlotWriteSalt, 0},         {kSlotCreateFile, -1},
    {kSlotDecryptField, 1},     {kSlotEncryptField, 1},      {kSlotGetKV, -1},
    {kSlotSetModuleSerial, -1},
};

constexpr Answer kTovi3Answers[] = {
    {kSlotSelectProtocol, 0},   {kSlotReserved3, 0},
    {kSlotLoadSessionKeys, 0},  {kSlotSetNotifyCallback, 1},
    {kSlotModuleCommandA7, 0},  {kSlotReserved9, 0},
    {kSlotReserved10, 0},       {kSlotModuleCommandA9, 0},
    {kSlotSetMasterPIN, 1},     {kSlotSetUserPIN, 1},
    {kSlotReserved36, 0},       {kSlotGetModuleInfo, 0},
    {kSlotReserved39, 0},       {kSlotReserved40, 0},
    {kSlotAesEncryptBlock, 0},  {kSlotAesDecryptBlock, 0},
    {kSlotSetPINPolicy, 1},     {kSlotGetPINPolicy, 1},
    {kSlotVerifySavedPIN, 1},   {kSlotSavePIN, 1},
    {kSlotClearSavedPIN, 0},    {kSlotHasSavedPIN, 1},
    {kSlotGetType, kKindTovi3}, {kSlotWriteHeader, 0},
    {kSlotCheckHeader, 0},      {kSlotReadSalt, 0},
    {kSlotWriteSalt, 0},        {kSlotCreateFile, -1},
    {kSlotDecryptField, 1},     {kSlotEncryptField, 1},
    {kSlotGetKV, -1},           {kSlotSetModuleSerial, -1},
};

bool usfUnsupported(int slot) {
    switch (slot) {
        case kSlotSelectProtocol:
        case kSlotReserved3:
        case kSlotLoadSessionKeys:
        case kSlotSetNotifyCallback:
        case kSlotModuleCommandA7:
        case kSlotReserved9:
        case kSlotReserved10:
        case kSlotModuleCommandA9:
        case kSlotReadMemoryWithKey:
        case kSlotWriteMemoryWithKey:
        case kSlotReadMemoryNoKey:
        case kSlotWriteMemoryNoKey:
        case kSlotSetMasterPIN:
        case kSlotChangeMasterPIN:
        case kSlotSetUserPIN:
        case kSlotChangeUserPIN:
        case kSlotVerifyMasterPIN:
        case kSlotChangePIN1:
        case kSlotVerifyPIN1:
        case kSlotEncryptBlock:
        case kSlotDecryptBlock:
        case kSlotSetKV16:
        case kSlotEncryptBlock16:
        case kSlotCheckModulePresence:
        case kSlotGetModuleCount:
        case kSlotReserved36:
        case kSlotGetModuleInfo:
        case kSlotGetMemoryInfo:
        case kSlotReserved39:
        case kSlotReserved40:
        case kSlotAesEncryptBlock:
        case kSlotAesDecryptBlock:
        case kSlotGetLibraryVersion:
        case kSlotVerifySavedPIN:
        case kSlotSavePIN:
        case kSlotClearSavedPIN:
        case kSlotHasSavedPIN:
        case kSlotUnblockUserPIN:
        case kSlotChangePUK:
            return true;
        default:
            return false;
    }
}

template <std::size_t N>
std::optional<int> find(const Answer (&table)[N], int slot) {
    for (const auto& a : table) {
        if (a.slot == slot) return a.value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> constantAnswer(int kind, int slot) {
    switch (kind) {
        case kKindTovi2:
            return find(kTovi2Answers, slot);
        case kKindTovi3:
            return find(kTovi3Answers, slot);
        case kKindUSF:
            if (usfUnsupported(slot)) return kNotSupported;
            if (slot == kSlotSetAttachCallback || slot == kSlotSetDetachCallback)
                return kNotSupportedCallback;
            if (slot == kSlotGetType) return kKindUSF;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace corvan::token
