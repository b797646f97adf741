#include "client/policy_editor/wizard/policy_assembler.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/pages/advanced_policy_setting_layout.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "common/common_tools.h"
#include "crypto/crlib.h"
#include "platform/byte_order.h"
#include "platform/secure_buffer.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

constexpr std::size_t kNameWidth = 10;
constexpr std::size_t kEndWidth = 21;
constexpr std::size_t kPortWidth = 11;
constexpr std::size_t kKeyWidth = 64;
constexpr std::uint16_t kTwoWay = 4;

// The stored text of an end: the record form of its kind, cut to the field.
std::string storedEndText(std::uint16_t kind, const QString& value) {
    const policy::PolicyWizardCommon common;
    return assembly::fieldText(common.endPointValueText(value.toUtf8().toStdString(), kind), kEndWidth);
}

// A key text for its field: the page's key as 8-bit text, cut to the
// field, in storage that is wiped; the conversion's buffer is wiped too.
platform::SecretString keyFieldText(const QString& key) {
    QByteArray utf8 = key.toUtf8();
    const std::string_view whole(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::size_t cut = std::min(whole.size(), kKeyWidth);
    while (cut > 0 && cut < whole.size() && (static_cast<unsigned char>(whole[cut]) & 0xC0u) == 0x80u) --cut;
    platform::SecretString out(whole.substr(0, cut));
    platform::secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

bool isTunnelKind(std::uint16_t kind) {
    return kind != kAssembleFirewall;
}

}  // namespace

namespace assembly {

std::string fieldText(const std::string& utf8, std::size_t width) {
    if (utf8.size() <= width) return utf8;
    std::size_t cut = width;
    // Back off over continuation bytes to the start of the character that
    // does not fit whole.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0u) == 0x80u) --cut;
    return utf8.substr(0, cut);
}

std::string fieldText(const QString& text, std::size_t width) {
    return fieldText(text.toUtf8().toStdString(), width);
}

std::uint32_t algorithmId(const std::string& name, bool integrity) {
    std::string lower = QString::fromStdString(name).toLower().toStdString();
    if (integrity) {
        for (std::size_t at = lower.find("-mac"); at != std::string::npos; at = lower.find("-mac"))
            lower.erase(at, 4);
    }
    if (lower == "none") return 0;
    std::int32_t id = 0;
    if (crypto::crlib_algorithm_id(lower.c_str(), &id) != 1) return 0;
    return static_cast<std::uint32_t>(id);
}

std::uint32_t gatewayNumber(const std::string& storedText) {
    errno = 0;
    const unsigned long long value = std::strtoull(storedText.c_str(), nullptr, 10);
    // A 32-bit strtoul saturates where this one would go on.
    if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::uint32_t gatewayStoredForm(std::uint32_t hostOrder) {
    std::uint8_t bytes[4];
    platform::storeBe32(bytes, hostOrder);
    std::uint32_t stored = 0;
    std::memcpy(&stored, bytes, sizeof stored);
    return stored;
}

std::uint16_t policyType(const PolicyValues& v, const AssembleRequest& r) {
    if (r.edit) return r.editedPolicyType;
    if (v.tunnelChoice) return v.topology == 0 ? policy::kPolicyHostToHost : policy::kPolicySubnetToSubnet;
    if (v.firewallChoice) return policy::kPolicyFirewall;
    return 0;
}

std::uint8_t allowValue(std::uint16_t firewallDirectionType) {
    return (firewallDirectionType == 2 || firewallDirectionType == 5 || firewallDirectionType == 8) ? 0 : 1;
}

bool isTunnelIdFree(std::uint32_t id, const QStringList& usedTunnelIds) {
    return !usedTunnelIds.contains(QString::number(id));
}

bool isTunnelIdValid(std::uint32_t id, std::uint16_t kind, const QStringList& usedTunnelIds) {
    if (kind == kAssembleFirewall) return true;
    return id >= policy::ModulePolicyManager::kFirstTunnelId &&
           id <= policy::ModulePolicyManager::kLastTunnelId && id % 2 == 0 &&
           isTunnelIdFree(id, usedTunnelIds);
}

std::uint32_t nextFreeTunnelId(std::uint32_t start, std::uint16_t direction,
                               const QStringList& usedTunnelIds) {
    const std::uint32_t step = direction == kTwoWay ? 4 : 2;
    for (std::uint32_t candidate = start; candidate <= policy::ModulePolicyManager::kLastTunnelId;
         candidate += step)
        if (isTunnelIdFree(candidate, usedTunnelIds)) return candidate;
    return 0;
}

}  // namespace assembly

bool categoryHasRoom(const policy::ModulePolicyManager& manager, std::uint16_t applyTime) {
    return manager.categoryHasRoom(applyTime);
}

bool assemblePolicy(const PolicyValues& v, const AssembleRequest& r, policy::ModulePolicyManager& manager,
                    const QStringList& usedTunnelIds, std::string* error) {
    const std::uint16_t kind = r.kind;
    const bool tunnel = isTunnelKind(kind);
    const std::uint16_t type = assembly::policyType(v, r);
    const bool gatewayLayout = kind == kAssembleSubnetTunnel || (!r.edit && v.topology == 1);

    // Ends, and the gateways of a gateway layout.
    std::uint16_t sourceType = 0, destinationType = 0;
    std::string sourceText, destinationText;
    std::uint16_t gatewaySourceKind = 0, gatewayDestinationKind = 0;
    std::uint32_t gatewaySource = 0, gatewayDestination = 0;
    if (!tunnel) {
        sourceType = v.firewallSourceType;
        sourceText = storedEndText(sourceType, v.firewallSourceValue);
        destinationType = v.firewallDestinationType;
        destinationText = storedEndText(destinationType, v.firewallDestinationValue);
    } else if (gatewayLayout) {
        sourceType = v.sourceTrafficType;
        sourceText = storedEndText(1, v.sourceTrafficValue);
        destinationType = v.destinationTrafficType;
        destinationText = storedEndText(1, v.destinationTrafficValue);
        gatewaySourceKind = 1;
        gatewaySource = assembly::gatewayStoredForm(
            assembly::gatewayNumber(storedEndText(v.sourceTrafficType, v.sourceEndValue)));
        gatewayDestinationKind = 1;
        gatewayDestination = assembly::gatewayStoredForm(
            assembly::gatewayNumber(storedEndText(v.destinationTrafficType, v.destinationEndValue)));
    } else {
        sourceType = v.sourceEndType;
        sourceText = storedEndText(sourceType, v.sourceEndValue);
        destinationType = v.destinationEndType;
        destinationText = storedEndText(destinationType, v.destinationEndValue);
    }

    const std::string name = assembly::fieldText(v.name, kNameWidth);

    platform::SecretString encryptionKey, integrityKey;
    std::uint32_t encryptionId = 0, integrityId = 0;
    if (tunnel) {
        encryptionKey = keyFieldText(v.encryptionKey);
        integrityKey = keyFieldText(v.authenticationKey);
        encryptionId = assembly::algorithmId(v.encryptionName, false);
        integrityId = assembly::algorithmId(v.integrityName, true);
    }

    const std::uint16_t direction = tunnel ? v.direction : v.firewallDirectionType;
    const std::uint8_t protocol = common::CommonTools::protocolNumber(v.protocol);
    const std::string sourcePort = assembly::fieldText(v.sourcePort, kPortWidth);
    const std::string destinationPort = assembly::fieldText(v.destinationPort, kPortWidth);

    // Advanced values.
    std::uint8_t allowNat = 0;
    std::uint16_t virtualIpType = 0;
    std::uint32_t virtualIp = 0;
    std::uint16_t detSourceType = 0, detDestinationType = 0;
    std::uint32_t detSource = 0, detDestination = 0;
    if (tunnel && !r.edit && gatewayLayout) {
        allowNat = 1;
        detSourceType = gatewaySourceKind;
        detSource = gatewaySource;
        detDestinationType = gatewayDestinationKind;
        detDestination = gatewayDestination;
    } else if (tunnel && r.edit) {
        allowNat = v.natAllowed ? 1 : 0;
        virtualIpType = static_cast<std::uint16_t>(v.virtualIpType);
        virtualIp = common::CommonTools::Ip2Dw(v.virtualIpText.toStdString());
        detSourceType = gatewaySourceKind;
        detSource = gatewaySource;
        detDestinationType = gatewayDestinationKind;
        detDestination = gatewayDestination;
    }

    // TunnelID. A new tunnel's search starts at the counter, or where the
    // manager would start it; the counter is set only once the record is
    // stored, so a refusal leaves it as it was.
    std::uint32_t tunnelId = 0;
    const bool counterWasUnset = manager.currentTunnelId() == 0;
    if (tunnel && r.edit) {
        tunnelId = v.tunnelId;
        if (v.tunnelIdChanged && !assembly::isTunnelIdValid(tunnelId, kind, usedTunnelIds)) {
            *error = kTunnelIdInvalidText;
            return false;
        }
    } else if (tunnel) {
        std::uint32_t start = manager.currentTunnelId();
        if (counterWasUnset) {
            const std::uint32_t largest = manager.maxTunnelId();
            const std::uint32_t base = largest == 0 ? policy::ModulePolicyManager::kFirstTunnelId : largest;
            start = base + (kind == kAssembleTunnel ? 2 : kind == kAssembleSubnetTunnel ? 4 : base);
        }
        tunnelId = assembly::nextFreeTunnelId(start, direction, usedTunnelIds);
        if (tunnelId == 0) {
            *error = kTunnelIdCreationFailedText;
            return false;
        }
    }

    const std::uint8_t allow = assembly::allowValue(v.firewallDirectionType);
    std::uint8_t compression = 0;
    if (!tunnel) {
        compression = allow;
    } else if (r.edit) {
        compression = v.compressionTicked ? 1 : 0;
    } else {
        compression = v.compressionYes ? 1 : 0;
    }

    policy::PolicyPublicStruct record;
    const platform::ScopedWipe wipeRecord(record);  // the keys stay only in the list
    record.assign(manager.maxPolicyId() + 1, policy::ModulePolicyManager::kUserList, type, v.applyTime,
                  name.c_str(), r.edit ? (v.enabled ? 1 : 0) : 1, compression,
                  static_cast<std::uint16_t>(manager.maxPolicyOrder() + 1), sourceType, sourceText.c_str(),
                  destinationType, destinationText.c_str(), direction, protocol, sourcePort.c_str(),
                  destinationPort.c_str(), encryptionId, integrityId, encryptionKey.c_str(),
                  integrityKey.c_str(), tunnel ? 1 : allow, allowNat, 0, tunnelId, virtualIpType, virtualIp,
                  detSourceType, detSource, detDestinationType, detDestination);

    if (r.edit) {
        if (!manager.replacePolicy(r.editedId, record)) {
            *error = kEditedPolicyMissingText;
            return false;
        }
        return true;
    }
    if (type != policy::kPolicyFirewall) {
        // Computed from the list without the new record, as the search was.
        if (counterWasUnset && tunnel) manager.nextTunnelId(kind);
        manager.advanceTunnelId(direction == kTwoWay ? 4 : 2);
    }
    manager.addUserPolicy(record);
    return true;
}

PolicyAssembler::PolicyAssembler(const PolicyPages& pages, DlgModernPolicy* owner)
    : pages_(pages), owner_(owner) {}

bool PolicyAssembler::canAddToCategory(std::uint16_t kind) {
    kind_ = kind;
    policy::ModulePolicyManager* manager = owner_ != nullptr ? owner_->policyManager() : nullptr;
    if (manager == nullptr) return false;
    TunnelApplyTimeLayout* page =
        kind == kAssembleFirewall ? pages_.firewallApplyTime : pages_.tunnelApplyTime;
    const std::uint16_t applyTime =
        page != nullptr ? page->getApplyTime() : TunnelApplyTimeLayout::kModuleAuthenticated;
    return categoryHasRoom(*manager, applyTime);
}

PolicyValues PolicyAssembler::readValues(std::uint16_t kind, bool edit) const {
    PolicyValues v;
    const bool tunnel = isTunnelKind(kind);
    if (pages_.type != nullptr) {
        v.tunnelChoice = pages_.type->isTunnel();
        v.firewallChoice = pages_.type->isFirewall();
        v.topology = pages_.type->tunnelTopology();
    }
    if (pages_.compression != nullptr) v.compressionYes = pages_.compression->isYesChecked();
    if (pages_.description != nullptr) {
        v.name = pages_.description->getName();
        v.enabled = pages_.description->isPolicyEnabled();
        v.compressionTicked = pages_.description->isCompressionTicked();
    }
    if (TunnelApplyTimeLayout* page = tunnel ? pages_.tunnelApplyTime : pages_.firewallApplyTime)
        v.applyTime = page->getApplyTime();
    if (tunnel && pages_.ends != nullptr) {
        const TunnelEndsLayout& e = *pages_.ends;
        v.sourceEndType = e.getSourceEndType();
        v.destinationEndType = e.getDestinationEndType();
        v.sourceTrafficType = e.getSourceTrafficType();
        v.destinationTrafficType = e.getDestinationTrafficType();
        v.sourceEndValue = e.getSourceEndValue();
        v.destinationEndValue = e.getDestinationEndValue();
        v.sourceTrafficValue = e.getSourceTrafficValue();
        v.destinationTrafficValue = e.getDestinationTrafficValue();
        v.direction = e.getDirection();
        v.tunnelId = static_cast<std::uint32_t>(e.getTunnelId());
        v.tunnelIdChanged = e.isTunnelIdChanged();
    }
    if (ServiceTypeLayout* service = tunnel ? pages_.tunnelService : pages_.firewallService) {
        const policy::PolicySrvStruct s = service->getSelectedService();
        v.protocol = std::string(policy::textOf(s.protocol));
        v.sourcePort = std::string(policy::textOf(s.sourcePort));
        v.destinationPort = std::string(policy::textOf(s.destinationPort));
    }
    if (!tunnel) {
        if (!edit && pages_.identity != nullptr && pages_.traffic != nullptr && pages_.access != nullptr) {
            v.firewallSourceType = pages_.identity->getEndType();
            v.firewallSourceValue = pages_.identity->getEndValue(true);
            v.firewallDestinationType = pages_.traffic->getEndType();
            v.firewallDestinationValue = pages_.traffic->getEndValue(true);
            v.firewallDirectionType = static_cast<std::uint16_t>(pages_.access->getDirectionType());
        } else if (pages_.firewallService != nullptr) {
            const ServiceTypeLayout& s = *pages_.firewallService;
            v.firewallSourceType = s.getSourceType();
            v.firewallSourceValue = s.getSourceValue();
            v.firewallDestinationType = s.getDestinationType();
            v.firewallDestinationValue = s.getDestinationValue();
            v.firewallDirectionType = s.getDirectionType();
        }
    }
    if (tunnel && pages_.profile != nullptr) {
        v.encryptionKey = pages_.profile->getEncryptionKey();
        v.authenticationKey = pages_.profile->getAuthenticationKey();
        const policy::PolicyAlgStruct profile = pages_.profile->getSelectedProfile();
        v.encryptionName = std::string(policy::textOf(profile.encryption));
        v.integrityName = std::string(policy::textOf(profile.integrity));
    }
    if (tunnel && edit && pages_.advanced != nullptr) {
        v.natAllowed = pages_.advanced->isNatAllowed();
        v.virtualIpType = pages_.advanced->getVirtualIpType();
        v.virtualIpText = pages_.advanced->getVirtualIpText();
    }
    return v;
}

bool PolicyAssembler::savePolicy(std::uint16_t kind, bool edit, char* errorText) {
    kind_ = kind;
    policy::ModulePolicyManager* manager = owner_ != nullptr ? owner_->policyManager() : nullptr;
    std::string error;
    bool stored = false;
    if (manager == nullptr) {
        error = kEditedPolicyMissingText;
    } else {
        AssembleRequest request{kind, edit, editedId_, editedPolicyType_};
        stored = assemblePolicy(readValues(kind, edit), request, *manager, owner_->usedTunnelIds(), &error);
    }
    if (!stored && errorText != nullptr) {
        const std::size_t n = std::min(error.size(), kErrorTextSize - 1);
        std::memcpy(errorText, error.data(), n);
        errorText[n] = '\0';
    }
    return stored;
}

}  // namespace corvan::policy_editor
