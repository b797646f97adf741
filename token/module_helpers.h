// The client's current module and the small module operations its session
// core runs during and after authentication, and the PIN change of a User
// Security File, which rebuilds the file under the new PIN.
//
// The process-wide state is guarded by a lock; the operations themselves
// talk to the module without one (a LoginType is used by one thread at a
// time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "token/login_type.h"

namespace corvan::token {

class LoginTypeUSF;

// True when token memory 1812 holds the version-4 mark "G4". The read's
// own result is not consulted: a failed read leaves the buffer zeroed.
bool isModuleVersion4(LoginType& login);

// ---- Current module ----

inline constexpr std::uint16_t kDefaultModulePort = 999;
inline constexpr int kDefaultModuleKind = kKindTovi2;

// The module the session works with (not owned), its kind (2 until
// initModule sets it), its serial (6 bytes and two zero bytes) and the
// engine port from its EngineConfig (999 until initModule sets it).
LoginType* currentModule();
int moduleKind();
std::array<std::uint8_t, 8> moduleSerial();
std::uint32_t modulePort();
// Puts the state back as the process starts (for tests and re-use).
void resetModuleState();

// Makes `module` the current module; opens a USF that is not open, reads
// the serial and the engine port. True when the module is ready (a null
// module clears the current one and answers true).
bool initModule(LoginType* module);
bool isPinChangeForced();
bool setPinChangeForced();
// The settings-lock flag; a USF stores nothing and answers true.
bool storeManagementFlag(int value);
bool storePinPolicy(std::uint32_t policy);
// Sets (order "RND") or clears bit 7 of the flag byte of every zone record
// in use with zone number `zone`. On a USF this is its one zone record.
bool setZoneRandomOrder(const std::string& order, int zone);

// One record of the server list the server sends (72 bytes): IPv4 address
// in network order at 0, port at 4.
inline constexpr std::size_t kServerListRecordSize = 72;
inline constexpr std::size_t kServerListRecords = 16;
inline constexpr std::uint16_t kServerEntryServerPort = 792;
inline constexpr std::uint16_t kServerEntryReservedWord = 1433;

// Stores the valid records of `list` as the servers of `zone`: a token
// keeps the entries of other zones first; a USF keeps none. True when the
// table was written.
bool storeServerTable(const std::uint8_t* list, std::size_t length, int zone);
// True when the initialised module is still attached (a USF always is).
bool isSameModule();

// ---- PIN change of a User Security File ----

// Messages of changeUSFPIN.
inline constexpr const char* kMsgCreateFileFailed = "Create File Failed";
inline constexpr const char* kMsgOpenFailed = "Error Opening USF file";
inline constexpr const char* kMsgGetKvFailed = "Error on get KV";
inline constexpr const char* kMsgSetKvFailed = "Error on set KV";
inline constexpr const char* kMsgSetSerialFailed = "Error on set file serial";
inline constexpr const char* kMsgReadMemoriesFailed = "Error on read USF file memories";
inline constexpr const char* kMsgWriteMemoriesFailed = "Error on Write USF file memories";
inline constexpr const char* kMsgReadNameFailed = "Error on read USF file name";
inline constexpr const char* kMsgWriteNameFailed = "Error on write USF file name";
inline constexpr const char* kMsgWritePolicyFailed = "Error on write USF file PIN policy";
inline constexpr const char* kMsgOldPinFailed =
    "The Entered PIN is incorrect.\n Repeated Failure lock the Corvan Client.";
inline constexpr const char* kMsgPinSet = "PIN was successfully set.";
inline constexpr const char* kMsgChangeFailed = "Error on change PIN.";

// The open source file of the next changeUSFPIN (not owned).
void setSourceUSF(LoginTypeUSF* source);

// Source of the random salt and serial bytes of the new file; the process's
// GRandomGenerator unless replaced. Returns false on failure.
using RandomSource = bool (*)(std::uint8_t* buffer, std::size_t length);
void setUsfRandomSource(RandomSource source);  // null restores the default

// Rebuilds the source file under `newPin` and places it beside the source
// as "New_" + its file name, replacing one that is there. The new file is
// built in a private temporary directory in that folder and moved into place
// by rename; no temporary copy stays behind, and the source file is not
// changed. True when the new file was built, passed its check and was
// placed; `message` tells the outcome.
//
// The old PIN cannot be checked: the file format holds no PIN verifier, so
// a wrong old PIN yields a new file with wrong key values. Callers must not
// take VerifyUserPIN's 0 on a USF as proof of the PIN.
bool changeUSFPIN(const std::string& oldPin, const std::string& newPin, const std::string& sourcePath,
                  std::string& message, std::uint32_t pinPolicy);

}  // namespace corvan::token
