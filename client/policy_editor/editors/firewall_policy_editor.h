// EditmodernFirewallPolicy: the dialog in which the user changes a stored
// firewall policy of the user list (list 1) of the modern-policies
// dialog's manager.
//
// - Three tabs over the wizard's page layouts, each in its page frame with
//   an empty title: "General" (name, "Policy is disabled"), "Service" (the
//   service list and the firewall service row with its source, direction
//   and destination choosers) and "Duration". The stored record fills them
//   once, when the dialog is built.
// - A record that does not load completely is reported and the dialog opens
//   with OK disabled, so the tabs not filled cannot store their defaults.
// - OK checks the Service tab, then the name, and hands the pages to a new
//   PolicyAssembler (the previous one released) in edit mode, which
//   replaces the record in list 1; on success emits policiesChanged() then
//   newpolicyAdded() and closes. A refusal keeps the dialog open.
// - A tab change or a mouse press on the dialog or on the Service tab
//   closes the choosers' pop-ups.
//
// The dialog deletes itself when it closes (Qt::WA_DeleteOnClose). GUI
// thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QDialogButtonBox;
class QTabWidget;
class QVBoxLayout;

namespace corvan::policy_editor {

class DlgModernPolicy;
class PolicyAssembler;
class PolicyDescriptionLayout;
class PolicyPageCreator;
class ServiceTypeLayout;
class TunnelApplyTimeLayout;

inline constexpr const char* kFirewallLoadFailedText = "Error on Loading protocols info:\n";

class EditmodernFirewallPolicy : public QDialog {
    Q_OBJECT
public:
    enum Tab { kGeneralTab = 0, kServiceTab, kDurationTab, kTabCount };

    // parent: the modern-policies dialog whose manager holds the policy.
    EditmodernFirewallPolicy(int policyId, const QString& policyName, DlgModernPolicy* parent);
    ~EditmodernFirewallPolicy() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    bool isLoaded() const { return loaded_; }
    int policyId() const { return policyId_; }
    QTabWidget* tabWidget() const { return tabWidget_; }
    QDialogButtonBox* buttonBox() const { return buttonBox_; }
    PolicyPageCreator* frame(int tab) const { return frames_[tab]; }
    PolicyDescriptionLayout* descriptionLayout() const { return description_; }
    ServiceTypeLayout* serviceLayout() const { return service_; }
    TunnelApplyTimeLayout* applyTimeLayout() const { return applyTime_; }
    PolicyAssembler* assembler() const { return assembler_.get(); }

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
    void addTab(QLayout* layout, const QString& title);

    int policyId_;
    QString policyName_;
    QTabWidget* tabWidget_ = nullptr;
    QVBoxLayout* mainLayout_ = nullptr;
    QDialogButtonBox* buttonBox_ = nullptr;
    DlgModernPolicy* owner_;
    bool loaded_ = false;
    std::unique_ptr<PolicyAssembler> assembler_;
    PolicyPageCreator* frames_[kTabCount] = {};
    PolicyDescriptionLayout* description_ = nullptr;
    ServiceTypeLayout* service_ = nullptr;
    TunnelApplyTimeLayout* applyTime_ = nullptr;
};

}  // namespace corvan::policy_editor
