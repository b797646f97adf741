// The policy intake on a running engine and its real policy database, with a
// real system policy store: what the mailbox hands over after it has taken
// a transfer apart. Input: records of a u8 operation, a u16 LE length and
// that many bytes:
//   0 policy images (106)          1 simple policy records (107)
//   2 modern policy records (1011) 3 system policy records (1014)
//   4 the system store emptied     5 engine records (as 116 loads them)
//   6 the owner (u32) whose policies go (119)
//   7 the session block the simple policies are read under (105)
//   8 engine records through the real restart (116)
// A handler's failure is its reply to the client; the harness goes on.
//
// After each input: the database lists whole; every applying policy it
// holds has its MAC handles for every worker; the store's file holds no
// more records than the last buffer that rewrote it had enabled. Then the
// database and the store are emptied.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "crypto/crlib.h"
#include "platform/registry.h"
#include "policy/modern_policy_ini_store.h"
#include "service/engine/engine.h"
#include "service/mailbox/policy_intake.h"
#include "service/spad/spad.h"

namespace cs = corvan::service;
namespace mb = corvan::service::mailbox;
using namespace std::chrono_literals;

namespace {

struct World {
    corvan::platform::MemoryRegistry registry;
    std::filesystem::path folder;
    std::unique_ptr<cs::Engine> engine;
    std::unique_ptr<corvan::policy::ModernPolicyIniStore> store;
    std::unique_ptr<mb::PolicyIntake> intake;
};

cs::EngineTimings quickTimings() {
    cs::EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 1ms;
    t.pauseAfterClear = 1ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

World& world() {
    static World* w = [] {
        if (corvan::crypto::crlib_init() != corvan::crypto::CRLIB_OK) std::abort();
        auto* x = new World;
        x->folder = std::filesystem::current_path() / "corvan-fuzz-intake";
        std::filesystem::create_directories(x->folder);
        cs::EngineParts parts;
        parts.loadConfiguration = [](cs::Engine&, corvan::common::EngineConfig& c) { c.setPort(4500); };
        parts.localAddresses = [](cs::Engine&) { return std::vector<std::uint32_t>{0x0200000A}; };
        x->engine = std::make_unique<cs::Engine>(x->registry, x->folder, std::move(parts), quickTimings());
        if (!x->engine->start() || !x->engine->waitRunning(10s)) std::abort();
        x->store = std::make_unique<corvan::policy::ModernPolicyIniStore>(x->folder, "fuzz store password");
        x->intake = std::make_unique<mb::PolicyIntake>(*x->engine, x->store.get());
        x->intake->setEngineWait(10s, 1ms);
        return x;
    }();
    return *w;
}

void check(cs::Spad& spad, int workers) {
    (void)spad.listing();
    std::vector<cs::EnginePolicy*> all;
    for (cs::PolicyList* list : {&spad.inboundPriority(), &spad.inbound(), &spad.outboundPriority(), &spad.outbound()})
        for (cs::EnginePolicy* p : *list) all.push_back(p);
    for (auto tree : {cs::Spad::Tree::SourceIn, cs::Spad::Tree::SourceOut, cs::Spad::Tree::DestinationIn,
                      cs::Spad::Tree::DestinationOut})
        for (cs::EnginePolicy* p : spad.treePolicies(tree)) all.push_back(p);
    for (const cs::EnginePolicy* p : all) {
        // An image may name any action: the inbound stage rejects an unknown
        // one and the outbound stage, finding no MAC handle, drops the packet.
        if (p->action != cs::kActionApply) continue;
        if (p->sa.hashHandles.size() < static_cast<std::size_t>(workers)) std::abort();
        for (int i = 0; i < workers; ++i)
            if (p->sa.hashHandles[static_cast<std::size_t>(i)] == nullptr) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    mb::SessionInfo session;
    session.localAddress = 0x0200000A;
    session.serverAddress = 0x010071CB;
    session.ownerId = 101;
    std::size_t stored = 0;
    bool storeTouched = false;
    while (size >= 3) {
        const std::uint8_t op = data[0] % 9;
        std::size_t length = static_cast<std::size_t>(data[1] | data[2] << 8);
        data += 3;
        size -= 3;
        length = std::min(length, size);
        const std::vector<std::uint8_t> bytes(data, data + length);
        data += length;
        size -= length;
        try {
            switch (op) {
            case 0: w.intake->addPolicies(bytes); break;
            case 1: w.intake->addSimplePolicies(bytes, session); break;
            case 2: w.intake->addWizardPolicies(bytes); break;
            case 3:
                // The file is rewritten only when the buffer holds a record.
                storeTouched = true;
                if (bytes.size() >= corvan::policy::kPolicyRecordSize) {
                    stored = 0;
                    for (std::size_t at = 0; at + corvan::policy::kPolicyRecordSize <= bytes.size();
                         at += corvan::policy::kPolicyRecordSize)
                        if (bytes[at + offsetof(corvan::policy::PolicyPublicStruct, Enablity)] != 0) ++stored;
                }
                w.intake->storeSystemPolicies(bytes);
                break;
            case 4:
                // Empties the working document; the file stays as it is.
                w.intake->clearSystemPolicies();
                break;
            case 5: {
                // What 116 loads into the restarted engine, loaded into the
                // running one: quick, so most inputs reach the records.
                const std::size_t count = bytes.size() / cs::kPolicyRecordSize;
                std::vector<cs::EnginePolicyRecord> records(count);
                for (std::size_t i = 0; i < count; ++i)
                    std::memcpy(records[i].bytes.data(), bytes.data() + i * cs::kPolicyRecordSize,
                                cs::kPolicyRecordSize);
                auto changes = w.engine->spad().beginChanges();
                w.engine->spad().addRecords(records, /*append=*/false);
                break;
            }
            case 6: {
                std::uint32_t owner = 0;
                if (!bytes.empty()) std::memcpy(&owner, bytes.data(), std::min<std::size_t>(4, bytes.size()));
                w.intake->deletePoliciesOfOwner(owner);
                break;
            }
            case 8:
                // The restart itself, a few tens of milliseconds; transfers
                // right behind each other once lost their restart here.
                w.intake->applyAdvancedPolicies(bytes, bytes.size() / cs::kPolicyRecordSize);
                break;
            default: {
                mb::SessionInfo next;
                if (!bytes.empty()) std::memcpy(&next, bytes.data(), std::min(bytes.size(), sizeof next));
                // The command server takes at most the alias area.
                next.aliasBytes = std::min<std::uint32_t>(next.aliasBytes, mb::kAliasAreaSize);
                session = next;
                break;
            }
            }
        } catch (const std::runtime_error&) {
        }
    }

    cs::Spad& spad = w.engine->spad();
    {
        auto changes = spad.beginChanges();
        check(spad, spad.workers());
        spad.clear();
    }
    if (storeTouched) {
        // The file holds the enabled records of the last buffer that held
        // any (a record whose text would break its line is refused, so at
        // most that many).
        const auto back = w.store->readAll();
        if (back.size() > stored) std::abort();
        w.store->reset();
        std::filesystem::remove(w.store->path());
    }
    return 0;
}
