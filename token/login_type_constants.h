// The fixed answers of the LoginType operations that a kind does not
// support, or supports only as a constant. The implementations answer from
// this table, and the table is what callers may rely on: none of these
// values is proof that anything happened.
#pragma once

#include <optional>

namespace corvan::token {

// Slot numbers of the LoginType operations (the order of token/login_type.h).
enum LoginSlot : int {
    kSlotOpenDevice = 0,
    kSlotCloseDevice = 1,
    kSlotSelectProtocol = 2,
    kSlotReserved3 = 3,
    kSlotLoadSessionKeys = 4,
    kSlotSetNotifyCallback = 5,
    kSlotSetAttachCallback = 6,
    kSlotSetDetachCallback = 7,
    kSlotModuleCommandA7 = 8,
    kSlotReserved9 = 9,
    kSlotReserved10 = 10,
    kSlotModuleCommandA9 = 11,
    kSlotReadFreeMemory = 12,
    kSlotWriteFreeMemory = 13,
    kSlotReadMemory = 14,
    kSlotReadMemoryWithKey = 15,
    kSlotWriteMemory = 16,
    kSlotWriteMemoryWithKey = 17,
    kSlotReadMemoryNoKey = 18,
    kSlotWriteMemoryNoKey = 19,
    kSlotSetMasterPIN = 20,
    kSlotChangeMasterPIN = 21,
    kSlotSetUserPIN = 22,
    kSlotChangeUserPIN = 23,
    kSlotVerifyUserPIN = 24,
    kSlotVerifyMasterPIN = 25,
    kSlotChangePIN1 = 26,
    kSlotVerifyPIN1 = 27,
    kSlotSetKV = 28,
    kSlotEncryptBlock = 29,
    kSlotDecryptBlock = 30,
    kSlotSetKV16 = 31,
    kSlotEncryptBlock16 = 32,
    kSlotCheckModulePresence = 33,
    kSlotGetModuleCount = 34,
    kSlotGetModuleSerial = 35,
    kSlotReserved36 = 36,
    kSlotGetModuleInfo = 37,
    kSlotGetMemoryInfo = 38,
    kSlotReserved39 = 39,
    kSlotReserved40 = 40,
    kSlotGetErrorText = 41,
    kSlotAesEncryptBlock = 42,
    kSlotAesDecryptBlock = 43,
    kSlotGetLibraryVersion = 44,
    kSlotSetModuleName = 45,
    kSlotGetModuleName = 46,
    kSlotSetPINPolicy = 47,
    kSlotGetPINPolicy = 48,
    kSlotVerifySavedPIN = 49,
    kSlotSavePIN = 50,
    kSlotClearSavedPIN = 51,
    kSlotHasSavedPIN = 52,
    kSlotGetType = 53,
    kSlotUnblockUserPIN = 54,
    kSlotChangePUK = 55,
    kSlotSetFileName = 56,
    kSlotWriteHeader = 57,
    kSlotCheckHeader = 58,
    kSlotReadSalt = 59,
    kSlotWriteSalt = 60,
    kSlotCreateFile = 61,
    kSlotGetDevice = 62,
    kSlotDeriveKey = 63,
    kSlotDecryptField = 64,
    kSlotEncryptField = 65,
    kSlotGetKV = 66,
    kSlotSetModuleSerial = 67,
    kLoginSlotCount = 68,
};

// The constant a kind answers in `slot` without doing anything, or nullopt
// when the operation does real work in that kind (or returns nothing). Bool
// results are given as 0 (false) and 1 (true). The token kinds answer 0 to
// ReadSalt and WriteSalt, which they do not perform.
std::optional<int> constantAnswer(int kind, int slot);

}  // namespace corvan::token
