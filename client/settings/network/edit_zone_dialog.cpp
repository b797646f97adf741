#include "client/settings/network/edit_zone_dialog.h"

#include <openssl/crypto.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegExpValidator>
#include <cstring>

#include "client/core/entry/client_entry.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "common/common_tools.h"

namespace corvan::client::settings {

namespace {

constexpr int kKeyDigits = 64;  // the longest key the field takes

// The longest prefix of `utf8` of at most `limit` bytes that ends on a
// character boundary.
QByteArray wholeCharacters(QByteArray utf8, int limit) {
    if (utf8.size() <= limit) return utf8;
    int n = limit;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    return utf8.left(n);
}

}  // namespace

GDlgEditZone::GDlgEditZone(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      name_(new QLineEdit(this)),
      zoneNumber_(new QLabel(this)),
      userId_(new QLineEdit(this)),
      randomly_(new QRadioButton(tr("&Randomly"))),
      ascending_(new QRadioButton(tr("&With Ascending Order"))),
      changeKey_(new QCheckBox(tr("&Change Authentication Key"), this)),
      key_(new ui::LineEditEye(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setWindowTitle(tr("Zone Info"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/zone.png")));
    setModal(true);

    name_->setMaxLength(static_cast<int>(ZoneItem::kNameSize));
    userId_->setMaxLength(10);
    userId_->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("([0-9]){3,10}")), userId_));
    key_->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("([0-9]|[a-f]){1,64}")), key_));
    key_->setEnabled(false);
    key_->fitLength(kKeyDigits, QStringLiteral("0123456789abcdef"));

    auto* nameLabel = new QLabel(tr("&Zone Name: "), this);
    nameLabel->setBuddy(name_);
    auto* userIdLabel = new QLabel(tr("&User ID:  "), this);
    userIdLabel->setBuddy(userId_);

    auto* order = new QGroupBox(tr("&Select server from list"), this);
    auto* orderLayout = new QHBoxLayout(order);
    orderLayout->addWidget(randomly_);
    orderLayout->addWidget(ascending_);
    auto* orderGroup = new QButtonGroup(this);
    orderGroup->addButton(randomly_);
    orderGroup->addButton(ascending_);
    randomly_->setChecked(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(nameLabel, 0, 0);
    grid->addWidget(name_, 0, 1);
    grid->addWidget(zoneNumber_, 0, 2);
    grid->addWidget(userIdLabel, 1, 0);
    grid->addWidget(userId_, 1, 1, 1, 2);
    grid->addWidget(order, 2, 0, 1, 3);
    grid->addWidget(changeKey_, 3, 0, 1, 3);
    grid->addWidget(key_, 4, 0, 1, 3);
    grid->addWidget(buttons_, 5, 0, 1, 3);

    connect(changeKey_, &QCheckBox::toggled, key_, &QWidget::setEnabled);
    connect(buttons_, &QDialogButtonBox::accepted, this, &GDlgEditZone::save);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QWidget::close);
}

void GDlgEditZone::setZoneInfo(ZoneItem* record, int index, bool usf) {
    record_ = record;
    index_ = index;
    usf_ = usf;
    changeKey_->setChecked(false);
    changeKey_->setEnabled(!usf);
    key_->clearSecret();
    if (record && static_cast<std::uint32_t>(record->userId) < 100u) userId_->setEnabled(false);
}

void GDlgEditZone::addZone() {
    userId_->setText(QStringLiteral("101"));
    zoneNumber_->setText(tr("Zone Number: %1").arg(index_ + 1));
    name_->setText(
        QStringLiteral("%1 Zone %2").arg(QString::fromLatin1(entry::kProductName)).arg(index_ + 1));
    randomly_->setChecked(true);
    mode_ = QString::fromLatin1(kInsert);
    show();
}

void GDlgEditZone::editZone() {
    if (!record_) return;
    if (QString::number(record_->userId) != QStringLiteral("1")) userId_->setEnabled(true);
    userId_->setReadOnly(usf_);
    name_->setReadOnly(usf_);
    userId_->setText(QString::number(record_->userId));
    zoneNumber_->setText(tr("Zone Number: %1").arg(record_->zoneNumber));
    name_->setText(QString::fromUtf8(record_->nameText().c_str()));
    if (record_->randomOrder)
        randomly_->setChecked(true);
    else
        ascending_->setChecked(true);
    mode_ = QString::fromLatin1(kEdit);
    show();
}

void GDlgEditZone::save() {
    if (!record_) return;
    bool ok = false;
    const int id = userId_->text().toInt(&ok);  // 0 when it does not fit
    if (userId_->text().isEmpty() || (userId_->isEnabled() && (ok ? id : 0) < 101)) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("Bad user ID"));
        return;
    }
    if (changeKey_->isChecked() && key_->text().isEmpty()) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Please enter authentication key"));
        return;
    }
    record_->userId = ok ? id : 0;
    const QByteArray name = wholeCharacters(name_->text().toUtf8(), static_cast<int>(ZoneItem::kNameSize));
    record_->name.fill(0);
    std::memcpy(record_->name.data(), name.constData(), static_cast<std::size_t>(name.size()));
    record_->randomOrder = randomly_->isChecked() ? 1 : 0;
    if (changeKey_->isChecked()) {
        // The text read as 64 hexadecimal digits, padded on the right with
        // "0"; anything that is no digit reads as 0.
        QByteArray digits = key_->text().toLatin1();
        common::hexToBytes(std::string_view(digits.constData(), static_cast<std::size_t>(digits.size())),
                           record_->key.data(), record_->key.size());
        OPENSSL_cleanse(digits.data(), static_cast<std::size_t>(digits.size()));
        record_->keyChanged = 1;
    } else {
        record_->keyChanged = 0;
    }
    record_->zoneNumber = index_ + 1;
    record_->inUse = 1;
    hide();
    emit accepted(index_, mode_);
}

void GDlgEditZone::hideEvent(QHideEvent* event) {
    key_->clearSecret();
    QDialog::hideEvent(event);
}

}  // namespace corvan::client::settings
