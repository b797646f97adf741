#include "token/memory_map.h"

namespace corvan::token {

namespace {

struct Tovi3Entry {
    TokenMemoryId id;
    int file;
    std::int32_t offset;
};

constexpr Tovi3Entry kTovi3Free[] = {
    {kMemZoneRecordBase, kTovi3FileFree, 448},    {kMemZoneTable, kTovi3FileFree, 192},
    {kMemPinPolicy, kTovi3FileFree, 704},         {kMemEngineConfig, kTovi3FileFree, 0},
    {kMemPolicyList0Apply1, kTovi3FileFree, 750}, {kMemPolicyList1Apply1, kTovi3FileFree, 2159},
};
constexpr Tovi3Entry kTovi3Protected[] = {
    {kMemServerTable, kTovi3FileProtected, 0},          {kMemForcePinChange, kTovi3FileProtected, 320},
    {kMemSettingsLock, kTovi3FileProtected, 325},       {kMemPolicyList0Apply2, kTovi3FileProtected, 2000},
    {kMemPolicyList1Apply2, kTovi3FileProtected, 3472},
};
constexpr Tovi3Entry kTovi3Keyed[] = {
    {kMemServerTable, kTovi3FileProtected, 0},          {kMemForcePinChange, kTovi3FileProtected, 320},
    {kMemVersionMark, kTovi3FileProtected, 321},        {kMemSettingsLock, kTovi3FileProtected, 325},
    {kMemPolicyList1Apply2, kTovi3FileProtected, 3472},
};
constexpr Tovi3Entry kTovi3NoKey[] = {
    {kMemNoKeyStart, kTovi3FileNoKey, 0},
    {kMemPolicyList0Apply2, kTovi3FileNoKeyDeep, 2000},
};

// The zone records (448 + 32 * zone) lie one behind the other in the free
// file, zones 0 to 7 filling 448..703 right up to the PIN policy at 704.
constexpr int kTovi3ZoneRecords = 8;

std::optional<MemoryPlace> zoneRecord(TokenMemoryId id) {
    const auto delta = static_cast<std::int64_t>(id) - kMemZoneRecordBase;
    if (delta < 0 || delta % 32 != 0 || delta / 32 >= kTovi3ZoneRecords) return std::nullopt;
    return MemoryPlace{kTovi3FileFree, static_cast<std::int32_t>(id)};
}

template <std::size_t N>
std::optional<MemoryPlace> find(const Tovi3Entry (&table)[N], TokenMemoryId id) {
    for (const auto& e : table) {
        if (e.id == id) return MemoryPlace{e.file, e.offset};
    }
    return std::nullopt;
}

// Offsets inside the 948-byte User Security File.
constexpr std::int32_t kUsfSize = 948;
constexpr std::int32_t kUsfZoneRecord = 144;
constexpr std::int32_t kUsfServerTable = 176;
constexpr std::int32_t kUsfFlags = 656;
constexpr std::int32_t kUsfSettingArea = 688;
constexpr std::int32_t kUsfReadBias = 1156;

}  // namespace

std::optional<MemoryPlace> lookupMemory(int kind, MemoryOp op, TokenMemoryId id) {
    switch (kind) {
        case kKindTovi2:
            switch (op) {
                case MemoryOp::ReadFree:
                case MemoryOp::WriteFree:
                    return MemoryPlace{kTovi2FreeSpace, id};
                case MemoryOp::Read:
                case MemoryOp::ReadWithKey:
                case MemoryOp::Write:
                case MemoryOp::WriteWithKey:
                    return MemoryPlace{kTovi2ProtectedSpace, id};
                case MemoryOp::ReadNoKey:
                case MemoryOp::WriteNoKey:
                    return MemoryPlace{kTovi2NoKeySpace, id};
            }
            return std::nullopt;
        case kKindTovi3:
            switch (op) {
                case MemoryOp::ReadFree:
                case MemoryOp::WriteFree:
                    if (auto place = zoneRecord(id)) return place;
                    return find(kTovi3Free, id);
                case MemoryOp::Read:
                case MemoryOp::Write:
                    return find(kTovi3Protected, id);
                case MemoryOp::ReadWithKey:
                case MemoryOp::WriteWithKey:
                    return find(kTovi3Keyed, id);
                case MemoryOp::ReadNoKey:
                case MemoryOp::WriteNoKey:
                    return find(kTovi3NoKey, id);
            }
            return std::nullopt;
        case kKindUSF:
            switch (op) {
                case MemoryOp::ReadFree:
                case MemoryOp::WriteFree:
                    return MemoryPlace{kUsfFile, kUsfSettingArea};
                case MemoryOp::Read: {
                    if (id == kMemForcePinChange) return MemoryPlace{kUsfFile, kUsfFlags};
                    // Every other identifier reads at id - 1156 (1300 is the
                    // zone record, 1332 the server table); places outside the
                    // file are refused.
                    const std::int64_t offset = std::int64_t{id} - kUsfReadBias;
                    if (offset < 0 || offset >= kUsfSize) return std::nullopt;
                    return MemoryPlace{kUsfFile, static_cast<std::int32_t>(offset)};
                }
                case MemoryOp::Write:
                    // Only the three identifiers a file holds are written; any
                    // other would land on the forced-PIN-change flag.
                    if (id == kMemZoneTable) return MemoryPlace{kUsfFile, kUsfZoneRecord};
                    if (id == kMemServerTable) return MemoryPlace{kUsfFile, kUsfServerTable};
                    if (id == kMemForcePinChange) return MemoryPlace{kUsfFile, kUsfFlags};
                    return std::nullopt;
                case MemoryOp::ReadWithKey:
                case MemoryOp::WriteWithKey:
                case MemoryOp::ReadNoKey:
                case MemoryOp::WriteNoKey:
                    return std::nullopt;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace corvan::token
