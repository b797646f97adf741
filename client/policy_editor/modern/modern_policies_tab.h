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
// The actions work on the first selected row, and only on a user's policy
// row: with no selection or a category row selected they do nothing and ask
// nothing. Each change goes to list 1 of the manager, is followed by a
// reload and sets the modified flag, which only the dialog clears. Up and
// Down exchange a row with its neighbour in the same category when both are
// the user's own. Export writes the shown user records to a *.opx file;
// import replaces the shown list and list 1 with a file's records (the
// token is written at the dialog's Ok).
//
// The parent must be a DlgModernPolicy; the tab reaches the manager through
// it at every use and never keeps it (the dialog deletes it at each close).
// GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "client/policy_editor/editors/policy_editors.h"
#include "policy/module_policy_manager.h"
#include "policy/policy_public_struct.h"
#include "policy/policy_repository.h"

class QAction;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvan::ui {
class CommonActionsLayout;
}

namespace corvan::policy_editor {

class DlgModernPolicy;
class H2HPolicyWizard;

// Why an import's user records could not all be written back to the token
// (more than five in one category, a category other than 1 or 2, one ID
// twice); empty when they can.
QString importedUserRecordsFault(const std::vector<policy::PolicyPublicStruct>& records);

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
// A gateway field as stored (network byte order), dotted as the tunnel
// editor shows it.
QString gatewayText(std::uint32_t stored);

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

    // How a row's editor is made (the editors' own factories unless a test
    // puts recorders here). Each returns the dialog built and not shown, or
    // null, in which case nothing opens.
    std::function<QDialog*(DlgModernPolicy*, int, const QString&, unsigned int)> openTunnelEditor =
        makeTunnelPolicyEditor;
    std::function<QDialog*(int, const QString&, DlgModernPolicy*)> openFirewallEditor = makeFirewallPolicyEditor;

    // The last wizard and the last editor of each kind, while they live.
    H2HPolicyWizard* wizard() const;
    QDialog* tunnelEditor() const { return tunnelEditor_; }
    QDialog* firewallEditor() const { return firewallEditor_; }

    // Values of the first selected row and of its neighbours in its
    // category (0 when there is no such row or it is no policy row).
    std::uint32_t selectedPolicyId() const;
    int selectedPolicyOrder() const;
    std::uint32_t abovePolicyId() const;
    int abovePolicyOrder() const;
    std::uint32_t belowPolicyId() const;
    int belowPolicyOrder() const;

    // Writes the shown user records to path; false with the reason in
    // errorText. No user records: no file is created or emptied.
    bool exportToFile(const QString& path, QString& errorText);
    // The export and import file handler; null with `errorText` set when the
    // configuration cannot give it its password.
    policy::Policy_File_Repository* repository(QString& errorText);

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void enableActionsSig(bool actionsStatus);

public Q_SLOTS:
    void FillModernPoliciesTab();
    void disconnectFromDB() {}
    // The filter bar's slot; this list is not filtered.
    void applyFilter(int filterType, QString filterData);
    void changeWizardPolicyActionsStatus(bool actionsStatus);
    void setModifyFlag() { modified_ = true; }

    void showPolicyWizard();
    void showEditPolicy();
    void deletePolicy();
    void disablePolicy();
    void copyPolicy();
    void orderMoveUp();
    void orderMoveDown();
    void ExportModernPolicies();
    void ImportFromFileSlot();

private:
    QTreeWidgetItem* categoryFor(std::uint16_t applyTime) const;
    // The first selected row when it is a policy row, else null.
    QTreeWidgetItem* actionRow() const;
    // The row above or below within its category: the category row itself
    // above the first row, null below the last.
    static QTreeWidgetItem* rowAbove(QTreeWidgetItem* row);
    static QTreeWidgetItem* rowBelow(QTreeWidgetItem* row);
    bool confirm(const QString& title);
    void swapWith(QTreeWidgetItem* row, QTreeWidgetItem* other);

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

    // Made at the first export or import, under the configured envelope
    // password: a configuration without one fails that action, not the tab.
    std::unique_ptr<policy::Policy_File_Repository> repository_;
    QPointer<H2HPolicyWizard> wizard_;
    QPointer<QDialog> tunnelEditor_;
    QPointer<QDialog> firewallEditor_;
};

}  // namespace corvan::policy_editor
