// ModernPoliciesTab: the policy list inside the modern-policies dialog. One
// tree shows every policy the client knows of, grouped under four category
// rows by ApplyTime (3 server authenticated down to 0 system):
//
//   1. loadAllPolicies: list 0 (server-sent) and list 1 (the user's) of the
//      dialog's current manager, then the system policies of
//      ModernPolicy.ini, sorted by ApplyTime, highest first; equal
//      ApplyTimes keep that order (stable sort).
//   2. fillTree: one row per record (name, service, security profile, ends,
//      order, TunnelID; picture, colours and policy-picture tooltip). A
//      category row enters the tree with its first row, so empty categories
//      do not show. A record of another ApplyTime gets a row that belongs to
//      no tree and is freed. Only user records (UserServerType 1) are
//      selectable; the others are disabled rows.
//   3. The user records of the fill, in row order, become the manager's
//      list 1: after a fill the list holds exactly what the user sees.
//
// Every TunnelID of a fill is appended to the dialog's used-TunnelID list,
// which only FillModernPoliciesTab clears.
//
// The parent must be a DlgModernPolicy; the tab reaches the manager through
// it at every use and never keeps it (the dialog deletes it at each close).
// GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "policy/module_policy_manager.h"
#include "policy/policy_public_struct.h"

class QAction;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvan::ui {
class CommonActionsLayout;
}

namespace corvan::policy_editor {

class DlgModernPolicy;

// The tree's columns.
enum ModernPolicyColumn {
    kColumnName = 0,
    kColumnService = 1,
    kColumnSecurityProfile = 2,
    kColumnSource = 3,
    kColumnDestination = 4,
    kColumnDescription = 5,
    kColumnOrder = 6,
    kColumnTunnelId = 7,
    kColumnAssignments = 8,
    kColumnCount = 9,
};

// The texts of one record's cells, without widgets (the fill's steps 3, 4).
// The service before its display name: the protocol's name, and ":" with
// the destination port unless that starts with the character '0'.
QString policyServiceText(const policy::PolicyPublicStruct& record);
// The picture of a service display name (compared in upper case).
QString servicePicture(const QString& displayName);
// "INTEGRITY/ENCRYPTION" from the algorithm library's names; empty when
// neither id names a registered algorithm.
QString securityProfileText(const policy::PolicyPublicStruct& record);
// A gateway address whose first octet is the most significant byte, dotted.
QString gatewayText(std::uint32_t value);

class ModernPoliciesTab : public QWidget {
    Q_OBJECT

public:
    explicit ModernPoliciesTab(QWidget* parent);
    ~ModernPoliciesTab() override;

    std::vector<policy::PolicyPublicStruct> loadAllPolicies();
    void fillTree(std::vector<policy::PolicyPublicStruct> records);
    std::vector<policy::PolicyPublicStruct> shownUserPolicies() const { return shownUser_; }
    // Writes list 1 of the current manager (both token files); false when
    // the dialog has no manager or a write failed.
    bool saveToModule(policy::ModulePolicyManager::SaveMode mode = policy::ModulePolicyManager::SaveMode::kKeepUnread);

    bool isModified() const { return modified_; }
    // The dialog starts every opening, and ends every successful write, with
    // an unmodified list.
    void clearModifyFlag() { modified_ = false; }

    // The policy-picture tooltip of a record (small pictures).
    QString policyToolTip(const policy::PolicyPublicStruct& record) const;
    // Whether the item is one of the four category rows.
    bool isCategoryRow(const QTreeWidgetItem* item) const;

    QTreeWidget* tree() const { return tree_; }
    ui::CommonActionsLayout* actionButtons() const { return actions_; }
    QPushButton* importButton() const { return importButton_; }
    QPushButton* exportButton() const { return exportButton_; }
    QPushButton* upButton() const { return upButton_; }
    QPushButton* downButton() const { return downButton_; }
    QAction* addAction() const { return addAct_; }
    QAction* editAction() const { return editAct_; }
    QAction* deleteAction() const { return deleteAct_; }
    QAction* enableAction() const { return enableAct_; }
    QAction* copyAction() const { return copyAct_; }

Q_SIGNALS:
    void enableActionsSig(bool actionsStatus);

public Q_SLOTS:
    void FillModernPoliciesTab();
    void disconnectFromDB() {}
    // The filter bar's slot; this list is not filtered.
    void applyFilter(int filterType, QString filterData);
    void changeWizardPolicyActionsStatus(bool actionsStatus);
    void setModifyFlag() { modified_ = true; }

private:
    QTreeWidgetItem* categoryFor(std::uint16_t applyTime) const;

    DlgModernPolicy* owner_;
    bool modified_ = false;
    std::vector<policy::PolicyPublicStruct> shownUser_;

    QTreeWidget* tree_ = nullptr;
    ui::CommonActionsLayout* actions_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QPushButton* upButton_ = nullptr;
    QPushButton* downButton_ = nullptr;
    QAction* addAct_ = nullptr;
    QAction* editAct_ = nullptr;
    QAction* deleteAct_ = nullptr;
    QAction* enableAct_ = nullptr;
    QAction* copyAct_ = nullptr;
    // Index 0..3 by ApplyTime; owned by the tree once they hold a row.
    QTreeWidgetItem* categories_[4] = {};
};

}  // namespace corvan::policy_editor
