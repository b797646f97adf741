#include "token/network_places.h"

namespace corvan::token {

namespace {

constexpr int kUsf = 0, kTovi2 = 2, kTovi3 = 3;

int move(LoginType& module, MemoryOp op, TokenMemoryId id, int length, std::uint8_t* in,
         const std::uint8_t* out, const std::uint8_t* key) {
    switch (op) {
        case MemoryOp::ReadFree:
            return module.ReadFreeMemory(id, length, in);
        case MemoryOp::WriteFree:
            return module.WriteFreeMemory(id, length, out);
        case MemoryOp::Read:
            return module.ReadMemory(id, length, in);
        case MemoryOp::ReadWithKey:
            return module.ReadMemoryWithKey(id, length, key, in);
        case MemoryOp::Write:
            return module.WriteMemory(id, length, out);
        case MemoryOp::WriteWithKey:
            return module.WriteMemoryWithKey(id, length, key, out);
        case MemoryOp::ReadNoKey:
            return module.ReadMemoryNoKey(id, length, in);
        case MemoryOp::WriteNoKey:
            return module.WriteMemoryNoKey(id, length, out);
    }
    return -1;
}

}  // namespace

std::optional<NetworkPlace> networkPlace(NetworkRecord record, int kind) {
    if (kind == kTovi2 || kind == kTovi3) {
        switch (record) {
            case NetworkRecord::ZoneTable:
                return NetworkPlace{kMemZoneTable, MemoryOp::ReadFree, kMemZoneTable, MemoryOp::WriteFree,
                                    kZoneTableSize};
            case NetworkRecord::ServerTable:
                return NetworkPlace{kMemServerTable, MemoryOp::Read, kMemServerTable, MemoryOp::Write,
                                    kServerTableSize};
            case NetworkRecord::EngineConfig:
                return NetworkPlace{kMemEngineConfig, MemoryOp::ReadFree, kMemEngineConfig,
                                    MemoryOp::WriteFree, kEngineConfigSize};
            case NetworkRecord::VersionMark:
                return NetworkPlace{kMemVersionMark, MemoryOp::ReadWithKey, kMemVersionMark,
                                    MemoryOp::WriteWithKey, kVersionMarkSize};
            case NetworkRecord::SettingsLock:
                return NetworkPlace{kMemSettingsLock, MemoryOp::Read, kMemSettingsLock, MemoryOp::Write,
                                    kSettingsLockSize};
            case NetworkRecord::ServerTableV3:
                return NetworkPlace{kMemServerTable, MemoryOp::Read, kMemServerTable, MemoryOp::Write,
                                    kServerTableV3Size};
            case NetworkRecord::EngineConfigV3:
                return NetworkPlace{kMemEngineConfig, MemoryOp::ReadFree, std::nullopt, MemoryOp::WriteFree,
                                    kEngineConfigV3Size};
        }
        return std::nullopt;
    }
    if (kind == kUsf) {
        switch (record) {
            case NetworkRecord::ZoneTable:
                return NetworkPlace{kMemServerTable, MemoryOp::Read, kMemZoneTable, MemoryOp::Write,
                                    kZoneEntrySize};
            case NetworkRecord::ServerTable:
                return NetworkPlace{kMemUsfServerTableRead, MemoryOp::Read, kMemServerTable, MemoryOp::Write,
                                    kServerTableSize};
            case NetworkRecord::EngineConfig:
                return NetworkPlace{kMemEngineConfig, MemoryOp::ReadFree, kMemEngineConfig,
                                    MemoryOp::WriteFree, kEngineConfigSize};
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

int readNetworkRecord(LoginType& module, NetworkRecord record, std::uint8_t* buffer,
                      const std::uint8_t* key) {
    const auto place = networkPlace(record, module.GetType());
    if (!place) return -1;
    return move(module, place->readOp, place->readId, place->length, buffer, nullptr, key);
}

int writeNetworkRecord(LoginType& module, NetworkRecord record, const std::uint8_t* data,
                       const std::uint8_t* key) {
    const auto place = networkPlace(record, module.GetType());
    if (!place || !place->writeId) return -1;
    return move(module, place->writeOp, *place->writeId, place->length, nullptr, data, key);
}

}  // namespace corvan::token
