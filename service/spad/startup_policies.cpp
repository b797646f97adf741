#include "service/spad/startup_policies.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "crypto/crlib.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/token_policy_db.h"
#include "service/base/address.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/modern_policy.h"

namespace corvan::service {

namespace {

bool iequals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

uint32_t number(const std::string& field) {
    int v = 0;
    if (std::sscanf(field.c_str(), "%d", &v) != 1) return 0;
    return static_cast<uint32_t>(v);
}

uint32_t address(const std::string& field, uint32_t me) {
    if (iequals(field, "ME")) return me;
    return ParseDottedQuad(field);
}

uint32_t algorithmId(const std::string& name) {
    int32_t id = 0;
    if (crypto::crlib_algorithm_id(name.c_str(), &id) != crypto::CRLIB_OK) return 0;
    return static_cast<uint32_t>(id);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 128 hexadecimal digits into the 64-byte key.
bool readKey(const std::string& field, std::array<uint8_t, 64>& key) {
    key.fill(0);
    if (field.size() != 128) return false;
    for (size_t i = 0; i < 64; ++i) {
        int hi = hexValue(field[2 * i]), lo = hexValue(field[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            key.fill(0);
            return false;
        }
        key[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::unique_ptr<EnginePolicy> forwardAll(uint32_t kind) {
    auto p = std::make_unique<EnginePolicy>();
    p->kind = kind;
    p->action = kActionForward;
    return p;
}

}  // namespace

StoredModernPolicies GatherStoredModernPolicies(const CurrentTokenAccess& currentToken,
                                                policy::ModernPolicyIniStore& store, std::string_view envelopePassword) {
    StoredModernPolicies stored;
    if (currentToken) {
        currentToken([&](token::LoginType* login) {
            if (!login || login->GetModuleCount() < 1) return;
            policy::TokenPolicyDb db(login, envelopePassword);
            // Only the files kept for ApplyTime 1 (the token attached) count here.
            if (!db.readPolicies(1, 1, &stored.user)) stored.user.clear();
            if (!db.readPolicies(0, 1, &stored.server)) stored.server.clear();
        });
    }
    stored.ini = store.readAll();
    return stored;
}

bool LoadStoredModernPolicies(const CurrentTokenAccess& currentToken, policy::ModernPolicyIniStore& store,
                              std::string_view envelopePassword,
                              const std::function<void(const StoredModernPolicies&)>& add) {
    StoredModernPolicies stored = GatherStoredModernPolicies(currentToken, store, envelopePassword);
    if (!stored.empty() && add) add(stored);
    return true;
}

void AddStoredModernPolicies(Spad& spad, const StoredModernPolicies& stored, std::span<const uint32_t> localAddresses) {
    // Any mode but the start-up one converts every enabled policy.
    constexpr int kEveryEnabledPolicy = 1;
    // Each enabled stored policy makes at least one engine policy: no more
    // are converted than the engine takes, whatever a file holds (AddPol
    // stops at the limit, and says so).
    size_t room = spad.policyLimit();
    auto upToRoom = [&room](const std::vector<PolicyPublicStruct>& from) {
        std::vector<PolicyPublicStruct> taken;
        for (const PolicyPublicStruct& p : from) {
            if (p.Enablity == 0) continue;
            if (room == 0) break;
            taken.push_back(p);
            --room;
        }
        return taken;
    };
    std::vector<EnginePolicyRecord> records;
    ConvertModernPolicies(records, kEveryEnabledPolicy, upToRoom(stored.server), localAddresses);
    ConvertModernPolicies(records, kEveryEnabledPolicy, upToRoom(stored.user), localAddresses);
    ConvertModernPolicies(records, kEveryEnabledPolicy, upToRoom(stored.ini), localAddresses);
    AddPolicyRecords(spad, std::move(records));
}

std::unique_ptr<EnginePolicy> ParseRegistryPolicy(Spad& spad, const std::string& text) {
    const auto f = fields(text);
    auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    auto p = std::make_unique<EnginePolicy>();
    p->kind = iequals(at(0), "OUT") ? kKindGO : kKindGI;
    p->source = address(at(1), kAddressMe);
    p->sourceMask = ParseDottedQuad(at(2));
    p->destination = address(at(3), kAddressMe);
    p->destinationMask = ParseDottedQuad(at(4));
    p->protocol = number(at(5));
    // One port each: a range of that port alone.
    p->sourcePortLow = p->sourcePortHigh = htons(static_cast<uint16_t>(number(at(6))));
    p->destinationPortLow = p->destinationPortHigh = htons(static_cast<uint16_t>(number(at(7))));
    p->virtualIp = ParseDottedQuad(at(8));
    const std::string action = at(9);
    p->action = action == "FORWARD" ? kActionForward : action == "APPLY" ? kActionApply : kActionReject;
    if (p->action != kActionApply) return p;

    p->hashId = algorithmId(at(10));
    if (p->hashId == 0) p->hashId = 1;
    bool keysRead = readKey(at(11), p->macKey);
    const std::string cipher = at(12);
    bool cipherKnown = true;
    if (cipher != "none") {
        p->cipherId = algorithmId(cipher);
        cipherKnown = p->cipherId != 0;
    }
    keysRead = readKey(at(13), p->cipherKey) && keysRead;
    p->expectedPeer = ParseDottedQuad(at(14));
    p->sa.spi = number(at(15));
    // A misspelt cipher must not become a policy without encryption, nor a
    // short key one with zeros for its end.
    if (!cipherKnown || !keysRead) {
        spad.log(0, "\n Bad param in InitDSAD");
        return nullptr;
    }
    if (IsOutboundKind(p->kind)) {
        const uint32_t first = spad.firstLocalAddress();
        p->sa.outerSource = p->outerSourceMode = address(at(16), first);
        p->sa.outerDestination = p->outerDestinationMode = address(at(17), first);
        p->sa.outerSourcePort = p->sa.outerDestinationPort = htons(spad.port());
    }
    return p;
}

void LoadRegistryPolicies(Spad& spad, const RegistryPolicySources& sources) {
    if (!sources.hspad.empty()) LoadSpadFile(spad, sources.hspad, true);

    if (sources.registry) {
        auto& reg = *sources.registry;
        auto values = reg.values(platform::RegistryRoot::LocalMachine, kRegistryPolicyKey);
        auto active = reg.dword(platform::RegistryRoot::LocalMachine, kRegistryPolicyKey, kActivePolicyValue);
        if (values && active && *active != 0) {
            // Every value but "Active Policy" holds one policy: Policy1 .. Policy(v-1).
            const int count = static_cast<int>(values->size()) - 1;
            for (int i = 1; i <= count; ++i) {
                char name[24];
                std::snprintf(name, sizeof name, "Policy%d", i);
                auto text = reg.string(platform::RegistryRoot::LocalMachine, kRegistryPolicyKey, name);
                if (!text) continue;
                auto p = ParseRegistryPolicy(spad, *text);
                if (!p) continue;
                const bool outbound = IsOutboundKind(p->kind);
                if (p->action != kActionApply) {
                    spad.log(0, "\nAddPol ");
                    spad.dumpPolicy(*p);
                    (outbound ? spad.outbound() : spad.inbound()).push_back(p.release());
                    continue;
                }
                if (!outbound) {
                    spad.log(0, "\nAddPol ");
                    spad.dumpPolicy(*p);
                    spad.initEsad(std::move(p), spad.inbound(), true);
                    continue;
                }
                const std::string hashName = AlgorithmName(p->hashId);
                const std::string cipherName = AlgorithmName(p->cipherId);
                if (spad.createSaContexts(*p, cipherName.empty() ? nullptr : cipherName.c_str(),
                                          hashName.empty() ? nullptr : hashName.c_str()) != crypto::CRLIB_OK) {
                    spad.log(0, "\n Bad param in InitDSAD");
                    spad.deletePolicy(p.release());
                    continue;
                }
                spad.log(0, "\nAddPol ");
                spad.dumpPolicy(*p);
                spad.outbound().push_back(p.release());
            }
            spad.log(0, "\nReading Policy From Registry ...");
        }
    }

    if (!sources.gspad.empty() && LoadSpadFile(spad, sources.gspad, false)) return;
    spad.log(0, "\nDefault Rule is Forward");
    spad.inbound().push_back(forwardAll(kKindGI).release());
    spad.outbound().push_back(forwardAll(kKindGO).release());
}

}  // namespace corvan::service
