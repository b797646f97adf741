// The policy record and the three editor rows that describe parts of it.
//
// PolicyPublicStruct is the one stored and sent policy record: 272 bytes,
// little-endian, copied byte for byte into token policy files, export files,
// server messages and mailbox commands. Its layout is fixed to the byte;
// the pad members are part of it and are always written as zero.
//
// Text fields hold single-byte text: a text shorter than its field ends
// with NUL and zero fill, a text as long as the field has no NUL. Readers
// stop at the width or the first NUL (textOf below).
//
// Two forms of IPv4 address occur: the end texts hold the decimal of the
// address with the first octet most significant; the u32 address fields
// (VirtualIPValue, detSourceTunnelValue, detDestinationTunnelValue) hold it
// in network byte order, first octet in the lowest-addressed byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvan::policy {

static_assert(std::endian::native == std::endian::little,
              "records are stored little-endian and copied as they lie in memory");

inline constexpr std::size_t kPolicyRecordSize = 272;

// End kinds of sourceTunnelType / DestinationTunnelType.
enum EndKind : std::uint16_t {
    kEndUser = 0,
    kEndGroup = 1,
    kEndHost = 2,
    kEndSubnet = 3,
    kEndAny = 4,
    kEndGatewayUser = 5,
};

// Kinds of policy (PolicyType).
enum PolicyKind : std::uint16_t {
    kPolicyHostToHost = 1,      // a tunnel between two hosts
    kPolicySubnetToSubnet = 2,  // a tunnel between two networks
    kPolicyFirewall = 3,        // no tunnel; TunnelID 0
};

struct PolicyPublicStruct {
    std::uint32_t ID = 0;
    std::uint16_t UserServerType = 0;  // 0 server list, 1 user list
    std::uint16_t PolicyType = 0;      // 1 host-to-host, 2 subnet-to-subnet, 3 firewall
    std::uint16_t ApplyTime = 0;       // 0 system .. 3 online
    char Name[10] = {};
    std::uint8_t AllowPackets = 0;
    std::uint8_t Enablity = 0;
    std::uint8_t Compression = 0;
    std::uint8_t pad23 = 0;
    std::uint16_t PolicyOrder = 0;
    char EncryptionKey[64] = {};
    char integrityKey[64] = {};
    std::uint16_t sourceTunnelType = 0;
    char sourceTunnelValue[21] = {};
    std::uint8_t pad177 = 0;
    std::uint16_t DestinationTunnelType = 0;
    char DestinationTunnelValue[21] = {};
    std::uint8_t pad201 = 0;
    std::uint16_t DirectionType = 0;  // 3 * direction + action
    std::uint16_t ProtocolType = 0;   // IP protocol, 0 any
    char SourcePrt[11] = {};
    char DestinationPrt[11] = {};
    std::uint32_t EncryptionAlgorithm = 0;
    std::uint32_t integrityAlgorithm = 0;
    std::uint8_t AllowNat = 0;
    std::uint8_t pad237[3] = {};
    std::uint32_t NatIP = 0;
    std::uint32_t TunnelID = 0;
    std::uint16_t VirtualIPType = 0;  // 0 none, 1 dynamic, 2 static
    std::uint8_t pad250[2] = {};
    std::uint32_t VirtualIPValue = 0;
    std::uint16_t detSourceTunnelType = 0;
    std::uint8_t pad258[2] = {};
    std::uint32_t detSourceTunnelValue = 0;
    std::uint16_t detDestinationTunnelType = 0;
    std::uint8_t pad266[2] = {};
    std::uint32_t detDestinationTunnelValue = 0;

    // Zeroes the record, then sets every field. A null text leaves its field
    // zero; a text is copied up to its terminator and cut to the field.
    void assign(std::uint32_t id, std::uint16_t userServerType, std::uint16_t policyType,
                std::uint16_t applyTime, const char* name, std::uint8_t enablity, std::uint8_t compression,
                std::uint16_t policyOrder, std::uint16_t sourceType, const char* sourceValue,
                std::uint16_t destinationType, const char* destinationValue, std::uint16_t directionType,
                std::uint16_t protocolType, const char* sourcePort, const char* destinationPort,
                std::uint32_t encryptionAlgorithm, std::uint32_t integrityAlgorithmId,
                const char* encryptionKey, const char* integrityKeyText, std::uint8_t allowPackets,
                std::uint8_t allowNat, std::uint32_t natIp, std::uint32_t tunnelId,
                std::uint16_t virtualIpType, std::uint32_t virtualIpValue, std::uint16_t detSourceType,
                std::uint32_t detSourceValue, std::uint16_t detDestinationType,
                std::uint32_t detDestinationValue);

    // The record's 272 bytes as they are stored.
    std::span<const std::uint8_t, kPolicyRecordSize> bytes() const {
        return std::span<const std::uint8_t, kPolicyRecordSize>(reinterpret_cast<const std::uint8_t*>(this),
                                                                kPolicyRecordSize);
    }
    // A record from 272 stored bytes; the pad bytes come back zero.
    static PolicyPublicStruct fromBytes(std::span<const std::uint8_t, kPolicyRecordSize> stored);

    // Sets the pad bytes to zero (done by fromBytes and assign).
    void clearPad();

    friend bool operator==(const PolicyPublicStruct&, const PolicyPublicStruct&) = default;
};

static_assert(sizeof(PolicyPublicStruct) == kPolicyRecordSize);
static_assert(alignof(PolicyPublicStruct) == 4);
static_assert(offsetof(PolicyPublicStruct, ID) == 0);
static_assert(offsetof(PolicyPublicStruct, UserServerType) == 4);
static_assert(offsetof(PolicyPublicStruct, PolicyType) == 6);
static_assert(offsetof(PolicyPublicStruct, ApplyTime) == 8);
static_assert(offsetof(PolicyPublicStruct, Name) == 10);
static_assert(offsetof(PolicyPublicStruct, AllowPackets) == 20);
static_assert(offsetof(PolicyPublicStruct, Enablity) == 21);
static_assert(offsetof(PolicyPublicStruct, Compression) == 22);
static_assert(offsetof(PolicyPublicStruct, pad23) == 23);
static_assert(offsetof(PolicyPublicStruct, PolicyOrder) == 24);
static_assert(offsetof(PolicyPublicStruct, EncryptionKey) == 26);
static_assert(offsetof(PolicyPublicStruct, integrityKey) == 90);
static_assert(offsetof(PolicyPublicStruct, sourceTunnelType) == 154);
static_assert(offsetof(PolicyPublicStruct, sourceTunnelValue) == 156);
static_assert(offsetof(PolicyPublicStruct, pad177) == 177);
static_assert(offsetof(PolicyPublicStruct, DestinationTunnelType) == 178);
static_assert(offsetof(PolicyPublicStruct, DestinationTunnelValue) == 180);
static_assert(offsetof(PolicyPublicStruct, pad201) == 201);
static_assert(offsetof(PolicyPublicStruct, DirectionType) == 202);
static_assert(offsetof(PolicyPublicStruct, ProtocolType) == 204);
static_assert(offsetof(PolicyPublicStruct, SourcePrt) == 206);
static_assert(offsetof(PolicyPublicStruct, DestinationPrt) == 217);
static_assert(offsetof(PolicyPublicStruct, EncryptionAlgorithm) == 228);
static_assert(offsetof(PolicyPublicStruct, integrityAlgorithm) == 232);
static_assert(offsetof(PolicyPublicStruct, AllowNat) == 236);
static_assert(offsetof(PolicyPublicStruct, pad237) == 237);
static_assert(offsetof(PolicyPublicStruct, NatIP) == 240);
static_assert(offsetof(PolicyPublicStruct, TunnelID) == 244);
static_assert(offsetof(PolicyPublicStruct, VirtualIPType) == 248);
static_assert(offsetof(PolicyPublicStruct, pad250) == 250);
static_assert(offsetof(PolicyPublicStruct, VirtualIPValue) == 252);
static_assert(offsetof(PolicyPublicStruct, detSourceTunnelType) == 256);
static_assert(offsetof(PolicyPublicStruct, pad258) == 258);
static_assert(offsetof(PolicyPublicStruct, detSourceTunnelValue) == 260);
static_assert(offsetof(PolicyPublicStruct, detDestinationTunnelType) == 264);
static_assert(offsetof(PolicyPublicStruct, pad266) == 266);
static_assert(offsetof(PolicyPublicStruct, detDestinationTunnelValue) == 268);

// The text of a fixed-width field: up to its first NUL, at most its width.
template <std::size_t N>
std::string_view textOf(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

// Writes text into a fixed-width field: the field is zeroed, then at most
// N bytes of text are copied (no terminator when the text fills it).
void setFixedText(char* field, std::size_t width, std::string_view text);
template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
    setFixedText(field, N, text);
}

// One network service a policy can name (the editor's service table).
class PolicyServiceClass {
public:
    struct PolicySrvStruct {
        std::int32_t id = 0;
        char16_t name[60] = {};  // NUL-terminated: at most 59 characters
        char protocol[20] = {};
        char sourcePort[20] = {};
        char destinationPort[20] = {};
        std::int32_t flag = 0;  // 0 user-defined or built from a policy; 1..8 predefined

        // A name of 60 or more characters is cut to 59 and terminated. Null
        // texts leave their fields zero.
        void set(std::int32_t newId, const char16_t* newName, const char* newProtocol,
                 const char* newSourcePort, const char* newDestinationPort, std::int32_t newFlag);

        friend bool operator==(const PolicySrvStruct&, const PolicySrvStruct&) = default;
    };
};
using PolicySrvStruct = PolicyServiceClass::PolicySrvStruct;

// One security profile: a cipher and an integrity algorithm by name.
class PolicyAlgorithmClass {
public:
    struct PolicyAlgStruct {
        std::int32_t id = 0;
        char encryption[20] = {};  // a cipher name, or "NONE"
        char integrity[20] = {};

        friend bool operator==(const PolicyAlgStruct&, const PolicyAlgStruct&) = default;
    };
};
using PolicyAlgStruct = PolicyAlgorithmClass::PolicyAlgStruct;

// The advanced settings of one policy, copies of the record's fields.
struct PolicyAdvancedStruct {
    std::uint32_t ID;
    std::uint32_t TunnelID;
    std::uint8_t AllowNat;
    std::uint32_t NatIP;
    std::uint16_t VirtualIPType;
    std::uint32_t VirtualIPValue;
    std::uint16_t detSourceTunnelType;
    std::uint32_t detSourceTunnelValue;
    std::uint16_t detDestinationTunnelType;
    std::uint32_t detDestinationTunnelValue;

    PolicyAdvancedStruct() { clear(); }
    void clear();
    // The ten fields taken from a record.
    static PolicyAdvancedStruct fromRecord(const PolicyPublicStruct& record);

    friend bool operator==(const PolicyAdvancedStruct&, const PolicyAdvancedStruct&) = default;
};

}  // namespace corvan::policy
