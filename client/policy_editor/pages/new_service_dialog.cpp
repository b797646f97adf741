#include "client/policy_editor/pages/new_service_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExp>
#include <QRegExpValidator>
#include <string>

#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"

namespace corvan::policy_editor {

namespace {

constexpr int kWidth = 378;
constexpr int kHeight = 166;
constexpr int kMargin = 10;
constexpr int kRowHeight = 22;
constexpr int kPortLength = 50;
constexpr int kServiceId = 2;
constexpr int kUserDefined = 0;

const char* const kProtocols[] = {"TCP", "UDP", "EGP", "HMP", "XNS_IDP", "ESP", "AH", "RVD", "RAW"};

// A port of at most five digits; nullopt-like -1 for anything else.
int portNumber(const QString& text) {
    if (text.isEmpty() || text.size() > 5) return -1;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value <= 65535 ? value : -1;
}

QString requiredFieldText() {
    return QStringLiteral("Please fill the required field.");
}

}  // namespace

QValidator::State PortRangeValidator::validate(QString& input, int& /*pos*/) const {
    if (input.isEmpty()) return Intermediate;
    const QStringList parts = input.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() > 2) return Invalid;
    if (portNumber(parts[0]) < 0) return Invalid;
    if (parts.size() == 1) return Acceptable;
    if (parts[1].isEmpty()) return Intermediate;
    return portNumber(parts[1]) < 0 ? Invalid : Acceptable;
}

bool PortRangeValidator::isUsablePortText(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() > 2) return false;
    const int first = portNumber(parts[0]);
    if (first < 0) return false;
    if (parts.size() == 1) return true;
    const int second = portNumber(parts[1]);
    return second >= 0 && first <= second;
}

DlgAddNewService::DlgAddNewService()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint),
      nameEdit_(new QLineEdit(this)),
      protocolCombo_(new QComboBox(this)),
      destinationEdit_(new QLineEdit(this)),
      sourceEdit_(new QLineEdit(this)),
      okButton_(new QPushButton(QStringLiteral("OK"), this)),
      cancelButton_(new QPushButton(QStringLiteral("Cancel"), this)) {
    nameEdit_->setEnabled(false);
    nameEdit_->setMinimumSize(120, kRowHeight);
    nameEdit_->setMaxLength(30);
    nameEdit_->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("[^':]*")), nameEdit_));

    for (const char* protocol : kProtocols) protocolCombo_->addItem(QString::fromLatin1(protocol));
    protocolCombo_->setCurrentIndex(0);
    protocolCombo_->setMinimumHeight(kRowHeight);

    for (QLineEdit* edit : {destinationEdit_, sourceEdit_}) {
        edit->setPlaceholderText(QStringLiteral("Example: 80 or 800-900"));
        edit->setMinimumHeight(kRowHeight);
        edit->setMaxLength(kPortLength);
        edit->setValidator(new PortRangeValidator(edit));
    }

    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(new QLabel(QStringLiteral("Name:"), this), nameEdit_);
    form->addRow(new QLabel(QStringLiteral("Protocol:"), this), protocolCombo_);
    form->addRow(new QLabel(QStringLiteral("Destination Port:"), this), destinationEdit_);
    form->addRow(new QLabel(QStringLiteral("Source Port:"), this), sourceEdit_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(okButton_);
    buttons->addWidget(cancelButton_);
    okButton_->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    grid->addLayout(form, 0, 0);
    grid->addLayout(buttons, 1, 0);

    connect(okButton_, &QPushButton::clicked, this, &DlgAddNewService::doneWork);
    connect(cancelButton_, &QPushButton::clicked, this, &DlgAddNewService::cancelWork);
    connect(protocolCombo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &DlgAddNewService::changeComboItems);

    setWindowTitle(QStringLiteral("Add New Service"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/CustomService.png")));
    ui::CommonTools::centerWidget(this, kWidth, kHeight);
    resetFields();
}

void DlgAddNewService::resetFields() {
    nameEdit_->setText(QStringLiteral("Custom Service 1"));
    destinationEdit_->clear();
    sourceEdit_->clear();
}

void DlgAddNewService::changeComboItems() {
    const QString protocol = protocolCombo_->currentText();
    const bool withPorts = protocol == QLatin1String("TCP") || protocol == QLatin1String("UDP");
    destinationEdit_->setEnabled(withPorts);
    sourceEdit_->setEnabled(withPorts);
    if (!withPorts) {
        destinationEdit_->clear();
        sourceEdit_->clear();
    }
}

bool DlgAddNewService::checkFields() {
    // A range left open at its end means its first port alone.
    for (QLineEdit* edit : {destinationEdit_, sourceEdit_}) {
        const QString text = edit->text();
        if (!text.contains(QLatin1Char('-'))) continue;
        const QStringList parts = text.split(QLatin1Char('-'), Qt::KeepEmptyParts);
        if (parts.size() == 2 && parts[1].isEmpty()) edit->setText(QString(text).remove(QLatin1Char('-')));
    }
    if (!destinationEdit_->isEnabled()) return true;
    const QString destination = destinationEdit_->text();
    const QString source = sourceEdit_->text();
    if (destination.isEmpty() || source.isEmpty()) return false;
    return PortRangeValidator::isUsablePortText(destination) && PortRangeValidator::isUsablePortText(source);
}

policy::PolicySrvStruct DlgAddNewService::builtService() const {
    const QString protocol = protocolCombo_->currentText();
    const QString destination = destinationEdit_->text();
    const QString name = destination.isEmpty() ? protocol : protocol + QLatin1Char(':') + destination;
    const std::u16string wideName = name.toStdU16String();
    const std::string protocolText = protocol.toStdString();
    const std::string sourceText = sourceEdit_->text().toStdString();
    const std::string destinationText = destination.toStdString();
    policy::PolicySrvStruct service;
    service.set(kServiceId, wideName.c_str(), protocolText.c_str(), sourceText.c_str(),
                destinationText.c_str(), kUserDefined);
    return service;
}

void DlgAddNewService::doneWork() {
    if (!checkFields()) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"), requiredFieldText());
        return;
    }
    emit newServiceAdded(builtService());
    close();
}

void DlgAddNewService::cancelWork() {
    close();
}

void DlgAddNewService::showInEditMode(int /*id*/) {
    ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
               QStringLiteral("Error on Loading protocols info:\n"));
}

}  // namespace corvan::policy_editor
