// EnginePolicy: one rule of the engine's policy database, with its security
// association, and the two fixed-size formats policies arrive in: the
// 296-byte policy image and the 212-byte EnginePolicyRecord.
//
// The image holds 32-bit pointers and a lock where the object holds handle
// arrays and a locked key list, so the object is not the image: images are
// read and written field by field at their offsets.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/short_lock.h"

namespace corvan::crypto {
struct CryptoHandle;
}

namespace corvan::service {

// Policy kinds. "Inbound" and "outbound" name the engine's two stages, not
// the direction of the traffic: an inbound kind is checked when a packet
// enters the engine (stage 1), an outbound kind when it leaves (stage 2).
// Bit 1 set = outbound kind; bit 0 set = specific kind (S or D, its cache
// entries never age); bit 2 set = D kind.
enum PolicyKind : uint32_t { kKindGI = 0, kKindSI = 1, kKindGO = 2, kKindSO = 3, kKindDI = 5, kKindDO = 7 };
inline bool IsOutboundKind(uint32_t kind) { return (kind & 2u) != 0; }
inline bool IsSpecificKind(uint32_t kind) { return (kind & 1u) != 0; }

enum PolicyAction : uint32_t { kActionReject = 0, kActionApply = 1, kActionForward = 2 };

inline constexpr uint32_t kAddressMe = 0xFFFFFFFFu;
inline constexpr uint32_t kNoVirtualIp = 0xFFFFFFFFu;
inline constexpr size_t kPolicyImageSize = 296;
inline constexpr size_t kPolicyRecordSize = 212;
inline constexpr size_t kMaxCacheKeysPerPolicy = 10000;

// A flow as the SPAD cache keys it (28 bytes in the engine's own layout).
struct SpadCacheKey {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t protocol = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint32_t fragment = 0;
    uint32_t tunnelOrigin = 0;
    uint16_t tunnelOriginPort = 0;
    uint16_t unused = 0;
};
static_assert(sizeof(SpadCacheKey) == 28);

// The security association of a policy. Handles: one per worker, all null
// without a cipher; the policy owns them.
struct SaState {
    uint32_t spi = 0;  // host byte order
    uint32_t sequence = 0;
    std::vector<crypto::CryptoHandle*> cipherHandles;
    std::vector<crypto::CryptoHandle*> hashHandles;
    uint32_t blockLength = 0;
    uint32_t icvLength = 0;
    uint32_t outerSource = 0;       // network order
    uint32_t outerDestination = 0;  // network order
    uint16_t outerSourcePort = 0;       // network order
    uint16_t outerDestinationPort = 0;  // network order
};

// The keys cached for one policy, oldest first, under a lock of their own.
class CacheKeyList {
public:
    void pushBack(const SpadCacheKey& key);
    // False when the list is empty.
    bool popFront(SpadCacheKey& key);
    // Removes the oldest copy of `key`; false when the list holds none.
    bool remove(const SpadCacheKey& key);
    size_t count() const;

private:
    mutable std::mutex mutex_;
    std::deque<SpadCacheKey> keys_;
};

struct EnginePolicy {
    // Zeroes everything but the virtual-IP setting (none) and takes the next
    // policy number of the process.
    EnginePolicy();
    // Wipes both keys. Handles are freed by the database, not here.
    ~EnginePolicy();
    EnginePolicy(const EnginePolicy&) = delete;
    EnginePolicy& operator=(const EnginePolicy&) = delete;

    std::array<uint8_t, 64> macKey{};
    std::array<uint8_t, 64> cipherKey{};
    uint32_t owner = 0;
    uint32_t kind = kKindGI;
    // Addresses and masks (or range ends) in network byte order.
    uint32_t source = 0, sourceMask = 0;
    uint32_t destination = 0, destinationMask = 0;
    uint32_t protocol = 0;
    // Ports: the port in network byte order in the low 16 bits; 0 = any.
    uint32_t sourcePortLow = 0, destinationPortLow = 0;
    uint32_t sourcePortHigh = 0, destinationPortHigh = 0;
    uint32_t action = kActionReject;
    uint32_t hashId = 0;
    uint32_t cipherId = 0;
    SaState sa;
    uint32_t outerSourceMode = 0;
    uint32_t outerDestinationMode = 0;
    uint64_t replayWindow = 0;
    // Guards replayWindow, the numbers being opened below and, for inbound
    // policies, sa.sequence (the highest accepted sequence number); not part
    // of the image.
    platform::ShortLock replayLock;
    // Numbers that passed the window's check and whose packets workers are
    // opening (a run of packets per worker at most: 32 workers, runs of 8);
    // not part of the image.
    static constexpr size_t kReplayOpening = 32 * 8;
    std::array<uint32_t, kReplayOpening> replayOpening{};
    size_t replayOpeningCount = 0;
    // The packet path's per-association sending state (the engine makes it
    // on the first packet, under its sequence lock); not part of the image.
    std::shared_ptr<void> sendOrder;
    // The packet path's per-association order of arrivals (made on the first
    // packet, under replayLock); not part of the image.
    std::shared_ptr<void> arrivalOrder;
    uint32_t expectedPeer = 0;
    CacheKeyList cacheKeys;
    uint32_t virtualIp = kNoVirtualIp;
    uint32_t number = 0;
    uint8_t compress = 0;
    uint8_t sourceRange = 0;
    uint8_t destinationRange = 0;
};

// The policy counter of the process (the next policy number).
uint32_t NextPolicyNumber();

// Writes the image of a policy. Pointer words and the key list are written
// as 0 (they mean nothing outside this process).
void WritePolicyImage(const EnginePolicy& p, std::span<uint8_t, kPolicyImageSize> out);
// Takes over from an image what an image keeps: offsets 128-183, both keys,
// the SaState words, the outer modes, the replay window, the virtual-IP
// setting and the three flags. Handles, lengths, expected peer, key list and
// number stay the policy's own.
void ReadPolicyImage(std::span<const uint8_t, kPolicyImageSize> image, EnginePolicy& p);
// Copies the fields an image keeps from one policy to another.
void CopyImageFields(const EnginePolicy& from, EnginePolicy& to);

// EnginePolicyRecord: 53 u32 words in host byte order as written by the
// converters.
struct EnginePolicyRecord {
    std::array<uint8_t, kPolicyRecordSize> bytes{};

    uint32_t word(size_t i) const;
    void setWord(size_t i, uint32_t v);
    uint8_t byte(size_t offset) const { return bytes[offset]; }
};

// Swaps words 2-5, 12, 13, 50 and 51 (32-bit) and the low halves of words
// 7-10 (16-bit) in place, giving network byte order.
void RecordToNetworkOrder(EnginePolicyRecord& r);

// The algorithm name of an id, empty when the library has none.
std::string AlgorithmName(uint32_t id);
// The id of the algorithm whose name belongs to `id`; 0 when it has none.
uint32_t ResolveAlgorithmId(uint32_t id);

// DumpPolicy's listing line (without the leading policy number).
std::string PolicyListing(const EnginePolicy& p);

}  // namespace corvan::service
