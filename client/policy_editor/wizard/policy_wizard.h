// H2HPolicyWizard: the "Define a New Policy" wizard, which creates one new
// policy in the user list of the modern-policies dialog's manager. One
// wizard serves host-to-host and subnet-to-subnet tunnels and firewall
// policies: thirteen page layouts, each in its page frame, made once.
//
// A run:
//   tunnel:   0 type, 1 ends, 2 service, 4 security profile, 5 compression,
//             6 apply time, 8 name
//   firewall: 0 type, 9 identity, 10 traffic direction, 11 traffic end,
//             3 service, 12 allow or deny, 7 apply time, 8 name
// Leaving a page runs its check (validatePage); a passing check hands what
// the later pages draw on to them. Finish on page 8 stores the record
// through the PolicyAssembler; a refused store keeps the wizard open on
// page 8 with every value, and Finish tries again.
//
// The record lives in the manager's list only until the dialog writes it
// to the token. GUI thread only.
#pragma once

#include <QString>
#include <QWizard>
#include <array>
#include <memory>

namespace corvan::policy_editor {

class DlgModernPolicy;
class EncryptionTypeLayout;
class FirewallAccessAllow;
class InboundOutboundFirewallSelectionLayout;
class KeyRandomSource;
class PolicyAssembler;
class PolicyCompressionLayout;
class PolicyDescriptionLayout;
class PolicyPageCreator;
class PolicyTypeSelectionLayout;
class ServiceTypeLayout;
class SourceFirewallTrafficLayout;
class TunnelApplyTimeLayout;
class TunnelEndsLayout;
class WhomDefineFirewallPolicy;

inline constexpr const char* kCategoryFullText =
    "You are not allowed to add any more policy to this category.";
inline constexpr const char* kHostToHostEndsSubtitle =
    "Each tunnel has two ends and a direction. The direction specifies who can start the connection. After "
    "that "
    "both sides can send and receive data to each other (just like a phone call). To select tunnel ends and "
    "direction, click on the following question marks.";
inline constexpr const char* kGatewayEndsSubtitle =
    "Using two gateways shown in the following scenario you can create a secure tunnel between two ends. To "
    "complete this scenario specify IP addresses of the gateways then select traffic ends by clicking on "
    "question "
    "marks.";

class H2HPolicyWizard : public QWizard {
    Q_OBJECT
public:
    enum PageId {
        kTypePage = 0,
        kEndsPage = 1,
        kTunnelServicePage = 2,
        kFirewallServicePage = 3,
        kProfilePage = 4,
        kCompressionPage = 5,
        kTunnelApplyTimePage = 6,
        kFirewallApplyTimePage = 7,
        kDescriptionPage = 8,
        kIdentityPage = 9,
        kDirectionPage = 10,
        kTrafficPage = 11,
        kAccessPage = 12,
        kPageCount = 13,
    };
    static constexpr int kTunnelKind = 1;
    static constexpr int kFirewallKind = 3;

    // dialog: whose manager takes the policy (not owned). random: where the
    // security profile page draws keys (not owned); null takes the
    // process's generator.
    explicit H2HPolicyWizard(DlgModernPolicy* dialog, KeyRandomSource* random = nullptr);
    ~H2HPolicyWizard() override;

    int nextId() const override;
    bool validateCurrentPage() override;

    bool validatePage(int id);
    bool savePolicy();
    void showError(const QString& text);

    int kind() const { return kind_; }
    PolicyPageCreator* frame(int id) const { return frames_.at(static_cast<std::size_t>(id)); }
    PolicyAssembler* assembler() const { return assembler_.get(); }

    PolicyTypeSelectionLayout* typeLayout() const { return type_; }
    TunnelEndsLayout* endsLayout() const { return ends_; }
    ServiceTypeLayout* tunnelServiceLayout() const { return tunnelService_; }
    ServiceTypeLayout* firewallServiceLayout() const { return firewallService_; }
    EncryptionTypeLayout* profileLayout() const { return profile_; }
    PolicyCompressionLayout* compressionLayout() const { return compression_; }
    TunnelApplyTimeLayout* tunnelApplyTimeLayout() const { return tunnelApplyTime_; }
    TunnelApplyTimeLayout* firewallApplyTimeLayout() const { return firewallApplyTime_; }
    PolicyDescriptionLayout* descriptionLayout() const { return description_; }
    WhomDefineFirewallPolicy* identityLayout() const { return identity_; }
    InboundOutboundFirewallSelectionLayout* directionLayout() const { return direction_; }
    SourceFirewallTrafficLayout* trafficLayout() const { return traffic_; }
    FirewallAccessAllow* accessLayout() const { return access_; }

signals:
    void policiesChanged();
    void newpolicyAdded();

private:
    void addFrame(int id, QLayout* layout, const QString& title, const QString& subTitle);
    void closePopups() const;

    DlgModernPolicy* dialog_;
    int kind_ = kTunnelKind;
    std::array<PolicyPageCreator*, kPageCount> frames_{};
    PolicyTypeSelectionLayout* type_ = nullptr;
    TunnelEndsLayout* ends_ = nullptr;
    ServiceTypeLayout* tunnelService_ = nullptr;
    ServiceTypeLayout* firewallService_ = nullptr;
    EncryptionTypeLayout* profile_ = nullptr;
    PolicyCompressionLayout* compression_ = nullptr;
    TunnelApplyTimeLayout* tunnelApplyTime_ = nullptr;
    TunnelApplyTimeLayout* firewallApplyTime_ = nullptr;
    PolicyDescriptionLayout* description_ = nullptr;
    WhomDefineFirewallPolicy* identity_ = nullptr;
    InboundOutboundFirewallSelectionLayout* direction_ = nullptr;
    SourceFirewallTrafficLayout* traffic_ = nullptr;
    FirewallAccessAllow* access_ = nullptr;
    std::unique_ptr<PolicyAssembler> assembler_;
};

}  // namespace corvan::policy_editor
