#include "client/settings/network/network_settings_dialog.h"

#include <openssl/crypto.h>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "client/core/entry/client_entry.h"
#include "client/settings/network/edit_server_dialog.h"
#include "client/settings/network/edit_zone_dialog.h"
#include "client/settings/network_records.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"
#include "client/ui/widgets/gip_edit.h"
#include "common/common_tools.h"
#include "common/engine_config.h"
#include "token/code_page.h"
#include "token/network_places.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::client::settings {

namespace {

const QColor kActiveZone(0, 85, 0);
const QColor kIdleZone(255, 0, 0);
const QColor kNewServer(140, 140, 140);

constexpr int kDialogWidth = 600;
constexpr int kDialogHeight = 500;
constexpr int kZoneColumnWidth = 150;
constexpr int kModuleNameBytesTovi2 = 16;
constexpr int kModuleNameBytesShort = 8;  // Tovi3 and USF

// Dialogs alive, so that a removal notification arriving on a library thread
// after a dialog went touches nothing.
std::mutex& liveMutex() {
    static std::mutex m;
    return m;
}
std::set<void*>& liveDialogs() {
    static std::set<void*> s;
    return s;
}

// The dotted text as a host-order value (first octet most significant).
std::uint32_t hostOrder(const QString& dotted) {
    const QByteArray text = dotted.toLatin1();
    const std::uint32_t network =
        common::CommonTools::Ip2Dw(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    return (network & 0xFFu) << 24 | (network >> 8 & 0xFFu) << 16 | (network >> 16 & 0xFFu) << 8 |
           (network >> 24 & 0xFFu);
}

QString hostText(std::uint32_t host) {
    return QString::fromStdString(hostOrderAddressText(host));
}

bool isZoneRow(const QTreeWidgetItem* item) {
    return item && item->text(0).contains(QLatin1String("Zone"));
}
bool isServerRow(const QTreeWidgetItem* item) {
    return item && item->text(0).contains(QLatin1String("Server"));
}
int zoneNumberOf(const QTreeWidgetItem* item) {
    const QStringList parts = item->text(0).split(QStringLiteral("Zone."));
    return parts.size() > 1 ? parts[1].toInt() : 0;
}

void setEnabledCell(QTreeWidgetItem* row, bool enabled) {
    row->setText(3, enabled ? QStringLiteral("Yes") : QStringLiteral("No"));
    row->setIcon(3, QIcon(enabled ? QStringLiteral(":/Images/16x16/ok.png")
                                  : QStringLiteral(":/Images/16x16/cancle.png")));
}

void colourZone(QTreeWidgetItem* row, bool active) {
    for (int c = 0; c < 2; ++c) row->setForeground(c, active ? kActiveZone : kIdleZone);
}

}  // namespace

GClientDlgSetting::GClientDlgSetting(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      tabs_(new QTabWidget(this)),
      tree_(new QTreeWidget),
      newZone_(new QPushButton(tr("&New Zone"))),
      newServer_(new QPushButton(tr("&New Server"))),
      edit_(new QPushButton(tr("&Edit"))),
      delete_(new QPushButton(tr("&Delete"))),
      port_(new QSpinBox),
      address_(new ui::GIPEdit(nullptr)),
      mask_(new QComboBox),
      vipGroup_(new QGroupBox(tr("Virtual IP Range"))),
      name_(new QLineEdit),
      ok_(new QPushButton(tr("&OK"), this)),
      cancel_(new QPushButton(tr("&Cancel"), this)),
      apply_(new QPushButton(tr("&Apply"), this)),
      zoneDialog_(new GDlgEditZone(this)),
      serverDialog_(new GDlgEditServerAddress(this)) {
    setWindowTitle(tr("%1 Network Settings").arg(QString::fromLatin1(entry::kProductName)));
    setWindowIcon(QIcon(QStringLiteral(":/images/setting.png")));
    setFixedSize(kDialogWidth, kDialogHeight);
    setModal(true);

    // "Server Address": the tree and its buttons.
    auto* servers = new QWidget;
    auto* serversRow = new QHBoxLayout(servers);
    serversRow->addWidget(tree_, 1);
    auto* buttonColumn = new QVBoxLayout;
    buttonColumn->addWidget(newZone_);
    buttonColumn->addWidget(newServer_);
    buttonColumn->addWidget(edit_);
    buttonColumn->addWidget(delete_);
    buttonColumn->addStretch();
    serversRow->addLayout(buttonColumn);

    tree_->setColumnCount(5);
    tree_->setHeaderLabels({tr("%1 Zone").arg(QString::fromLatin1(entry::kProductName)), tr("IP Address"),
                            tr("Port"), tr("Enable"), tr("GNSP Port")});
    for (int c = 2; c <= 4; ++c) tree_->header()->setSectionResizeMode(c, QHeaderView::Stretch);
    tree_->setDragEnabled(false);
    tree_->setContextMenuPolicy(Qt::NoContextMenu);  // the dialog's contextMenuEvent opens it

    // "Security Parameters".
    auto* security = new QWidget;
    auto* securityColumn = new QVBoxLayout(security);
    auto* portGroup = new QGroupBox(tr("Security Protocol Port"));
    auto* portRow = new QHBoxLayout(portGroup);
    portRow->addWidget(new QLabel(tr("UDP Port:")));
    port_->setRange(0, 65535);
    port_->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    portRow->addWidget(port_, 1);
    auto* vipGrid = new QGridLayout(vipGroup_);
    vipGrid->addWidget(new QLabel(tr("IP Address: ")), 0, 0);
    vipGrid->addWidget(address_, 0, 1);
    vipGrid->addWidget(new QLabel(tr("Subnet Mask: ")), 1, 0);
    vipGrid->addWidget(mask_, 1, 1);
    vipGroup_->setEnabled(false);
    auto* nameGroup = new QGroupBox(tr("Module Name"));
    auto* nameRow = new QHBoxLayout(nameGroup);
    nameRow->addWidget(new QLabel(tr("Name: ")));
    name_->setMaxLength(kModuleNameBytesTovi2);
    nameRow->addWidget(name_, 1);
    securityColumn->addWidget(portGroup);
    securityColumn->addWidget(vipGroup_);
    securityColumn->addWidget(nameGroup);
    securityColumn->addStretch();

    tabs_->addTab(servers, tr("Server Address"));
    tabs_->addTab(security, tr("Security Parameters"));

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(ok_);
    bottom->addWidget(cancel_);
    bottom->addWidget(apply_);
    auto* column = new QVBoxLayout(this);
    column->addWidget(tabs_, 1);
    column->addLayout(bottom);

    connect(apply_, &QPushButton::clicked, this, &GClientDlgSetting::onApply);
    connect(ok_, &QPushButton::clicked, this, &GClientDlgSetting::onOk);
    connect(cancel_, &QPushButton::clicked, this, &GClientDlgSetting::onClose);
    connect(this, &QDialog::rejected, this, &GClientDlgSetting::onClose);
    connect(port_, QOverload<int>::of(&QSpinBox::valueChanged), this, &GClientDlgSetting::changeFlag);
    connect(name_, &QLineEdit::textChanged, this, &GClientDlgSetting::changeFlag);
    connect(newZone_, &QPushButton::clicked, this, QOverload<>::of(&GClientDlgSetting::AddZone));
    connect(newServer_, &QPushButton::clicked, this, QOverload<>::of(&GClientDlgSetting::AddServer));
    connect(edit_, &QPushButton::clicked, this, &GClientDlgSetting::Edit);
    connect(delete_, &QPushButton::clicked, this, &GClientDlgSetting::Delete);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, &GClientDlgSetting::Edit);
    connect(zoneDialog_, QOverload<int, const QString&>::of(&GDlgEditZone::accepted), this,
            &GClientDlgSetting::RefreshZone);
    connect(serverDialog_, QOverload<const QString&>::of(&GDlgEditServerAddress::accepted), this,
            &GClientDlgSetting::RefreshServer);
    // Emitted on a token library's thread; the dialog closes on its own.
    connect(this, &GClientDlgSetting::moduleDettach, this, &QWidget::close, Qt::QueuedConnection);

    std::lock_guard<std::mutex> lock(liveMutex());
    liveDialogs().insert(this);
}

GClientDlgSetting::~GClientDlgSetting() {
    {
        std::lock_guard<std::mutex> lock(liveMutex());
        liveDialogs().erase(this);
    }
    wipeZoneKeys();
}

// --- removal notifications (token library threads) ---

void GClientDlgSetting::emitDetachIfAlive(void* context) {
    std::lock_guard<std::mutex> lock(liveMutex());
    if (liveDialogs().count(context)) emit static_cast<GClientDlgSetting*>(context)->moduleDettach();
}

void GClientDlgSetting::tovi2Notify(int attached, void* context) {
    if (!attached) emitDetachIfAlive(context);
}

void GClientDlgSetting::tovi3Attached(token::Tovi3CallbackRecord*) {}

void GClientDlgSetting::tovi3Detached(token::Tovi3CallbackRecord* record) {
    if (record) emitDetachIfAlive(reinterpret_cast<void*>(record->userContext));
}

void GClientDlgSetting::setModuleCallBacks(token::LoginType* login) {
    switch (login->GetType()) {
        case token::kKindTovi2:
            login->SetNotifyCallback(&GClientDlgSetting::tovi2Notify, this);
            usf_ = false;
            break;
        case token::kKindTovi3:
            login->SetAttachCallback(&GClientDlgSetting::tovi3Attached, this);
            login->SetDetachCallback(&GClientDlgSetting::tovi3Detached, this);
            usf_ = false;
            break;
        case token::kKindUSF:
            usf_ = true;
            break;
        default:
            break;
    }
}

// --- opening ---

void GClientDlgSetting::fitTree() {
    // The widest text each column is meant to take, beside what it holds.
    const QString longest[] = {QString(), QStringLiteral("255.255.255.255"), QStringLiteral("65535"), QString(),
                               QStringLiteral("65535")};
    const int padding = 2 * (tree_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree_) + 1);
    QHeaderView* header = tree_->header();
    const QAbstractItemView* view = tree_;  // the tree's own override is protected
    int need[5] = {};
    for (int c = 0; c < 5; ++c) {
        need[c] = std::max({header->sectionSizeHint(c), view->sizeHintForColumn(c),
                            tree_->fontMetrics().horizontalAdvance(longest[c]) + padding});
    }
    need[0] = std::max(need[0], kZoneColumnWidth);
    if (need[0] > tree_->columnWidth(0)) tree_->setColumnWidth(0, need[0]);
    // Each column as wide as it needs; the last one takes what is left.
    // Columns sharing the rest equally would be laid out past the tree's
    // edge once their share is below what the header drew them with.
    int width = tree_->columnWidth(0) + 2 * tree_->frameWidth() + tree_->verticalScrollBar()->sizeHint().width();
    for (int c = 1; c < 5; ++c) {
        if (c < 4) {
            header->setSectionResizeMode(c, QHeaderView::Interactive);
            tree_->setColumnWidth(c, need[c]);
        }
        if (!tree_->isColumnHidden(c)) width += need[c];
    }
    tree_->setMinimumWidth(std::max(tree_->minimumWidth(), width));
    // The layouts between keep the sizes they knew until told.
    for (QWidget* w = tree_; w != this; w = w->parentWidget()) w->updateGeometry();
    const QSize wanted = size().expandedTo(layout()->totalMinimumSize());
    if (wanted != size()) setFixedSize(wanted);
}

void GClientDlgSetting::showIt(token::LoginType* login) {
    addresses_.clear();
    wipeZoneKeys();
    zones_.fill(ZoneItem{});
    for (ZoneItem& z : zones_) z.userId = 0;
    zoneBuffer_.fill(0);
    tabs_->setCurrentIndex(0);
    login_ = login;
    if (!login_) return;
    setModuleCallBacks(login_);
    usfOpen_ = usf_;
    tree_->clear();

    if (!readModuleMemories(login_)) return;

    QProgressDialog progress(this, windowFlags());
    progress.setWindowTitle(tr("Reading Module"));
    ui::CommonTools::initProgressDialog(&progress, 0, 100);
    progress.show();
    QCoreApplication::processEvents();
    if (progress.wasCanceled()) return;

    setZoneServerInfo();
    mask_->clear();
    address_->clear();
    readCorvanToviSetting(login_);
    tree_->sortItems(0, Qt::AscendingOrder);
    tree_->setColumnWidth(0, kZoneColumnWidth);
    tree_->expandAll();
    fitTree();

    name_->setMaxLength(login_->GetType() == token::kKindTovi2 ? kModuleNameBytesTovi2
                                                               : kModuleNameBytesShort);
    setModuleNameField(login_);
    setAddNewZoneDeactive();
    progress.hide();
    show();
}

bool GClientDlgSetting::readModuleMemories(token::LoginType* login) {
    // A User Security File gives entry 0 only; the others stay empty.
    if (token::readNetworkRecord(*login, token::NetworkRecord::ZoneTable, zoneBuffer_.data()) != 0) {
        critical("Error reading zone from module.");
        return false;
    }
    if (token::readNetworkRecord(*login, token::NetworkRecord::ServerTable, serverBuffer_.data()) != 0) {
        critical("Error reading server info from module.");
        return false;
    }
    if (usf_) return true;
    std::uint8_t lock = 1;
    if (token::readNetworkRecord(*login, token::NetworkRecord::SettingsLock, &lock) != 0 ||
        lock == ModuleLockByte::kLocked) {
        critical(
            "You might not have permission to use network setting.\nContact the administrator of Corvan to "
            "find "
            "out if you have access permission.");
        return false;
    }
    return true;
}

void GClientDlgSetting::setZoneServerInfo() {
    for (int i = 0; i < kZonesPerTable; ++i) {
        const ZoneEntry entry(zoneBuffer_.data() + i * ZoneEntry::kSize);
        if (entry.userId() == 0) continue;
        ZoneItem& zone = zones_[static_cast<std::size_t>(i)];
        // The row and the record take the entry's place as the zone number,
        // whatever the entry's own number byte says.
        zone.zoneNumber = i + 1;
        zone.name.fill(0);
        std::memcpy(zone.name.data(), entry.name(), ZoneItem::kNameSize);
        zone.userId = entry.userId();
        zone.active = (entry.flags() & 0x7F) != 0;
        zone.randomOrder = (entry.flags() & ZoneEntry::kFlagRandomOrder) != 0;
        zone.inUse = 1;
        const int row = topLevelCount();
        AddZone(&zone, row);
        int child = 0;
        for (int s = 0; s < kServersPerTable; ++s) {
            ServerEntry server;
            std::memcpy(server.bytes.data(), serverBuffer_.data() + s * ServerEntry::kSize,
                        ServerEntry::kSize);
            if (!serverInZone(server, i + 1)) continue;
            AddServer(&server, row, child, QString(QChar('A' + child)));
            ++child;
        }
    }
}

void GClientDlgSetting::readCorvanToviSetting(token::LoginType* login) {
    common::EngineConfig config;
    if (token::readNetworkRecord(*login, token::NetworkRecord::EngineConfig, config.data()) != 0) return;
    address_->setText(hostText(config.poolNetwork()));
    const std::uint32_t stored = config.poolMask();
    bool found = false;
    for (int i = 16; i <= 31; ++i) {
        const std::uint32_t mask = 0xFFFFFFFFu << i;
        mask_->addItem(hostText(mask), i - 16);
        if (mask == stored) {
            mask_->setCurrentIndex(mask_->count() - 1);
            found = true;
        }
    }
    mask_->addItem(tr("Any"), 16);
    if (stored == 0) {
        mask_->setCurrentIndex(mask_->count() - 1);
        found = true;
    }
    if (!found) {
        // A mask the list does not offer stays what it is, so a save writes
        // it back rather than the list's first item.
        mask_->addItem(hostText(stored), -1);
        mask_->setCurrentIndex(mask_->count() - 1);
    }
    port_->setValue(config.port());
}

void GClientDlgSetting::setModuleNameField(token::LoginType* login) {
    char buffer[32] = {};
    login->GetModuleName(buffer);
    buffer[sizeof buffer - 1] = 0;
    const std::string bytes(buffer);
    name_->setText(QString::fromStdU16String(token::ansiToUtf16(bytes)));
    moduleName_ = QString::fromUtf8(bytes.c_str());
}

void GClientDlgSetting::setNewZoneDisable(bool disable) {
    newZone_->setEnabled(!disable);
    newZoneLock_ = disable;
}

void GClientDlgSetting::setAddNewZoneDeactive() {
    newZone_->setEnabled(!newZoneLock_ && !usf_);
}

int GClientDlgSetting::topLevelCount() const {
    return tree_->topLevelItemCount();
}

// --- rows ---

void GClientDlgSetting::AddZone(void* zone, int row) {
    const auto* record = static_cast<const ZoneItem*>(zone);
    auto* item = new QTreeWidgetItem;
    item->setText(0, QStringLiteral("Zone.%1").arg(record->zoneNumber));
    item->setIcon(0, QIcon(QStringLiteral(":/Images/zone.png")));
    item->setText(1, QString::fromUtf8(record->nameText().c_str()));
    colourZone(item, record->active != 0);
    tree_->insertTopLevelItem(std::min(row, topLevelCount()), item);
}

void GClientDlgSetting::AddServer(void* server, int zoneRow, int child, const QString& letter) {
    const auto* entry = static_cast<const ServerEntry*>(server);
    QTreeWidgetItem* zone = tree_->topLevelItem(zoneRow);
    if (!zone) return;
    auto* item = new QTreeWidgetItem;
    item->setText(0, QStringLiteral("Server.%1").arg(letter));
    item->setIcon(0, QIcon(QStringLiteral(":/Images/server.png")));
    const QString address = QString::fromStdString(common::dottedQuadText(entry->address()));
    item->setText(1, address);
    item->setText(2, QString::number(entry->serverPort()));
    setEnabledCell(item, !entry->disabled());
    item->setText(4, QString::number(entry->port()));
    zone->insertChild(std::min(child, zone->childCount()), item);
    tree_->setColumnHidden(2, true);
    addresses_.append(address);
}

void GClientDlgSetting::AddZone() {
    if (topLevelCount() >= kZonesPerTable) {
        ui::notify(this, ui::MessageKind::Warning, QStringLiteral("Warning"),
                   QStringLiteral("The number of zones is restricted to %1").arg(kZonesPerTable));
        return;
    }
    for (int i = 0; i < kZonesPerTable; ++i) {
        if (zones_[static_cast<std::size_t>(i)].inUse) continue;
        zoneDialog_->setZoneInfo(&zones_[static_cast<std::size_t>(i)], i, usf_);
        zoneDialog_->addZone();
        changed_ = true;
        return;
    }
}

void GClientDlgSetting::AddServer() {
    if (!tree_->currentItem()) {
        ui::notify(this, ui::MessageKind::Warning, QStringLiteral("Warning"),
                   QStringLiteral("Please select one zone"));
        return;
    }
    if (GetRecordCount() >= kServersPerTable) {
        ui::notify(this, ui::MessageKind::Warning, QStringLiteral("Warning"),
                   QStringLiteral("The number of servers is restricted to %1").arg(kServersPerTable));
        return;
    }
    serverDialog_->addServer(addresses_);
    changed_ = true;
}

void GClientDlgSetting::Edit() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item) {
        ui::notify(this, ui::MessageKind::Warning, QStringLiteral("Warning"),
                   QStringLiteral("Please select one item"));
        return;
    }
    if (isZoneRow(item)) {
        const int n = zoneNumberOf(item);
        if (n < 1 || n > kZonesPerTable) return;
        zoneDialog_->setZoneInfo(&zones_[static_cast<std::size_t>(n - 1)], n - 1, usf_);
        zoneDialog_->editZone();
        changed_ = true;
    } else if (isServerRow(item)) {
        serverDialog_->enginePortField()->setText(item->text(4));
        serverDialog_->addressField()->setText(item->text(1));
        serverDialog_->serverPortField()->setText(item->text(2));
        serverDialog_->enableBox()->setChecked(item->text(3) != QLatin1String("No"));
        serverDialog_->editServer(addresses_, item->text(1));
        changed_ = true;
    }
}

void GClientDlgSetting::Delete() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item) {
        ui::notify(this, ui::MessageKind::Warning, QStringLiteral("Warning"),
                   QStringLiteral("Please select one item"));
        return;
    }
    if (isZoneRow(item)) {
        if (newZoneLock_ || usf_) {
            critical("You can't delete zone");
            return;
        }
        if (ui::notify(this, ui::MessageKind::Question, QStringLiteral("Confirmation"),
                       QStringLiteral("Are you sure for deleting"),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        const int n = zoneNumberOf(item);
        if (n >= 1 && n <= kZonesPerTable) zones_[static_cast<std::size_t>(n - 1)].inUse = 0;
        for (int c = 0; c < item->childCount(); ++c) addresses_.removeOne(item->child(c)->text(1));
        delete item;
        changed_ = true;
    } else if (isServerRow(item)) {
        if (ui::notify(this, ui::MessageKind::Question, QStringLiteral("Confirmation"),
                       QStringLiteral("Are you sure for deleting"),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        addresses_.removeOne(item->text(1));
        delete item;
        changed_ = true;
    }
}

void GClientDlgSetting::SetThisZoneActive() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!isZoneRow(item)) return;
    for (int i = 0; i < topLevelCount(); ++i) colourZone(tree_->topLevelItem(i), false);
    for (ZoneItem& z : zones_) z.active = 0;
    const int n = zoneNumberOf(item);
    if (n >= 1 && n <= kZonesPerTable) zones_[static_cast<std::size_t>(n - 1)].active = 1;
    colourZone(item, true);
    changed_ = true;
}

void GClientDlgSetting::RefreshZone(int index, const QString& mode) {
    if (index < 0 || index >= kZonesPerTable) return;
    const ZoneItem& zone = zones_[static_cast<std::size_t>(index)];
    if (mode == QLatin1String(GDlgEditZone::kEdit)) {
        QTreeWidgetItem* item = tree_->currentItem();
        if (item) {
            item->setText(0, QStringLiteral("Zone.%1").arg(zone.zoneNumber));
            item->setText(1, QString::fromUtf8(zone.nameText().c_str()));
            colourZone(item, zone.active != 0);
        }
    } else {
        auto* item = new QTreeWidgetItem;
        item->setText(0, QStringLiteral("Zone.%1").arg(index + 1));
        item->setIcon(0, QIcon(QStringLiteral(":/Images/zone.png")));
        item->setText(1, QString::fromUtf8(zone.nameText().c_str()));
        colourZone(item, false);
        tree_->addTopLevelItem(item);
    }
    changed_ = true;
}

void GClientDlgSetting::RefreshServer(const QString& mode) {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item) return;
    const QString address = serverDialog_->addressField()->text();
    const bool enabled = serverDialog_->enableBox()->isChecked();
    if (mode != QLatin1String(GDlgEditServerAddress::kEdit)) {
        QTreeWidgetItem* zone = isZoneRow(item) ? item : (isServerRow(item) ? item->parent() : nullptr);
        if (!zone) return;
        auto* row = new QTreeWidgetItem;
        row->setText(0, QStringLiteral("New Server."));
        row->setIcon(0, QIcon(QStringLiteral(":/images/NewServer.png")));
        row->setText(1, address);
        row->setText(2, serverDialog_->serverPortField()->text());
        setEnabledCell(row, enabled);
        row->setText(4, serverDialog_->enginePortField()->text());
        for (int c = 0; c < 5; ++c) row->setForeground(c, kNewServer);
        zone->addChild(row);
        zone->setExpanded(true);
        addresses_.append(address);
    } else if (isServerRow(item)) {
        const int at = addresses_.indexOf(item->text(1));
        if (at >= 0)
            addresses_[at] = address;
        else
            addresses_.append(address);
        item->setText(1, address);
        item->setText(2, serverDialog_->serverPortField()->text());
        setEnabledCell(item, enabled);
        item->setText(4, serverDialog_->enginePortField()->text());
    }
    changed_ = true;
}

int GClientDlgSetting::GetRecordCount() const {
    int count = 0;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) count += tree_->topLevelItem(i)->childCount();
    return count;
}

// --- context menu ---

std::unique_ptr<QMenu> GClientDlgSetting::makeContextMenu() {
    auto menu = std::make_unique<QMenu>();
    QTreeWidgetItem* item = tree_->currentItem();
    const auto add = [&](const QString& text, int tag, bool enabled) {
        QAction* action = menu->addAction(text);
        action->setProperty("Tag", tag);
        action->setEnabled(enabled);
    };
    add(tr("Set Active Zone"), SetActive, isZoneRow(item) && item->foreground(0).color() == kIdleZone);
    add(tr("Edit"), EditTag, item != nullptr);
    add(tr("Delete"), DeleteTag, item != nullptr);
    add(tr("Enable Server"), EnableServer, isServerRow(item) && item->text(3) == QLatin1String("No"));
    menu->addSeparator();
    add(tr("Collapse All"), CollapseAll, true);
    add(tr("Expand All"), ExpandAll, true);
    return menu;
}

void GClientDlgSetting::runMenuAction(int tag) {
    switch (tag) {
        case SetActive:
            SetThisZoneActive();
            break;
        case EditTag:
            Edit();
            break;
        case DeleteTag:
            Delete();
            break;
        case EnableServer:
            if (QTreeWidgetItem* item = tree_->currentItem(); isServerRow(item)) {
                setEnabledCell(item, true);
                changed_ = true;
            }
            break;
        case CollapseAll:
            tree_->collapseAll();
            break;
        case ExpandAll:
            tree_->expandAll();
            break;
        default:
            break;
    }
}

void GClientDlgSetting::processDivMenu(const QPoint& screenPos) {
    std::unique_ptr<QMenu> menu = makeContextMenu();
    if (QAction* chosen = menu->exec(screenPos)) runMenuAction(chosen->property("Tag").toInt());
}

void GClientDlgSetting::contextMenuEvent(QContextMenuEvent* event) {
    processDivMenu(event->globalPos());
}

// --- saving ---

void GClientDlgSetting::onApply() {
    if (name_->text() != moduleName_) changed_ = true;
    if (!changed_ || !login_) return;
    if (usf_ && !usfOpen_) {
        if (login_->OpenDevice(0) != 0) {
            critical("Changes were not saved successfully.");
            return;
        }
        usfOpen_ = true;
    }
    writeToModule();
    changed_ = false;
    for (ZoneItem& z : zones_) z.keyChanged = 0;
}

void GClientDlgSetting::onOk() {
    onApply();
    closeUsf();
    wipeZoneKeys();
    hide();
}

void GClientDlgSetting::onClose() {
    closeUsf();
    wipeZoneKeys();
    hide();
}

// Escape, the window's close button and a removed module's close all end
// here; a hide that is no close (minimised with the main window) keeps the
// zone edits for a later Apply.
void GClientDlgSetting::done(int result) {
    wipeZoneKeys();
    QDialog::done(result);
}

void GClientDlgSetting::closeUsf() {
    if (usf_ && usfOpen_ && login_) {
        login_->CloseDevice();
        usfOpen_ = false;
    }
}

void GClientDlgSetting::advance(QProgressDialog* progress) {
    progress->setValue(progress->value() + 1);
    QCoreApplication::processEvents();
}

void GClientDlgSetting::writeToModule() {
    if (!changed_) return;
    QProgressDialog progress(this, windowFlags());
    progress.setWindowTitle(tr("Writing info to module"));
    ui::CommonTools::initProgressDialog(&progress, 0, 6);
    progress.setCancelButton(nullptr);
    progress.show();
    QCoreApplication::processEvents();

    const bool setKeys = prepareAndCheckZonesValue();
    advance(&progress);
    if (setKeys) setUserAuthKey();
    advance(&progress);
    readFormDataForWriteToModule();
    advance(&progress);
    writeZoneInformationsToModule();
    advance(&progress);
    prepareAndWriteCorvanToviSettingToModule();
    advance(&progress);
    const QByteArray nameBytes = QByteArray::fromStdString(token::utf16ToAnsiWhole(
        name_->text().toStdU16String(),
        static_cast<std::size_t>(login_->GetType() == token::kKindTovi2 ? kModuleNameBytesTovi2
                                                                        : kModuleNameBytesShort)));
    if (login_->SetModuleName(nameBytes.constData()) != 0) critical("Saving module name failed.");
    if (usf_ && login_->WriteHeader()) critical("Error on write setting on user security file");
    advance(&progress);
    wipeZoneKeys();
    progress.hide();
}

bool GClientDlgSetting::prepareAndCheckZonesValue() {
    serverBuffer_.fill(0);
    for (int s = 0; s < kServersPerTable; ++s) {
        ServerEntry free;
        free.setWord(1433);
        std::memcpy(serverBuffer_.data() + s * ServerEntry::kSize, free.bytes.data(), ServerEntry::kSize);
    }
    zoneBuffer_.fill(0);
    QString list;
    int count = 0;
    for (int i = kZonesPerTable - 1; i >= 0; --i) {
        if (!zones_[static_cast<std::size_t>(i)].keyChanged) continue;
        if (count == 0)
            list = QStringLiteral("%1").arg(i + 1);
        else if (count == 1)
            list = QStringLiteral("%1 and %2").arg(i + 1).arg(list);
        else
            list = QStringLiteral("%1, %2").arg(i + 1).arg(list);
        ++count;
    }
    if (count == 0) return true;
    const QString text = count == 1
                             ? QStringLiteral(
                                   "Are you sure to set the authentication key of zone.%1?\nIn the case of "
                                   "confirmation, the previous key is not recoverable.")
                                   .arg(list)
                             : QStringLiteral(
                                   "Are you sure to set the authentication key of zones.%1?\nIn the case of "
                                   "confirmation, the previous keys are not recoverable.")
                                   .arg(list);
    return ui::notify(this, ui::MessageKind::Question, QStringLiteral("Confirm setting keys"), text,
                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::No;
}

void GClientDlgSetting::setUserAuthKey() {
    if (usf_) return;
    const int kind = login_->GetType();
    bool failed = false;
    for (int i = 0; i < kZonesPerTable; ++i) {
        const ZoneItem& zone = zones_[static_cast<std::size_t>(i)];
        if (!zone.inUse || !zone.keyChanged) continue;
        if (kind == token::kKindTovi2) {
            failed |= login_->SetKV(2 * i + 2, zone.key.data()) != 0;
            failed |= login_->SetKV(2 * i + 3, zone.key.data() + 16) != 0;
        } else if (kind == token::kKindTovi3) {
            failed |= login_->SetKV(i + 1, zone.key.data()) != 0;
        }
    }
    if (failed) critical("Saving zone key to module failed.");
}

void GClientDlgSetting::readFormDataForWriteToModule() {
    int next = 0;
    for (int r = 0; r < topLevelCount(); ++r) {
        QTreeWidgetItem* row = tree_->topLevelItem(r);
        const int n = zoneNumberOf(row);
        if (n < 1 || n > kZonesPerTable) continue;
        const ZoneItem& zone = zones_[static_cast<std::size_t>(n - 1)];
        ZoneEntryWriter entry(zoneBuffer_.data() + (n - 1) * ZoneEntry::kSize);
        entry.setNumber(static_cast<std::uint8_t>(n));
        entry.setName(std::string_view(zone.name.data(), strnlen(zone.name.data(), zone.name.size())));
        entry.setUserId(zone.userId);
        entry.setFlags(static_cast<std::uint8_t>((zone.active ? ZoneEntry::kFlagActive : 0) |
                                                 (zone.randomOrder ? ZoneEntry::kFlagRandomOrder : 0)));
        for (int c = 0; c < row->childCount() && next < kServersPerTable; ++c, ++next) {
            QTreeWidgetItem* child = row->child(c);
            ServerEntry server;
            server.setZone(static_cast<std::uint8_t>(n));
            const QByteArray address = child->text(1).toLatin1();
            server.setAddress(common::CommonTools::Ip2Dw(
                std::string_view(address.constData(), static_cast<std::size_t>(address.size()))));
            server.setServerPort(static_cast<std::uint16_t>(child->text(2).toUInt()));
            server.setWord(1433);
            server.setDisabled(child->text(3) != QLatin1String("Yes") ? 1 : 0);
            server.setPort(static_cast<std::uint16_t>(child->text(4).toInt()));
            std::memcpy(serverBuffer_.data() + next * ServerEntry::kSize, server.bytes.data(),
                        ServerEntry::kSize);
        }
    }
}

void GClientDlgSetting::writeZoneInformationsToModule() {
    if (token::writeNetworkRecord(*login_, token::NetworkRecord::ZoneTable, zoneBuffer_.data()) != 0) {
        critical("Saving zone info to module failed.");
        return;
    }
    if (token::writeNetworkRecord(*login_, token::NetworkRecord::ServerTable, serverBuffer_.data()) != 0)
        critical("Saving server addresses to module failed.");
}

void GClientDlgSetting::prepareAndWriteCorvanToviSettingToModule() {
    const std::uint32_t address = hostOrder(address_->text());
    const bool any = mask_->currentIndex() >= 0 && mask_->currentText() == QLatin1String("Any") &&
                     mask_->currentData().toInt() == 16;
    const std::uint32_t mask = any ? 0 : hostOrder(mask_->currentText());
    if ((address & mask) != address) {
        critical("The specified netmask or IP is invalid.");
        return;
    }
    // What the dialog does not show (PAT servers, the values the service
    // reads, the texts) is kept as the module holds it; without a readable
    // record the dialog's own goes out, zero but for its three fields.
    std::array<std::uint8_t, common::EngineConfig::kSize> config{};
    if (token::readNetworkRecord(*login_, token::NetworkRecord::EngineConfig, config.data()) != 0)
        config.fill(0);
    platform::storeLe16(config.data() + common::EngineConfig::kPortOffset,
                        static_cast<std::uint16_t>(port_->value()));
    platform::storeLe32(config.data() + common::EngineConfig::kPoolNetworkOffset, address);
    platform::storeLe32(config.data() + common::EngineConfig::kPoolMaskOffset, mask);
    if (token::writeNetworkRecord(*login_, token::NetworkRecord::EngineConfig, config.data()) != 0)
        critical("Saving info to module failed.");
}

// A wiped key no longer counts as changed, so no later save can write it.
void GClientDlgSetting::wipeZoneKeys() {
    for (ZoneItem& z : zones_) {
        OPENSSL_cleanse(z.key.data(), z.key.size());
        z.keyChanged = 0;
    }
}

void GClientDlgSetting::critical(const char* text) {
    ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"), QString::fromUtf8(text));
}

}  // namespace corvan::client::settings
