// Where the network-settings records live in a module: for each record and
// module kind, the identifier and operation that read it, the identifier
// and operation that write it, and its length. One identifier can address
// different bytes under different operations, so a record is always moved
// with the pair given here, whole, in one call.
//
//   record             token (Tovi2, Tovi3)                  User Security File
//   zone table         3841 ReadFree/WriteFree, 224          one entry: Read 1300 / Write 3841, 32
//   server table       1300 Read/Write, 320                  Read 1332 / Write 1300, 320
//   engine config      4096 ReadFree/WriteFree, 192          4096 ReadFree/WriteFree, 192
//   version mark       1812 ReadWithKey/WriteWithKey, 4      not kept
//   lock byte          1816 Read/Write, 1                    not kept
//   v3 server table    1300 Read/Write, 512                  not kept
//   v3 engine config   4096 ReadFree (never written), 260    not kept
//
// A User Security File maps identifiers itself (token/memory_map.h), hence
// its different read and write identifiers for the same bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "token/memory_map.h"

namespace corvan::token {

inline constexpr int kVersionMarkSize = 4;
inline constexpr int kSettingsLockSize = 1;
inline constexpr int kServerEntryV3Size = 32;
inline constexpr int kServerTableV3Size = kServerEntryV3Size * kServerTableEntries;  // 512
inline constexpr int kEngineConfigV3Size = 260;

enum class NetworkRecord {
    ZoneTable,
    ServerTable,
    EngineConfig,
    VersionMark,
    SettingsLock,
    ServerTableV3,
    EngineConfigV3
};

struct NetworkPlace {
    TokenMemoryId readId;
    MemoryOp readOp;
    std::optional<TokenMemoryId> writeId;  // nullopt: the record is never written
    MemoryOp writeOp;
    int length;
};

// The place of `record` on a module of `kind` (0 User Security File, 2
// Tovi2, 3 Tovi3); nullopt when that kind does not keep the record.
std::optional<NetworkPlace> networkPlace(NetworkRecord record, int kind);

// Moves a whole record with its place's operation; `key` is handed to the
// keyed operations only. Returns the module's answer (0 success), or -1
// when the kind does not keep (or never writes) the record. `buffer` holds
// at least the place's length.
int readNetworkRecord(LoginType& module, NetworkRecord record, std::uint8_t* buffer,
                      const std::uint8_t* key = nullptr);
int writeNetworkRecord(LoginType& module, NetworkRecord record, const std::uint8_t* data,
                       const std::uint8_t* key = nullptr);

}  // namespace corvan::token
