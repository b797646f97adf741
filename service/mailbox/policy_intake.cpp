#include "service/mailbox/policy_intake.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/spad/modern_policy.h"
#include "service/spad/spad.h"

namespace corvan::service::mailbox {
namespace {

constexpr std::size_t kImageSize = kPolicyImageSize;
constexpr std::size_t kEngineRecordSize = kPolicyRecordSize;
constexpr std::uint32_t kAnyPort = 0xFFFFFFFFu;

std::uint32_t readU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A port word of a simple record in the policy's form: the port in network
// order in the low 16 bits; "any" stays.
std::uint32_t portToNetwork(std::uint32_t w) {
    if (w == kAnyPort) return w;
    return (w & 0xFFFF0000u) | htons(static_cast<std::uint16_t>(w & 0xFFFF));
}

PolicyAction actionOf(std::uint32_t algorithms) {
    if (algorithms == 0) return kActionForward;
    if (algorithms == 0xFFFFFFFFu) return kActionReject;
    return kActionApply;
}

// The aliases before the first zero entry, never beyond the alias area.
std::vector<std::uint32_t> aliasesOf(const SessionInfo& s) {
    std::vector<std::uint32_t> out;
    const std::size_t n = std::min<std::size_t>(s.aliasBytes, sizeof s.aliases) / 4;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = readU32(s.aliases + 4 * i);
        if (a == 0) break;
        out.push_back(a);
    }
    return out;
}

// The policies AddPol makes of the records: one each, two with an inbound twin.
std::size_t policiesMade(const std::vector<EnginePolicyRecord>& records) {
    std::size_t n = 0;
    for (const auto& r : records) n += r.word(1) == 2 ? 2 : 1;
    return n;
}

template <std::size_t N>
void copyKey(std::array<std::uint8_t, 64>& to, const std::uint8_t (&from)[N]) {
    static_assert(N == 64);
    std::copy_n(from, 64, to.begin());
}

}  // namespace

SimplePolicyRecord SimplePolicyRecord::read(std::span<const std::uint8_t, kSimplePolicyRecordSize> b) {
    SimplePolicyRecord r;
    r.peer = readU32(&b[0]);
    r.peerMask = readU32(&b[4]);
    r.protocol = b[8];
    std::memcpy(r.outboundMacKey, &b[9], 64);
    std::memcpy(r.outboundCipherKey, &b[73], 64);
    std::memcpy(r.inboundMacKey, &b[137], 64);
    std::memcpy(r.inboundCipherKey, &b[201], 64);
    r.spiBase = readU32(&b[268]);
    r.portLow = readU32(&b[272]);
    r.portHigh = readU32(&b[276]);
    r.algorithms = readU32(&b[280]);
    r.compress = b[284];
    r.peerRange = b[285];
    return r;
}

void SimplePolicyRecord::wipe() { OPENSSL_cleanse(this, sizeof *this); }

void ReplacePeerAliases(const SessionInfo& s, EnginePolicy& p) {
    if (s.aliasBytes == 0) return;
    const std::vector<std::uint32_t> aliases = aliasesOf(s);
    auto listed = [&](std::uint32_t v) { return std::find(aliases.begin(), aliases.end(), v) != aliases.end(); };
    if (p.destinationMask == 0xFFFFFFFFu && listed(p.destination)) p.destination = s.serverAddress;
    if (p.sourceMask == 0xFFFFFFFFu && listed(p.source)) p.source = s.serverAddress;
    if (listed(p.outerDestinationMode)) p.outerDestinationMode = s.serverAddress;
    if (listed(p.sa.outerDestination)) p.sa.outerDestination = s.serverAddress;
}

PolicyIntake::PolicyIntake(Engine& engine, policy::ModernPolicyIniStore* systemStore)
    : engine_(engine), store_(systemStore) {}

void PolicyIntake::log(const char* text) {
    if (engine_.log().engineLogOn()) engine_.log().engine("%s", text);
}

void PolicyIntake::refuse(const char* what, std::size_t count, std::size_t limit) {
    char text[128];
    std::snprintf(text, sizeof text, "\nZ_ERR TOO MANY %s = %zu , %zu ", what, count, limit);
    log(text);
    throw std::runtime_error(text);
}

void PolicyIntake::checkRoom(const char* what, std::size_t incoming) {
    Spad& spad = engine_.spad();
    const std::size_t limit = spad.policyLimit();
    if (incoming > limit) refuse(what, incoming, limit);
    const std::size_t held = spad.policyCount();
    if (held + incoming > limit) refuse(what, held + incoming, limit);
}

void PolicyIntake::addToDatabase(std::unique_ptr<EnginePolicy> policy, const SessionInfo* session) {
    Spad& spad = engine_.spad();
    if (session) ReplacePeerAliases(*session, *policy);
    spad.log(0, "\nAddPol ");
    spad.dumpPolicy(*policy);
    spad.initEsad(std::move(policy), spad.inbound(), /*append=*/true);
}

void PolicyIntake::addPolicies(std::span<const std::uint8_t> images) {
    // The check and the additions in one scope: nothing else adds between.
    auto changes = engine_.spad().beginChanges();
    checkRoom("Policies", images.size() / kImageSize);
    for (std::size_t at = 0; at + kImageSize <= images.size(); at += kImageSize) {
        auto p = std::make_unique<EnginePolicy>();
        ReadPolicyImage(std::span<const std::uint8_t, kImageSize>(images.data() + at, kImageSize), *p);
        addToDatabase(std::move(p), nullptr);
    }
}

void PolicyIntake::addSimplePolicies(std::span<const std::uint8_t> records, const SessionInfo& s) {
    auto changes = engine_.spad().beginChanges();
    checkRoom("SimplePolicies", records.size() / kSimplePolicyRecordSize * 4);
    const std::uint32_t enginePort = htons(engine_.port());
    for (std::size_t at = 0; at + kSimplePolicyRecordSize <= records.size(); at += kSimplePolicyRecordSize) {
        SimplePolicyRecord r = SimplePolicyRecord::read(
            std::span<const std::uint8_t, kSimplePolicyRecordSize>(records.data() + at, kSimplePolicyRecordSize));
        const std::uint32_t portLow = portToNetwork(r.portLow);
        const std::uint32_t portHigh = portToNetwork(r.portHigh);
        const PolicyAction action = actionOf(r.algorithms);

        // Common to all four: owner, protocol, compress flag, no virtual address.
        auto make = [&](PolicyKind kind) {
            auto p = std::make_unique<EnginePolicy>();
            p->kind = kind;
            p->owner = s.ownerId;
            p->protocol = r.protocol;
            p->compress = r.compress;
            p->virtualIp = kNoVirtualIp;
            return p;
        };
        // Local end to peer: SO applies, SI lets the clear form through.
        auto towardsPeer = [&](EnginePolicy& p) {
            p.source = s.localAddress;
            p.sourceMask = 0xFFFFFFFFu;
            p.destination = r.peer;
            p.destinationMask = r.peerMask;
            p.destinationPortLow = portLow;
            p.destinationPortHigh = portHigh;
            p.destinationRange = r.peerRange;
        };
        // Peer to local end: DI applies, DO lets the clear form through.
        auto fromPeer = [&](EnginePolicy& p) {
            p.source = r.peer;
            p.sourceMask = r.peerMask;
            p.destination = s.localAddress;
            p.destinationMask = 0xFFFFFFFFu;
            p.sourcePortLow = portLow;
            p.sourcePortHigh = portHigh;
            p.sourceRange = r.peerRange;
        };
        auto applyFields = [&](EnginePolicy& p, const std::uint8_t (&mac)[64], const std::uint8_t (&cipher)[64],
                               std::uint32_t spi) {
            p.action = action;
            copyKey(p.macKey, mac);
            copyKey(p.cipherKey, cipher);
            p.hashId = r.algorithms >> 16;
            p.cipherId = r.algorithms & 0xFFFF;
            p.sa.spi = spi;
        };

        auto so = make(kKindSO);
        towardsPeer(*so);
        applyFields(*so, r.outboundMacKey, r.outboundCipherKey, r.spiBase + 1);
        so->outerSourceMode = so->sa.outerSource = s.localAddress;
        so->outerDestinationMode = so->sa.outerDestination = s.serverAddress;
        so->sa.outerSourcePort = so->sa.outerDestinationPort = static_cast<std::uint16_t>(enginePort);
        addToDatabase(std::move(so), &s);

        auto si = make(kKindSI);
        towardsPeer(*si);
        si->action = kActionForward;
        addToDatabase(std::move(si), &s);

        auto di = make(kKindDI);
        fromPeer(*di);
        applyFields(*di, r.inboundMacKey, r.inboundCipherKey, r.spiBase + 2);
        addToDatabase(std::move(di), &s);

        auto dout = make(kKindDO);
        fromPeer(*dout);
        dout->action = kActionForward;
        addToDatabase(std::move(dout), &s);

        r.wipe();
    }
}

void PolicyIntake::addWizardPolicies(std::span<const std::uint8_t> records) {
    // Every record makes at least one policy, or none when it is off: a
    // transfer of more records than the limit is refused before converting.
    const std::size_t limit = engine_.spad().policyLimit();
    if (records.size() / policy::kPolicyRecordSize > limit)
        refuse("WizardPolicies", records.size() / policy::kPolicyRecordSize, limit);
    std::vector<EnginePolicyRecord> converted;
    const std::vector<std::uint32_t> local = engine_.localAddressList();
    ConvertModernPolicies(converted, kStartupMode, ParsePolicyPublicStructs(records), local);
    auto wipeRecords = [&] {
        for (auto& r : converted) OPENSSL_cleanse(r.bytes.data(), r.bytes.size());
    };
    // The engine runs: AddPol holds every processor lock for the whole list.
    auto changes = engine_.spad().beginChanges();
    try {
        checkRoom("WizardPolicies", policiesMade(converted));
    } catch (...) {
        wipeRecords();
        throw;
    }
    AddPolicyRecords(engine_.spad(), std::move(converted));
}

void PolicyIntake::clearSystemPolicies() {
    if (!store_) throw std::runtime_error("Z_ERR system policy store not available");
    store_->reset();
    // The empty document seals nothing and removes the file, so the next
    // start holds none of the cleared policies either.
    store_->encryptToProgramFolder();
}

void PolicyIntake::storeSystemPolicies(std::span<const std::uint8_t> records) {
    if (!store_) throw std::runtime_error("Z_ERR system policy store not available");
    // Every start loads them: more than the engine takes are refused, and
    // the stored ones stay.
    std::size_t enabled = 0;
    for (std::size_t at = 0; at + policy::kPolicyRecordSize <= records.size(); at += policy::kPolicyRecordSize)
        if (PolicyPublicStruct::fromBytes(std::span<const std::uint8_t, policy::kPolicyRecordSize>(
                                              records.data() + at, policy::kPolicyRecordSize))
                .Enablity != 0)
            ++enabled;
    if (enabled > engine_.spad().policyLimit()) refuse("SystemPolicies", enabled, engine_.spad().policyLimit());
    store_->reset();
    std::size_t written = 0;
    for (std::size_t at = 0; at + policy::kPolicyRecordSize <= records.size(); at += policy::kPolicyRecordSize) {
        PolicyPublicStruct p = PolicyPublicStruct::fromBytes(
            std::span<const std::uint8_t, policy::kPolicyRecordSize>(records.data() + at, policy::kPolicyRecordSize));
        if (p.Enablity != 0) {
            if (store_->writePolicy(p))
                ++written;
            else
                log("\nSystem policy with a line break in a text not stored");
        }
        OPENSSL_cleanse(&p, sizeof p);
    }
    // An empty store seals nothing and removes the old file: not a failure.
    if (!store_->encryptToProgramFolder() && written > 0)
        throw std::runtime_error("Z_ERR ModernPolicy.ini could not be written");
}

bool PolicyIntake::waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + engineWait_;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        if (cancelled_ && cancelled_()) return false;
        if (engine_.stopping()) return false;
        std::this_thread::sleep_for(enginePoll_);
    }
    return true;
}

void PolicyIntake::applyAdvancedPolicies(std::span<const std::uint8_t> bytes, std::size_t count) {
    count = std::min(count, bytes.size() / kEngineRecordSize);
    std::vector<EnginePolicyRecord> records(count);
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(records[i].bytes.data(), bytes.data() + i * kEngineRecordSize, kEngineRecordSize);
    auto wipeRecords = [&] {
        for (auto& r : records) OPENSSL_cleanse(r.bytes.data(), r.bytes.size());
    };
    // More than the engine takes at all is refused without a restart.
    const std::size_t made = policiesMade(records);
    if (made > engine_.spad().policyLimit()) {
        wipeRecords();
        refuse("AdvancedPolicies", made, engine_.spad().policyLimit());
    }

    // A transfer right behind another finds the engine still coming up from
    // the first one's restart: it may not yet have seen that ready flag, and
    // clearing it now would hold that start for good. Wait until it runs.
    (void)waitFor([&] { return engine_.running(); });
    // Every start that finishes from here on waits for the ready flag, so
    // the records meet a freshly built engine before any worker runs.
    engine_.setReady(false);
    const std::uint64_t before = engine_.starts();
    engine_.requestRestart();
    const bool rebuilt = waitFor([&] { return engine_.starts() > before && engine_.started() && !engine_.running(); });
    if (!rebuilt) {
        engine_.setReady(true);
        wipeRecords();
        log("\nAdvanced policies: the engine did not restart in time");
        throw std::runtime_error("Z_ERR engine not restarted");
    }
    {
        // Beside the stored policies the start loaded.
        auto changes = engine_.spad().beginChanges();
        try {
            checkRoom("AdvancedPolicies", made);
        } catch (...) {
            wipeRecords();
            engine_.setReady(true);
            throw;
        }
        engine_.spad().addRecords(records, /*append=*/false);
    }
    wipeRecords();
    engine_.setReady(true);
}

void PolicyIntake::deletePoliciesOfOwner(std::uint32_t owner) { engine_.spad().deleteOwner(owner); }

void bindIntake(MailboxHooks& hooks, PolicyIntake& intake) {
    hooks.addPolicies = [&intake](std::span<const std::uint8_t> r) { intake.addPolicies(r); };
    hooks.addSimplePolicies = [&intake](std::span<const std::uint8_t> r, const SessionInfo& s) {
        intake.addSimplePolicies(r, s);
    };
    hooks.applyAdvancedPolicies = [&intake](std::span<const std::uint8_t> r, std::size_t n) {
        intake.applyAdvancedPolicies(r, n);
    };
    hooks.deleteOwnerPolicies = [&intake](std::uint32_t owner) { intake.deletePoliciesOfOwner(owner); };
    hooks.addWizardPolicies = [&intake](std::span<const std::uint8_t> r) { intake.addWizardPolicies(r); };
    hooks.storeSystemPolicies = [&intake](std::span<const std::uint8_t> r) { intake.storeSystemPolicies(r); };
    hooks.clearSystemPolicies = [&intake] {
        try {
            intake.clearSystemPolicies();
        } catch (const std::runtime_error&) {
            // 102 has no reply; the store stays as it is.
        }
    };
}

}  // namespace corvan::service::mailbox
