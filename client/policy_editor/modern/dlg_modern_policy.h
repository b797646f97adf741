// DlgModernPolicy: the modal window in which the user views and edits the
// policies kept on the token. It holds the policy list, a colour legend and
// Ok and Cancel. The main window builds one and keeps it.
//
// An opening, step by step:
//   1. showModernPolicies (the menu): logged in, open at once on the
//      session's login object (caller 1); else ask for the PIN
//      (showDlgEnterPIN(1)); the PIN dialog's answer arrives at
//      showModernPolicyDialog(login), caller 3.
//   2. showModernPolicyDialog: a new ModulePolicyManager on the login
//      object, editing enabled for a hardware token only, list 1 then list 0
//      read under the "Reading Module" progress dialog, the list filled, the
//      dialog shown; a caller other than 1 clears the logged-in flag. A
//      list 1 that could not be read completely is reported; what was read
//      is shown.
//   3. Ok with a hardware token and a modified list: the token must be
//      attached; a list 1 that was not read completely is written only when
//      the user agrees to replace the stored list; then list 1 is written
//      under "Writing info to module". A missing token, a refusal or a
//      failed write keeps the dialog open with its manager and the edits, so
//      the user can attach the token and press Ok again, or Cancel.
//   4. Ok or Cancel with a User Security File closes the file once; nothing
//      is written. Closing deletes the manager.
//
// The login object belongs to the main window (which keeps it alive while
// the dialog uses it); the dialog never deletes it. GUI thread only.
#pragma once

#include <QDialog>
#include <QStringList>

#include <memory>

#include "policy/module_policy_manager.h"

class QDialogButtonBox;
class QLabel;

namespace corvan::token {
class LoginType;
}

namespace corvan::policy_editor {

class ModernPoliciesTab;

inline constexpr const char* kModuleProblemText = "There is a problem working with module. Please try again.";
inline constexpr const char* kReplaceUnreadableText =
    "Some of the user policies stored on the module could not be read.\n"
    "Replace all stored user policies with the list shown?";

class DlgModernPolicy : public QDialog {
    Q_OBJECT

public:
    explicit DlgModernPolicy(QWidget* parent = nullptr);
    ~DlgModernPolicy() override;

    // The menu's entry: opens on login when logged in, else asks for a PIN.
    void showModernPolicies(corvan::token::LoginType* login);

    // The manager of the current opening; null while the dialog is closed.
    policy::ModulePolicyManager* policyManager() const { return manager_.get(); }
    ModernPoliciesTab* policyList() const { return list_; }
    // The login object of the current opening; null while closed.
    corvan::token::LoginType* login() const { return login_; }
    bool loggedIn() const { return loggedIn_; }
    QDialogButtonBox* buttonBox() const { return buttons_; }

    // The decimal TunnelIDs of the rows the list shows, kept for the
    // assembler's check that a new TunnelID is free.
    const QStringList& usedTunnelIds() const { return usedTunnelIds_; }
    QStringList& usedTunnelIds() { return usedTunnelIds_; }

Q_SIGNALS:
    void wizardPolicyActionsStatusSig(bool actionsStatus);
    void showDlgEnterPIN(uint dlgCaller);
    void newpolicyAdded();

public Q_SLOTS:
    void onOK();
    void onCancel();
    void changeLoginStatus(bool loginStatus) { loggedIn_ = loginStatus; }
    void showModernPolicyDialog(corvan::token::LoginType* login, uint caller);
    void showModernPolicyDialog(corvan::token::LoginType* login) { showModernPolicyDialog(login, 3); }

private:
    void readModule();
    bool writeModule(policy::ModulePolicyManager::SaveMode mode);
    bool checkModulePresent();
    void showModuleProblem();
    bool isUserSecurityFile() const;
    // Drops the manager and forgets the login object.
    void endOpening();

    std::unique_ptr<policy::ModulePolicyManager> manager_;
    ModernPoliciesTab* list_ = nullptr;
    corvan::token::LoginType* login_ = nullptr;
    bool loggedIn_ = false;
    QDialogButtonBox* buttons_ = nullptr;
    QStringList usedTunnelIds_;
};

}  // namespace corvan::policy_editor
