#include "client/policy_editor/modern/dlg_modern_policy.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpacerItem>

#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"
#include "client/ui/widgets/fit.h"
#include "token/login_type.h"

namespace corvan::policy_editor {

namespace {

QLabel* swatch(const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(15, 15);
    label->setFrameShape(QFrame::Box);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setBrush(QPalette::Active, QPalette::Window, QBrush(colour));
    palette.setBrush(QPalette::Inactive, QPalette::Window, QBrush(colour));
    label->setPalette(palette);
    return label;
}

// A progress dialog over the dialog, as both token steps show it.
void prepareProgress(QProgressDialog& progress, const QString& title) {
    ui::CommonTools::initProgressDialog(&progress, 0, 100);
    progress.setWindowTitle(title);
    progress.setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint);
    // It only shows the step; it never cancels the token operation.
    progress.setCancelButton(nullptr);
}

}  // namespace

DlgModernPolicy::DlgModernPolicy(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint) {
    setWindowTitle(QStringLiteral("Modern Policies"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/ModernPolicies.png")));
    setModal(true);

    auto* grid = new QGridLayout(this);
    list_ = new ModernPoliciesTab(this);
    grid->addWidget(list_, 0, 0);

    auto* legend = new QHBoxLayout();
    legend->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    legend->addWidget(new QLabel(QStringLiteral("Host-Host Tunnel: "), this));
    legend->addWidget(swatch(QColor(225, 255, 170), this));
    legend->addWidget(new QLabel(QStringLiteral("Host Firewall Policy:"), this));
    legend->addWidget(swatch(QColor(255, 255, 200), this));
    legend->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    grid->addLayout(legend, 1, 0);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttons_->button(QDialogButtonBox::Ok)->setDefault(true);
    grid->addWidget(buttons_, 2, 0);

    // 600 x 500 at the least; wider when the list's columns need it.
    ui::fit::growToFit(this, QSize(600, 500), true);

    connect(buttons_, &QDialogButtonBox::accepted, this, &DlgModernPolicy::onOK);
    connect(buttons_, &QDialogButtonBox::rejected, this, &DlgModernPolicy::onCancel);
    connect(this, &QDialog::rejected, this, &DlgModernPolicy::onCancel);
    connect(this, &DlgModernPolicy::wizardPolicyActionsStatusSig, list_,
            &ModernPoliciesTab::changeWizardPolicyActionsStatus);
    connect(this, &DlgModernPolicy::newpolicyAdded, list_, &ModernPoliciesTab::FillModernPoliciesTab);
}

DlgModernPolicy::~DlgModernPolicy() {
    // The list goes before the manager it reads from.
    delete list_;
    list_ = nullptr;
}

void DlgModernPolicy::showModernPolicies(token::LoginType* login) {
    if (loggedIn_) {
        showModernPolicyDialog(login, 1);
    } else {
        Q_EMIT showDlgEnterPIN(1);
    }
}

bool DlgModernPolicy::isUserSecurityFile() const {
    return login_ != nullptr && login_->GetType() == token::kKindUSF;
}

void DlgModernPolicy::showModernPolicyDialog(token::LoginType* login, uint caller) {
    // Without a login object there is no module to show.
    if (login == nullptr) return;
    login_ = login;
    manager_ = std::make_unique<policy::ModulePolicyManager>(login);
    list_->clearModifyFlag();

    Q_EMIT wizardPolicyActionsStatusSig(login->GetType() != token::kKindUSF);
    readModule();
    Q_EMIT newpolicyAdded();
    show();

    // What could be read is shown; a user list that could not be read
    // completely is reported, and Ok will not write over it unasked.
    if (manager_->loadState(policy::ModulePolicyManager::kUserList) ==
        policy::ModulePolicyManager::LoadState::kFailed)
        showModuleProblem();

    if (caller != 1) loggedIn_ = false;
}

void DlgModernPolicy::readModule() {
    QProgressDialog progress(this);
    prepareProgress(progress, QStringLiteral("Reading Module"));
    progress.show();
    progress.setValue(10);
    manager_->loadList(policy::ModulePolicyManager::kUserList);
    progress.setValue(40);
    manager_->loadList(policy::ModulePolicyManager::kServerList);
    progress.hide();
}

bool DlgModernPolicy::writeModule(policy::ModulePolicyManager::SaveMode mode) {
    QProgressDialog progress(this);
    prepareProgress(progress, QStringLiteral("Writing info to module"));
    progress.show();
    progress.setValue(40);
    const bool written = list_->saveToModule(mode);
    progress.hide();
    if (!written) showModuleProblem();
    return written;
}

bool DlgModernPolicy::checkModulePresent() {
    if (login_ != nullptr && login_->GetModuleCount() > 0) return true;
    showModuleProblem();
    return false;
}

void DlgModernPolicy::showModuleProblem() {
    ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"), QString::fromLatin1(kModuleProblemText));
}

void DlgModernPolicy::onOK() {
    if (manager_ == nullptr) return;
    if (isUserSecurityFile()) {
        login_->CloseDevice();
    } else if (list_->isModified()) {
        // Each refusal keeps the dialog open with its manager and the edits.
        if (!checkModulePresent()) return;
        auto mode = policy::ModulePolicyManager::SaveMode::kKeepUnread;
        if (manager_->loadState(policy::ModulePolicyManager::kUserList) ==
            policy::ModulePolicyManager::LoadState::kFailed) {
            ui::Message question;
            question.kind = ui::MessageKind::Question;
            question.title = QStringLiteral("Replace Policies");
            question.text = QString::fromLatin1(kReplaceUnreadableText);
            question.buttons = QMessageBox::Yes | QMessageBox::No;
            question.defaultButton = QMessageBox::No;
            if (ui::notifier().ask(this, question) != QMessageBox::Yes) return;
            mode = policy::ModulePolicyManager::SaveMode::kReplaceUnreadable;
        }
        if (!writeModule(mode)) return;
        list_->clearModifyFlag();
    }
    endOpening();
    close();
}

void DlgModernPolicy::onCancel() {
    // Cancel, Esc, the close button and the closing that Ok and Cancel make
    // all arrive here; only the first of them ends the opening.
    if (manager_ != nullptr) {
        if (isUserSecurityFile()) login_->CloseDevice();
        endOpening();
    }
    close();
}

void DlgModernPolicy::endOpening() {
    manager_.reset();
    login_ = nullptr;
}

}  // namespace corvan::policy_editor
