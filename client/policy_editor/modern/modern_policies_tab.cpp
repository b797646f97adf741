#include "client/policy_editor/modern/modern_policies_tab.h"

#include <QAction>
#include <QBrush>
#include <QColor>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "client/policy_editor/editors/tunnel_policy_editor.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "client/policy_editor/wizard/policy_wizard.h"
#include "client/ui/seams/file_chooser.h"
#include "common/settings.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/fit.h"
#include "client/ui/widgets/common_actions.h"
#include "common/common_tools.h"
#include "crypto/crlib.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

using policy::PolicyPublicStruct;

QString fromField(const char* field, int width) { return QString::fromStdString(policy::charsToQString(field, width)); }

template <std::size_t N>
QString fromField(const char (&field)[N]) {
    return fromField(field, static_cast<int>(N));
}

// The category rows by ApplyTime: text (with the row count for %1) and picture.
struct Category {
    const char* text;
    const char* picture;
};
constexpr std::array<Category, 4> kCategories = {{
    {"System Policies(Lowest priority): [%1]", ":/Images/AlwaysOn.png"},
    {"Module Attached Policies: [%1]", ":/Images/TokenExist.png"},
    {"Module Authenticated Policies: [%1]", ":/Images/TokenLogin.png"},
    {"Server Authenticated Policies(Highest priority): [%1]", ":/Images/online.png"},
}};

// Service display names and their pictures; anything else is a custom service.
struct ServicePicture {
    const char* name;
    const char* picture;
};
constexpr ServicePicture kServicePictures[] = {
    {"ANY", ":/Images/AnyService.png"}, {"ICMP", ":/Images/Ping.png"},   {"HTTP", ":/Images/HTTP.png"},
    {"HTTPS", ":/Images/HTTPS.png"},    {"SSH", ":/Images/SSH.png"},     {"DNS", ":/Images/DnsService.png"},
    {"RDP", ":/Images/RDP.png"},        {"MS-SQL", ":/Images/SQL.png"},  {"VNC", ":/Images/VNC.png"},
    {"SYSLOG", ":/Images/Syslog.png"},
};

const QColor kDisabledText(208, 208, 208);
const QColor kTunnelBackground(232, 255, 202);
const QColor kFirewallBackground(255, 255, 232);

// The columns that carry the tooltip, the grey text of a disabled policy
// (all but column 0) and the background.
constexpr int kPaintedColumns[] = {kColumnName, kColumnService, kColumnSource,
                                   kColumnDestination, kColumnDescription, kColumnTunnelId};

QString algorithmName(std::uint32_t id) {
    char name[32] = {};
    if (crypto::crlib_algorithm_name(static_cast<std::int32_t>(id), name) != crypto::CRLIB_OK) return QString();
    return QString::fromLatin1(name, static_cast<int>(qstrnlen(name, sizeof name)));
}

QPushButton* flatImageButton(const QString& picture, const QString& toolTip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setFixedSize(24, 24);
    button->setIcon(QIcon(picture));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(toolTip);
    return button;
}

// The repository's reasons travel in zeroed byte buffers of this size.
constexpr std::size_t kReasonBufferSize = 1024;

QString reasonText(const std::array<char, kReasonBufferSize>& buffer) {
    return QString::fromLocal8Bit(buffer.data(), static_cast<int>(qstrnlen(buffer.data(), buffer.size())));
}

// The path as the NUL-terminated UTF-16 the repository takes.
const char16_t* widePath(const QString& path) { return reinterpret_cast<const char16_t*>(path.utf16()); }

// The folder the file dialogs start in.
QString startFolder() { return QDir::homePath(); }

}  // namespace

QString importedUserRecordsFault(const std::vector<PolicyPublicStruct>& records) {
    std::map<std::uint16_t, int> perCategory;
    std::set<std::uint32_t> ids;
    for (const PolicyPublicStruct& record : records) {
        if (record.UserServerType != 1) continue;
        if (record.ApplyTime != 1 && record.ApplyTime != 2) return QString::fromLatin1(policy::kImportCorrupted);
        if (++perCategory[record.ApplyTime] > static_cast<int>(policy::ModulePolicyManager::kMaxPerApplyTime))
            return QString::fromLatin1(policy::kImportCorrupted);
        if (!ids.insert(record.ID).second) return QString::fromLatin1(policy::kImportCorrupted);
    }
    return QString();
}

QString policyServiceText(const PolicyPublicStruct& record) {
    QString text = QString::fromStdString(common::CommonTools::protocolName(record.ProtocolType));
    if (record.DestinationPrt[0] != '0') text += QLatin1Char(':') + fromField(record.DestinationPrt);
    return text;
}

QString servicePicture(const QString& displayName) {
    const QString upper = displayName.toUpper();
    for (const ServicePicture& entry : kServicePictures)
        if (upper == QLatin1String(entry.name)) return QString::fromLatin1(entry.picture);
    return QStringLiteral(":/Images/CustomService.png");
}

QString securityProfileText(const PolicyPublicStruct& record) {
    QString integrity = algorithmName(record.integrityAlgorithm).toUpper();
    if (!integrity.isEmpty() && integrity != QLatin1String("MD5") && integrity != QLatin1String("SHA1") &&
        integrity != QLatin1String("SHA256"))
        integrity += QLatin1String("-MAC");
    const QString text = integrity + QLatin1Char('/') + algorithmName(record.EncryptionAlgorithm);
    return text == QLatin1String("/") ? QString() : text.toUpper();
}

QString gatewayText(std::uint32_t stored) {
    const policy::PolicyWizardCommon common;
    return QString::fromStdString(common.endPointDisplayText(std::to_string(gatewayHostOrder(stored)), 2));
}

ModernPoliciesTab::ModernPoliciesTab(QWidget* parent)
    : QWidget(parent), owner_(qobject_cast<DlgModernPolicy*>(parent)) {
    Q_ASSERT(owner_ != nullptr);

    auto* grid = new QGridLayout(this);
    auto* top = new QGridLayout();

    auto* actionsBox = new QGroupBox(QStringLiteral("Actions"), this);
    auto* actionsRow = new QHBoxLayout(actionsBox);
    actions_ = new ui::CommonActionsLayout();
    actionsRow->addLayout(actions_);
    importButton_ = flatImageButton(QStringLiteral(":/Images/import.png"), QStringLiteral("Import from file"), actionsBox);
    exportButton_ = flatImageButton(QStringLiteral(":/Images/export.png"), QStringLiteral("Export to file"), actionsBox);
    actionsRow->addWidget(importButton_);
    actionsRow->addWidget(exportButton_);
    top->addWidget(actionsBox, 0, 0, 1, 2);

    auto* descriptionBox = new QGroupBox(QStringLiteral("Description"), this);
    auto* descriptionRow = new QHBoxLayout(descriptionBox);
    auto* infoPicture = new QLabel(descriptionBox);
    infoPicture->setFixedSize(24, 24);
    infoPicture->setPixmap(QPixmap(QStringLiteral(":/Images/info.png")));
    infoPicture->setScaledContents(true);
    auto* descriptionText = new QLabel(
        QStringLiteral("These policies are applicable in networks with steady IP addresses like LANs and internet "
                       "hosts with a dedicated IP address."),
        descriptionBox);
    descriptionText->setWordWrap(true);
    descriptionRow->addWidget(infoPicture);
    descriptionRow->addWidget(descriptionText);
    top->addWidget(descriptionBox, 0, 2, 1, 3);
    grid->addLayout(top, 0, 0, 1, 2);

    tree_ = new QTreeWidget(this);
    grid->addWidget(tree_, 1, 0);

    auto* sideBox = new QGroupBox(this);
    auto* side = new QVBoxLayout(sideBox);
    upButton_ = new QPushButton(QString(), sideBox);
    upButton_->setIcon(QIcon(QStringLiteral(":/Images/top.png")));
    upButton_->setMinimumHeight(40);
    downButton_ = new QPushButton(QString(), sideBox);
    downButton_->setIcon(QIcon(QStringLiteral(":/Images/bottom.png")));
    downButton_->setMinimumHeight(40);
    side->addWidget(upButton_);
    side->addWidget(downButton_);
    side->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
    grid->addWidget(sideBox, 1, 1);

    addAct_ = new QAction(QIcon(QStringLiteral(":/Images/add.png")), QStringLiteral("Add..."), this);
    editAct_ = new QAction(QIcon(QStringLiteral(":/Images/edit.png")), QStringLiteral("Edit..."), this);
    deleteAct_ = new QAction(QIcon(QStringLiteral(":/Images/delete.png")), QStringLiteral("Delete"), this);
    enableAct_ = new QAction(QIcon(QStringLiteral(":/Images/ModernPolicies_Status.png")),
                             QStringLiteral("Enable/Disable"), this);
    copyAct_ = new QAction(QIcon(QStringLiteral(":/Images/copy.png")), QStringLiteral("Copy Policy"), this);
    tree_->addActions({addAct_, editAct_, deleteAct_, enableAct_, copyAct_});

    tree_->setColumnCount(kColumnCount);
    tree_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Service"), QStringLiteral("Security Profile"),
                            QStringLiteral("Source"), QStringLiteral("Destination"), QStringLiteral("Description"),
                            QStringLiteral("Order"), QStringLiteral("TID"), QStringLiteral("Assignments")});
    tree_->setColumnWidth(kColumnName, 180);
    tree_->setColumnWidth(kColumnService, 85);
    tree_->setColumnWidth(kColumnSource, 85);
    tree_->setColumnWidth(kColumnDestination, 85);
    tree_->setColumnWidth(kColumnOrder, 0);
    tree_->setColumnWidth(kColumnTunnelId, 50);
    for (int hidden : {kColumnAssignments, kColumnDescription, kColumnSecurityProfile, kColumnOrder})
        tree_->setColumnHidden(hidden, true);
    tree_->setIconSize(QSize(36, 36));
    tree_->setContextMenuPolicy(Qt::ActionsContextMenu);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The widths above are the least; each column grows to its texts, the
    // name column takes what is left, and the tree (with its dialog) widens
    // to show every column whole.
    ui::fit::fitColumns(tree_->header(), kColumnName);
    ui::fit::fitWidthToColumns(tree_);
    connect(tree_, &QTreeView::expanded, this, [this] { ui::fit::fitWidthToColumns(tree_); });

    connect(actions_, &ui::CommonActionsLayout::addBtnClickedSig, this, &ModernPoliciesTab::showPolicyWizard);
    connect(addAct_, &QAction::triggered, this, &ModernPoliciesTab::showPolicyWizard);
    connect(actions_, &ui::CommonActionsLayout::editBtnClickedSig, this, &ModernPoliciesTab::showEditPolicy);
    connect(actions_, &ui::CommonActionsLayout::deleteBtnClickedSig, this, &ModernPoliciesTab::deletePolicy);
    connect(editAct_, &QAction::triggered, this, &ModernPoliciesTab::showEditPolicy);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, &ModernPoliciesTab::showEditPolicy);
    connect(deleteAct_, &QAction::triggered, this, &ModernPoliciesTab::deletePolicy);
    connect(enableAct_, &QAction::triggered, this, &ModernPoliciesTab::disablePolicy);
    connect(copyAct_, &QAction::triggered, this, &ModernPoliciesTab::copyPolicy);
    connect(upButton_, &QPushButton::clicked, this, &ModernPoliciesTab::orderMoveUp);
    connect(downButton_, &QPushButton::clicked, this, &ModernPoliciesTab::orderMoveDown);
    connect(this, &ModernPoliciesTab::enableActionsSig, actions_, &ui::CommonActionsLayout::enableActions);
    connect(exportButton_, &QPushButton::clicked, this, &ModernPoliciesTab::ExportModernPolicies);
    connect(importButton_, &QPushButton::clicked, this, &ModernPoliciesTab::ImportFromFileSlot);

    tree_->installEventFilter(this);
    tree_->viewport()->installEventFilter(this);
}

ModernPoliciesTab::~ModernPoliciesTab() {
    delete wizard_;
    delete tunnelEditor_;
    delete firewallEditor_;
    // Category rows that never entered the tree are the tab's own.
    for (QTreeWidgetItem*& category : categories_) {
        if (category != nullptr && category->treeWidget() == nullptr) delete category;
        category = nullptr;
    }
}

void ModernPoliciesTab::applyFilter(int /*filterType*/, QString /*filterData*/) {}

void ModernPoliciesTab::changeWizardPolicyActionsStatus(bool actionsStatus) {
    Q_EMIT enableActionsSig(actionsStatus);
    for (QPushButton* button : {exportButton_, importButton_, upButton_, downButton_})
        button->setEnabled(actionsStatus);
    tree_->setContextMenuPolicy(actionsStatus ? Qt::ActionsContextMenu : Qt::NoContextMenu);
}

void ModernPoliciesTab::FillModernPoliciesTab() {
    owner_->usedTunnelIds().clear();
    fillTree(loadAllPolicies());
    tree_->expandAll();
    ui::fit::fitWidthToColumns(tree_);
}

std::vector<PolicyPublicStruct> ModernPoliciesTab::loadAllPolicies() {
    std::vector<PolicyPublicStruct> all;
    if (policy::ModulePolicyManager* manager = owner_->policyManager()) {
        all = manager->getServerPolicies();
        const auto user = manager->getUserPolicies();
        all.insert(all.end(), user.begin(), user.end());
    }
    {
        policy::ModernPolicyIniStore store;
        const auto system = store.readAll();
        all.insert(all.end(), system.begin(), system.end());
    }
    std::stable_sort(all.begin(), all.end(), [](const PolicyPublicStruct& a, const PolicyPublicStruct& b) {
        return a.ApplyTime > b.ApplyTime;
    });
    return all;
}

QTreeWidgetItem* ModernPoliciesTab::categoryFor(std::uint16_t applyTime) const {
    return applyTime < kCategories.size() ? categories_[applyTime] : nullptr;
}

bool ModernPoliciesTab::isCategoryRow(const QTreeWidgetItem* item) const {
    return item != nullptr && std::find(std::begin(categories_), std::end(categories_), item) != std::end(categories_);
}

QString ModernPoliciesTab::policyToolTip(const PolicyPublicStruct& record) const {
    const policy::PolicyWizardCommon text;
    const PolicySchemaCreator small(0);
    const QString source = QString::fromStdString(
        text.endPointDisplayText(policy::charsToQString(record.sourceTunnelValue), record.sourceTunnelType));
    const QString destination = QString::fromStdString(text.endPointDisplayText(
        policy::charsToQString(record.DestinationTunnelValue), record.DestinationTunnelType));
    const QString service =
        QString::fromStdString(text.serviceDisplayName(policyServiceText(record).toStdString()));
    return small.createSchema(record.sourceTunnelType, source, record.DestinationTunnelType, destination,
                              record.DirectionType, service, record.PolicyType,
                              gatewayText(record.detSourceTunnelValue), gatewayText(record.detDestinationTunnelValue));
}

void ModernPoliciesTab::fillTree(std::vector<PolicyPublicStruct> records) {
    // Step 1: a clean tree, new category rows, no shown user records.
    for (QTreeWidgetItem*& category : categories_) {
        if (category != nullptr && category->treeWidget() == nullptr) delete category;
        category = nullptr;
    }
    tree_->clear();
    QFont bold = tree_->font();
    bold.setBold(true);
    for (std::size_t i = 0; i < kCategories.size(); ++i) {
        categories_[i] = new QTreeWidgetItem();
        categories_[i]->setIcon(kColumnName, QIcon(QString::fromLatin1(kCategories[i].picture)));
        categories_[i]->setFont(kColumnName, bold);
    }
    shownUser_.clear();

    const policy::PolicyWizardCommon text;
    for (const PolicyPublicStruct& record : records) {
        // Step 2.1: the row joins its category, which enters the tree with
        // its first row; a record of another ApplyTime is not shown.
        QTreeWidgetItem* category = categoryFor(record.ApplyTime);
        auto* row = new QTreeWidgetItem();
        if (category != nullptr) {
            if (category->treeWidget() == nullptr) tree_->addTopLevelItem(category);
            category->addChild(row);
        }

        // Step 2.2: name, status picture, ID.
        row->setText(kColumnName, fromField(record.Name));
        row->setIcon(kColumnName, QIcon(record.Enablity != 0 ? QStringLiteral(":/Images/16x16/ok.png")
                                                              : QStringLiteral(":/Images/16x16/cancle.png")));
        row->setData(kColumnName, Qt::UserRole, QVariant::fromValue<qint64>(record.ID));

        // Step 2.3: the service by its display name, with its picture.
        const QString service =
            QString::fromStdString(text.serviceDisplayName(policyServiceText(record).toStdString()));
        row->setText(kColumnService, service);
        row->setIcon(kColumnService, QIcon(servicePicture(service)));
        row->setData(kColumnService, Qt::UserRole, static_cast<int>(record.PolicyType));

        // Steps 2.4 to 2.7.
        row->setText(kColumnSecurityProfile, securityProfileText(record));
        row->setText(kColumnOrder, QString::number(record.PolicyOrder));
        row->setText(kColumnSource, QString::fromStdString(text.endPointDisplayText(
                                        policy::charsToQString(record.sourceTunnelValue), record.sourceTunnelType)));
        row->setText(kColumnDestination,
                     QString::fromStdString(text.endPointDisplayText(policy::charsToQString(record.DestinationTunnelValue),
                                                                     record.DestinationTunnelType)));
        row->setText(kColumnTunnelId, record.TunnelID == 0 ? QString() : QString::number(record.TunnelID));
        owner_->usedTunnelIds().append(QString::number(record.TunnelID));

        // Steps 2.8 to 2.10: tooltip, grey text of a disabled policy, background.
        const QString toolTip = policyToolTip(record);
        const bool tunnel = record.PolicyType == policy::kPolicyHostToHost ||
                            record.PolicyType == policy::kPolicySubnetToSubnet;
        const QBrush background(tunnel ? kTunnelBackground : kFirewallBackground, Qt::SolidPattern);
        for (int column : kPaintedColumns) {
            row->setToolTip(column, toolTip);
            if (record.Enablity == 0 && column != kColumnName) row->setForeground(column, QBrush(kDisabledText));
            row->setBackground(column, background);
        }

        // Step 2.11: only the user's own records can be selected.
        if (record.UserServerType == 1) {
            shownUser_.push_back(record);
        } else {
            row->setDisabled(true);
            row->setFlags(row->flags() & ~Qt::ItemIsSelectable);
        }
        if (row->treeWidget() == nullptr && row->parent() == nullptr) delete row;
    }

    // Step 3: the user's list is what the user sees.
    if (policy::ModulePolicyManager* manager = owner_->policyManager()) manager->setUserPolicies(shownUser_);

    // Step 4: the category texts with their counts; categories that stayed
    // empty never entered the tree and go now.
    for (std::size_t i = 0; i < kCategories.size(); ++i) {
        categories_[i]->setText(kColumnName,
                                QString::fromLatin1(kCategories[i].text).arg(categories_[i]->childCount()));
        if (categories_[i]->treeWidget() == nullptr) {
            delete categories_[i];
            categories_[i] = nullptr;
        }
    }
    ui::fit::fitWidthToColumns(tree_);
}

QTreeWidgetItem* ModernPoliciesTab::actionRow() const {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty()) return nullptr;
    QTreeWidgetItem* row = selected.front();
    if (isCategoryRow(row) || row->childCount() > 0) return nullptr;
    return row;
}

QTreeWidgetItem* ModernPoliciesTab::rowAbove(QTreeWidgetItem* row) {
    QTreeWidgetItem* category = row != nullptr ? row->parent() : nullptr;
    if (category == nullptr) return nullptr;
    const int index = category->indexOfChild(row);
    return index > 0 ? category->child(index - 1) : category;
}

QTreeWidgetItem* ModernPoliciesTab::rowBelow(QTreeWidgetItem* row) {
    QTreeWidgetItem* category = row != nullptr ? row->parent() : nullptr;
    if (category == nullptr) return nullptr;
    const int index = category->indexOfChild(row);
    return index + 1 < category->childCount() ? category->child(index + 1) : nullptr;
}

namespace {

std::uint32_t rowId(const QTreeWidgetItem* row) {
    return row != nullptr ? static_cast<std::uint32_t>(row->data(kColumnName, Qt::UserRole).toLongLong()) : 0;
}

int rowOrder(const QTreeWidgetItem* row) { return row != nullptr ? row->text(kColumnOrder).toInt() : 0; }

}  // namespace

std::uint32_t ModernPoliciesTab::selectedPolicyId() const { return rowId(actionRow()); }
int ModernPoliciesTab::selectedPolicyOrder() const { return rowOrder(actionRow()); }
std::uint32_t ModernPoliciesTab::abovePolicyId() const { return rowId(rowAbove(actionRow())); }
int ModernPoliciesTab::abovePolicyOrder() const { return rowOrder(rowAbove(actionRow())); }
std::uint32_t ModernPoliciesTab::belowPolicyId() const { return rowId(rowBelow(actionRow())); }
int ModernPoliciesTab::belowPolicyOrder() const { return rowOrder(rowBelow(actionRow())); }

bool ModernPoliciesTab::confirm(const QString& title) {
    return ui::notify(this, ui::MessageKind::Question, title, QStringLiteral("Are you sure?"),
                      QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

H2HPolicyWizard* ModernPoliciesTab::wizard() const { return wizard_; }

void ModernPoliciesTab::showPolicyWizard() {
    delete wizard_;
    auto* wizard = new H2HPolicyWizard(owner_);
    wizard_ = wizard;
    connect(wizard, &H2HPolicyWizard::newpolicyAdded, this, &ModernPoliciesTab::FillModernPoliciesTab);
    connect(wizard, &H2HPolicyWizard::policiesChanged, this, &ModernPoliciesTab::setModifyFlag);
    wizard->exec();
}

void ModernPoliciesTab::showEditPolicy() {
    QTreeWidgetItem* row = actionRow();
    if (row == nullptr) return;
    const int id = static_cast<int>(rowId(row));
    const QString name = row->text(kColumnName);
    const auto policyType = row->data(kColumnService, Qt::UserRole).toUInt();

    const bool firewall = policyType == policy::kPolicyFirewall;
    QDialog* editor = firewall ? (openFirewallEditor ? openFirewallEditor(id, name, owner_) : nullptr)
                               : (openTunnelEditor ? openTunnelEditor(owner_, id, name, policyType) : nullptr);
    if (editor == nullptr) return;
    // Only the last editor of each kind is kept; an earlier one has closed.
    QPointer<QDialog>& last = firewall ? firewallEditor_ : tunnelEditor_;
    if (last != nullptr && last != editor) delete last.data();
    last = editor;
    // The editors are seen only as dialogs here, so their signals are
    // connected by name, where the dialog has them.
    const QMetaObject* meta = editor->metaObject();
    if (meta->indexOfSignal("newpolicyAdded()") >= 0)
        connect(editor, SIGNAL(newpolicyAdded()), this, SLOT(FillModernPoliciesTab()));
    if (meta->indexOfSignal("policiesChanged()") >= 0)
        connect(editor, SIGNAL(policiesChanged()), this, SLOT(setModifyFlag()));
    editor->exec();
}

void ModernPoliciesTab::deletePolicy() {
    if (actionRow() == nullptr) return;
    if (!confirm(QStringLiteral("Delete"))) return;
    const std::uint32_t id = selectedPolicyId();
    if (id == 0) return;
    policy::ModulePolicyManager* manager = owner_->policyManager();
    if (manager != nullptr && manager->deletePolicy(id)) {
        FillModernPoliciesTab();
        setModifyFlag();
        return;
    }
    ui::notify(this, ui::MessageKind::Information, QStringLiteral("Error on Delete"),
               QStringLiteral("Error on delete policy:\n%1").arg(QString()));
}

void ModernPoliciesTab::disablePolicy() {
    if (actionRow() == nullptr) return;
    if (!confirm(QStringLiteral("Disable/Enable"))) return;
    const std::uint32_t id = selectedPolicyId();
    if (id == 0) return;
    policy::ModulePolicyManager* manager = owner_->policyManager();
    if (manager != nullptr && manager->togglePolicyEnabled(id)) {
        FillModernPoliciesTab();
        setModifyFlag();
        return;
    }
    ui::notify(this, ui::MessageKind::Information, QStringLiteral("Error on Disable/Enable"),
               QStringLiteral("Error on change status of policy:\n%1").arg(QString()));
}

void ModernPoliciesTab::copyPolicy() {
    if (actionRow() == nullptr) return;
    if (!confirm(QStringLiteral("Copy"))) return;
    const std::uint32_t id = selectedPolicyId();
    if (id == 0) return;
    policy::ModulePolicyManager* manager = owner_->policyManager();
    if (manager != nullptr && manager->copyPolicy(id)) {
        FillModernPoliciesTab();
        setModifyFlag();
        return;
    }
    ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error on Copy"),
               QStringLiteral("Error on copy policy:\n%1").arg(QStringLiteral("Exceed maximum policy number")));
}

void ModernPoliciesTab::swapWith(QTreeWidgetItem* row, QTreeWidgetItem* other) {
    const std::uint32_t id = rowId(row);
    const std::uint32_t otherId = rowId(other);
    // Only two of the user's own records can change places (the manager
    // swaps within list 1); a category row or a disabled row stays.
    if (id == 0 || otherId == 0 || other->isDisabled() || row->parent() == nullptr ||
        row->parent()->childCount() < 2)
        return;
    policy::ModulePolicyManager* manager = owner_->policyManager();
    if (manager != nullptr && manager->swapPolicyOrder(id, rowOrder(row), otherId, rowOrder(other))) {
        FillModernPoliciesTab();
        setModifyFlag();
    }
}

void ModernPoliciesTab::orderMoveUp() {
    QTreeWidgetItem* row = actionRow();
    if (row == nullptr) return;
    QTreeWidgetItem* above = rowAbove(row);
    if (above == nullptr || above->isDisabled()) return;
    swapWith(row, above);
    tree_->setFocus();
}

void ModernPoliciesTab::orderMoveDown() {
    QTreeWidgetItem* row = actionRow();
    if (row == nullptr) return;
    QTreeWidgetItem* below = rowBelow(row);
    if (below == nullptr || below->isDisabled()) return;
    swapWith(row, below);
    tree_->setFocus();
}

bool ModernPoliciesTab::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == tree_ || watched == tree_->viewport()) && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::RightButton) {
            const QPoint at = watched == tree_ ? tree_->viewport()->mapFrom(tree_, press->pos()) : press->pos();
            QTreeWidgetItem* item = tree_->itemAt(at);
            const QList<QAction*> rowActions = {editAct_, deleteAct_, enableAct_, copyAct_};
            if (item == nullptr) {
                for (QAction* action : rowActions) tree_->removeAction(action);
            } else {
                tree_->addAction(addAct_);
                if (isCategoryRow(item)) {
                    for (QAction* action : rowActions) tree_->removeAction(action);
                } else {
                    tree_->addActions(rowActions);
                }
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

policy::Policy_File_Repository* ModernPoliciesTab::repository(QString& errorText) {
    if (!repository_) {
        try {
            repository_ = std::make_unique<policy::Policy_File_Repository>();
        } catch (const common::SettingsError& e) {
            errorText = QString::fromLocal8Bit(e.what());
            return nullptr;
        }
    }
    return repository_.get();
}

bool ModernPoliciesTab::exportToFile(const QString& path, QString& errorText) {
    std::array<char, kReasonBufferSize> reason{};
    errorText.clear();
    policy::Policy_File_Repository* files = repository(errorText);
    if (files == nullptr) return false;
    files->setFileName(widePath(path));
    // Nothing to export: no file is created or emptied.
    const std::vector<PolicyPublicStruct> records = shownUserPolicies();
    if (records.empty()) {
        errorText = QStringLiteral("You have no any things for export!");
        return false;
    }
    if (!files->openFile(false, reason.data())) {
        errorText = reasonText(reason);
        return false;
    }
    if (files->savePolicies(records, reason.data()) != 0) {
        errorText = reasonText(reason);
        return false;
    }
    return true;
}

void ModernPoliciesTab::ExportModernPolicies() {
    const QString path = ui::fileChooser().saveFileName(this, QStringLiteral("Export Policies File Name"),
                                                        startFolder(), QStringLiteral("*.opx"));
    if (path.isEmpty()) return;
    QString reason;
    if (exportToFile(path, reason)) {
        ui::notify(this, ui::MessageKind::Information, QStringLiteral("Export"),
                   QStringLiteral("Create exported file successfully"));
    } else {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Export"),
                   QStringLiteral("Error on create exported file:\n[%1]").arg(reason));
    }
}

void ModernPoliciesTab::ImportFromFileSlot() {
    const QString path = ui::fileChooser().openFileName(this, QStringLiteral("Select File For Import Policies"),
                                                        startFolder(), QStringLiteral("*.opx"));
    if (path.isEmpty()) return;
    if (ui::notify(this, ui::MessageKind::Question, QStringLiteral("Confirm"),
                   QStringLiteral("The imported policies will be replaced with current policies\nAre you sure?"),
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;

    std::array<char, kReasonBufferSize> reason{};
    QString settingError;
    policy::Policy_File_Repository* files = repository(settingError);
    if (files == nullptr) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Error in opening importing policy file: \n%1").arg(settingError));
        return;
    }
    files->setFileName(widePath(path));
    if (!files->openFile(true, reason.data())) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Error in opening importing policy file: \n%1").arg(reasonText(reason)));
        return;
    }
    std::vector<PolicyPublicStruct> records;
    if (!files->loadPolicies(&records, reason.data())) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Error on importing policy file: \n%1").arg(reasonText(reason)));
        return;
    }
    // User records that the token files could not all hold would make the
    // dialog's Ok fail: the file is refused as a whole.
    const QString fault = importedUserRecordsFault(records);
    if (!fault.isEmpty()) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Error on importing policy file: \n%1").arg(fault));
        return;
    }

    fillTree(std::move(records));
    setModifyFlag();

    // Records a token would not read back were left out; the user learns
    // which.
    if (!files->refusedRecords().empty()) {
        QString text = QStringLiteral("Some policies of the file were not imported:\n%1").arg(reasonText(reason));
        for (const std::string& refused : files->refusedRecords())
            text += QLatin1Char('\n') + QString::fromStdString(refused);
        ui::notify(this, ui::MessageKind::Warning, QStringLiteral("Import"), text);
    }
}

bool ModernPoliciesTab::saveToModule(policy::ModulePolicyManager::SaveMode mode) {
    policy::ModulePolicyManager* manager = owner_->policyManager();
    return manager != nullptr && manager->saveList(policy::ModulePolicyManager::kUserList, mode);
}

}  // namespace corvan::policy_editor
