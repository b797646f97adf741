#include "client/settings/options/options_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <iostream>

#include "client/settings/options/autostart_entry.h"
#include "client/settings/options/options_tabs.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"
#include "common/service_key.h"
#include "platform/registry.h"

namespace corvan::client::settings {

namespace {

constexpr const char* kDefaultStyle = "Plastique";

std::string text(const QString& s) {
    return s.toStdString();
}
QString qtext(const std::string& s) {
    return QString::fromStdString(s);
}

std::int32_t flag(bool on) {
    return on ? 1 : 0;
}

// The integer value of a stored text; 0 for an empty or non-numeric one.
int integer(const QString& s) {
    bool ok = false;
    const int v = s.trimmed().toInt(&ok);
    return ok ? v : 0;
}

}  // namespace

GDlgOptions::Ports GDlgOptions::defaultPorts() {
    Ports ports;
    ports.programPath = [] { return QCoreApplication::applicationFilePath(); };
    ports.autostartFolder = [] { return autostartFolder(); };
    ports.homeFolder = QDir::homePath();
    return ports;
}

GDlgOptions::GDlgOptions(QWidget* parent) : GDlgOptions(parent, defaultPorts()) {}

GDlgOptions::GDlgOptions(QWidget* parent, Ports ports) : QDialog(parent), ports_(std::move(ports)) {
    initUI();
    scripts_.setGroup(keys::kScripts);
}

GDlgOptions::~GDlgOptions() = default;

void GDlgOptions::initUI() {
    setWindowIcon(QIcon(QStringLiteral(":/images/options.png")));
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint);
    setWindowTitle(QStringLiteral("Options"));
    ui::CommonTools::centerWidget(this, 600, 500);
    // Sized and centred, not fixed: the options fit the window, and a user
    // with large fonts may widen it.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    tabWidget_ = new QTabWidget(this);
    authentic_ = new AuthenticTab(ports_.homeFolder, tabWidget_);
    miscellaneous_ = new MiscellaneousTab(ports_.homeFolder, tabWidget_);
    log_ = new LogTab(ports_.homeFolder, tabWidget_);
    appearance_ = new AppearanceTab(tabWidget_);
    tabWidget_->addTab(authentic_, QStringLiteral("Authentication"));
    tabWidget_->addTab(miscellaneous_, QStringLiteral("Miscellaneous"));
    tabWidget_->addTab(log_, QStringLiteral("Log Options"));
    tabWidget_->addTab(appearance_, QStringLiteral("Appearance"));

    buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    connect(buttonBox_, &QDialogButtonBox::accepted, this, &GDlgOptions::writeOptions);
    connect(buttonBox_, &QDialogButtonBox::rejected, this, &GDlgOptions::rejectChanges);

    layout_ = new QVBoxLayout(this);
    layout_->addWidget(tabWidget_);
    layout_->addWidget(buttonBox_);
}

bool GDlgOptions::isTrue(const QString& expression) {
    return !(expression.isEmpty() || expression == QLatin1String("0"));
}

QString GDlgOptions::getAuthTypeID() const {
    const bool preshared = authentic_->presharedRadio()->isChecked();
    if (authentic_->moduleRadio()->isChecked() && preshared) return QStringLiteral("0");
    if (authentic_->moduleRadio()->isChecked() && authentic_->certificateRadio()->isChecked())
        return QStringLiteral("1");
    if (authentic_->usfRadio()->isChecked() && preshared) return QStringLiteral("4");
    return QStringLiteral("0");
}

void GDlgOptions::setAuthType(const QString& AuthType) {
    switch (integer(AuthType)) {
        case 1:
            authentic_->moduleRadio()->setChecked(true);
            authentic_->certificateRadio()->setChecked(true);
            break;
        case 4:
            authentic_->usfRadio()->setChecked(true);
            authentic_->presharedRadio()->setChecked(true);
            break;
        default:  // 0 and anything unknown
            authentic_->moduleRadio()->setChecked(true);
            authentic_->presharedRadio()->setChecked(true);
            break;
    }
}

void GDlgOptions::selectStoredStyle() {
    QString name = qtext(options_.readValue(keys::kClientOptions, keys::kStyle));
    if (name.isEmpty()) name = QString::fromLatin1(kDefaultStyle);
    QComboBox* styles = appearance_->styles();
    int index = styles->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Style plugins may spell their keys in lower case ("plastique"); the
    // toolkit creates styles by name without regard to case, and so does
    // the main window at start-up, so the entry is found the same way.
    if (index < 0) index = styles->findText(name, Qt::MatchFixedString);
    // Through no entry first, so selecting the stored one always puts it in
    // force, even when the box already stood on it.
    styles->setCurrentIndex(-1);
    if (index >= 0) {
        styles->setCurrentIndex(index);
    } else if (QApplication::style()->objectName().compare(styleAtOpening_, Qt::CaseInsensitive) != 0) {
        // The stored style is not installed: the one in force before the
        // dialog opened comes back instead of what was picked meanwhile.
        appearance_->changeStyle(styleAtOpening_);
    }
}

void GDlgOptions::readOptions() {
    const std::vector<std::string> options = options_.readValues(
        keys::kClientOptions,
        {keys::kLoginTypeTovi2, keys::kAuthType, keys::kReconnectType, keys::kLoginToWindows,
         keys::kStartByService, keys::kAttachModule, keys::kLogEnable, keys::kClientLog, keys::kLogSize,
         keys::kLogPath, keys::kStyle, keys::kModuleLess, keys::kFilePath});
    const std::vector<std::string> scripts = scripts_.readValues(
        "Scripts", {keys::kAllowPreconnectScript, keys::kPreconnectScript, keys::kAllowConnectScript,
                    keys::kConnectScript, keys::kAllowDisconnectScript, keys::kDisconnectScript});
    const auto option = [&](std::size_t i) { return qtext(options[i]); };

    if (QAbstractButton* b = authentic_->loginTypes()->button(integer(option(0)))) b->setChecked(true);
    setAuthType(option(1));
    authentic_->reconnect()->setChecked(isTrue(option(2)));
    authentic_->changeTypesRadio(false);
    authentic_->usfPath()->setText(option(12));

    miscellaneous_->runAtLogOn()->setChecked(isTrue(option(3)));
    miscellaneous_->startByService()->setChecked(isTrue(option(4)));
    miscellaneous_->attachModule()->setChecked(isTrue(option(5)));
    log_->serviceLog()->setChecked(isTrue(option(6)));
    log_->clientLog()->setChecked(isTrue(option(7)));
    const int size = integer(option(8));
    log_->logSize()->setValue(size == 0 ? 6 : size);
    log_->logPath()->setText(option(9));

    styleAtOpening_ = QApplication::style()->objectName();
    selectStoredStyle();

    for (int row = 0; row < 3; ++row) {
        const auto& widgets = miscellaneous_->script(static_cast<MiscellaneousTab::Script>(row));
        widgets.allow->setChecked(isTrue(qtext(scripts[2 * row])));
        widgets.path->setText(qtext(scripts[2 * row + 1]));
    }

    // The engine uses the low 16 bits; the spin box keeps them within its
    // range. Ticking the group runs the write-access probe.
    QGroupBox* tcp = miscellaneous_->tcpMssGroup();
    const auto mss = platform::processRegistry().dword(platform::RegistryRoot::LocalMachine,
                                                       common::kServiceKey, common::kTcpMssValue);
    if (mss) {
        miscellaneous_->tcpMssSize()->setValue(static_cast<int>(*mss & 0xFFFF));
        tcp->setChecked(true);
    } else {
        tcp->setChecked(false);
    }

    tabWidget_->setCurrentIndex(0);
    show();
}

void GDlgOptions::writeOptions() {
    const bool usf = authentic_->usfRadio()->isChecked();
    const QString usfPath = authentic_->usfPath()->text();
    if (usf && usfPath.isEmpty()) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Empty Path"),
                   QStringLiteral("Please specify the User Security File path."));
        return;
    }
    if (usf && !QFileInfo(usfPath).isFile()) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Invalid Path"),
                   QStringLiteral("Please specify a valid User Security File path."));
        return;
    }

    std::map<std::string, SettingValue> values;
    values[keys::kLoginTypeTovi2] = authentic_->loginTypes()->checkedId();
    values[keys::kAuthType] = text(getAuthTypeID());
    values[keys::kReconnectType] = flag(authentic_->reconnect()->isChecked());
    values[keys::kLoginToWindows] = flag(miscellaneous_->runAtLogOn()->isChecked());
    values[keys::kStartByService] = flag(miscellaneous_->startByService()->isChecked());
    values[keys::kAttachModule] = flag(miscellaneous_->attachModule()->isChecked());
    values[keys::kStyle] = text(appearance_->styles()->currentText());
    values[keys::kLogEnable] = flag(log_->serviceLog()->isChecked());
    if (log_->clientLog()->isChecked()) {
        if (!log_->logPath()->text().isEmpty()) {
            values[keys::kClientLog] = 1;
            values[keys::kLogSize] = integer(log_->logSize()->text());
            values[keys::kLogPath] = text(log_->logPath()->text());
        }
    } else {
        values[keys::kClientLog] = 0;  // size and path keep what they were
    }
    // A DWORD, never text: the readers of the service and of the login
    // take only the number 1 as the User Security File.
    values[keys::kModuleLess] = flag(usf);
    values[keys::kFilePath] = text(usfPath);
    options_.writeValues(keys::kClientOptions, values);

    // A row with an empty path writes nothing: what was stored for it stays.
    static constexpr struct {
        const char* allow;
        const char* path;
    } kScriptKeys[3] = {{keys::kAllowPreconnectScript, keys::kPreconnectScript},
                        {keys::kAllowConnectScript, keys::kConnectScript},
                        {keys::kAllowDisconnectScript, keys::kDisconnectScript}};
    std::map<std::string, SettingValue> scriptValues;
    for (int row = 0; row < 3; ++row) {
        const auto& widgets = miscellaneous_->script(static_cast<MiscellaneousTab::Script>(row));
        if (widgets.path->text().isEmpty()) continue;
        scriptValues[kScriptKeys[row].allow] = flag(widgets.allow->isChecked());
        scriptValues[kScriptKeys[row].path] = text(widgets.path->text());
    }
    scripts_.writeValues("Scripts", scriptValues);

    // Start at log-on: the entry is written when the program file exists,
    // removed when the box is unticked.
    std::string error;
    if (miscellaneous_->runAtLogOn()->isChecked()) {
        const QString program = ports_.programPath ? ports_.programPath() : QString();
        if (!program.isEmpty() && QFileInfo(program).isFile() &&
            !writeAutostartEntry(ports_.autostartFolder(), text(program), error))
            std::cerr << "Options: " << error << '\n';
    } else if (!removeAutostartEntry(ports_.autostartFolder(), error)) {
        std::cerr << "Options: " << error << '\n';
    }

    // TCP MSS in the machine-wide root: a DWORD while the group is ticked,
    // otherwise the value goes (the key and its other values stay).
    auto& registry = platform::processRegistry();
    if (miscellaneous_->tcpMssGroup()->isChecked()) {
        (void)registry.setDword(platform::RegistryRoot::LocalMachine, common::kServiceKey,
                                common::kTcpMssValue,
                                static_cast<std::uint32_t>(miscellaneous_->tcpMssSize()->value()));
    } else {
        (void)registry.deleteValue(platform::RegistryRoot::LocalMachine, common::kServiceKey,
                                   common::kTcpMssValue);
    }

    accept();
}

void GDlgOptions::rejectChanges() {
    reject();
}

void GDlgOptions::reject() {
    selectStoredStyle();
    QDialog::reject();
}

}  // namespace corvan::client::settings
