// Fake token families for the converter's tests: a login object whose
// memory calls go to the token it opened, with faults to inject, and tokens
// laid out as version 3 and version 4.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/settings/module_conversion.h"
#include "client/settings/network_records.h"
#include "client/settings/tests/memory_module.h"

namespace corvan::client::settings::testutil {

using Space = MemoryModule::Space;

inline constexpr const char* kPin = "1234";

// The login object of one family: forwards memory calls to the token it
// opened, answers a PIN, and fails the call named in `faults` ("Write 1300")
// with the given code.
class FakeFamily : public MemoryModule {
public:
    explicit FakeFamily(int kind) : MemoryModule(kind) {}

    std::vector<std::shared_ptr<MemoryModule>> tokens;
    std::map<std::string, int> faults;
    std::vector<std::string> writes;  // "<token> <op> <id>"
    std::vector<int> opened;
    std::function<void()> onOpen;
    // The notifications registered with the family.
    token::NotifyCallback notify = nullptr;
    token::DeviceCallback attach = nullptr, detach = nullptr;
    void* notifyContext = nullptr;
    void* deviceContext = nullptr;

    int SetNotifyCallback(token::NotifyCallback callback, void* context) override {
        notify = callback;
        notifyContext = context;
        return 0;
    }
    int SetAttachCallback(token::DeviceCallback callback, void* context) override {
        attach = callback;
        deviceContext = context;
        return 0;
    }
    int SetDetachCallback(token::DeviceCallback callback, void* context) override {
        detach = callback;
        deviceContext = context;
        return 0;
    }

    int GetModuleCount() override { return int(tokens.size()); }
    int OpenDevice(int index) override {
        if (onOpen) onOpen();
        if (fault("Open", 0)) return 1;
        if (index < 0 || index >= int(tokens.size())) return 1;
        current_ = index;
        opened.push_back(index);
        return 0;
    }
    int CloseDevice() override {
        current_ = -1;
        return 0;
    }
    int VerifyUserPIN(const std::uint8_t* pin, int len) override {
        return std::string(reinterpret_cast<const char*>(pin), std::size_t(len)) == kPin ? 0 : 0x63C2;
    }
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        if (int rc = fault("ReadFree", id)) return rc;
        return token().ReadFreeMemory(id, len, out);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (int rc = fault("WriteFree", id)) return rc;
        wrote("WriteFree", id);
        return token().WriteFreeMemory(id, len, data);
    }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        if (int rc = fault("Read", id)) return rc;
        return token().ReadMemory(id, len, out);
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (int rc = fault("Write", id)) return rc;
        wrote("Write", id);
        return token().WriteMemory(id, len, data);
    }
    int ReadMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t* key,
                          std::uint8_t* out) override {
        if (key == nullptr) return 2;
        if (int rc = fault("ReadWithKey", id)) return rc;
        return token().ReadMemoryWithKey(id, len, key, out);
    }
    int WriteMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t* key,
                           const std::uint8_t* data) override {
        if (key == nullptr) return 2;
        if (int rc = fault("WriteWithKey", id)) return rc;
        wrote("WriteWithKey", id);
        return token().WriteMemoryWithKey(id, len, key, data);
    }

private:
    int fault(const std::string& op, token::TokenMemoryId id) {
        auto it = faults.find(op == "Open" ? op : op + " " + std::to_string(id));
        return it == faults.end() ? 0 : it->second;
    }
    void wrote(const char* op, token::TokenMemoryId id) {
        writes.push_back(std::to_string(current_) + " " + op + " " + std::to_string(id));
    }
    MemoryModule& token() { return *tokens.at(std::size_t(current_)); }
    int current_ = -1;
};

// A token laid out as version 3: two servers of zone index 1, the version-3
// engine configuration with port 4500 and pool 10.8.0.0/16, the lock byte
// set.
inline std::shared_ptr<MemoryModule> version3Token() {
    auto t = std::make_shared<MemoryModule>(token::kKindTovi2);
    ServerTableV3Bytes v3 = emptyServerTableV3();
    for (int i = 0; i < 2; ++i) {
        ServerEntryV3 e = ServerEntryV3::empty();
        e.setUserId(300);
        e.setAddressText(i == 0 ? "10.0.0.1" : "10.0.0.2");
        e.setFlags(0x10);
        e.setPort(999);
        std::memcpy(v3.data() + i * 32, e.bytes.data(), 32);
    }
    t->put(Space::User, token::kMemServerTable, v3.data(), v3.size());
    EngineConfigV3 config;
    platform::storeLe16(config.data() + 18, 4500);
    platform::storeLe32(config.data() + 24, 0x0A080000u);
    platform::storeLe32(config.data() + 28, 0xFFFF0000u);
    t->put(Space::Free, token::kMemEngineConfig, config.data(), EngineConfigV3::kSize);
    const std::uint8_t zeros[4] = {};
    t->put(Space::Keyed, token::kMemVersionMark, zeros, 4);
    const std::uint8_t locked = 1;
    t->put(Space::User, token::kMemSettingsLock, &locked, 1);
    return t;
}

// A token laid out as version 4: zone 2 (user ID 300) with one server.
inline std::shared_ptr<MemoryModule> version4Token() {
    auto t = std::make_shared<MemoryModule>(token::kKindTovi2);
    ZoneTableBytes zones{};
    ZoneEntryWriter z(zones.data() + 32);
    z.setNumber(2);
    z.setUserId(300);
    z.setFlags(ZoneEntry::kFlagActive);
    t->put(Space::Free, token::kMemZoneTable, zones.data(), zones.size());
    ServerTableBytes servers{};
    ServerEntry s;
    s.setZone(2);
    s.setAddress(*parseDottedAddress("10.0.0.9"));
    s.setWord(1433);
    std::memcpy(servers.data(), s.bytes.data(), 20);
    t->put(Space::User, token::kMemServerTable, servers.data(), servers.size());
    const ModuleVersionMark g4 = ModuleVersionMark::version4();
    t->put(Space::Keyed, token::kMemVersionMark, g4.bytes.data(), 4);
    return t;
}

// Hands the calls to a family that outlives the login object.
struct Forward : FakeFamily {
    explicit Forward(std::shared_ptr<FakeFamily> f) : FakeFamily(f->GetType()), family(std::move(f)) {}
    std::shared_ptr<FakeFamily> family;
    int GetModuleCount() override { return family->GetModuleCount(); }
    int SetNotifyCallback(token::NotifyCallback c, void* context) override {
        return family->SetNotifyCallback(c, context);
    }
    int SetAttachCallback(token::DeviceCallback c, void* context) override {
        return family->SetAttachCallback(c, context);
    }
    int SetDetachCallback(token::DeviceCallback c, void* context) override {
        return family->SetDetachCallback(c, context);
    }
    int OpenDevice(int i) override { return family->OpenDevice(i); }
    int CloseDevice() override { return family->CloseDevice(); }
    int VerifyUserPIN(const std::uint8_t* p, int n) override { return family->VerifyUserPIN(p, n); }
    int ReadFreeMemory(token::TokenMemoryId id, int n, std::uint8_t* o) override {
        return family->ReadFreeMemory(id, n, o);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int n, const std::uint8_t* d) override {
        return family->WriteFreeMemory(id, n, d);
    }
    int ReadMemory(token::TokenMemoryId id, int n, std::uint8_t* o) override {
        return family->ReadMemory(id, n, o);
    }
    int WriteMemory(token::TokenMemoryId id, int n, const std::uint8_t* d) override {
        return family->WriteMemory(id, n, d);
    }
    int ReadMemoryWithKey(token::TokenMemoryId id, int n, const std::uint8_t* k, std::uint8_t* o) override {
        return family->ReadMemoryWithKey(id, n, k, o);
    }
    int WriteMemoryWithKey(token::TokenMemoryId id, int n, const std::uint8_t* k,
                           const std::uint8_t* d) override {
        return family->WriteMemoryWithKey(id, n, k, d);
    }
};

}  // namespace corvan::client::settings::testutil
