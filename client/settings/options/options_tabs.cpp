#include "client/settings/options/options_tabs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/ui/seams/file_chooser.h"
#include "client/ui/seams/notifier.h"
#include "common/service_key.h"
#include "platform/registry.h"

namespace corvan::client::settings {

namespace {

// The small info picture beside a note.
QLabel* infoPicture(QWidget* parent) {
    auto* picture = new QLabel(parent);
    picture->setPixmap(QPixmap(QStringLiteral(":/images/info.png"))
                           .scaled(15, 15, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    picture->setFixedSize(15, 15);
    return picture;
}

// A note in grey, lighter while enabled.
QLabel* greyNote(const QString& text, QWidget* parent) {
    auto* note = new QLabel(text, parent);
    QPalette palette = note->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(157, 157, 157));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(157, 157, 157));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    note->setPalette(palette);
    return note;
}

QHBoxLayout* noteRow(const QString& text, QWidget* parent) {
    auto* row = new QHBoxLayout();
    row->addWidget(infoPicture(parent));
    row->addWidget(greyNote(text, parent));
    row->addStretch();
    return row;
}

}  // namespace

QString tcpMssWarningText(int size) {
    return QStringLiteral(
               "You are about to change default value of TCP MSS, to the defined value of %1.\n"
               "The TCP Maximum Segment Size can solve issues with fragmentations.")
        .arg(size);
}

// ---- Authentication ---------------------------------------------------------

AuthenticTab::AuthenticTab(QString homeFolder, QWidget* parent)
    : QWidget(parent), homeFolder_(std::move(homeFolder)) {
    auto* loginBox = new QGroupBox(QStringLiteral("Login Type "), this);
    module_ = new QRadioButton(QStringLiteral("Module "), loginBox);
    module_->setChecked(true);
    usf_ = new QRadioButton(QStringLiteral("User Security File (USF) "), loginBox);
    usfPath_ = new QLineEdit(loginBox);
    usfBrowse_ = new QToolButton(loginBox);
    usfBrowse_->setText(QStringLiteral("..."));
    none_ = new QRadioButton(QStringLiteral("None "), loginBox);
    none_->setEnabled(false);
    none_->setVisible(false);
    loginTypes_ = new QButtonGroup(this);
    loginTypes_->setExclusive(true);
    loginTypes_->addButton(module_, kModule);
    loginTypes_->addButton(usf_, kUsf);
    loginTypes_->addButton(none_, kNone);
    for (QRadioButton* b : {module_, usf_, none_})
        connect(b, &QRadioButton::clicked, this, &AuthenticTab::changeTypesRadio);
    connect(usfBrowse_, &QToolButton::clicked, this, &AuthenticTab::showUSFDialog);

    auto* loginLayout = new QVBoxLayout(loginBox);
    loginLayout->addWidget(module_);
    loginLayout->addWidget(usf_);
    auto* pathRow = new QHBoxLayout();
    pathRow->addItem(new QSpacerItem(30, 30, QSizePolicy::Fixed, QSizePolicy::Fixed));
    pathRow->addWidget(usfPath_);
    pathRow->addWidget(usfBrowse_);
    loginLayout->addLayout(pathRow);
    loginLayout->addWidget(none_);

    auto* authBox = new QGroupBox(QStringLiteral("Authentication Type "), this);
    preshared_ = new QRadioButton(QStringLiteral("Preshared Key "), authBox);
    preshared_->setChecked(true);
    certificate_ = new QRadioButton(QStringLiteral("Certificate"), authBox);
    authTypes_ = new QButtonGroup(this);
    authTypes_->setExclusive(true);
    authTypes_->addButton(preshared_, kPreshared);
    authTypes_->addButton(certificate_, kCertificate);
    auto* authLayout = new QVBoxLayout(authBox);
    authLayout->addWidget(preshared_);
    authLayout->addWidget(certificate_);
    authLayout->addLayout(
        noteRow(QStringLiteral("Certificate mode is just available for module version 3."), authBox));

    auto* reconnectBox = new QGroupBox(QStringLiteral("Reconnect Type"), this);
    reconnect_ = new QCheckBox(QStringLiteral("Reconnect to server until manually stopped"), reconnectBox);
    auto* reconnectLayout = new QVBoxLayout(reconnectBox);
    reconnectLayout->addWidget(reconnect_);
    reconnectLayout->addLayout(
        noteRow(QStringLiteral("For apply this option you must restart application."), reconnectBox));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(loginBox);
    layout->addWidget(reconnectBox);
    layout->addWidget(authBox);
    layout->addStretch();
}

void AuthenticTab::showUSFDialog() {
    const QString file = ui::fileChooser().openFileName(this, QStringLiteral("Select USF File"), homeFolder_,
                                                        QStringLiteral("USF Files (*.usf)"));
    if (!file.isEmpty()) usfPath_->setText(file);
}

void AuthenticTab::changeTypesRadio(bool) {
    if (module_->isChecked()) {
        usfPath_->setEnabled(false);
        usfPath_->setPlaceholderText(QString());
        usfBrowse_->setEnabled(false);
        certificate_->setEnabled(true);
    } else if (usf_->isChecked()) {
        usfPath_->setEnabled(true);
        usfPath_->setPlaceholderText(QStringLiteral("Enter User Security File path here..."));
        usfBrowse_->setEnabled(true);
        preshared_->setChecked(true);
        certificate_->setChecked(false);
        certificate_->setEnabled(false);
    } else if (none_->isChecked()) {
        usfPath_->setEnabled(false);
        usfPath_->setPlaceholderText(QString());
        usfBrowse_->setEnabled(false);
    }
}

// ---- Miscellaneous ----------------------------------------------------------

MiscellaneousTab::MiscellaneousTab(QString homeFolder, QWidget* parent)
    : QWidget(parent), homeFolder_(std::move(homeFolder)) {
    auto* configBox = new QGroupBox(QStringLiteral("Configuration"), this);
    // The box runs the client at the desktop's log-on through its autostart
    // entry, and the service is the system's own: the texts name no other
    // system.
    runAtLogOn_ = new QCheckBox(QStringLiteral("Run Client when I log on"), configBox);
    attachModule_ = new QCheckBox(QStringLiteral("Open Login dialog when I attach Module "), configBox);
    startByService_ = new QCheckBox(QStringLiteral("Start Client by service when the system starts"), configBox);
    for (QCheckBox* hidden : {attachModule_, startByService_}) {
        hidden->setEnabled(false);
        hidden->setVisible(false);
    }
    auto* configLayout = new QVBoxLayout(configBox);
    configLayout->addWidget(runAtLogOn_);
    configLayout->addWidget(attachModule_);
    configLayout->addWidget(startByService_);

    auto* scriptsBox = new QGroupBox(QStringLiteral("Scripts"), this);
    // Governs typing only; a path chosen with "Browse..." goes in unchanged.
    scriptPathValidator_ =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral(R"([a-zA-Z0-9\\_\-.:/ ]*)"),
                                                           QRegularExpression::CaseInsensitiveOption),
                                        this);
    auto* scriptsLayout = new QGridLayout(scriptsBox);
    const struct {
        const char* label;
        const char* button;
    } rows[3] = {{"Preconnect Script", "Preconnectbtn"},
                 {"Connect Script", "Connectbtn"},
                 {"Disconnect Script", "Disconnectbtn"}};
    for (int i = 0; i < 3; ++i) {
        ScriptRow& row = scripts_[i];
        row.allow = new QCheckBox(QString::fromLatin1(rows[i].label), scriptsBox);
        row.path = new QLineEdit(scriptsBox);
        row.path->setEnabled(false);
        row.path->setMinimumHeight(20);
        row.path->setSizePolicy(QSizePolicy::Expanding, row.path->sizePolicy().verticalPolicy());
        row.path->setValidator(scriptPathValidator_);
        row.browse = new QPushButton(QStringLiteral("&Browse..."), scriptsBox);
        row.browse->setObjectName(QString::fromLatin1(rows[i].button));
        row.browse->setEnabled(false);
        connect(row.allow, &QCheckBox::toggled, row.path, &QWidget::setEnabled);
        connect(row.allow, &QCheckBox::toggled, row.browse, &QWidget::setEnabled);
        connect(row.browse, &QPushButton::clicked, this, &MiscellaneousTab::browse);
        scriptsLayout->addWidget(row.allow, 2 * i, 0, 1, 2);
        scriptsLayout->addWidget(row.path, 2 * i + 1, 0);
        scriptsLayout->addWidget(row.browse, 2 * i + 1, 1);
    }

    tcpMss_ = new QGroupBox(QStringLiteral("TCP MSS "), this);
    tcpMss_->setCheckable(true);
    tcpMss_->setChecked(false);
    auto* sizeLabel = new QLabel(QStringLiteral("TCP maximum segment size: "), tcpMss_);
    tcpMssSize_ = new QSpinBox(tcpMss_);
    tcpMssSize_->setRange(kTcpMssMinimum, kTcpMssMaximum);
    tcpMssSize_->setValue(kTcpMssMinimum);
    tcpMssSize_->setMinimumWidth(60);
    tcpMssWarning_ = new QLabel(tcpMssWarningText(tcpMssSize_->value()), tcpMss_);
    connect(tcpMss_, &QGroupBox::toggled, this, &MiscellaneousTab::tcpSizeIsChecked);
    connect(tcpMssSize_, &QSpinBox::textChanged, this, &MiscellaneousTab::spnBxValueChanged);
    auto* tcpLayout = new QGridLayout(tcpMss_);
    auto* sizeRow = new QHBoxLayout();
    sizeRow->addWidget(sizeLabel);
    sizeRow->addWidget(tcpMssSize_);
    sizeRow->addStretch();
    auto* warningRow = new QHBoxLayout();
    warningRow->addWidget(infoPicture(tcpMss_), 0, Qt::AlignTop);
    warningRow->addWidget(tcpMssWarning_, 1);
    tcpLayout->addLayout(sizeRow, 0, 0);
    tcpLayout->addLayout(warningRow, 1, 0);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(configBox);
    layout->addWidget(scriptsBox);
    layout->addWidget(tcpMss_);
    layout->addStretch();
}

void MiscellaneousTab::browse() {
    const QString name = sender() != nullptr ? sender()->objectName() : QString();
    QLineEdit* field = nullptr;
    for (const ScriptRow& row : scripts_)
        if (row.browse->objectName() == name) field = row.path;
    if (field == nullptr) return;
    const QString file =
        ui::fileChooser().openFileName(this, QStringLiteral("Select Script File"), homeFolder_,
                                       QStringLiteral("Script Files (*.sh);;All files(*)"));
    if (!file.isEmpty()) field->setText(file);
}

void MiscellaneousTab::tcpSizeIsChecked(bool sts) {
    if (!sts) return;
    // Asks the store whether this account may write the machine-wide root;
    // nothing is created by asking.
    if (platform::processRegistry().canWrite(platform::RegistryRoot::LocalMachine)) return;
    ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Access denied"),
               QStringLiteral("You do not have enough permission to change this field.\n"
                              "Please contact the administrator."));
    tcpMss_->setChecked(false);
}

void MiscellaneousTab::spnBxValueChanged(const QString&) {
    tcpMssWarning_->setText(tcpMssWarningText(tcpMssSize_->value()));
}

// ---- Log Options ------------------------------------------------------------

LogTab::LogTab(QString homeFolder, QWidget* parent) : QWidget(parent), homeFolder_(std::move(homeFolder)) {
    auto* serviceBox = new QGroupBox(QStringLiteral("GNSP Log"), this);
    serviceLog_ = new QCheckBox(QStringLiteral("Enable GNSP Log for Network Administrators "), serviceBox);
    auto* serviceLayout = new QVBoxLayout(serviceBox);
    serviceLayout->addWidget(serviceLog_);

    auto* clientBox = new QGroupBox(QStringLiteral("Client Log"), this);
    clientLog_ = new QCheckBox(QStringLiteral("Enable Client Log for Network Administrators "), clientBox);
    logSize_ = new QSpinBox(clientBox);
    logSize_->setRange(1, 20);
    logSize_->setValue(6);
    logSize_->setEnabled(false);
    // Plain ASCII digits whatever the user's locale: the text is stored.
    logSize_->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    logPath_ = new QLineEdit(homeFolder_ + QLatin1Char('/'), clientBox);
    logPath_->setReadOnly(true);
    logPath_->setEnabled(false);
    logBrowse_ = new QPushButton(QStringLiteral("Browse..."), clientBox);
    logBrowse_->setObjectName(QStringLiteral("btmBrowser"));
    logBrowse_->setEnabled(false);
    connect(clientLog_, &QCheckBox::toggled, logSize_, &QWidget::setEnabled);
    connect(clientLog_, &QCheckBox::toggled, logPath_, &QWidget::setEnabled);
    connect(clientLog_, &QCheckBox::toggled, logBrowse_, &QWidget::setEnabled);
    connect(logBrowse_, &QPushButton::clicked, this, &LogTab::browse);

    auto* clientLayout = new QGridLayout(clientBox);
    clientLayout->addWidget(clientLog_, 0, 0, 1, 4);
    clientLayout->addWidget(new QLabel(QStringLiteral("Size: "), clientBox), 1, 0);
    auto* sizeRow = new QHBoxLayout();
    sizeRow->addWidget(logSize_);
    sizeRow->addWidget(new QLabel(QStringLiteral("MB"), clientBox));
    sizeRow->addStretch();
    clientLayout->addLayout(sizeRow, 1, 1, 1, 3);
    clientLayout->addWidget(new QLabel(QStringLiteral("Log Path: "), clientBox), 2, 0);
    clientLayout->addWidget(logPath_, 2, 1, 1, 2);
    clientLayout->addWidget(logBrowse_, 2, 3);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(serviceBox);
    layout->addWidget(clientBox);
    layout->addStretch();
}

void LogTab::browse() {
    const QString file = ui::fileChooser().saveFileName(this, QStringLiteral("Select Destination Path"),
                                                        homeFolder_ + QStringLiteral("/GClientLog.txt"),
                                                        QStringLiteral("Text files (*.txt)"));
    if (!file.isEmpty()) logPath_->setText(file);
}

// ---- Appearance -------------------------------------------------------------

AppearanceTab::AppearanceTab(QWidget* parent) : QWidget(parent) {
    auto* box = new QGroupBox(QStringLiteral("Style"), this);
    auto* label = new QLabel(QStringLiteral("&Style:  "), box);
    styles_ = new QComboBox(box);
    styles_->addItems(QStyleFactory::keys());
    label->setBuddy(styles_);
    connect(styles_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        if (index >= 0) changeStyle(styles_->itemText(index));
    });
    auto* row = new QHBoxLayout(box);
    row->addWidget(label);
    row->addWidget(styles_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box);
    layout->addStretch();
}

void AppearanceTab::changeStyle(const QString& styleName) {
    if (QStyle* style = QStyleFactory::create(styleName)) QApplication::setStyle(style);
}

}  // namespace corvan::client::settings
