// PolicyAssembler: turns the values of the policy pages into one
// PolicyPublicStruct and stores it in the user list (list 1) of the manager
// that the modern-policies dialog holds. The new-policy wizard and the two
// policy editors each make one over their own pages.
//
// Two layers:
// - assemblePolicy, a plain function over the pages' values (PolicyValues),
//   the manager and the TunnelIDs the list shows. It decides ID, order and
//   TunnelID, fills every field and stores the record.
// - PolicyAssembler, which reads the values from whichever page layouts it
//   was given (any may be absent; only what the kind and the mode need is
//   read) and calls assemblePolicy.
//
// A save, step by step:
//   1. ends: the tunnel's ends, or for a gateway (subnet-to-subnet) layout
//      the traffic ends with the two gateways as detSource/detDestination
//      values; a firewall policy's identity and traffic ends;
//   2. name, keys and algorithm ids (lower-cased names, "-mac" removed,
//      unknown names give 0), direction, service;
//   3. advanced values: a new gateway tunnel accepts any NAT; an edited
//      tunnel takes the advanced tab's values;
//   4. TunnelID (new tunnel: the first free even id from the manager's
//      counter; edited tunnel: the field, checked when it was changed);
//   5. ID and PolicyOrder one above the largest in list 1 (also on edit);
//   6. new: append, and move the counter on by 4 (two-way) or 2; edit:
//      replace the record with the edited ID.
// A refusal leaves the list and the counter as they were and puts its text
// in the error.
//
// Texts go into their fixed-width fields as UTF-8, cut to the width in
// bytes, never inside a character. The gateway fields hold the address in
// network byte order (first octet in the lowest-addressed byte), the form
// the engine compares with its local addresses. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <string>

#include "policy/module_policy_manager.h"

class QWidget;

namespace corvan::policy_editor {

class AdvancedPolicySettingLayout;
class DlgModernPolicy;
class EncryptionTypeLayout;
class FirewallAccessAllow;
class PolicyCompressionLayout;
class PolicyDescriptionLayout;
class PolicyTypeSelectionLayout;
class ServiceTypeLayout;
class SourceFirewallTrafficLayout;
class TunnelApplyTimeLayout;
class TunnelEndsLayout;
class WhomDefineFirewallPolicy;

inline constexpr const char* kTunnelIdCreationFailedText =
    "Creation a new tunnel ID value failed\nPlease correct tunnel ID values and then try again";
inline constexpr const char* kTunnelIdInvalidText = "Tunnel ID is invalid";
// An edited policy no longer in the list (the load message of that case).
inline constexpr const char* kEditedPolicyMissingText = "Error on Loading protocols info\n";

// Kinds a save is made for.
inline constexpr std::uint16_t kAssembleTunnel = 1;        // wizard tunnel, editor host-to-host
inline constexpr std::uint16_t kAssembleSubnetTunnel = 2;  // editor subnet-to-subnet
inline constexpr std::uint16_t kAssembleFirewall = 3;

// Everything a save reads from the pages, in record form where the pages
// give it so (end values: decimal addresses with the first octet most
// significant, "UseRs:AnY" for any user).
struct PolicyValues {
    // Policy type page.
    bool tunnelChoice = false;
    bool firewallChoice = false;
    std::uint16_t topology = 0;  // 0 host to host, 1 subnet to subnet
    // Compression page.
    bool compressionYes = false;
    // Description page.
    QString name;
    bool enabled = true;
    bool compressionTicked = false;
    // Apply-time page of the kind.
    std::uint16_t applyTime = 2;
    // Tunnel ends page.
    std::uint16_t sourceEndType = 0xFFFF;
    std::uint16_t destinationEndType = 0xFFFF;
    std::uint16_t sourceTrafficType = 0xFFFF;
    std::uint16_t destinationTrafficType = 0xFFFF;
    QString sourceEndValue;
    QString destinationEndValue;
    QString sourceTrafficValue;
    QString destinationTrafficValue;
    std::uint16_t direction = 0xFFFF;  // 1 left, 4 two-way, 7 right
    std::uint32_t tunnelId = 0;
    bool tunnelIdChanged = false;
    // Service page of the kind.
    std::string protocol;
    std::string sourcePort;
    std::string destinationPort;
    // Firewall ends (wizard pages 9, 11, 12, or the firewall service row).
    std::uint16_t firewallSourceType = 0xFFFF;
    QString firewallSourceValue;
    std::uint16_t firewallDestinationType = 0xFFFF;
    QString firewallDestinationValue;
    std::uint16_t firewallDirectionType = 0;
    // Security profile page.
    QString encryptionKey;
    QString authenticationKey;
    std::string encryptionName;
    std::string integrityName;
    // Advanced tab (editor only).
    bool natAllowed = false;
    int virtualIpType = 0;
    QString virtualIpText;
};

// What a save is for.
struct AssembleRequest {
    std::uint16_t kind = kAssembleTunnel;
    bool edit = false;
    std::uint32_t editedId = 0;          // edit only
    std::uint16_t editedPolicyType = 0;  // edit only
};

// The pieces of the assembly, each a plain function.
namespace assembly {

// The text as UTF-8, cut to at most `width` bytes and never inside a
// character.
std::string fieldText(const QString& text, std::size_t width);
std::string fieldText(const std::string& utf8, std::size_t width);
// The algorithm library's id of a profile name: lower-cased, every "-mac"
// removed when `integrity`; 0 for "none" and for unknown names.
std::uint32_t algorithmId(const std::string& name, bool integrity);
// The leading decimal number of a text as strtoul reads it in base 10,
// limited to 32 bits; 0 when there is none.
std::uint32_t gatewayNumber(const std::string& storedText);
// A gateway number (first octet most significant) in the record's stored
// form (network byte order) and back.
std::uint32_t gatewayStoredForm(std::uint32_t hostOrder);
// The record's PolicyType for the request.
std::uint16_t policyType(const PolicyValues& v, const AssembleRequest& r);
// 0 for the deny DirectionTypes 2, 5 and 8, else 1.
std::uint8_t allowValue(std::uint16_t firewallDirectionType);
// The TunnelID checks over the listed TunnelIDs.
bool isTunnelIdFree(std::uint32_t id, const QStringList& usedTunnelIds);
bool isTunnelIdValid(std::uint32_t id, std::uint16_t kind, const QStringList& usedTunnelIds);
// The first free candidate from start on in steps of 4 (direction 4) or 2;
// 0 once a candidate passes 998.
std::uint32_t nextFreeTunnelId(std::uint32_t start, std::uint16_t direction,
                               const QStringList& usedTunnelIds);

}  // namespace assembly

// Builds the record and stores it in list 1. False, with nothing stored, the
// counter unmoved and the reason in *error, when no TunnelID can be given,
// a changed TunnelID is invalid or the edited record is gone.
bool assemblePolicy(const PolicyValues& values, const AssembleRequest& request,
                    policy::ModulePolicyManager& manager, const QStringList& usedTunnelIds,
                    std::string* error);

// Whether list 1 may take another policy with that apply time.
bool categoryHasRoom(const policy::ModulePolicyManager& manager, std::uint16_t applyTime);

// The page layouts an assembler reads; any may be null.
struct PolicyPages {
    PolicyTypeSelectionLayout* type = nullptr;
    TunnelEndsLayout* ends = nullptr;
    ServiceTypeLayout* tunnelService = nullptr;
    ServiceTypeLayout* firewallService = nullptr;
    EncryptionTypeLayout* profile = nullptr;
    PolicyCompressionLayout* compression = nullptr;
    TunnelApplyTimeLayout* tunnelApplyTime = nullptr;
    TunnelApplyTimeLayout* firewallApplyTime = nullptr;
    PolicyDescriptionLayout* description = nullptr;
    AdvancedPolicySettingLayout* advanced = nullptr;
    WhomDefineFirewallPolicy* identity = nullptr;
    SourceFirewallTrafficLayout* traffic = nullptr;
    FirewallAccessAllow* access = nullptr;
};

class PolicyAssembler {
public:
    // owner: the modern-policies dialog whose manager and listed TunnelIDs
    // the assembler uses (taken at each call, so a reopened dialog's new
    // manager is the one used).
    PolicyAssembler(const PolicyPages& pages, DlgModernPolicy* owner);

    void setEditedId(std::uint32_t id) { editedId_ = id; }
    void setEditedPolicyType(std::uint16_t type) { editedPolicyType_ = type; }

    // The wizard's category check for the kind's apply-time page.
    bool canAddToCategory(std::uint16_t kind);
    // Builds and stores the record; on failure writes the NUL-terminated
    // reason into errorText (1,024 bytes) and returns false.
    bool savePolicy(std::uint16_t kind, bool edit, char* errorText);

    // The page values as this assembler would read them for a save.
    PolicyValues readValues(std::uint16_t kind, bool edit) const;
    std::uint16_t kind() const { return kind_; }

    static constexpr std::size_t kErrorTextSize = 1024;

private:
    PolicyPages pages_;
    DlgModernPolicy* owner_;
    std::uint16_t kind_ = kAssembleTunnel;
    std::uint32_t editedId_ = 0;
    std::uint16_t editedPolicyType_ = 0;
};

}  // namespace corvan::policy_editor
