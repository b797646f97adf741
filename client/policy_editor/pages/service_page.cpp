#include "client/policy_editor/pages/service_page.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <algorithm>
#include <string>
#include <vector>

#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_service_row.h"
#include "client/policy_editor/pages/new_service_dialog.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

constexpr int kGridWidth = 81;
constexpr int kGridHeight = 80;
constexpr int kGridTextMargin = 8;

constexpr int kListRow = 0;
constexpr int kAddRow = 1;
constexpr int kServiceRow = 3;

const QString kErrorTitle = QStringLiteral("Error");
const QString kInfoTitle = QStringLiteral("Info");

struct BuiltInService {
    const char* name;
    const char* protocol;
    const char* destinationPort;
    const char* picture;
};
constexpr BuiltInService kBuiltInServices[] = {
    {"ANY", "", "0", "/AnyService.png"},   {"ICMP", "ICMP", "0", "/Ping.png"},
    {"HTTP", "TCP", "80", "/HTTP.png"},    {"HTTPS", "TCP", "443", "/HTTPS.png"},
    {"RDP", "TCP", "3389", "/RDP.png"},    {"DNS", "UDP", "53", "/DnsService.png"},
    {"MS-SQL", "TCP", "1433", "/SQL.png"}, {"SSH", "TCP", "22", "/SSH.png"},
    {"VNC", "TCP", "5900", "/VNC.png"},    {"SYSLOG", "UDP", "514", "/Syslog.png"},
};
constexpr std::int32_t kFirstBuiltInId = 10;

// The record's name: its wide characters up to the terminator.
QString nameOf(const policy::PolicySrvStruct& service) {
    constexpr int kMax = static_cast<int>(sizeof service.name / sizeof service.name[0]);
    int length = 0;
    while (length < kMax && service.name[length] != u'\0') ++length;
    return QString::fromUtf16(service.name, length);
}

}  // namespace

QList<policy::PolicySrvStruct> ServiceTypeLayout::builtInServices() {
    QList<policy::PolicySrvStruct> list;
    std::int32_t index = 0;
    for (const BuiltInService& s : kBuiltInServices) {
        const std::u16string name = QString::fromLatin1(s.name).toStdU16String();
        policy::PolicySrvStruct service;
        service.set(kFirstBuiltInId + index, name.c_str(), s.protocol, "0", s.destinationPort, index + 1);
        list.append(service);
        ++index;
    }
    return list;
}

bool ServiceTypeLayout::isBuiltInService(const QString& name) {
    return std::any_of(std::begin(kBuiltInServices), std::end(kBuiltInServices),
                       [&name](const BuiltInService& s) { return name == QLatin1String(s.name); });
}

QString ServiceTypeLayout::picturePath(const QString& name) {
    for (const BuiltInService& s : kBuiltInServices)
        if (name == QLatin1String(s.name)) return imagePath(QLatin1String(s.picture));
    return imagePath(QStringLiteral("/CustomService.png"));
}

ServiceTypeLayout::ServiceTypeLayout(int pageKind, int chooserMode, QWidget* parentWidget)
    : pageKind_(pageKind),
      chooserMode_(chooserMode),
      parentWidget_(parentWidget),
      list_(new QListWidget()),
      addButton_(new QPushButton()),
      addAction_(new QAction(QIcon(imagePath(QStringLiteral("/add.png"))), QStringLiteral("Add..."), this)),
      editAction_(
          new QAction(QIcon(imagePath(QStringLiteral("/edit.png"))), QStringLiteral("&Edit..."), this)),
      deleteAction_(
          new QAction(QIcon(imagePath(QStringLiteral("/delete.png"))), QStringLiteral("&Delete"), this)) {
    title_ = (pageKind == 1 || pageKind == 2)
                 ? QStringLiteral("Which type of service do you want to use in this tunnel?")
                 : QStringLiteral("Which type of service do you want to use in this firewall?");

    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(QSize(48, 48));
    list_->setMovement(QListView::Static);
    // The icons wrap at the width the list has, never past it.
    list_->setResizeMode(QListView::Adjust);
    list_->setGridSize(QSize(kGridWidth, kGridHeight));
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    list_->addAction(addAction_);
    addWidget(list_, kListRow, 0);

    auto* addRow = new QHBoxLayout();
    addRow->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    addButton_->setIcon(QIcon(imagePath(QStringLiteral("/add.png"))));
    addRow->addWidget(addButton_);
    addLayout(addRow, kAddRow, 0);

    if (pageKind_ == kFirewallPage) {
        row_ = new EditServiceLayout(chooserMode_, parentWidget_);
        addLayout(row_, kServiceRow, 0);
        connect(list_, &QListWidget::currentTextChanged, this, &ServiceTypeLayout::changeCurrentListItem);
    }

    connect(addButton_, &QPushButton::clicked, this, &ServiceTypeLayout::showAddServiceDialog);
    connect(addAction_, &QAction::triggered, this, &ServiceTypeLayout::showAddServiceDialog);
    connect(editAction_, &QAction::triggered, this, &ServiceTypeLayout::showEditServiceUIAction);
    connect(deleteAction_, &QAction::triggered, this, &ServiceTypeLayout::deleteCurrentServiceAction);

    services_ = builtInServices();
    refill(false);
}

ServiceTypeLayout::~ServiceTypeLayout() = default;

void ServiceTypeLayout::refill(bool lastCurrent) {
    list_->clear();
    for (const policy::PolicySrvStruct& service : services_) {
        const QString name = nameOf(service);
        auto* item = new QListWidgetItem(QIcon(picturePath(name)), name);
        item->setData(Qt::UserRole, service.id);
        item->setToolTip(name);
        list_->addItem(item);
    }
    fitGrid();
    if (list_->count() > 0) {
        list_->setCurrentItem(list_->item(lastCurrent ? list_->count() - 1 : 0));
        list_->setFocus();
    }
    if (pageKind_ == kFirewallPage && chooserMode_ == EditServiceLayout::kPictureMode)
        row_->showService(selectedServiceName_);
}

// The grid is 81 x 80 at the least and as wide as the longest name; the
// list shows two rows of it whole, and a vertical scroll bar for more.
void ServiceTypeLayout::fitGrid() {
    const QFontMetrics metrics = list_->fontMetrics();
    int width = kGridWidth;
    for (int i = 0; i < list_->count(); ++i)
        width = std::max(width, metrics.horizontalAdvance(list_->item(i)->text()) + 2 * kGridTextMargin);
    list_->setGridSize(QSize(width, kGridHeight));
    list_->setMinimumHeight(2 * kGridHeight + 2 * list_->frameWidth());
    list_->setMinimumWidth(width + list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_) +
                           2 * list_->frameWidth());
}

void ServiceTypeLayout::showSavedServices(int lastCurrent) {
    refill(lastCurrent != 0);
}

void ServiceTypeLayout::showSavedServices() {
    refill(false);
}

void ServiceTypeLayout::showSavedServices(corvan::policy::PolicySrvStruct service) {
    services_ = builtInServices();
    services_.append(service);
    refill(true);
}

policy::PolicySrvStruct ServiceTypeLayout::getSelectedService() const {
    policy::PolicySrvStruct found;
    // The widget holds one item per list record, in list order.
    const int row = list_->currentRow();
    if (row < 0 || row >= services_.size()) return found;
    return services_.at(row);
}

std::uint16_t ServiceTypeLayout::getSourceType() const {
    return row_ != nullptr ? row_->getSourceType() : SelectionFirewallLayout::kNothingChosen;
}

QString ServiceTypeLayout::getSourceValue() const {
    return row_ != nullptr ? row_->getSourceValue() : QString();
}

std::uint16_t ServiceTypeLayout::getDestinationType() const {
    return row_ != nullptr ? row_->getDestinationType() : SelectionFirewallLayout::kNothingChosen;
}

QString ServiceTypeLayout::getDestinationValue() const {
    return row_ != nullptr ? row_->getDestinationValue() : QString();
}

std::uint16_t ServiceTypeLayout::getDirectionType() const {
    return row_ != nullptr ? row_->getDirectionType() : SelectionFirewallLayout::kNothingChosen;
}

bool ServiceTypeLayout::checkServiceSelected() {
    if (!list_->selectedItems().isEmpty()) return true;
    emit showMessage(kErrorTitle, QStringLiteral("Please select a service."), QMessageBox::Critical);
    return false;
}

bool ServiceTypeLayout::checkFirewallService() {
    if (row_ == nullptr || !row_->isComplete()) {
        emit showMessage(kErrorTitle, QStringLiteral("Please enter the correct value."),
                         QMessageBox::Critical);
        return false;
    }
    if (!isEndCombinationAllowed()) {
        emit showMessage(kErrorTitle, QStringLiteral("You can not allow to select this combination."),
                         QMessageBox::Critical);
        return false;
    }
    return true;
}

bool ServiceTypeLayout::isEndCombinationAllowed() const {
    if (row_ == nullptr) return false;
    const std::uint16_t sourceKind = row_->getSourceType();
    const std::uint16_t destinationKind = row_->getDestinationType();
    std::vector<policy::EndTypePair> allowed;
    std::vector<policy::EndTypePair> withAnyNetwork;
    policy::PolicyWizardCommon(policy::kDefaultAnsiCodePage).fillEndTypePairs(allowed, &withAnyNetwork);
    policy::EndTypePair pair;
    pair.sourceTunnelType = sourceKind;
    pair.DestinationTunnelType = destinationKind;
    const bool listed = std::find(allowed.begin(), allowed.end(), pair) != allowed.end() ||
                        std::find(withAnyNetwork.begin(), withAnyNetwork.end(), pair) != withAnyNetwork.end();
    if (!listed) return false;
    // An address end the token's reader would drop never reaches a record.
    for (const auto& [kind, text] : {std::pair{sourceKind, row_->getSourceText()},
                                     std::pair{destinationKind, row_->getDestinationText()}}) {
        if ((kind == SelectionFirewallLayout::kHostEnd || kind == SelectionFirewallLayout::kNetworkEnd) &&
            !SelectionFirewallLayout::isAcceptedAddress(kind, text))
            return false;
    }
    if (sourceKind == SelectionFirewallLayout::kAnyEnd || destinationKind == SelectionFirewallLayout::kAnyEnd)
        return true;
    // The same end twice, compared as the record will hold them.
    return row_->getSourceValue() != row_->getDestinationValue();
}

void ServiceTypeLayout::setService(policy::PolicySrvStruct service, std::uint16_t sourceType,
                                   QString sourceValue, std::uint16_t destinationType,
                                   QString destinationValue, std::uint16_t directionType) {
    const std::string stored = nameOf(service).toStdString();
    const QString display = QString::fromStdString(
        policy::PolicyWizardCommon(policy::kDefaultAnsiCodePage).serviceDisplayName(stored));
    if (list_->findItems(display, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
        showSavedServices(service);
    if (pageKind_ == kFirewallPage)
        row_->setEnds(display, sourceType, sourceValue, destinationType, destinationValue, directionType);
    const QList<QListWidgetItem*> items =
        list_->findItems(display, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!items.isEmpty()) {
        list_->clearSelection();
        list_->setCurrentItem(items.first());
        items.first()->setSelected(true);
    }
    list_->setFocus();
}

void ServiceTypeLayout::setFirewallEnds(std::uint16_t sourceType, QString sourceValue,
                                        std::uint16_t destinationType, QString destinationValue,
                                        int direction, QString /*ignored*/) {
    if (row_ == nullptr) return;
    const QListWidgetItem* item = list_->currentItem();
    const QString name = item != nullptr ? item->text() : QString();
    row_->setValues(sourceType, sourceValue, destinationType, destinationValue, direction, name);
    selectedServiceName_ = name;
    row_->showService(name);
}

void ServiceTypeLayout::changeCurrentListItem(QString text) {
    if (row_ == nullptr) return;
    selectedServiceName_ = text;
    row_->showService(text);
}

void ServiceTypeLayout::closeOpenedPopups() {
    if (row_ != nullptr) row_->closeOpenedPopups();
}

DlgAddNewService* ServiceTypeLayout::newDialog() {
    dialog_ = std::make_unique<DlgAddNewService>();
    connect(dialog_.get(), qOverload<int>(&DlgAddNewService::newServiceAdded), this,
            qOverload<int>(&ServiceTypeLayout::showSavedServices));
    connect(dialog_.get(), qOverload<policy::PolicySrvStruct>(&DlgAddNewService::newServiceAdded), this,
            qOverload<policy::PolicySrvStruct>(&ServiceTypeLayout::showSavedServices));
    return dialog_.get();
}

void ServiceTypeLayout::showAddServiceDialog() {
    newDialog()->exec();
}

void ServiceTypeLayout::showEditServiceUIAction() {
    const QListWidgetItem* item = list_->currentItem();
    if (item == nullptr) return;
    showEditServiceUI(item->data(Qt::UserRole).toInt(), item->text());
}

void ServiceTypeLayout::showEditServiceUI(int id, QString name) {
    if (isBuiltInService(name)) {
        emit showMessage(kInfoTitle, QStringLiteral("You can't edit this item."), QMessageBox::Critical);
        return;
    }
    newDialog()->showInEditMode(id);
}

void ServiceTypeLayout::deleteCurrentServiceAction() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty())
        emit showMessage(kErrorTitle, QStringLiteral("Please select an item."), QMessageBox::Critical);
    else if (isBuiltInService(selected.first()->text()))
        emit showMessage(kInfoTitle, QStringLiteral("You can't delete this item."), QMessageBox::Critical);
    else
        emit showMessage(QStringLiteral("Sure?"), QStringLiteral("Are you sure to delete this service?"),
                         QMessageBox::Question);
}

void ServiceTypeLayout::analyzeMessageResult(QMessageBox::StandardButton button) {
    if (button != QMessageBox::Yes) return;
    // The page keeps no store of services to delete from; its error text is
    // empty.
    emit showMessage(kErrorTitle, QStringLiteral("Error on deleting protocol :\n"), QMessageBox::Critical);
}

}  // namespace corvan::policy_editor
