// An in-memory module for the network settings dialog: the memory areas of
// MemoryModule, a module name, the key slots it was given, and helpers that
// lay out the zone table, server table, engine configuration and lock byte
// where a token keeps them.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/core/settings/zone_records.h"
#include "client/settings/tests/memory_module.h"
#include "common/engine_config.h"
#include "token/memory_map.h"

namespace corvan::client::settings::testutil {

class NetworkModule : public MemoryModule {
public:
    explicit NetworkModule(int kind = token::kKindTovi2) : MemoryModule(kind) {
        std::vector<std::uint8_t> zeros(token::kZoneTableSize, 0);
        put(Space::Free, token::kMemZoneTable, zeros.data(), zeros.size());
        zeros.assign(token::kServerTableSize, 0);
        put(Space::User, token::kMemServerTable, zeros.data(), zeros.size());
        common::EngineConfig config;
        put(Space::Free, token::kMemEngineConfig, config.data(), config.size());
        const std::uint8_t unlocked = 0;
        put(Space::User, token::kMemSettingsLock, &unlocked, 1);
    }

    std::string moduleName;
    std::map<int, std::vector<std::uint8_t>> keySlots;
    token::NotifyCallback notify = nullptr;
    void* notifyContext = nullptr;
    token::DeviceCallback attach = nullptr, detach = nullptr;
    void* deviceContext = nullptr;

    int SetKV(int slot, const std::uint8_t* key) override {
        keySlots[slot].assign(key, key + (GetType() == token::kKindTovi3 ? 32 : 16));
        return 0;
    }
    int SetModuleName(const char* name) override {
        moduleName = name;
        return 0;
    }
    int GetModuleName(char* out) override {
        std::memcpy(out, moduleName.data(), std::min<std::size_t>(moduleName.size(), 31));
        return 0;
    }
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

    // The zone table and server table as they are stored.
    std::vector<std::uint8_t>& zones() { return area(Space::Free, token::kMemZoneTable); }
    std::vector<std::uint8_t>& servers() { return area(Space::User, token::kMemServerTable); }
    std::vector<std::uint8_t>& engine() { return area(Space::Free, token::kMemEngineConfig); }

    void setZone(int number, const std::string& name, std::int32_t userId, std::uint8_t flags) {
        ZoneEntryWriter z(zones().data() + (number - 1) * ZoneEntry::kSize);
        z.setNumber(static_cast<std::uint8_t>(number));
        z.setName(name);
        z.setUserId(userId);
        z.setFlags(flags);
    }
    void setServer(int index, const ServerEntry& entry) {
        std::memcpy(servers().data() + index * ServerEntry::kSize, entry.bytes.data(), ServerEntry::kSize);
    }
    void setLock(std::uint8_t value) { put(Space::User, token::kMemSettingsLock, &value, 1); }
};

// A stored server: zone byte, network-order address, engine port, server
// port 792, the word 1433, enabled unless `disabled`.
inline ServerEntry storedServer(std::uint8_t zone, std::uint32_t networkAddress, std::uint16_t enginePort,
                                bool disabled = false) {
    ServerEntry e;
    e.setZone(zone);
    e.setAddress(networkAddress);
    e.setPort(enginePort);
    e.setServerPort(792);
    e.setWord(1433);
    e.setDisabled(disabled ? 1 : 0);
    return e;
}

}  // namespace corvan::client::settings::testutil
