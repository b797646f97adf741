#include "client/settings/network/edit_server_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QRegExpValidator>
#include <QVBoxLayout>

#include "client/ui/seams/notifier.h"

namespace corvan::client::settings {

namespace {

bool acceptable(const QLineEdit* field) {
    QString text = field->text();
    int pos = 0;
    return field->validator() && field->validator()->validate(text, pos) == QValidator::Acceptable;
}

void refuse(QWidget* parent, const char* title, const char* text) {
    ui::notify(parent, ui::MessageKind::Critical, QString::fromLatin1(title), QString::fromLatin1(text));
}

}  // namespace

QString GDlgEditServerAddress::addressPattern() {
    const QString octet = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
    return QStringLiteral("^%1\\.%1\\.%1\\.%1$").arg(octet);
}

QString GDlgEditServerAddress::portPattern() {
    return QStringLiteral(
        "^(?:[0-5]?[0-9]?[0-9]?[0-9]?[0-9]|6[0-5][0-5][0-3][0-5]|7[0-9][0-9][0-9]|8[0-9][0-9][0-9]|9[0-9][0-"
        "9]["
        "0-9])$");
}

GDlgEditServerAddress::GDlgEditServerAddress(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      address_(new QLineEdit(this)),
      enginePort_(new QLineEdit(this)),
      serverPort_(new QLineEdit(this)),
      enable_(new QCheckBox(tr("&Enable"), this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setWindowTitle(tr("Server Info"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/server.png")));
    setModal(true);

    address_->setValidator(new QRegExpValidator(QRegExp(addressPattern()), address_));
    enginePort_->setValidator(new QRegExpValidator(QRegExp(portPattern()), enginePort_));
    serverPort_->setValidator(new QRegExpValidator(QRegExp(portPattern()), serverPort_));

    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(frame);
    auto* addressLabel = new QLabel(tr("&IP Address: "), frame);
    addressLabel->setBuddy(address_);
    auto* serverPortLabel = new QLabel(tr("&Port: "), frame);
    serverPortLabel->setBuddy(serverPort_);
    auto* enginePortLabel = new QLabel(tr("&GNSP Port: "), frame);
    enginePortLabel->setBuddy(enginePort_);
    grid->addWidget(addressLabel, 0, 0);
    grid->addWidget(address_, 0, 1);
    grid->addWidget(serverPortLabel, 1, 0);
    grid->addWidget(serverPort_, 1, 1);
    grid->addWidget(enginePortLabel, 2, 0);
    grid->addWidget(enginePort_, 2, 1);
    grid->addWidget(enable_, 3, 0, 1, 2);
    serverPortLabel->hide();
    serverPort_->hide();

    auto* column = new QVBoxLayout(this);
    column->addWidget(frame);
    column->addWidget(buttons_);

    connect(buttons_, &QDialogButtonBox::accepted, this, &GDlgEditServerAddress::save);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QWidget::close);
}

QString GDlgEditServerAddress::Dw2Ip(std::uint32_t value) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value & 0xFF)
        .arg(value >> 8 & 0xFF)
        .arg(value >> 16 & 0xFF)
        .arg(value >> 24 & 0xFF);
}

void GDlgEditServerAddress::addServer(const QStringList& inUse) {
    address_->setText(QStringLiteral("192.168.0.240"));
    serverPort_->setText(QStringLiteral("792"));
    enginePort_->setText(QStringLiteral("0"));
    enable_->setChecked(true);
    mode_ = QString::fromLatin1(kInsert);
    inUse_ = inUse;
    show();
}

void GDlgEditServerAddress::editServer(const QStringList& inUse, const QString& address) {
    mode_ = QString::fromLatin1(kEdit);
    editedAddress_ = address;
    inUse_ = inUse;
    show();
}

void GDlgEditServerAddress::save() {
    if (!validate()) return;
    hide();
    emit accepted(mode_);
}

bool GDlgEditServerAddress::validate() {
    if (!acceptable(address_)) {
        refuse(this, "error", "IP address is wrong.");
        return false;
    }
    if (!acceptable(enginePort_)) {
        refuse(this, "error", "GNSP port is wrong.");
        return false;
    }
    const int port = enginePort_->text().toInt();
    if (port < -1 || port > 32000) {
        refuse(this, "Error", "GNSP port number is incorrect.\nPlease enter a valid port number.");
        return false;
    }
    const QString address = address_->text();
    if (!(mode_ == QLatin1String(kEdit) && address == editedAddress_) && CheckDuplicateIP(address)) {
        refuse(this, "Error", "The entered IP is duplicated.\nPlease enter another one.");
        return false;
    }
    return true;
}

}  // namespace corvan::client::settings
