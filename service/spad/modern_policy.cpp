#include "service/spad/modern_policy.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "service/spad/spad.h"

namespace corvan::service {
namespace {

using policy::textOf;

constexpr size_t kAddressTextMax = 21;
constexpr size_t kPortTextMax = 11;
constexpr uint16_t kTypeFirewall = policy::kPolicyFirewall;
constexpr uint16_t kTwoWay = 4;             // DirectionType of a two-way tunnel or rule
constexpr uint16_t kTwoWayDeny = 5;         // the second two-way value of firewall rules
constexpr uint16_t kReverseTunnel = 1;      // DirectionType whose port texts are exchanged
constexpr uint16_t kProtocolTcp = 6;
constexpr uint16_t kProtocolUdp = 17;

// Selector and outer-address modes of the record.
constexpr uint8_t kModeMe = 0;
constexpr uint8_t kModeAny = 1;
constexpr uint8_t kModeExplicit = 2;
constexpr uint8_t kOuterFixed = 1;
constexpr uint8_t kOuterPerPacket = 2;

// Record offsets.
constexpr size_t kOffDirection = 4;
constexpr size_t kOffSource = 8, kOffDestination = 16;  // each followed by its mask or range end
constexpr size_t kOffProtocol = 24;
constexpr size_t kOffSourcePortLow = 28, kOffDestinationPortLow = 32;
constexpr size_t kOffSourcePortHigh = 36, kOffDestinationPortHigh = 40;
constexpr size_t kOffAlgorithms = 44;
constexpr size_t kOffOuterSource = 48, kOffOuterDestination = 52;
constexpr size_t kOffOuterDestinationMode = 56, kOffOuterSourceMode = 57;
constexpr size_t kOffDestinationMode = 58, kOffSourceMode = 59;
constexpr size_t kOffCipherKey = 60, kOffMacKey = 124;
constexpr size_t kOffSpi = 196, kOffExpectedPeer = 200, kOffVirtual = 204;
constexpr size_t kOffCompress = 208, kOffSourceRange = 209, kOffDestinationRange = 210;

void put32(EnginePolicyRecord& r, size_t offset, uint32_t v) { std::memcpy(r.bytes.data() + offset, &v, 4); }

bool isTcpOrUdp(uint16_t protocol) { return protocol == kProtocolTcp || protocol == kProtocolUdp; }

bool beginsWithMe(std::string_view text) { return text.size() >= 2 && text[0] == 'M' && text[1] == 'e'; }

std::string_view cut(std::string_view text, size_t max) { return text.substr(0, std::min(text.size(), max)); }

uint32_t prefixMask(uint32_t prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return ~((1u << (32 - prefix)) - 1);
}

// Does a local address (host order) lie in the source end?
bool inSourceEnd(const PolicyPublicStruct& p, uint32_t local) {
    const std::string_view text = textOf(p.sourceTunnelValue);
    if (p.sourceTunnelType == policy::kEndSubnet) {
        if (text.find('-') != std::string_view::npos) {
            const EndSelector s = ParseEndText(text);
            return local >= s.address && local <= s.maskOrLast;
        }
        if (text.find('/') != std::string_view::npos) {
            const EndSelector s = ParseEndText(text);
            return (local & s.maskOrLast) == s.address;
        }
    }
    return local == ParseAddressNumber(text);
}

struct EndRef {
    uint16_t type;
    std::string_view text;
};

void putSelector(EnginePolicyRecord& r, const EndRef& end, size_t modeOffset, size_t addressOffset,
                 size_t rangeOffset) {
    if (end.type == policy::kEndUser && beginsWithMe(end.text)) {
        r.bytes[modeOffset] = kModeMe;
        return;
    }
    if (end.type == policy::kEndAny) {
        r.bytes[modeOffset] = kModeAny;
        return;
    }
    r.bytes[modeOffset] = kModeExplicit;
    const EndSelector s = ParseEndText(end.text);
    put32(r, addressOffset, s.address);
    put32(r, addressOffset + 4, s.maskOrLast);
    r.bytes[rangeOffset] = (end.type == policy::kEndSubnet && s.range) ? 1 : 0;
}

// A gateway: type 0 = each packet's own address, else this fixed address
// (stored in network byte order, written to the record in host order).
void putGateway(EnginePolicyRecord& r, uint16_t type, uint32_t value, size_t modeOffset, size_t addressOffset) {
    if (type == 0) {
        r.bytes[modeOffset] = kOuterPerPacket;
    } else {
        r.bytes[modeOffset] = kOuterFixed;
        put32(r, addressOffset, ntohl(value));
    }
}

// The four records of a tunnel, with SPIs n and n + 1.
void convertTunnel(std::vector<EnginePolicyRecord>& out, const PolicyPublicStruct& p, bool localIsSource) {
    const uint32_t n = p.TunnelID;
    if (localIsSource) {
        FillEngineRecord(kRecordInbound, kRecordForward, Ends::AsWritten, 0, out, false, p);
        FillEngineRecord(kRecordOutbound, kRecordApply, Ends::AsWritten, n, out, false, p);
        FillEngineRecord(kRecordInbound, kRecordApply, Ends::Exchanged, n + 1, out, false, p);
        FillEngineRecord(kRecordOutbound, kRecordForward, Ends::Exchanged, 0, out, false, p);
    } else {
        FillEngineRecord(kRecordInbound, kRecordApply, Ends::AsWritten, n, out, false, p);
        FillEngineRecord(kRecordOutbound, kRecordForward, Ends::AsWritten, 0, out, false, p);
        FillEngineRecord(kRecordInbound, kRecordForward, Ends::Exchanged, 0, out, false, p);
        FillEngineRecord(kRecordOutbound, kRecordApply, Ends::Exchanged, n + 1, out, false, p);
    }
}

void exchangePorts(PolicyPublicStruct& p) {
    char tmp[sizeof p.SourcePrt];
    static_assert(sizeof p.SourcePrt == sizeof p.DestinationPrt);
    std::memcpy(tmp, p.SourcePrt, sizeof tmp);
    std::memcpy(p.SourcePrt, p.DestinationPrt, sizeof tmp);
    std::memcpy(p.DestinationPrt, tmp, sizeof tmp);
}

void convertTwoWayTunnel(std::vector<EnginePolicyRecord>& out, const PolicyPublicStruct& p, bool localIsSource) {
    convertTunnel(out, p, localIsSource);
    if (!isTcpOrUdp(p.ProtocolType)) return;  // ports play no part
    PolicyPublicStruct reverse = p;
    exchangePorts(reverse);
    reverse.TunnelID = p.TunnelID + 2;
    convertTunnel(out, reverse, localIsSource);
}

void convertFirewall(std::vector<EnginePolicyRecord>& out, const PolicyPublicStruct& p) {
    const RecordAction a = p.AllowPackets == 1 ? kRecordForward : kRecordReject;
    const bool twoWay = p.DirectionType == kTwoWay || p.DirectionType == kTwoWayDeny;
    auto add = [&](Ends ends, bool cross) { FillEngineRecord(kRecordOutbound, a, ends, 0, out, cross, p); };
    if (!isTcpOrUdp(p.ProtocolType)) {
        add(Ends::AsWritten, false);
        if (twoWay) add(Ends::Exchanged, false);
    } else if (!twoWay) {
        add(Ends::AsWritten, false);
        add(Ends::Exchanged, false);
    } else {
        add(Ends::Exchanged, false);
        add(Ends::AsWritten, false);
        add(Ends::Exchanged, true);
        add(Ends::AsWritten, true);
    }
}

}  // namespace

uint32_t ParseAddressNumber(std::string_view text) {
    text = cut(text, kAddressTextMax);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;  // saturates, as an unsigned conversion does
    }
    return static_cast<uint32_t>(v);
}

EndSelector ParseEndText(std::string_view text) {
    text = cut(text, kAddressTextMax);
    EndSelector s;
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        s.address = ParseAddressNumber(text.substr(0, dash));
        s.maskOrLast = ParseAddressNumber(text.substr(dash + 1));
        s.range = true;
    } else if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
        s.address = ParseAddressNumber(text.substr(0, slash));
        s.maskOrLast = prefixMask(ParseAddressNumber(text.substr(slash + 1)));
    } else {
        s.address = ParseAddressNumber(text);
        s.maskOrLast = 0xFFFFFFFFu;
    }
    return s;
}

PortRange ParsePortText(std::string_view text) {
    text = cut(text, kPortTextMax);
    PortRange r;
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        r.low = ParseAddressNumber(text.substr(0, dash));
        r.high = ParseAddressNumber(text.substr(dash + 1));
    } else {
        r.low = r.high = ParseAddressNumber(text);
    }
    return r;
}

bool LocalIsSourceEnd(const PolicyPublicStruct& p, std::span<const uint32_t> localAddresses) {
    if (beginsWithMe(textOf(p.sourceTunnelValue))) return true;
    for (uint32_t local : localAddresses)
        if (inSourceEnd(p, ntohl(local))) return true;
    for (uint32_t local : localAddresses)
        if (p.detSourceTunnelValue == local) return true;
    return false;
}

std::vector<PolicyPublicStruct> ParsePolicyPublicStructs(std::span<const uint8_t> buffer, uint32_t byteCount) {
    if (buffer.size() < 4) return {};
    return ParsePolicyPublicStructs(buffer.subspan(4, std::min<size_t>(byteCount, buffer.size() - 4)));
}

std::vector<PolicyPublicStruct> ParsePolicyPublicStructs(std::span<const uint8_t> records) {
    std::vector<PolicyPublicStruct> out;
    const size_t count = records.size() / policy::kPolicyRecordSize;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = records.data() + i * policy::kPolicyRecordSize;
        out.push_back(PolicyPublicStruct::fromBytes(std::span<const uint8_t, policy::kPolicyRecordSize>(
            at, policy::kPolicyRecordSize)));
    }
    return out;
}

void ConvertModernPolicies(std::vector<EnginePolicyRecord>& out, int mode, std::vector<PolicyPublicStruct> policies,
                           std::span<const uint32_t> localAddresses) {
    for (PolicyPublicStruct& p : policies) {
        if (p.Enablity == 0) continue;
        if (mode == kStartupMode && (p.ApplyTime == 0 || p.ApplyTime == 1)) continue;
        if (p.PolicyType == kTypeFirewall) {
            convertFirewall(out, p);
        } else if (p.DirectionType == kTwoWay) {
            convertTwoWayTunnel(out, p, LocalIsSourceEnd(p, localAddresses));
        } else {
            if (p.DirectionType == kReverseTunnel) exchangePorts(p);
            convertTunnel(out, p, LocalIsSourceEnd(p, localAddresses));
        }
    }
    // The copies held keys.
    for (PolicyPublicStruct& p : policies) {
        OPENSSL_cleanse(p.EncryptionKey, sizeof p.EncryptionKey);
        OPENSSL_cleanse(p.integrityKey, sizeof p.integrityKey);
    }
}

void FillEngineRecord(RecordDirection direction, RecordAction action, Ends ends, uint32_t spi,
                      std::vector<EnginePolicyRecord>& out, bool crossPorts, const PolicyPublicStruct& p) {
    EnginePolicyRecord r;
    const bool asWritten = ends == Ends::AsWritten;
    put32(r, kOffDirection, direction);

    const EndRef sourceEnd{p.sourceTunnelType, textOf(p.sourceTunnelValue)};
    const EndRef destinationEnd{p.DestinationTunnelType, textOf(p.DestinationTunnelValue)};
    putSelector(r, asWritten ? sourceEnd : destinationEnd, kOffSourceMode, kOffSource, kOffSourceRange);
    putSelector(r, asWritten ? destinationEnd : sourceEnd, kOffDestinationMode, kOffDestination,
                kOffDestinationRange);

    put32(r, kOffProtocol, p.ProtocolType & 0xFFu);
    // The ports travel with their ends, except for one-way firewall rules
    // (DirectionType 1 and 2) and the crossed records of two-way rules.
    const bool reversed =
        crossPorts || (p.PolicyType == kTypeFirewall && (p.DirectionType == 1 || p.DirectionType == 2));
    const bool sourceFromSourcePrt = asWritten != reversed;
    const PortRange sourcePorts = ParsePortText(textOf(sourceFromSourcePrt ? p.SourcePrt : p.DestinationPrt));
    const PortRange destinationPorts = ParsePortText(textOf(sourceFromSourcePrt ? p.DestinationPrt : p.SourcePrt));
    put32(r, kOffSourcePortLow, sourcePorts.low);
    put32(r, kOffSourcePortHigh, sourcePorts.high);
    put32(r, kOffDestinationPortLow, destinationPorts.low);
    put32(r, kOffDestinationPortHigh, destinationPorts.high);

    if (action == kRecordApply) {
        std::memcpy(r.bytes.data() + kOffCipherKey, p.EncryptionKey, 64);
        std::memcpy(r.bytes.data() + kOffMacKey, p.integrityKey, 64);
        put32(r, kOffAlgorithms, (p.integrityAlgorithm << 16) | (p.EncryptionAlgorithm & 0xFFFFu));
        put32(r, kOffSpi, spi);
        r.bytes[kOffCompress] = p.Compression;
        if (direction == kRecordOutbound) {
            const uint16_t nearType = asWritten ? p.detSourceTunnelType : p.detDestinationTunnelType;
            const uint32_t nearValue = asWritten ? p.detSourceTunnelValue : p.detDestinationTunnelValue;
            const uint16_t farType = asWritten ? p.detDestinationTunnelType : p.detSourceTunnelType;
            const uint32_t farValue = asWritten ? p.detDestinationTunnelValue : p.detSourceTunnelValue;
            putGateway(r, nearType, nearValue, kOffOuterSourceMode, kOffOuterSource);
            putGateway(r, farType, farValue, kOffOuterDestinationMode, kOffOuterDestination);
        }
    } else {
        put32(r, kOffAlgorithms, action == kRecordForward ? 0 : 0xFFFFFFFFu);
        put32(r, kOffExpectedPeer, p.AllowNat ? 0xFFFFFFFFu : 0);
        uint32_t virtualAddress = 0;
        if (p.VirtualIPType == 0)
            virtualAddress = kNoVirtualIp;
        else if (p.VirtualIPType == 2)
            virtualAddress = ntohl(p.VirtualIPValue);  // the database turns it back to network order
        put32(r, kOffVirtual, virtualAddress);
    }
    out.push_back(r);
}

void AddPolicyRecords(Spad& spad, std::vector<EnginePolicyRecord> records) {
    spad.addRecords(records, /*append=*/false);
    for (EnginePolicyRecord& r : records) OPENSSL_cleanse(r.bytes.data(), r.bytes.size());
}

}  // namespace corvan::service
