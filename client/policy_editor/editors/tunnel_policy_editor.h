// DlgEditModernPolicy: the tabbed dialog in which the user changes a stored
// tunnel policy (host to host or subnet to subnet) of the user list (list 1)
// of the modern-policies dialog's manager.
//
// - Six tabs over the wizard's page layouts, each in its page frame with an
//   empty title: "General", "Tunnel Ends", "Service", "Security Profile",
//   "Duration", "Advanced". The stored record fills them once, when the
//   dialog is built.
// - A record that does not load completely (the record, its advanced row or
//   its service missing) is reported and the dialog opens with OK disabled:
//   the tabs not filled would otherwise store their defaults over the
//   stored values.
// - OK checks the ends, the name, the security profile and a static virtual
//   IP address, then hands the tabs to a PolicyAssembler in edit mode, which
//   replaces the record in list 1; on success emits policiesChanged() then
//   newpolicyAdded() and closes. A refusal keeps the dialog open.
// - A tab change or a mouse press on the dialog closes the Tunnel Ends tab's
//   picture pop-up.
//
// The dialog deletes itself when it closes (Qt::WA_DeleteOnClose). GUI
// thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>

class QDialogButtonBox;
class QTabWidget;

namespace corvan::policy_editor {

class AdvancedPolicySettingLayout;
class DlgModernPolicy;
class EncryptionTypeLayout;
class KeyRandomSource;
class PolicyAssembler;
class PolicyDescriptionLayout;
class PolicyPageCreator;
class ServiceTypeLayout;
class TunnelApplyTimeLayout;
class TunnelEndsLayout;

inline constexpr const char* kEditorIcon = ":/Images/ModernPolicies.png";
inline constexpr const char* kTunnelLoadFailedText = "Error on Loading protocols info\n";
inline constexpr const char* kServiceLoadFailedText = "Error on Loading service info\n";
inline constexpr const char* kInvalidVirtualIpText = "The specified IP address is invalid.";

class DlgEditModernPolicy : public QDialog {
    Q_OBJECT
public:
    enum Tab { kGeneralTab = 0, kEndsTab, kServiceTab, kProfileTab, kDurationTab, kAdvancedTab, kTabCount };

    // owner: the modern-policies dialog (the parent widget) whose manager
    // holds the policy. random: where the profile tab draws keys (not
    // owned); null takes the process's generator.
    DlgEditModernPolicy(DlgModernPolicy* owner, int policyId, const QString& policyName,
                        std::uint16_t policyType, KeyRandomSource* random = nullptr);
    ~DlgEditModernPolicy() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The display name of an integrity algorithm: the library's name in
    // upper case, "-MAC" appended unless it is MD5, SHA1, SHA256 or empty.
    static QString integrityAlgorithmText(std::uint32_t id);
    // The display name of an encryption algorithm: "NONE" for the id a
    // profile without encryption is stored with, as the profile list and
    // the new security profile dialog name it.
    static QString encryptionAlgorithmText(std::uint32_t id);
    // The algorithm library's name of an id; empty when it has none.
    static QString algorithmName(std::uint32_t id);

    // Whether every step of the load succeeded (OK is enabled only then).
    bool isLoaded() const { return loaded_; }
    int policyId() const { return policyId_; }
    std::uint16_t policyType() const { return policyType_; }

    QTabWidget* tabWidget() const { return tabs_; }
    QDialogButtonBox* buttonBox() const { return buttons_; }
    PolicyPageCreator* frame(int tab) const { return frames_[tab]; }
    PolicyDescriptionLayout* descriptionLayout() const { return description_; }
    TunnelEndsLayout* endsLayout() const { return ends_; }
    ServiceTypeLayout* serviceLayout() const { return service_; }
    EncryptionTypeLayout* profileLayout() const { return profile_; }
    TunnelApplyTimeLayout* applyTimeLayout() const { return applyTime_; }
    AdvancedPolicySettingLayout* advancedLayout() const { return advanced_; }

signals:
    void policiesChanged();
    void newpolicyAdded();
    void showMessage(QString messageTitle, QString messageText);
    void closeOpenPopupsSig();

public slots:
    void saveEditedPolicyToDB();
    void showMessageBox(QString messageTitle, QString messageText);

private:
    bool loadPolicy();
    bool checkVirtualIp();
    PolicyPageCreator* addTab(QLayout* layout, const QString& title);

    int policyId_;
    std::uint16_t policyType_;
    DlgModernPolicy* owner_;
    bool loaded_ = false;
    QTabWidget* tabs_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    PolicyPageCreator* frames_[kTabCount] = {};
    PolicyDescriptionLayout* description_ = nullptr;
    TunnelEndsLayout* ends_ = nullptr;
    ServiceTypeLayout* service_ = nullptr;
    EncryptionTypeLayout* profile_ = nullptr;
    TunnelApplyTimeLayout* applyTime_ = nullptr;
    AdvancedPolicySettingLayout* advanced_ = nullptr;
    std::unique_ptr<PolicyAssembler> assembler_;
};

// The gateway field's stored number (network byte order) as the number
// with the first octet most significant, the form the ends page reads.
std::uint32_t gatewayHostOrder(std::uint32_t stored);

}  // namespace corvan::policy_editor
