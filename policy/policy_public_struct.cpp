#include "policy/policy_public_struct.h"

#include <cstring>

namespace corvan::policy {
namespace {

std::string_view boundedText(const char* text, std::size_t width) {
    if (text == nullptr) return {};
    return std::string_view(text, strnlen(text, width));
}

}  // namespace

void setFixedText(char* field, std::size_t width, std::string_view text) {
    std::memset(field, 0, width);
    if (!text.empty()) std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

void PolicyPublicStruct::clearPad() {
    pad23 = 0;
    pad177 = 0;
    pad201 = 0;
    std::memset(pad237, 0, sizeof pad237);
    std::memset(pad250, 0, sizeof pad250);
    std::memset(pad258, 0, sizeof pad258);
    std::memset(pad266, 0, sizeof pad266);
}

PolicyPublicStruct PolicyPublicStruct::fromBytes(std::span<const std::uint8_t, kPolicyRecordSize> stored) {
    PolicyPublicStruct record;
    std::memcpy(static_cast<void*>(&record), stored.data(), kPolicyRecordSize);
    record.clearPad();
    return record;
}

void PolicyPublicStruct::assign(
    std::uint32_t id, std::uint16_t userServerType, std::uint16_t policyType, std::uint16_t applyTime,
    const char* name, std::uint8_t enablity, std::uint8_t compression, std::uint16_t policyOrder,
    std::uint16_t sourceType, const char* sourceValue, std::uint16_t destinationType,
    const char* destinationValue, std::uint16_t directionType, std::uint16_t protocolType,
    const char* sourcePort, const char* destinationPort, std::uint32_t encryptionAlgorithm,
    std::uint32_t integrityAlgorithmId, const char* encryptionKey, const char* integrityKeyText,
    std::uint8_t allowPackets, std::uint8_t allowNat, std::uint32_t natIp, std::uint32_t tunnelId,
    std::uint16_t virtualIpType, std::uint32_t virtualIpValue, std::uint16_t detSourceType,
    std::uint32_t detSourceValue, std::uint16_t detDestinationType, std::uint32_t detDestinationValue) {
    *this = PolicyPublicStruct();
    ID = id;
    UserServerType = userServerType;
    PolicyType = policyType;
    ApplyTime = applyTime;
    setText(Name, boundedText(name, sizeof Name));
    Enablity = enablity;
    Compression = compression;
    PolicyOrder = policyOrder;
    sourceTunnelType = sourceType;
    setText(sourceTunnelValue, boundedText(sourceValue, sizeof sourceTunnelValue));
    DestinationTunnelType = destinationType;
    setText(DestinationTunnelValue, boundedText(destinationValue, sizeof DestinationTunnelValue));
    DirectionType = directionType;
    ProtocolType = protocolType;
    setText(SourcePrt, boundedText(sourcePort, sizeof SourcePrt));
    setText(DestinationPrt, boundedText(destinationPort, sizeof DestinationPrt));
    EncryptionAlgorithm = encryptionAlgorithm;
    integrityAlgorithm = integrityAlgorithmId;
    setText(EncryptionKey, boundedText(encryptionKey, sizeof EncryptionKey));
    setText(integrityKey, boundedText(integrityKeyText, sizeof integrityKey));
    AllowPackets = allowPackets;
    AllowNat = allowNat;
    NatIP = natIp;
    TunnelID = tunnelId;
    VirtualIPType = virtualIpType;
    VirtualIPValue = virtualIpValue;
    detSourceTunnelType = detSourceType;
    detSourceTunnelValue = detSourceValue;
    detDestinationTunnelType = detDestinationType;
    detDestinationTunnelValue = detDestinationValue;
}

void PolicyServiceClass::PolicySrvStruct::set(std::int32_t newId, const char16_t* newName,
                                              const char* newProtocol, const char* newSourcePort,
                                              const char* newDestinationPort, std::int32_t newFlag) {
    id = newId;
    flag = newFlag;
    std::memset(name, 0, sizeof name);
    if (newName != nullptr) {
        constexpr std::size_t kMax = sizeof name / sizeof name[0] - 1;
        for (std::size_t i = 0; i < kMax && newName[i] != u'\0'; ++i) name[i] = newName[i];
    }
    setText(protocol, boundedText(newProtocol, sizeof protocol));
    setText(sourcePort, boundedText(newSourcePort, sizeof sourcePort));
    setText(destinationPort, boundedText(newDestinationPort, sizeof destinationPort));
}

void PolicyAdvancedStruct::clear() {
    ID = 0;
    TunnelID = 0;
    AllowNat = 0;
    NatIP = 0;
    VirtualIPType = 0;
    VirtualIPValue = 0;
    detSourceTunnelType = 0;
    detSourceTunnelValue = 0;
    detDestinationTunnelType = 0;
    detDestinationTunnelValue = 0;
}

PolicyAdvancedStruct PolicyAdvancedStruct::fromRecord(const PolicyPublicStruct& record) {
    PolicyAdvancedStruct row;
    row.ID = record.ID;
    row.TunnelID = record.TunnelID;
    row.AllowNat = record.AllowNat;
    row.NatIP = record.NatIP;
    row.VirtualIPType = record.VirtualIPType;
    row.VirtualIPValue = record.VirtualIPValue;
    row.detSourceTunnelType = record.detSourceTunnelType;
    row.detSourceTunnelValue = record.detSourceTunnelValue;
    row.detDestinationTunnelType = record.detDestinationTunnelType;
    row.detDestinationTunnelValue = record.detDestinationTunnelValue;
    return row;
}

}  // namespace corvan::policy
