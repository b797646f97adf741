#include "service/spad/spad.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "crypto/crlib.h"
#include "service/base/address.h"

namespace corvan::service {

using namespace corvan::crypto;

Spad::Spad(SpadEnvironment env)
    : env_(std::move(env)),
      spiTree_(CompareU32),
      siTree_(CompareU32),
      soTree_(CompareU32),
      diTree_(CompareU32),
      goDoTree_(CompareU32),
      ownerTree_(CompareU32) {
    if (env_.workers < 1) env_.workers = 1;
    cache_.setLog(env_.log);
    cache_.setSlWriter(env_.slLine);
    cache_.setErrorWriter(env_.errorLine);
}

Spad::~Spad() { clear(); }

void Spad::setLocalAddresses(const std::vector<uint32_t>& addresses) {
    local_.fill(0);
    size_t n = std::min(addresses.size(), local_.size() - 1);
    std::copy_n(addresses.begin(), n, local_.begin());
}

std::vector<std::unique_lock<std::mutex>> Spad::lockAll() {
    if (changesHeldBy_.load(std::memory_order_acquire) == std::this_thread::get_id()) return {};
    if (env_.lockAllProcessors) return env_.lockAllProcessors();
    return {};
}

Spad::Changes::Changes(Spad& spad, std::vector<std::unique_lock<std::mutex>> locks, bool outer)
    : spad_(&spad), locks_(std::move(locks)), outer_(outer) {}

Spad::Changes::Changes(Changes&& other) noexcept
    : spad_(other.spad_), locks_(std::move(other.locks_)), outer_(other.outer_) {
    other.outer_ = false;
}

Spad::Changes::~Changes() {
    if (outer_) spad_->changesHeldBy_.store(std::thread::id(), std::memory_order_release);
}

Spad::Changes Spad::beginChanges() {
    if (changesHeldBy_.load(std::memory_order_acquire) == std::this_thread::get_id())
        return Changes(*this, {}, false);
    auto locks = lockAll();
    changesHeldBy_.store(std::this_thread::get_id(), std::memory_order_release);
    return Changes(*this, std::move(locks), true);
}

void Spad::bumpGeneration() {
    uint32_t g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    cache_.setCurrentStamp(g);
}

void Spad::dumpPolicy(const EnginePolicy& p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " POLNO-%d M", static_cast<int>(p.number));
    log(0, std::string(buf) + PolicyListing(p));
}

std::vector<std::string> Spad::listing() {
    auto changes = beginChanges();
    std::vector<std::string> lines;
    auto add = [&lines](const char* where, const EnginePolicy& p) {
        char head[48];
        std::snprintf(head, sizeof head, "%s POLNO-%d", where, static_cast<int>(p.number));
        lines.push_back(std::string(head) + PolicyListing(p));
    };
    const std::pair<const char*, const PolicyList*> lists[] = {
        {"in-priority", &inboundPriority_}, {"in", &inbound_}, {"out-priority", &outboundPriority_}, {"out", &outbound_}};
    for (const auto& [where, list] : lists)
        for (const EnginePolicy* p : *list) add(where, *p);
    const std::pair<const char*, Tree> trees[] = {{"SI", Tree::SourceIn},
                                                  {"SO", Tree::SourceOut},
                                                  {"DI", Tree::DestinationIn},
                                                  {"GO/DO", Tree::DestinationOut}};
    for (const auto& [where, tree] : trees)
        for (const EnginePolicy* p : treePolicies(tree)) add(where, *p);
    return lines;
}

// --- Security-association contexts ------------------------------------------

int Spad::createSaContexts(EnginePolicy& p, const char* cipherName, const char* hashName) {
    SaState& sa = p.sa;
    const size_t n = static_cast<size_t>(env_.workers);
    freeSaContexts(p);
    sa.cipherHandles.assign(n, nullptr);
    sa.hashHandles.assign(n, nullptr);
    if (!hashName || !*hashName) return CRLIB_INVALID_ARGUMENT;
    for (size_t i = 0; i < n; ++i) {
        CryptoHandle* h = nullptr;
        int32_t r = crlib_create_handle(&h, hashName);
        if (r != CRLIB_OK) return r;
        sa.hashHandles[i] = h;
        int32_t v = 0, len = 4;
        if ((r = crlib_control(h, CTRL_GET, CTRL_DIGEST_LENGTH, &v, &len)) != CRLIB_OK) return r;
        sa.icvLength = static_cast<uint32_t>(v);
        v = OP_MAC;
        if ((r = crlib_control(h, CTRL_SET, CTRL_OPERATION, &v, &len)) != CRLIB_OK) return r;
        int32_t keyLength = 0;
        if ((r = crlib_control(h, CTRL_GET, CTRL_KEY_LENGTH, &keyLength, &len)) != CRLIB_OK) return r;
        keyLength = std::clamp<int32_t>(keyLength, 0, 64);
        if ((r = crlib_control(h, CTRL_SET, CTRL_KEY, p.macKey.data(), &keyLength)) != CRLIB_OK) return r;
        if (!cipherName) continue;
        CryptoHandle* c = nullptr;
        if ((r = crlib_create_handle(&c, cipherName)) != CRLIB_OK) return r;
        sa.cipherHandles[i] = c;
        sa.blockLength = static_cast<uint32_t>(c->descriptor->blockSize);
        v = MODE_CBC;
        if ((r = crlib_control(c, CTRL_SET, CTRL_MODE, &v, &len)) != CRLIB_OK) return r;
        v = OP_ENCRYPT;
        if ((r = crlib_control(c, CTRL_SET, CTRL_OPERATION, &v, &len)) != CRLIB_OK) return r;
        if ((r = crlib_control(c, CTRL_GET, CTRL_KEY_LENGTH, &keyLength, &len)) != CRLIB_OK) return r;
        keyLength = std::clamp<int32_t>(keyLength, 0, 64);
        if ((r = crlib_control(c, CTRL_SET, CTRL_KEY, p.cipherKey.data(), &keyLength)) != CRLIB_OK) return r;
    }
    return CRLIB_OK;
}

int Spad::initSaContexts(EnginePolicy& p, const char* cipherName, const char* hashName) {
    int r = createSaContexts(p, cipherName, hashName);
    if (r != CRLIB_OK) return r;
    for (CryptoHandle* c : p.sa.cipherHandles) {
        if (!c) continue;
        int32_t v = OP_DECRYPT, len = 4;
        if ((r = crlib_control(c, CTRL_SET, CTRL_OPERATION, &v, &len)) != CRLIB_OK) return r;
    }
    return CRLIB_OK;
}

void Spad::freeSaContexts(EnginePolicy& p) {
    for (CryptoHandle* h : p.sa.hashHandles)
        if (h) crlib_remove_handle(h);
    for (CryptoHandle* c : p.sa.cipherHandles)
        if (c) crlib_remove_handle(c);
    p.sa.hashHandles.clear();
    p.sa.cipherHandles.clear();
}

// --- SPI tree -----------------------------------------------------------------

void Spad::registerSpi(EnginePolicy& p) {
    if (p.sa.spi == 0) return;
    auto* item = new SpiItem{p.sa.spi, &p};
    if (spiTree_.insert(item)) delete item;  // another policy holds this SPI
}

void Spad::unregisterSpi(const EnginePolicy& p) {
    if (p.sa.spi == 0) return;
    std::lock_guard g(spiTree_.lock());
    auto* item = static_cast<SpiItem*>(spiTree_.find(&p.sa.spi));
    // Another policy with the same SPI keeps its entry.
    if (!item || item->policy != &p) return;
    spiTree_.remove(item);
    delete item;
}

EnginePolicy* Spad::findBySpi(uint32_t spi) const {
    std::lock_guard g(spiTree_.lock());
    auto* item = static_cast<SpiItem*>(spiTree_.find(&spi));
    return item ? item->policy : nullptr;
}

// --- Records --------------------------------------------------------------------

bool Spad::fillPolicyFromRecord(EnginePolicy& p, EnginePolicyRecord r) {
    RecordToNetworkOrder(r);
    const uint32_t direction = r.word(1);
    p.owner = 0;
    if (direction == 0)
        p.kind = kKindGI;
    else if (direction == 1 || direction == 2)
        p.kind = kKindGO;
    else
        return false;
    auto selector = [&](uint8_t mode, uint32_t addr, uint32_t mask, uint32_t& outAddr, uint32_t& outMask) {
        if (mode == 0) {
            outAddr = outMask = kAddressMe;
        } else if (mode == 1) {
            outAddr = outMask = 0;
        } else {
            outAddr = addr;
            outMask = mask;
        }
    };
    selector(r.byte(59), r.word(2), r.word(3), p.source, p.sourceMask);
    selector(r.byte(58), r.word(4), r.word(5), p.destination, p.destinationMask);
    p.protocol = r.word(6) & 0xFF;
    if (p.protocol == 6 || p.protocol == 17) {
        p.sourcePortLow = r.word(7);
        p.destinationPortLow = r.word(8);
        p.sourcePortHigh = r.word(9);
        p.destinationPortHigh = r.word(10);
    } else {
        p.sourcePortLow = p.destinationPortLow = 0;
    }
    const uint32_t algorithms = r.word(11);
    if (algorithms == 0) {
        p.action = kActionForward;
    } else if (algorithms == 0xFFFFFFFFu) {
        p.action = kActionReject;
    } else {
        p.action = kActionApply;
        p.hashId = ResolveAlgorithmId(algorithms >> 16);
        p.cipherId = ResolveAlgorithmId(algorithms & 0xFFFF);
        std::copy_n(r.bytes.begin() + 124, 64, p.macKey.begin());
        std::copy_n(r.bytes.begin() + 60, 64, p.cipherKey.begin());
        if (direction != 0) {
            auto outer = [&](uint8_t mode, uint32_t addr) -> uint32_t {
                return mode == 0 ? 0xFFFFFFFFu : (mode == 1 ? addr : 0);
            };
            p.outerSourceMode = p.sa.outerSource = outer(r.byte(57), r.word(12));
            p.outerDestinationMode = p.sa.outerDestination = outer(r.byte(56), r.word(13));
        } else {
            p.outerSourceMode = p.outerDestinationMode = 0;
        }
        p.sa.outerSourcePort = p.sa.outerDestinationPort = htons(env_.port);
        p.sa.spi = r.word(49);
        p.expectedPeer = 0xFFFFFFFFu;
        const std::string hash = AlgorithmName(p.hashId);
        const std::string cipher = AlgorithmName(p.cipherId);
        const char* hashName = hash.empty() ? nullptr : hash.c_str();
        const char* cipherName = cipher.empty() ? nullptr : cipher.c_str();
        int result;
        if (p.kind == kKindGO) {
            result = createSaContexts(p, cipherName, hashName);
        } else {
            result = initSaContexts(p, cipherName, hashName);
            p.expectedPeer = r.word(50);
            if (result == CRLIB_OK) registerSpi(p);
        }
        if (result != CRLIB_OK) {
            log(0, "\n Bad param in InitDSAD");
            return false;
        }
    }
    if (algorithms == 0 && direction == 1) {
        if (r.byte(59) == 2 && p.sourceMask == 0xFFFFFFFFu)
            p.virtualIp = r.word(51);
        else
            p.virtualIp = r.word(51) == 0 ? 0 : 0xFFFFFFFFu;
    } else {
        p.virtualIp = kNoVirtualIp;
    }
    p.compress = r.byte(208);
    p.sourceRange = r.byte(209);
    p.destinationRange = r.byte(210);
    return true;
}

bool Spad::makeInboundTwin(const EnginePolicy& out, EnginePolicy& twin) {
    CopyImageFields(out, twin);
    std::swap(twin.source, twin.destination);
    std::swap(twin.sourceMask, twin.destinationMask);
    std::swap(twin.sourceRange, twin.destinationRange);
    std::swap(twin.sourcePortLow, twin.destinationPortLow);
    std::swap(twin.sourcePortHigh, twin.destinationPortHigh);
    twin.kind = kKindGI;
    twin.expectedPeer = 0;
    if (twin.action == kActionApply) {
        const std::string hash = AlgorithmName(twin.hashId);
        const std::string cipher = AlgorithmName(twin.cipherId);
        int r = initSaContexts(twin, cipher.empty() ? nullptr : cipher.c_str(), hash.empty() ? nullptr : hash.c_str());
        if (r != CRLIB_OK) {
            log(0, "\n Bad param in InitDSAD");
            return false;
        }
        std::swap(twin.sa.outerSource, twin.sa.outerDestination);
        std::swap(twin.outerSourceMode, twin.outerDestinationMode);
        registerSpi(twin);
    }
    return true;
}

size_t Spad::policyCount() {
    auto changes = beginChanges();
    size_t n = inboundPriority_.size() + inbound_.size() + outboundPriority_.size() + outbound_.size();
    for (LockedAvlTree* t : {&siTree_, &soTree_, &diTree_, &goDoTree_})
        t->forEach([&n](void* item) { n += static_cast<const AddressItem*>(item)->list->size(); });
    return n;
}

bool Spad::addRecords(const std::vector<EnginePolicyRecord>& records, bool append) {
    auto changes = beginChanges();
    const size_t n = records.size();
    const size_t limit = policyLimit();
    size_t held = policyCount();
    auto full = [&](size_t i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "\nAddPol: the limit of %zu policies is reached; %zu records not added", limit,
                      n - i);
        log(0, buf);
        return false;
    };
    for (size_t i = 0; i < n; ++i) {
        const EnginePolicyRecord& r = records[append ? i : n - 1 - i];
        // A record makes one policy, two with its inbound twin.
        const size_t makes = r.word(1) == 2 ? 2 : 1;
        if (held + makes > limit) return full(i);
        held += makes;
        auto p = std::make_unique<EnginePolicy>();
        if (!fillPolicyFromRecord(*p, r)) {
            deletePolicy(p.release());
            continue;
        }
        log(0, "\nAddPol ");
        dumpPolicy(*p);
        auto put = [append](PolicyList& list, EnginePolicy* policy) {
            if (append)
                list.push_back(policy);
            else
                list.push_front(policy);
        };
        const uint32_t direction = r.word(1);
        if (direction == 0) {
            put(inbound_, p.release());
            continue;
        }
        const EnginePolicy* outbound = p.get();
        put(outbound_, p.release());
        if (direction != 2) continue;
        auto twin = std::make_unique<EnginePolicy>();
        if (!makeInboundTwin(*outbound, *twin)) {
            deletePolicy(twin.release());
            return true;  // a failed twin ends the whole call
        }
        log(0, "\nAddPol ");
        dumpPolicy(*twin);
        put(inbound_, twin.release());
    }
    return true;
}

// --- InitESAD, routes, deletion -------------------------------------------------

void Spad::initEsad(std::unique_ptr<EnginePolicy> policy, PolicyList& list, bool append) {
    if (!policy) {
        log(0, "pSPADEntry    ==    NULL ");
        return;
    }
    const std::string hash = AlgorithmName(policy->hashId);
    if (policy->action == kActionApply && hash.empty()) {
        log(0, "No Hash Alg. Policy is not added ");
        return;
    }
    const std::string cipher = AlgorithmName(policy->cipherId);
    const char* cipherName = cipher.empty() ? nullptr : cipher.c_str();
    bumpGeneration();
    auto locks = lockAll();
    EnginePolicy* p = policy.get();
    switch (p->kind) {
        case kKindGI:
        case kKindSI:
        case kKindDI: {
            registerSpi(*p);
            if (p->action == kActionApply && initSaContexts(*p, cipherName, hash.c_str()) != CRLIB_OK) {
                log(0, "\n Bad param in InitDSAD");
                // The SPI entry goes first: a dangling entry would reach the
                // next tunnel packet with this SPI.
                deletePolicy(policy.release());
                return;
            }
            if (p->kind == kKindGI) {
                if (append)
                    list.push_back(policy.release());
                else
                    list.push_front(policy.release());
            } else {
                registerPolicyRoute(policy.release());
            }
            return;
        }
        default:
            if (p->action == kActionApply && createSaContexts(*p, cipherName, hash.c_str()) != CRLIB_OK) {
                log(0, "\n Bad param in InitESAD");
                deletePolicy(policy.release());
                return;
            }
            registerPolicyRoute(policy.release());
    }
}

uint32_t Spad::treeKey(const EnginePolicy& p) {
    return (p.kind == kKindSI || p.kind == kKindSO) ? p.source : p.destination;
}

LockedAvlTree& Spad::treeFor(uint32_t kind) {
    switch (kind) {
        case kKindSI: return siTree_;
        case kKindSO: return soTree_;
        case kKindDI: return diTree_;
        default: return goDoTree_;
    }
}

void Spad::registerPolicyRoute(EnginePolicy* p) {
    log(0, " Registering ");
    dumpPolicy(*p);
    const uint32_t key = treeKey(*p);
    LockedAvlTree& tree = treeFor(p->kind);
    auto addToOwner = [&](PolicyList* list) {
        auto* owner = static_cast<OwnerItem*>(ownerTree_.find(&p->owner));
        if (!owner) {
            owner = new OwnerItem{p->owner, {}};
            ownerTree_.insert(owner);
        }
        if (std::find(owner->lists.begin(), owner->lists.end(), list) == owner->lists.end())
            owner->lists.push_back(list);
    };
    if (auto* item = static_cast<AddressItem*>(tree.find(&key))) {
        item->list->push_back(p);
        addToOwner(item->list);
        return;
    }
    auto* list = new PolicyList{p};
    tree.insert(new AddressItem{key, list});
    addToOwner(list);
    if (IsOutboundKind(p->kind) && p->action == kActionApply) {
        const bool sent = env_.routeRequest && env_.routeRequest(p->sa.outerDestination);
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      sent ? "\n RouteRequest for %s While adding Policy"
                           : "\n Failed RouteRequest for %s While adding Policy",
                      FormatIpv4(p->sa.outerDestination).c_str());
        log(0, buf);
    }
}

void Spad::deletePolicy(EnginePolicy* p) {
    if (!p) return;
    freeSaContexts(*p);
    unregisterSpi(*p);
    cache_.releasePolicyKeys(*p, env_.releaseVirtualAddress);
    delete p;
}

void Spad::deleteOwner(uint32_t ownerId) {
    bumpGeneration();
    auto locks = lockAll();
    auto* owner = static_cast<OwnerItem*>(ownerTree_.find(&ownerId));
    if (!owner) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "\nNo IP Registered for ID = %d", static_cast<int>(ownerId));
        log(0, buf);
        return;
    }
    for (PolicyList* list : owner->lists) {
        PolicyList keep;
        bool haveFirst = false;
        uint32_t firstKind = 0, firstKey = 0;
        while (!list->empty()) {
            EnginePolicy* p = list->front();
            list->pop_front();
            if (!p) continue;
            if (p->owner != ownerId) {
                keep.push_back(p);
                continue;
            }
            if (!haveFirst) {
                haveFirst = true;
                firstKind = p->kind;
                firstKey = treeKey(*p);
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, " POLNO-%d", static_cast<int>(p->number));
            log(0, "\nDelPol ");
            log(0, buf);
            log(0, " M");
            deletePolicy(p);
        }
        *list = std::move(keep);
        if (haveFirst && list->empty()) {
            LockedAvlTree& tree = treeFor(firstKind);
            if (auto* item = static_cast<AddressItem*>(tree.remove(&firstKey))) delete item;
            delete list;
        }
    }
    ownerTree_.remove(owner);
    delete owner;
}

void Spad::deletePolicyList(PolicyList& list) {
    while (!list.empty()) {
        EnginePolicy* p = list.front();
        list.pop_front();
        if (!p) {
            if (env_.errorLine) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "element count is %d. current element data is NULL pointer\n",
                              static_cast<int>(list.size()));
                env_.errorLine(buf);
            }
            continue;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, " POLNO-%d", static_cast<int>(p->number));
        log(0, "\nDelPol ");
        log(0, buf);
        log(0, " M");
        deletePolicy(p);
    }
}

void Spad::clear() {
    auto changes = beginChanges();
    while (auto* owner = static_cast<OwnerItem*>(ownerTree_.first())) deleteOwner(owner->owner);
    std::vector<SpiItem*> spis;
    spiTree_.forEach([&](void* item) { spis.push_back(static_cast<SpiItem*>(item)); });
    spiTree_.clear();
    for (SpiItem* s : spis) delete s;
    deletePolicyList(inbound_);
    deletePolicyList(outbound_);
    deletePolicyList(inboundPriority_);
    deletePolicyList(outboundPriority_);
    // Address items left without an owner item cannot exist; free any that do.
    for (LockedAvlTree* t : {&siTree_, &soTree_, &diTree_, &goDoTree_}) {
        std::vector<AddressItem*> items;
        t->forEach([&](void* item) { items.push_back(static_cast<AddressItem*>(item)); });
        t->clear();
        for (AddressItem* a : items) {
            for (EnginePolicy* p : *a->list) deletePolicy(p);
            delete a->list;
            delete a;
        }
    }
}

size_t Spad::treeCount(Tree t) {
    switch (t) {
        case Tree::Spi: return spiTree_.count();
        case Tree::SourceIn: return siTree_.count();
        case Tree::SourceOut: return soTree_.count();
        case Tree::DestinationIn: return diTree_.count();
        case Tree::DestinationOut: return goDoTree_.count();
        case Tree::Owner: return ownerTree_.count();
    }
    return 0;
}

std::vector<EnginePolicy*> Spad::treePolicies(Tree t, uint32_t address) {
    LockedAvlTree* tree = t == Tree::SourceIn ? &siTree_
                          : t == Tree::SourceOut ? &soTree_
                          : t == Tree::DestinationIn ? &diTree_
                                                     : &goDoTree_;
    std::lock_guard g(tree->lock());
    auto* item = static_cast<AddressItem*>(tree->find(&address));
    if (!item) return {};
    return {item->list->begin(), item->list->end()};
}

std::vector<EnginePolicy*> Spad::treePolicies(Tree t) {
    if (t == Tree::Spi || t == Tree::Owner) return {};
    LockedAvlTree* tree = t == Tree::SourceIn ? &siTree_
                          : t == Tree::SourceOut ? &soTree_
                          : t == Tree::DestinationIn ? &diTree_
                                                     : &goDoTree_;
    std::vector<EnginePolicy*> out;
    tree->forEach([&out](void* p) {
        const auto* item = static_cast<const AddressItem*>(p);
        out.insert(out.end(), item->list->begin(), item->list->end());
    });
    return out;
}

// --- Look-ups ---------------------------------------------------------------------

bool Spad::sideMatches(uint32_t address, uint32_t mask, bool range, uint32_t packet) const {
    if (address == kAddressMe) {
        for (uint32_t local : local_) {
            if (local == 0) break;
            if (range ? AddressInRange(packet, local, mask) : (packet & mask) == (local & mask)) return true;
        }
        return false;
    }
    return range ? AddressInRange(packet, address, mask) : (packet & mask) == (address & mask);
}

bool Spad::selectorsMatch(const EnginePolicy& p, const PolicyPacket& d) const {
    if (!sideMatches(p.source, p.sourceMask, p.sourceRange != 0, d.source)) return false;
    if (!sideMatches(p.destination, p.destinationMask, p.destinationRange != 0, d.destination)) return false;
    if (p.protocol != 0 && p.protocol != d.protocol) return false;
    return true;
}

namespace {

bool portsMatch(const EnginePolicy& p, const PolicyPacket& d) {
    if (d.protocol != 1 && d.protocol != 6 && d.protocol != 17) return true;
    auto open = [](uint32_t low) { return low == 0 || low == 0xFFFFFFFFu; };
    if (d.laterFragment()) return open(p.sourcePortLow) && open(p.destinationPortLow);
    auto host = [](uint32_t w) { return ntohs(static_cast<uint16_t>(w & 0xFFFF)); };
    // 0xFFFFFFFF is "any port" as 0 is (simple policies write it so).
    if (!open(p.sourcePortLow)) {
        uint16_t port = ntohs(d.sourcePort);
        if (port < host(p.sourcePortLow) || port > host(p.sourcePortHigh)) return false;
    }
    if (!open(p.destinationPortLow)) {
        uint16_t port = ntohs(d.destinationPort);
        if (port < host(p.destinationPortLow) || port > host(p.destinationPortHigh)) return false;
    }
    return true;
}

bool ownersMatch(const EnginePolicy& p, const PolicyPacket& d) {
    return d.owner == 0 || p.owner == 0 || d.owner == p.owner;
}

}  // namespace

// The packet log's line for a policy a packet matched; made only while that
// log is on, as every packet looks a policy up.
void Spad::logMatch(int worker, const EnginePolicy& p) const {
    if (!logging(worker + 1)) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, " POLNO-%d M", static_cast<int>(p.number));
    log(worker + 1, buf);
}

bool Spad::policyMatch(const EnginePolicy& p, int worker, const PolicyPacket& d, uint32_t outer) const {
    if (!selectorsMatch(p, d)) return false;
    if (outer != 0 && !IsOutboundKind(p.kind) && p.expectedPeer != 0) {
        const uint32_t e = p.expectedPeer;
        if (outer != e && !(e == 0xFFFFFFFFu && outer == d.source)) return false;
    }
    if (!ownersMatch(p, d) || !portsMatch(p, d)) return false;
    logMatch(worker, p);
    return true;
}

EnginePolicy* Spad::findPolicyInList(int worker, const PolicyPacket& d, const PolicyList& list) const {
    for (EnginePolicy* p : list) {
        if (p && selectorsMatch(*p, d) && ownersMatch(*p, d) && portsMatch(*p, d)) {
            logMatch(worker, *p);
            return p;
        }
    }
    return nullptr;
}

EnginePolicy* Spad::searchTree(const LockedAvlTree& tree, uint32_t address, int worker,
                               const PolicyPacket& d) const {
    auto& t = const_cast<LockedAvlTree&>(tree);
    std::lock_guard g(t.lock());
    auto* item = static_cast<AddressItem*>(t.find(&address));
    return item ? findPolicyInList(worker, d, *item->list) : nullptr;
}

EnginePolicy* Spad::lookupInbound(const PolicyPacket& d, int worker) const {
    if (EnginePolicy* p = findPolicyInList(worker, d, inboundPriority_)) return p;
    bool haveDi = false;
    {
        std::lock_guard g(diTree_.lock());
        if (auto* item = static_cast<AddressItem*>(diTree_.find(&d.destination))) {
            haveDi = true;
            if (EnginePolicy* p = findPolicyInList(worker, d, *item->list)) return p;
        }
    }
    if (!haveDi)
        if (EnginePolicy* p = searchTree(siTree_, d.source, worker, d)) return p;
    return findPolicyInList(worker, d, inbound_);
}

EnginePolicy* Spad::lookupOutbound(const PolicyPacket& d, int worker) const {
    if (EnginePolicy* p = findPolicyInList(worker, d, outboundPriority_)) return p;
    if (EnginePolicy* p = searchTree(soTree_, d.source, worker, d)) return p;
    if (EnginePolicy* p = searchTree(goDoTree_, d.destination, worker, d)) return p;
    return findPolicyInList(worker, d, outbound_);
}

}  // namespace corvan::service
