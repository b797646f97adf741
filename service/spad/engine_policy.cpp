#include "service/spad/engine_policy.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "crypto/crlib.h"
#include "service/base/address.h"

namespace corvan::service {
namespace {

std::atomic<uint32_t> g_policyCounter{0};

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The selector words at offsets 128-183, in image order.
uint32_t* selectorWord(EnginePolicy& p, size_t i) {
    uint32_t* words[] = {&p.owner,          &p.kind,           &p.source,         &p.sourceMask,
                         &p.destination,    &p.destinationMask, &p.protocol,      &p.sourcePortLow,
                         &p.destinationPortLow, &p.sourcePortHigh, &p.destinationPortHigh, &p.action,
                         &p.hashId,         &p.cipherId};
    return words[i];
}
constexpr size_t kSelectorWords = 14;

std::string fmt(const char* format, auto... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

int hostPort(uint32_t portWord) { return ntohs(static_cast<uint16_t>(portWord & 0xFFFF)); }

}  // namespace

void CacheKeyList::pushBack(const SpadCacheKey& key) {
    std::lock_guard g(mutex_);
    keys_.push_back(key);
}

bool CacheKeyList::popFront(SpadCacheKey& key) {
    std::lock_guard g(mutex_);
    if (keys_.empty()) return false;
    key = keys_.front();
    keys_.pop_front();
    return true;
}

bool CacheKeyList::remove(const SpadCacheKey& key) {
    std::lock_guard g(mutex_);
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (std::memcmp(&*it, &key, sizeof key) == 0) {
            keys_.erase(it);
            return true;
        }
    }
    return false;
}

size_t CacheKeyList::count() const {
    std::lock_guard g(mutex_);
    return keys_.size();
}

uint32_t NextPolicyNumber() { return g_policyCounter.fetch_add(1, std::memory_order_relaxed); }

EnginePolicy::EnginePolicy() : number(NextPolicyNumber()) {}

EnginePolicy::~EnginePolicy() {
    OPENSSL_cleanse(macKey.data(), macKey.size());
    OPENSSL_cleanse(cipherKey.data(), cipherKey.size());
}

void WritePolicyImage(const EnginePolicy& policy, std::span<uint8_t, kPolicyImageSize> out) {
    auto& p = const_cast<EnginePolicy&>(policy);  // selectorWord only reads here
    uint8_t* b = out.data();
    std::memset(b, 0, kPolicyImageSize);
    std::memcpy(b, p.macKey.data(), 64);
    std::memcpy(b + 64, p.cipherKey.data(), 64);
    for (size_t i = 0; i < kSelectorWords; ++i) put32(b + 128 + 4 * i, *selectorWord(p, i));
    put32(b + 184, p.sa.spi);
    put32(b + 188, p.sa.sequence);
    // 192 and 196: handle pointers, written as 0.
    put32(b + 200, p.sa.blockLength);
    put32(b + 204, p.sa.icvLength);
    put32(b + 208, p.sa.outerSource);
    put32(b + 212, p.sa.outerDestination);
    put16(b + 216, p.sa.outerSourcePort);
    put16(b + 218, p.sa.outerDestinationPort);
    put32(b + 220, p.outerSourceMode);
    put32(b + 224, p.outerDestinationMode);
    std::memcpy(b + 232, &p.replayWindow, 8);
    put32(b + 240, p.expectedPeer);
    // 244-279: the key list (pointers and a lock), written as 0.
    put32(b + 280, p.virtualIp);
    put32(b + 284, p.number);
    b[288] = p.compress;
    b[289] = p.sourceRange;
    b[290] = p.destinationRange;
}

void ReadPolicyImage(std::span<const uint8_t, kPolicyImageSize> image, EnginePolicy& p) {
    const uint8_t* b = image.data();
    std::memcpy(p.macKey.data(), b, 64);
    std::memcpy(p.cipherKey.data(), b + 64, 64);
    for (size_t i = 0; i < kSelectorWords; ++i) *selectorWord(p, i) = get32(b + 128 + 4 * i);
    p.sa.spi = get32(b + 184);
    p.sa.sequence = get32(b + 188);
    p.sa.outerSource = get32(b + 208);
    p.sa.outerDestination = get32(b + 212);
    p.sa.outerSourcePort = get16(b + 216);
    p.sa.outerDestinationPort = get16(b + 218);
    p.outerSourceMode = get32(b + 220);
    p.outerDestinationMode = get32(b + 224);
    std::memcpy(&p.replayWindow, b + 232, 8);
    p.virtualIp = get32(b + 280);
    p.compress = b[288];
    p.sourceRange = b[289];
    p.destinationRange = b[290];
}

void CopyImageFields(const EnginePolicy& from, EnginePolicy& to) {
    std::array<uint8_t, kPolicyImageSize> image;
    WritePolicyImage(from, image);
    ReadPolicyImage(image, to);
    OPENSSL_cleanse(image.data(), image.size());
}

uint32_t EnginePolicyRecord::word(size_t i) const { return get32(bytes.data() + 4 * i); }
void EnginePolicyRecord::setWord(size_t i, uint32_t v) { put32(bytes.data() + 4 * i, v); }

void RecordToNetworkOrder(EnginePolicyRecord& r) {
    for (size_t i : {2, 3, 4, 5, 12, 13, 50, 51}) r.setWord(i, __builtin_bswap32(r.word(i)));
    for (size_t i = 7; i <= 10; ++i) {
        uint32_t w = r.word(i);
        r.setWord(i, (w & 0xFFFF0000u) | __builtin_bswap16(static_cast<uint16_t>(w & 0xFFFF)));
    }
}

std::string AlgorithmName(uint32_t id) {
    char name[64] = {};
    if (id == 0 || crypto::crlib_algorithm_name(static_cast<int32_t>(id), name) != crypto::CRLIB_OK) return {};
    return name;
}

uint32_t ResolveAlgorithmId(uint32_t id) {
    std::string name = AlgorithmName(id);
    if (name.empty()) return 0;
    int32_t out = 0;
    if (crypto::crlib_algorithm_id(name.c_str(), &out) != crypto::CRLIB_OK) return 0;
    return static_cast<uint32_t>(out);
}

std::string PolicyListing(const EnginePolicy& p) {
    static const char* const kKindNames[8] = {" GI", " SI", " GO", " SO", " ??", " DI", " ??", " DO"};
    static const char* const kActionNames[3] = {"Reject ", "Apply  ", "Forward"};
    std::string s = fmt(" ID:%-5d", static_cast<int>(p.owner));
    s += kKindNames[p.kind & 7];
    auto side = [&](const char* addr, const char* mask, uint32_t a, uint32_t m) {
        if (m == 0) {
            s += fmt(" %s:ANY", addr);
            return;
        }
        if (a == kAddressMe)
            s += fmt(" %s:ME", addr);
        else
            s += fmt(" %s:%-15s", addr, FormatIpv4(a).c_str());
        if (m != 0xFFFFFFFFu) s += fmt(" %s:%-15s", mask, FormatIpv4(m).c_str());
    };
    side("SA", "SM", p.source, p.sourceMask);
    side("DA", "DM", p.destination, p.destinationMask);
    s += fmt(" %-3d", static_cast<int>(p.protocol));
    s += fmt(" [%-5d-%-5d]", hostPort(p.sourcePortLow), hostPort(p.sourcePortHigh));
    s += fmt(" [%-5d-%-5d]", hostPort(p.destinationPortLow), hostPort(p.destinationPortHigh));
    s += " ";
    s += p.action < 3 ? kActionNames[p.action] : "Reject ";
    s += fmt(" C%lld", static_cast<long long>(p.cacheKeys.count()));
    if (p.action != kActionApply && p.action != kActionForward) return s;
    const bool outbound = IsOutboundKind(p.kind);
    if (p.action == kActionApply) {
        s += fmt(" SPI:%-9lld", static_cast<long long>(p.sa.spi));
        if (outbound) {
            s += fmt(" OIP:%-15s", FormatIpv4(p.sa.outerSource).c_str());
            s += fmt(" %-15s", FormatIpv4(p.sa.outerDestination).c_str());
            s += fmt(" %-5d", static_cast<int>(ntohs(p.sa.outerSourcePort)));
            s += fmt(" %-5d", static_cast<int>(ntohs(p.sa.outerDestinationPort)));
        }
        s += fmt(" %-8s", AlgorithmName(p.hashId).c_str());
        s += fmt(" %-8s", AlgorithmName(p.cipherId).c_str());
    }
    s += p.compress ? " CMP" : " NCP";
    s += p.sourceRange ? " RangeIpSrc" : " SubnetSrc";
    s += p.destinationRange ? " RangeIpDst" : " SubnetDst";
    if (!outbound && p.action == kActionApply) {
        if (p.expectedPeer == 0)
            s += " AnyNat";
        else if (p.virtualIp == kNoVirtualIp)
            s += " NONat";
        else
            s += fmt(" NAT:%-15s", FormatIpv4(p.destinationMask).c_str());
    } else if (outbound) {
        if (p.virtualIp == 0)
            s += " VipAuto";
        else if (p.virtualIp == kNoVirtualIp)
            s += " NOVIP";
        else
            s += fmt(" VIp:%-15s", FormatIpv4(p.destinationMask).c_str());
    }
    return s;
}

}  // namespace corvan::service
