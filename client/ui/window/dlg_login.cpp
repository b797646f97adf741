#include "client/ui/window/dlg_login.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLinkButton>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "client/ui/seams/notifier.h"
#include "client/ui/window/gclient_base.h"
#include "common/common_tools.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/usf/login_type_usf.h"

// The widget header names its slots with Qt's keyword, which this library
// is built without.
#define slots Q_SLOTS
#include "client/ui/widgets/line_edit_eye.h"
#undef slots

namespace corvan::ui {

namespace keys = client::settings::keys;

namespace {

constexpr int kTovi3Blocked = 27011;
constexpr int kContextNotOpen = 4155;
constexpr const char* kManagerName = "Manager";

QString moduleName(token::LoginType& module) {
    char name[33] = {};
    module.GetModuleName(name);
    name[32] = '\0';
    return QString::fromLocal8Bit(name);
}

QString rowText(const QString& name) { return name.isEmpty() ? QStringLiteral("Module name not set") : name; }

QByteArray pinBytes(const QString& pin) { return pin.toUtf8(); }

}  // namespace

bool isValidHostName(const QString& name) {
    static const QRegularExpression rule(QStringLiteral(
        "(?=.{1,255}$)"
        "(?=[^.]{1,63}(?:\\.|$))[A-Za-z0-9](?:-?[A-Za-z0-9])*"
        "(?:\\.(?=[^.]{1,63}(?:\\.|$))[A-Za-z0-9](?:-?[A-Za-z0-9])*)*\\.?"));
    QRegularExpressionValidator validator(rule);
    QString text = name;
    int pos = 0;
    return validator.validate(text, pos) == QValidator::Acceptable;
}

GClientDlgLogin::GClientDlgLogin(GClientBase* window, SavedPinKeySource savedPinKey)
    : QDialog(window, Qt::Dialog | Qt::WindowSystemMenuHint), window_(window), savedPinKey_(std::move(savedPinKey)) {
    if (!savedPinKey_) savedPinKey_ = [] { return client::settings::loadSavedPinKey(); };
    hostSettings_.setGroup(keys::kZoneHostName);

    setWindowTitle(QStringLiteral("Login"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/login.png")));
    setModal(true);

    auto* header = new QWidget(this);
    header->setStyleSheet(QStringLiteral("background-color:white;"));
    header->setAutoFillBackground(true);
    auto* picture = new QLabel(header);
    picture->setPixmap(QPixmap(QStringLiteral(":/Images/Corvan.png"))
                           .scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    auto* product = new QLabel(QStringLiteral("     Corvan"), header);
    QFont bold = product->font();
    bold.setBold(true);
    bold.setPointSize(11);
    product->setFont(bold);
    auto* version = new QLabel(QStringLiteral("           Client   %1").arg(QLatin1String(kClientVersionText)), header);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->addWidget(picture);
    auto* names = new QVBoxLayout;
    names->addWidget(product);
    names->addWidget(version);
    headerLayout->addLayout(names);
    headerLayout->addStretch();

    auto* body = new QWidget(this);
    auto* grid = new QGridLayout(body);
    moduleLabel_ = new QLabel(QStringLiteral("Module Name: "), body);
    moduleCombo_ = new QComboBox(body);
    line_ = new QFrame(body);
    line_->setFrameShape(QFrame::HLine);
    line_->setFrameShadow(QFrame::Sunken);
    zoneLabel_ = new QLabel(QStringLiteral("Selected Zone: "), body);
    zoneCombo_ = new QComboBox(body);
    auto* pinLabel = new QLabel(QStringLiteral("PIN: "), body);
    pin_ = new LineEditEye(body);
    pin_->setEchoMode(QLineEdit::Password);
    pin_->setMaxLength(16);
    pin_->setMinimumWidth(200);
    pin_->setPlaceholderText(QStringLiteral("Enter PIN here..."));
    h2hCheck_ = new QCheckBox(QStringLiteral("Host to Host Mode"), body);
    hostGroup_ = new QGroupBox(QStringLiteral("Connect with Hostname"), body);
    hostGroup_->setCheckable(true);
    hostList_ = new QListWidget(hostGroup_);
    hostList_->setMaximumHeight(75);
    (new QVBoxLayout(hostGroup_))->addWidget(hostList_);
    hostGroup_->hide();
    grid->addWidget(moduleLabel_, 0, 0);
    grid->addWidget(moduleCombo_, 0, 1);
    grid->addWidget(line_, 1, 0, 1, 2);
    grid->addWidget(zoneLabel_, 2, 0);
    grid->addWidget(zoneCombo_, 2, 1);
    grid->addWidget(pinLabel, 3, 0);
    grid->addWidget(pin_, 3, 1);
    grid->addWidget(h2hCheck_, 4, 0, 1, 2);
    grid->addWidget(hostGroup_, 5, 0, 1, 2);

    hostButton_ = new QCommandLinkButton(this);
    hostButton_->setIcon(QIcon(QStringLiteral(":/images/ShowDNS.png")));
    hostButton_->setToolTip(QStringLiteral("Connect with Hostname"));
    hostButton_->setFixedSize(35, 35);
    hostButton_->setCheckable(true);
    okButton_ = new QPushButton(QStringLiteral("Login"), this);
    okButton_->setDefault(true);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(hostButton_);
    buttons->addStretch();
    buttons->addWidget(okButton_);
    buttons->addWidget(cancelButton_);

    auto* layout = new QVBoxLayout(this);
    // The dialog takes the size of its rows (fitToRows); the layout sets no
    // size limits of its own on the window, which would ask the platform to
    // propagate size hints.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(header);
    layout->addWidget(body);
    layout->addLayout(buttons);

    connect(okButton_, &QPushButton::clicked, this, &GClientDlgLogin::btnOKClicked);
    connect(cancelButton_, &QPushButton::clicked, this, &QWidget::hide);
    connect(moduleCombo_, qOverload<int>(&QComboBox::currentIndexChanged), this, &GClientDlgLogin::RefreshZones);
    connect(h2hCheck_, &QCheckBox::clicked, this, &GClientDlgLogin::disableDlgLoginItems);
    connect(hostButton_, &QCommandLinkButton::clicked, this, &GClientDlgLogin::showConnectionTypeList);
    connect(hostGroup_, &QGroupBox::toggled, this, &GClientDlgLogin::changeConnectionType);
}

GClientDlgLogin::~GClientDlgLogin() = default;

QLineEdit* GClientDlgLogin::pinField() const { return pin_; }

token::LoginType* GClientDlgLogin::login() const { return window_->loginType.load(); }

void GClientDlgLogin::error(const QString& text) {
    notify(this, MessageKind::Critical, QStringLiteral("Error"), text);
}

void GClientDlgLogin::moduleInit() {
    usfMode_ = common::readModuleLessOption(status_, usfPath_);
    if (usfMode_) {
        auto usf = std::make_shared<token::LoginTypeUSF>();
        usf->SetFileName(usfPath_.c_str());
        window_->setLoginObject(std::move(usf));
        return;
    }
    auto tovi2 = std::make_shared<token::LoginTypeTovi2>();
    if (tovi2->GetModuleCount() != 0) {
        window_->sessionCore().registerTokenCallbacks(*tovi2);
        window_->setLoginObject(std::move(tovi2));
        return;
    }
    tovi2.reset();
    auto tovi3 = std::make_shared<token::LoginTypeTovi3>();
    if (tovi3->GetModuleCount() != 0) window_->sessionCore().registerTokenCallbacks(*tovi3);
    window_->setLoginObject(std::move(tovi3));
}

void GClientDlgLogin::showIt() {
    pin_->clearSecret();
    pin_->setFocus();
    {
        const QSignalBlocker block(moduleCombo_);
        moduleCombo_->clear();
    }
    moduleLabel_->hide();
    moduleCombo_->hide();
    line_->hide();
    const int n = guiSetConfigFromLoginType();
    if (n == -1) return;
    moduleLabel_->setVisible(n > 1);
    moduleCombo_->setVisible(n > 1);
    line_->setVisible(n > 1);
    h2hCheck_->setChecked(false);
    hostButton_->setEnabled(true);
    disconnect(zoneCombo_, qOverload<int>(&QComboBox::currentIndexChanged), this, &GClientDlgLogin::ReadHostNames);
    connect(zoneCombo_, qOverload<int>(&QComboBox::currentIndexChanged), this, &GClientDlgLogin::ReadHostNames);
    ReadHostNames();
    h2hCheck_->setChecked(readH2HLoginStatus());
    disableDlgLoginItems();
    fitToRows();
    show();
}

int GClientDlgLogin::guiSetConfigFromLoginType() {
    if (usfMode_) {
        zoneCombo_->hide();
        zoneLabel_->hide();
        moduleLabel_->hide();
        moduleCombo_->hide();
        return 1;
    }
    token::LoginType* module = login();
    const int n = module ? module->GetModuleCount() : 0;
    if (n <= 0) {
        notify(this, MessageKind::Warning, QStringLiteral("Warning"), QString::fromLatin1(login_text::kNoModuleAttached));
        return -1;
    }
    zoneCombo_->show();
    zoneLabel_->show();
    for (int i = 0; i < n; ++i) {
        if (module->OpenDevice(i) != 0) continue;
        if (module->HasSavedPIN() == 0) {
            zoneCombo_->clear();
            readModuleZones(*module);
            if (loginSavedPin(*module, i)) return -1;
            if (module->OpenDevice(i) != 0) continue;
        }
        {
            // The zones are read once the list is complete, with no token open.
            const QSignalBlocker block(moduleCombo_);
            setIconinModuleName(module, i);
        }
        module->CloseDevice();
    }
    if (moduleCombo_->count() > 0) RefreshZones();
    return n;
}

void GClientDlgLogin::setIconinModuleName(token::LoginType* module, int index) {
    const QString name = moduleName(*module);
    QString icon = QStringLiteral(":/images/USB_GREEN.png");
    if (name == QLatin1String(kManagerName))
        icon = QStringLiteral(":/images/USB_RED.png");
    else if (name.contains(QLatin1String("GRConfig")))
        icon = QStringLiteral(":/images/USB_BLUE.png");
    else if (name.isEmpty())
        icon = QStringLiteral(":/images/USB_VIOLET.png");
    moduleCombo_->addItem(QIcon(icon), rowText(name), index);
}

void GClientDlgLogin::RefreshZones() {
    if (token::LoginType* module = login()) readSelectedModuleZones(*module);
}

bool GClientDlgLogin::readSelectedModuleZones(token::LoginType& module) {
    zoneCombo_->clear();
    const int n = module.GetModuleCount();
    bool found = false;
    for (int i = 0; i < n; ++i) {
        if (module.OpenDevice(i) != 0) {
            zoneCombo_->setEnabled(false);
            continue;
        }
        if (combModuleNameChecker(&module, i)) {
            window_->setCursor(Qt::WaitCursor);
            zoneCombo_->setEnabled(true);
            found = readModuleZones(module);
            window_->setCursor(Qt::ArrowCursor);
        }
        module.CloseDevice();
        if (found) break;
    }
    const bool visible = zoneCombo_->count() > 0 && found;
    moduleLabel_->setVisible(visible && moduleCombo_->count() > 1);
    moduleCombo_->setVisible(visible && moduleCombo_->count() > 1);
    zoneLabel_->setVisible(visible);
    zoneCombo_->setVisible(visible);
    return found;
}

bool GClientDlgLogin::readModuleZones(token::LoginType& module) {
    std::array<std::uint8_t, token::kZoneTableSize> table{};
    if (module.ReadFreeMemory(token::kMemZoneTable, token::kZoneTableSize, table.data()) != 0) return false;
    bool any = false;
    for (int i = 0; i < token::kZoneTableEntries; ++i) {
        const std::uint8_t* e = table.data() + i * token::kZoneEntrySize;
        std::int32_t userId = 0;
        std::memcpy(&userId, e + 27, 4);
        if (userId == 0) continue;
        any = true;
        char name[27] = {};
        std::memcpy(name, e + 1, 26);
        const bool active = (e[31] & 0x01) != 0;
        zoneCombo_->addItem(QIcon(active ? QStringLiteral(":/Images/16x16/ok.png")
                                         : QStringLiteral(":/Images/16x16/cancle.png")),
                            QStringLiteral("Zone.%2  %3").arg(i + 1).arg(QString::fromLocal8Bit(name)), int{e[0]});
        if (active) zoneCombo_->setCurrentIndex(zoneCombo_->count() - 1);
    }
    return any;
}

bool GClientDlgLogin::combModuleNameChecker(token::LoginType* module, int index) {
    // The row's data names the token; its text is still the token's name.
    if (moduleCombo_->currentIndex() < 0 || moduleCombo_->currentData().toInt() != index) return false;
    return rowText(moduleName(*module)) == moduleCombo_->currentText();
}

void GClientDlgLogin::btnOKClicked() {
    token::LoginType* module = login();
    if (!module) {
        error(QString::fromLatin1(login_text::kModuleNotFound));
        return;
    }
    if (usfMode_) {
        if (h2hCheck_->isChecked()) {
            error(QString::fromLatin1(login_text::kUsfHostToHost));
            return;
        }
        if (const int r = module->OpenDevice(0); r != 0) {
            error(QString::fromLatin1(login_text::kUsfOpenFailed).arg(r));
            module->CloseDevice();
            return;
        }
        window_->sessionCore().setLoginToModule(false);
    } else {
        if (module->GetModuleCount() <= 0) {
            error(QString::fromLatin1(login_text::kModuleNotFound));
            return;
        }
        window_->sessionCore().setLoginToModule(h2hCheck_->isChecked());
        if (!h2hCheck_->isChecked() && zoneCombo_->count() == 0) {
            error(QString::fromLatin1(login_text::kNoZone));
            return;
        }
    }
    if (pin_->text().isEmpty()) {
        error(QString::fromLatin1(login_text::kEnterPin));
        if (usfMode_) module->CloseDevice();
        return;
    }
    Login();
}

bool GClientDlgLogin::Login() {
    manager_ = false;
    return usfMode_ ? loginUsf() : loginToken();
}

bool GClientDlgLogin::loginUsf() {
    token::LoginType* usf = login();
    const QStringList hosts = readConnectTypeHostName();
    if (hostGroup_->isChecked() && hosts.isEmpty()) {
        error(QString::fromLatin1(login_text::kNoHostName));
        usf->CloseDevice();
        return false;
    }
    const QString pin = pin_->text();
    const QByteArray bytes = pinBytes(pin);
    usf->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size());
    pin_->clearSecret();
    Q_EMIT toviLogined(usf, pin, hosts, 1);
    hide();
    return true;
}

bool GClientDlgLogin::loginToken() {
    token::LoginType* module = login();
    const QStringList hosts = readConnectTypeHostName();
    if (hostGroup_->isChecked() && hosts.isEmpty()) {
        error(QString::fromLatin1(login_text::kNoHostName));
        return false;
    }
    const int n = module->GetModuleCount();
    for (int i = 0; i < n; ++i) {
        if (module->OpenDevice(i) != 0) continue;
        if (!combModuleNameChecker(module, i)) {
            module->CloseDevice();
            continue;
        }
        if (module->HasSavedPIN() == 0) return loginSavedPin(*module, i);
        const QByteArray bytes = pinBytes(pin_->text());
        const int r = module->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size());
        pin_->clearSecret();
        if (r == 0) {
            hide();
            started(*module, i, hosts);
            return true;
        }
        QString message;
        if (r == kTovi3Blocked)
            message = QString::fromLatin1(login_text::kPinBlocked);
        else if (r == kContextNotOpen)
            message = QString::fromLatin1(login_text::kModuleError).arg(QLatin1String("Corvan"));
        else if (module->GetType() == token::kKindTovi3)
            message = QString::fromLatin1(login_text::kRetriesLeft).arg(r & 0xF);
        else
            message = QString::fromLatin1(login_text::kWrongPin);
        module->CloseDevice();
        error(message);
        pin_->setFocus();
        show();
        return false;
    }
    // The chosen row names no attached token (it was removed meanwhile).
    error(QString::fromLatin1(login_text::kModuleNotFound));
    return false;
}

void GClientDlgLogin::started(token::LoginType& module, int index, const QStringList& hostNames) {
    manager_ = moduleName(module) == QLatin1String(kManagerName);
    Q_EMIT adminLoginSIG(manager_);
    Q_EMIT managerLogin(manager_);
    Q_EMIT toviLogined(&module, QString(), hostNames, currentZone());
    std::uint8_t serial[8] = {};
    module.GetModuleSerial(serial);
    window_->showModuleName(QStringLiteral("Module Login"),
                            QStringLiteral("Serial Of Module [%1].")
                                .arg(QString::fromStdString(common::bytesToHex(serial, 6))),
                            kModuleBalloonMs);
    if (module.GetType() == token::kKindTovi3) window_->sessionCore().setTovi3ModuleIndex(index);
}

bool GClientDlgLogin::loginSavedPin(token::LoginType& module, int index) {
    (void)index;
    if (token::isModuleVersion4(module)) {
        error(QString::fromLatin1(login_text::kServerModule));
        module.CloseDevice();
        return false;
    }
    const std::optional<client::settings::SavedPinKey> key = savedPinKey_();
    if (!key) {
        error(QString::fromLatin1(client::settings::kMsgNoSavedPinKey));
        module.CloseDevice();
        return false;
    }
    if (module.VerifySavedPIN(key->data()) != 0) {
        error(QString::fromLatin1(login_text::kWrongSavedPin));
        module.CloseDevice();
        return false;
    }
    manager_ = moduleName(module) == QLatin1String(kManagerName);
    Q_EMIT adminLoginSIG(manager_);
    Q_EMIT managerLogin(manager_);
    Q_EMIT toviLogined(&module, QString(), QStringList(), currentZone());
    return true;
}

int GClientDlgLogin::currentZone() const { return zoneCombo_->currentData().toInt(); }

QChar GClientDlgLogin::zoneDigit() const {
    // "Zone.%2  %3": the digit after "Zone."; an empty combo reads as zone 1,
    // the zone a User Security File login uses.
    const QString text = zoneCombo_->currentText();
    return text.size() > 5 ? text.at(5) : QLatin1Char('1');
}

QStringList GClientDlgLogin::readConnectTypeHostName() {
    QStringList names;
    if (!hostGroup_->isChecked()) return names;
    const int rows = hostList_->count();
    int start = 0;
    const QList<QListWidgetItem*> selected = hostList_->selectedItems();
    if (!selected.isEmpty()) start = hostList_->row(selected.first());
    for (int k = 0; k < rows; ++k) {
        const QString text = hostList_->item((start + k) % rows)->text();
        if (!text.isEmpty()) names << text;
    }
    return names;
}

void GClientDlgLogin::ReadHostNames() {
    disconnect(hostList_, &QListWidget::itemChanged, this, &GClientDlgLogin::ListChange);
    hostList_->clear();
    const std::string digit(1, zoneDigit().toLatin1());
    const QString enable = QString::fromStdString(hostSettings_.readValue({}, keys::kHostNameEnable));
    const QString stored =
        QString::fromStdString(hostSettings_.readValue({}, std::string(keys::kZonePrefix) + digit));
    for (int i = 0; i < 3; ++i) hostList_->addItem(QString());
    if (enable.toInt() != 0) {
        const QStringList parts = stored.split(QLatin1Char('$'));
        for (int i = 0; i < 3 && i < parts.size(); ++i) hostList_->item(i)->setText(parts.at(i));
        for (int i = 0; i < 3; ++i)
            hostList_->item(i)->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled |
                                         Qt::ItemIsEnabled);
        connect(hostList_, &QListWidget::itemChanged, this, &GClientDlgLogin::ListChange);
    } else {
        const QSignalBlocker block(hostGroup_);
        hostGroup_->setChecked(false);
    }
}

void GClientDlgLogin::ListChange(QListWidgetItem* item) {
    if (!item->text().isEmpty() && !isValidHostName(item->text())) {
        error(QString::fromLatin1(login_text::kBadHostName));
        ReadHostNames();
        return;
    }
    QStringList rows;
    for (int i = 0; i < 3 && i < hostList_->count(); ++i) rows << hostList_->item(i)->text();
    const std::string digit(1, zoneDigit().toLatin1());
    hostSettings_.writeValue({}, std::string(keys::kZonePrefix) + digit, rows.join(QLatin1Char('$')).toStdString());
}

void GClientDlgLogin::changeConnectionType(bool ticked) {
    hostSettings_.writeValue({}, keys::kHostNameEnable, std::int32_t{ticked ? 1 : 0});
    if (ticked) ReadHostNames();
}

void GClientDlgLogin::showConnectionTypeList(bool ticked) {
    hostGroup_->setVisible(ticked);
    fitToRows();
    hostButton_->setIcon(QIcon(ticked ? QStringLiteral(":/images/HideDNS.png") : QStringLiteral(":/images/ShowDNS.png")));
}

void GClientDlgLogin::fitToRows() {
    layout()->invalidate();
    layout()->activate();
    resize(sizeHint());
}

void GClientDlgLogin::disableDlgLoginItems() {
    const bool on = h2hCheck_->isChecked();
    if (on) {
        zoneCombo_->setEnabled(false);
        hostButton_->setEnabled(false);
        hostButton_->setChecked(false);
        showConnectionTypeList(false);
    } else {
        zoneCombo_->setEnabled(true);
        hostButton_->setEnabled(true);
    }
    saveH2HLoginStatus(on);
}

void GClientDlgLogin::saveH2HLoginStatus(bool on) { optionSettings_.writeValue(keys::kClientOptions, keys::kH2HLoginStatus, on); }

bool GClientDlgLogin::readH2HLoginStatus() { return client::settings::h2hLoginEnabled(); }

}  // namespace corvan::ui
