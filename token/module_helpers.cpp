#include "token/module_helpers.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/common_tools.h"
#include "common/engine_config.h"
#include "platform/byte_order.h"
#include "platform/secure_buffer.h"
#include "token/usf/login_type_usf.h"
#include "token/memory_map.h"
#include "token/usf/usf_support.h"

namespace corvan::token {

namespace {

struct ModuleState {
    LoginType* module = nullptr;
    int kind = kDefaultModuleKind;
    std::array<std::uint8_t, 8> serial{};
    std::uint32_t port = kDefaultModulePort;
    LoginTypeUSF* sourceUsf = nullptr;
    RandomSource random = nullptr;
};

std::mutex g_mutex;
ModuleState g_state;

LoginType* current() {
    std::lock_guard lock(g_mutex);
    return g_state.module;
}

bool isUsf(LoginType* module) {
    return module->GetType() == kKindUSF;
}

// After a write that must survive, a file gets a fresh check word.
bool sealIfUsf(LoginType* module) {
    return !isUsf(module) || !module->WriteHeader();
}

// ServerEntry fields (20 bytes).
constexpr std::size_t kEntryZone = 0;
constexpr std::size_t kEntryAddress = 4;
constexpr std::size_t kEntryPort = 8;
constexpr std::size_t kEntryServerPort = 10;
constexpr std::size_t kEntryReserved = 12;
constexpr std::size_t kEntryDisabled = 14;
// ZoneEntry fields (32 bytes).
constexpr std::size_t kZoneNumber = 0;
constexpr std::size_t kZoneUserId = 27;
constexpr std::size_t kZoneFlags = 31;
constexpr std::uint8_t kZoneRandomOrder = 0x80;


}  // namespace

// ---- Current module ----

LoginType* currentModule() {
    return current();
}

int moduleKind() {
    std::lock_guard lock(g_mutex);
    return g_state.kind;
}

std::array<std::uint8_t, 8> moduleSerial() {
    std::lock_guard lock(g_mutex);
    return g_state.serial;
}

std::uint32_t modulePort() {
    std::lock_guard lock(g_mutex);
    return g_state.port;
}

void resetModuleState() {
    std::lock_guard lock(g_mutex);
    g_state = ModuleState{};
}

bool initModule(LoginType* module) {
    {
        std::lock_guard lock(g_mutex);
        g_state.module = module;
        g_state.serial.fill(0);
    }
    if (!module) return true;
    const int kind = module->GetType();
    {
        std::lock_guard lock(g_mutex);
        g_state.kind = kind;
    }
    if (kind == kKindUSF) {
        auto* usf = dynamic_cast<LoginTypeUSF*>(module);
        if (usf && !usf->isOpen() && usf->OpenDevice(0) != 0) {
            usf->CloseDevice();
            return false;
        }
    }
    std::array<std::uint8_t, 8> serial{};
    if (module->GetModuleSerial(serial.data()) != 0) return false;
    {
        std::lock_guard lock(g_mutex);
        g_state.serial = serial;
    }
    common::EngineConfig config;
    if (module->ReadFreeMemory(kMemEngineConfig, kEngineConfigSize, config.data()) == 0 &&
        config.port() > 0) {
        std::lock_guard lock(g_mutex);
        g_state.port = config.port();
    }
    return true;
}

bool isPinChangeForced() {
    LoginType* module = current();
    if (!module) return false;
    std::uint8_t flag = 0;
    if (module->ReadMemory(kMemForcePinChange, 1, &flag) != 0) return false;
    return flag == 1;
}

bool setPinChangeForced() {
    LoginType* module = current();
    if (!module) return false;
    const std::uint8_t flag = 1;
    if (module->WriteMemory(kMemForcePinChange, 1, &flag) != 0) return false;
    return sealIfUsf(module);
}

bool storeManagementFlag(int value) {
    LoginType* module = current();
    if (!module) return false;
    if (isUsf(module)) return true;
    const auto flag = static_cast<std::uint8_t>(value);
    return module->WriteMemory(kMemSettingsLock, 1, &flag) == 0;
}

bool storePinPolicy(std::uint32_t policy) {
    LoginType* module = current();
    if (!module) return false;
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(policy), static_cast<std::uint8_t>(policy >> 8),
                                   static_cast<std::uint8_t>(policy >> 16),
                                   static_cast<std::uint8_t>(policy >> 24)};
    if (!isUsf(module)) return module->WriteFreeMemory(kMemPinPolicy, kPinPolicySize, bytes) == 0;
    if (module->SetPINPolicy(bytes) != 0) return false;
    return sealIfUsf(module);
}

bool setZoneRandomOrder(const std::string& order, int zone) {
    LoginType* module = current();
    if (!module) return false;
    const bool usf = isUsf(module);
    std::uint8_t table[kZoneTableSize] = {};
    // A file holds one zone record, read back through 1300 and written
    // through 3841; its free memory is the EngineConfig area, not the zone.
    const int n = usf ? kZoneEntrySize : kZoneTableSize;
    const int read =
        usf ? module->ReadMemory(kMemServerTable, n, table) : module->ReadFreeMemory(kMemZoneTable, n, table);
    if (read != 0) return false;
    for (int i = 0; i < n / kZoneEntrySize; ++i) {
        std::uint8_t* entry = table + i * kZoneEntrySize;
        if (platform::loadLe32(entry + kZoneUserId) == 0 || entry[kZoneNumber] != static_cast<std::uint8_t>(zone)) continue;
        if (order == "RND") {
            entry[kZoneFlags] |= kZoneRandomOrder;
        } else {
            entry[kZoneFlags] &= static_cast<std::uint8_t>(~kZoneRandomOrder);
        }
    }
    const int written =
        usf ? module->WriteMemory(kMemZoneTable, n, table) : module->WriteFreeMemory(kMemZoneTable, n, table);
    if (written != 0) return false;
    return sealIfUsf(module);
}

bool storeServerTable(const std::uint8_t* list, std::size_t length, int zone) {
    LoginType* module = current();
    if (!module) return false;
    std::vector<std::uint8_t> records(kServerListRecords * kServerListRecordSize, 0);
    if (list) std::memcpy(records.data(), list, std::min(length, records.size()));

    std::uint8_t fresh[kServerTableSize] = {};
    for (std::size_t i = 0; i < kServerListRecords; ++i) {
        const std::uint8_t* record = records.data() + i * kServerListRecordSize;
        std::uint32_t address;  // network order, kept as it is stored
        std::memcpy(&address, record, 4);
        if (address == 0 || !common::isValidIp(address)) continue;
        std::uint8_t* entry = fresh + i * kServerEntrySize;
        entry[kEntryZone] = static_cast<std::uint8_t>(zone);
        std::memcpy(entry + kEntryAddress, record, 4);
        std::memcpy(entry + kEntryPort, record + 4, 2);
        platform::storeLe16(entry + kEntryServerPort, kServerEntryServerPort);
        platform::storeLe16(entry + kEntryReserved, kServerEntryReservedWord);
        entry[kEntryDisabled] = 0;
    }
    if (platform::loadLe32(fresh + kEntryAddress) == 0) return false;

    const bool usf = isUsf(module);
    std::uint8_t stored[kServerTableSize] = {};
    if (module->ReadMemory(usf ? kMemUsfServerTableRead : kMemServerTable, kServerTableSize, stored) != 0) {
        return false;
    }

    // Every entry is looked at: a gap in the stored table or in the new list
    // does not hide the entries after it.
    std::uint8_t merged[kServerTableSize] = {};
    int count = 0;
    auto keep = [&](const std::uint8_t* entry) {
        if (count < kServerTableEntries)
            std::memcpy(merged + kServerEntrySize * count++, entry, kServerEntrySize);
    };
    if (!usf) {
        const auto zoneByte = static_cast<std::uint8_t>(zone);
        const auto zoneDigit = static_cast<std::uint8_t>(zone + '0');
        for (int i = 0; i < kServerTableEntries; ++i) {
            const std::uint8_t* entry = stored + i * kServerEntrySize;
            if (platform::loadLe32(entry + kEntryAddress) == 0) continue;
            if (entry[kEntryZone] == zoneByte || entry[kEntryZone] == zoneDigit) continue;
            keep(entry);
        }
    }
    for (int i = 0; i < kServerTableEntries; ++i) {
        const std::uint8_t* entry = fresh + i * kServerEntrySize;
        if (platform::loadLe32(entry + kEntryAddress) != 0) keep(entry);
    }
    if (module->WriteMemory(kMemServerTable, kServerTableSize, merged) != 0) return false;
    return sealIfUsf(module);
}

bool isSameModule() {
    LoginType* module = current();
    if (!module) return false;
    if (isUsf(module)) return true;
    if (module->CheckModulePresence() != 0) return false;
    std::array<std::uint8_t, 8> serial{};
    if (module->GetModuleSerial(serial.data()) != 0) return false;
    return serial == moduleSerial();
}

// ---- PIN change of a User Security File ----

void setSourceUSF(LoginTypeUSF* source) {
    std::lock_guard lock(g_mutex);
    g_state.sourceUsf = source;
}

void setUsfRandomSource(RandomSource source) {
    std::lock_guard lock(g_mutex);
    g_state.random = source;
}

namespace {

namespace fs = std::filesystem;

// A private directory beside the target (so that the finished file can be
// renamed into place) holding the file under construction. Whatever is
// left in it goes with the object.
class PrivateTemp {
public:
    explicit PrivateTemp(const fs::path& folder) {
        std::string pattern = (folder / ".usf-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        std::string file = (dir_ / "WinXXXXXX").string();
        const int fd = ::mkstemp(file.data());
        if (fd < 0) return;
        ::close(fd);
        file_ = file;
    }
    ~PrivateTemp() {
        std::error_code ec;
        if (!file_.empty()) fs::remove(file_, ec);
        if (!dir_.empty()) fs::remove(dir_, ec);
    }
    PrivateTemp(const PrivateTemp&) = delete;
    PrivateTemp& operator=(const PrivateTemp&) = delete;

    const fs::path& file() const { return file_; }

    // Flushes the finished file to disk and renames it to target.
    bool moveTo(const fs::path& target) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        std::error_code ec;
        if (!synced) return false;
        fs::rename(file_, target, ec);
        if (ec) return false;
        file_.clear();
        return true;
    }

private:
    fs::path dir_;
    fs::path file_;
};

// Copies every datum of `source` into the new file, which is open and keyed
// under the new PIN. Returns the failure message, or null.
const char* copyInto(LoginTypeUSF& source, LoginTypeUSF& target, std::uint32_t pinPolicy,
                     RandomSource random) {
    // Keys.
    platform::WipedBytes<16> kv2, kv3;
    if (source.GetKV(2, kv2.bytes) != 0 || source.GetKV(3, kv3.bytes) != 0) return kMsgGetKvFailed;
    if (target.SetKV(2, kv2.bytes) != 0 || target.SetKV(3, kv3.bytes) != 0) return kMsgSetKvFailed;

    // Serial: fresh random bytes followed by the source serial's tail.
    std::uint8_t serial[6] = {};
    platform::WipedBytes<16> field;
    if (source.GetModuleSerial(serial) != 0 || !random(field.bytes, 12)) return kMsgSetSerialFailed;
    std::memcpy(field.bytes + 12, serial + 2, 4);
    if (target.SetModuleSerial(field.bytes) != 0) return kMsgSetSerialFailed;

    // Memories.
    std::uint8_t zone[kZoneEntrySize] = {};
    std::uint8_t servers[kServerTableSize] = {};
    common::EngineConfig settings;
    if (source.ReadMemory(kMemServerTable, kZoneEntrySize, zone) != 0 ||
        source.ReadMemory(kMemUsfServerTableRead, kServerTableSize, servers) != 0 ||
        source.ReadFreeMemory(kMemEngineConfig, kEngineConfigSize, settings.data()) != 0) {
        return kMsgReadMemoriesFailed;
    }
    // The new file starts without a forced PIN change.
    const std::uint8_t notForced = 0;
    if (target.WriteMemory(kMemZoneTable, kZoneEntrySize, zone) != 0 ||
        target.WriteMemory(kMemServerTable, kServerTableSize, servers) != 0 ||
        target.WriteFreeMemory(kMemEngineConfig, kEngineConfigSize, settings.data()) != 0 ||
        target.WriteMemory(kMemForcePinChange, 1, &notForced) != 0) {
        return kMsgWriteMemoriesFailed;
    }

    // PIN policy.
    const std::uint8_t policy[4] = {
        static_cast<std::uint8_t>(pinPolicy), static_cast<std::uint8_t>(pinPolicy >> 8),
        static_cast<std::uint8_t>(pinPolicy >> 16), static_cast<std::uint8_t>(pinPolicy >> 24)};
    if (target.SetPINPolicy(policy) != 0) return kMsgWritePolicyFailed;

    // Name.
    char name[33] = {};
    if (source.GetModuleName(name) != 0) return kMsgReadNameFailed;
    if (target.SetModuleName(name) != 0) return kMsgWriteNameFailed;
    return nullptr;
}

}  // namespace

bool changeUSFPIN(const std::string& oldPin, const std::string& newPin, const std::string& sourcePath,
                  std::string& message, std::uint32_t pinPolicy) {
    LoginTypeUSF* source;
    RandomSource random;
    {
        std::lock_guard lock(g_mutex);
        source = g_state.sourceUsf;
        random = g_state.random ? g_state.random : &usfRandomBytes;
    }
    if (!source || !source->isOpen()) {
        message = kMsgOpenFailed;
        return false;
    }
    // Derives the source's file key. The format cannot tell a wrong old PIN
    // from the right one; only an unusable PIN or file is refused here.
    if (source->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(oldPin.data()),
                              static_cast<int>(std::min<std::size_t>(oldPin.size(), 0x7FFFFFFF))) != 0) {
        message = kMsgOldPinFailed;
        return false;
    }
    // The source file is left as it is: its forced-PIN-change flag stays, so
    // that an interrupted change still asks for one; the new file has it clear.

    const fs::path sourceFile(sourcePath);
    const fs::path folder = sourceFile.has_parent_path() ? sourceFile.parent_path() : fs::path(".");
    const fs::path target = folder / ("New_" + sourceFile.filename().string());

    PrivateTemp temp(folder);
    if (temp.file().empty()) {
        message = kMsgCreateFileFailed;
        return false;
    }
    auto created = std::make_unique<LoginTypeUSF>();
    created->SetFileName(temp.file().c_str());
    if (created->CreateFile() != 0) {
        message = kMsgCreateFileFailed;
        return false;
    }

    platform::WipedBytes<LoginTypeUSF::kSaltSize> salt;
    if (!random(salt.bytes, sizeof salt.bytes) || created->OpenDevice(LoginTypeUSF::kOpenUnchecked) != 0 ||
        created->WriteSalt(salt.bytes, LoginTypeUSF::kSaltSize) != 0 ||
        created->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(newPin.data()),
                               static_cast<int>(std::min<std::size_t>(newPin.size(), 0x7FFFFFFF))) != 0) {
        message = kMsgOpenFailed;
        return false;
    }
    if (const char* failure = copyInto(*source, *created, pinPolicy, random)) {
        message = failure;
        return false;
    }
    if (created->WriteHeader() || created->CheckHeader()) {
        message = kMsgChangeFailed;
        return false;
    }
    created->CloseDevice();
    created.reset();

    if (!temp.moveTo(target)) {
        message = kMsgChangeFailed;
        return false;
    }
    message = kMsgPinSet;
    return true;
}

bool isModuleVersion4(LoginType& login) {
    std::uint8_t mark[5] = {};
    (void)login.ReadFreeMemory(kMemVersionMark, 4, mark);
    return std::strcmp(reinterpret_cast<const char*>(mark), "G4") == 0;
}

}  // namespace corvan::token
