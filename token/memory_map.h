// The token memory map: every datum the client and the service keep in a
// module is named by a TokenMemoryId, which is at once a Tovi2 address, a
// key into the Tovi3 file-and-offset map and a key into the User Security
// File layout. lookupMemory turns (kind, operation, id) into a place.
#pragma once

#include <cstdint>
#include <optional>

#include "token/login_type.h"

namespace corvan::token {

// Identifiers in use.
inline constexpr TokenMemoryId kMemZoneRecordBase = 448;       // + 32 * zone; one 32-byte record per zone
inline constexpr TokenMemoryId kMemServerTable = 1300;         // 16 ServerEntry records of 20 bytes
inline constexpr TokenMemoryId kMemUsfServerTableRead = 1332;  // the USF server table as read back
inline constexpr TokenMemoryId kMemForcePinChange = 1800;      // 1 byte, 1 = PIN change forced
inline constexpr TokenMemoryId kMemVersionMark = 1812;         // 4 bytes
inline constexpr TokenMemoryId kMemSettingsLock = 1816;        // 1 byte, 1 = settings locked
inline constexpr TokenMemoryId kMemZoneTable = 3841;           // 7 ZoneEntry records (a USF holds one)
inline constexpr TokenMemoryId kMemPinPolicy = 4065;           // 4 bytes
inline constexpr TokenMemoryId kMemEngineConfig = 4096;        // 192 bytes
inline constexpr TokenMemoryId kMemPolicyList0Apply1 = 4608;
inline constexpr TokenMemoryId kMemPolicyList0Apply2 = 5150;
inline constexpr TokenMemoryId kMemPolicyList1Apply1 = 6017;
inline constexpr TokenMemoryId kMemPolicyList1Apply2 = 6622;
inline constexpr TokenMemoryId kMemNoKeyStart = 0;

// Lengths of the areas.
inline constexpr int kZoneEntrySize = 32;
inline constexpr int kZoneTableEntries = 7;
inline constexpr int kZoneTableSize = kZoneEntrySize * kZoneTableEntries;  // 224
inline constexpr int kServerEntrySize = 20;
inline constexpr int kServerTableEntries = 16;
inline constexpr int kServerTableSize = kServerEntrySize * kServerTableEntries;  // 320
inline constexpr int kPinPolicySize = 4;
inline constexpr int kEngineConfigSize = 192;
inline constexpr int kTokenPolicyFileMax = 1409;

// The eight memory operations (LoginType slots 12 to 19).
enum class MemoryOp {
    ReadFree,
    WriteFree,
    Read,
    ReadWithKey,
    Write,
    WriteWithKey,
    ReadNoKey,
    WriteNoKey,
};

// Tovi2 address spaces: the identifier is the address inside one of them.
inline constexpr int kTovi2FreeSpace = 0;
inline constexpr int kTovi2ProtectedSpace = 1;
inline constexpr int kTovi2NoKeySpace = 2;

// Tovi3 transparent files.
inline constexpr int kTovi3FileNoKey = 1;      // F202 under 3F01/3F02
inline constexpr int kTovi3FileNoKeyDeep = 5;  // F203 under 3F01/3F02/3F03
inline constexpr int kTovi3FileProtected = 6;  // F201 under the deepest DF
inline constexpr int kTovi3FileFree = 7;       // F202 under the deepest DF

// The single file of a User Security File.
inline constexpr int kUsfFile = 0;

// Where a transfer goes. file: the Tovi2 address space, the Tovi3 file
// number, or kUsfFile; offset: the address or byte offset.
struct MemoryPlace {
    int file;
    std::int32_t offset;

    friend bool operator==(const MemoryPlace&, const MemoryPlace&) = default;
};

// The place of `id` for `op` on a module of `kind`, or nullopt when the kind
// does not map the identifier for that operation (Tovi3 then answers 1, a
// User Security File -1).
//
// Tovi2 accepts any identifier as an address. Tovi3 maps exact identifiers.
// A User Security File puts every free-memory transfer at the module setting
// area whatever the identifier, reads protected memory at id - 1156 (1800 at
// the flag bytes) and writes protected memory only for the zone record
// (written as 3841, read back as 1300), the server table (written as 1300,
// read back as 1332) and the forced-PIN-change flag. USF places are not
// checked against the file size here; the file code checks each transfer.
std::optional<MemoryPlace> lookupMemory(int kind, MemoryOp op, TokenMemoryId id);

}  // namespace corvan::token
