#include "client/policy_editor/pages/security_profile_page.h"

#include <QAction>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpacerItem>
#include <algorithm>
#include <cstring>

#include "client/policy_editor/pages/new_security_profile_dialog.h"
#include "client/policy_editor/pages/security_profile_keys.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "platform/secure_buffer.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

// Rows of the grid.
constexpr int kListRow = 0;
constexpr int kAddRow = 1;
constexpr int kCustomizeRow = 2;
constexpr int kAuthenticationRow = 3;
constexpr int kEncryptionRow = 4;

// List heights with the key rows closed and open; the open height tells the
// toggle which way to go.
constexpr int kListHeightClosed = 230;
constexpr int kListHeightOpen = 170;

const QString kErrorTitle = QStringLiteral("Error");

struct BuiltInProfile {
    std::int32_t id;
    const char* encryption;
    const char* integrity;
};
constexpr BuiltInProfile kBuiltInProfiles[] = {
    {1, "AES", "MD5"},
    {2, "3DES", "SHA1"},
    {3, "VESK2", "VESK2-MAC"},
};

template <std::size_t N>
void copyName(char (&field)[N], const QString& name) {
    const QByteArray bytes = name.toUtf8();
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, bytes.constData(), length);
}

template <std::size_t N>
QString nameOf(const char (&field)[N]) {
    return QString::fromStdString(policy::charsToQString(field));
}

QString profileText(const policy::PolicyAlgStruct& profile) {
    return nameOf(profile.integrity) + QLatin1Char('/') + nameOf(profile.encryption);
}

// The library name of an encryption name: trimmed, lower-case.
QString cipherLibraryName(const QString& encryption) {
    return encryption.trimmed().toLower();
}

// The library name of an integrity name: trimmed, lower-case, without any
// "-mac" (a MAC is keyed like its block cipher).
QString integrityLibraryName(const QString& integrity) {
    return integrity.trimmed().toLower().remove(QStringLiteral("-mac"));
}

bool isNone(const QString& encryption) {
    return cipherLibraryName(encryption) == QLatin1String("none");
}

int encryptionKeySizeOf(const QString& encryption) {
    return isNone(encryption) ? 0 : algorithmKeySize(cipherLibraryName(encryption));
}

int authenticationKeySizeOf(const QString& integrity) {
    return algorithmKeySize(integrityLibraryName(integrity));
}

}  // namespace

EncryptionTypeLayout::EncryptionTypeLayout(KeyRandomSource* random)
    : random_(random != nullptr ? random : &processKeyRandomSource()),
      list_(new QListWidget()),
      addButton_(new QPushButton()),
      customizeLabel_(new QLabel(QStringLiteral("Customize Keys"))),
      customizeLine_(new QFrame()),
      toggleButton_(new QPushButton()),
      authenticationLabel_(new QLabel(QStringLiteral("Authentication Key: "))),
      authenticationEdit_(new QLineEdit()),
      authenticationGenerate_(new QPushButton(QStringLiteral("Generate"))),
      encryptionLabel_(new QLabel(QStringLiteral("Encryption Key:       "))),
      encryptionEdit_(new QLineEdit()),
      encryptionGenerate_(new QPushButton(QStringLiteral("Generate"))),
      keyValidator_(
          new QRegularExpressionValidator(QRegularExpression(QStringLiteral("([0-9]|[a-f]){1,64}"),
                                                             QRegularExpression::CaseInsensitiveOption),
                                          this)),
      addAction_(new QAction(QIcon(imagePath(QStringLiteral("/add.png"))), QStringLiteral("Add..."), this)),
      editAction_(
          new QAction(QIcon(imagePath(QStringLiteral("/edit.png"))), QStringLiteral("&Edit..."), this)),
      deleteAction_(
          new QAction(QIcon(imagePath(QStringLiteral("/delete.png"))), QStringLiteral("&Delete"), this)) {
    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(QSize(48, 48));
    list_->setMovement(QListView::Static);
    list_->setGridSize(QSize(120, 80));
    list_->setFixedHeight(kListHeightClosed);
    QFont font = list_->font();
    font.setPointSize(8);
    list_->setFont(font);
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    list_->addAction(addAction_);
    addWidget(list_, kListRow, 0, 1, 3);

    addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), kAddRow, 0, 1, 2);
    addButton_->setIcon(QIcon(imagePath(QStringLiteral("/add.png"))));
    addWidget(addButton_, kAddRow, 2);

    customizeLine_->setFrameShape(QFrame::HLine);
    customizeLine_->setFrameShadow(QFrame::Sunken);
    customizeLine_->setFixedWidth(405);
    customizeLabel_->setBuddy(customizeLine_);
    toggleButton_->setFlat(true);
    toggleButton_->setFixedSize(20, 20);
    toggleButton_->setIconSize(QSize(20, 20));
    toggleButton_->setIcon(QIcon(imagePath(QStringLiteral("/Down.png"))));
    addWidget(customizeLabel_, kCustomizeRow, 0);
    addWidget(customizeLine_, kCustomizeRow, 1);
    addWidget(toggleButton_, kCustomizeRow, 2);

    authenticationLabel_->setBuddy(authenticationEdit_);
    authenticationEdit_->setValidator(keyValidator_);
    addWidget(authenticationLabel_, kAuthenticationRow, 0);
    addWidget(authenticationEdit_, kAuthenticationRow, 1);
    addWidget(authenticationGenerate_, kAuthenticationRow, 2);
    encryptionLabel_->setBuddy(encryptionEdit_);
    encryptionEdit_->setValidator(keyValidator_);
    addWidget(encryptionLabel_, kEncryptionRow, 0);
    addWidget(encryptionEdit_, kEncryptionRow, 1);
    addWidget(encryptionGenerate_, kEncryptionRow, 2);
    showKeyRow(kAuthenticationRow, false);
    showKeyRow(kEncryptionRow, false);

    connect(addButton_, &QPushButton::clicked, this, &EncryptionTypeLayout::showAddSecurityProfileDialog);
    connect(addAction_, &QAction::triggered, this, &EncryptionTypeLayout::showAddSecurityProfileDialog);
    connect(editAction_, &QAction::triggered, this, &EncryptionTypeLayout::showEditAlgorithmsUIAction);
    connect(deleteAction_, &QAction::triggered, this, &EncryptionTypeLayout::deleteCurrentAlgorithmAction);
    connect(toggleButton_, &QPushButton::clicked, this, &EncryptionTypeLayout::changeSize);
    connect(encryptionGenerate_, &QPushButton::clicked, this, &EncryptionTypeLayout::generateEncRandBuf);
    connect(authenticationGenerate_, &QPushButton::clicked, this, &EncryptionTypeLayout::generateMacRandBuf);
    connect(list_, &QListWidget::currentItemChanged, this, &EncryptionTypeLayout::generateRandBuf);

    appendBuiltInProfiles();
    refill(false);
}

EncryptionTypeLayout::~EncryptionTypeLayout() = default;

bool EncryptionTypeLayout::isBuiltInProfile(const QString& text) {
    const QString upper = text.toUpper();
    for (const BuiltInProfile& p : kBuiltInProfiles)
        if (upper == QLatin1String(p.integrity) + QLatin1Char('/') + QLatin1String(p.encryption)) return true;
    return false;
}

void EncryptionTypeLayout::appendBuiltInProfiles() {
    for (const BuiltInProfile& p : kBuiltInProfiles) {
        policy::PolicyAlgStruct profile;
        profile.id = p.id;
        copyName(profile.encryption, QLatin1String(p.encryption));
        copyName(profile.integrity, QLatin1String(p.integrity));
        profiles_.append(profile);
    }
}

void EncryptionTypeLayout::refill(bool lastCurrent) {
    list_->clear();
    for (const policy::PolicyAlgStruct& profile : profiles_) {
        const QString text = profileText(profile);
        const QString picture = isBuiltInProfile(text) ? QStringLiteral("/EncryptionAlg.png")
                                                       : QStringLiteral("/NewEncryptionAlg.png");
        auto* item = new QListWidgetItem(QIcon(imagePath(picture)), text);
        item->setData(Qt::UserRole, profile.id);
        item->setToolTip(text);
        list_->addItem(item);
    }
    if (list_->count() == 0) return;
    list_->setCurrentItem(list_->item(lastCurrent ? list_->count() - 1 : 0));
    list_->setFocus();
    generateEncRandBuf();
    generateMacRandBuf();
}

void EncryptionTypeLayout::showSavedAlgorithms(int lastCurrent) {
    refill(lastCurrent != 0);
}

void EncryptionTypeLayout::showSavedAlgorithms() {
    refill(false);
}

void EncryptionTypeLayout::showSavedAlgorithms(corvan::policy::PolicyAlgStruct profile) {
    profiles_.clear();
    appendBuiltInProfiles();
    profiles_.append(profile);
    refill(true);
}

void EncryptionTypeLayout::showSavedAlgorithms(QString text) {
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    policy::PolicyAlgStruct profile;
    profile.id = list_->count() + 1;
    copyName(profile.encryption, parts.value(1));
    copyName(profile.integrity, parts.value(0));
    profiles_.append(profile);
    refill(true);
}

QString EncryptionTypeLayout::currentIntegrityName() const {
    const QListWidgetItem* item = list_->currentItem();
    return item != nullptr ? item->text().split(QLatin1Char('/')).value(0) : QString();
}

QString EncryptionTypeLayout::currentEncryptionName() const {
    const QListWidgetItem* item = list_->currentItem();
    return item != nullptr ? item->text().split(QLatin1Char('/')).value(1) : QString();
}

policy::PolicyAlgStruct EncryptionTypeLayout::getSelectedProfile() const {
    policy::PolicyAlgStruct profile;
    if (list_->currentItem() == nullptr) return profile;
    copyName(profile.encryption, currentEncryptionName());
    copyName(profile.integrity, currentIntegrityName());
    return profile;
}

QString EncryptionTypeLayout::getEncryptionKey() const {
    return encryptionEdit_->text();
}

QString EncryptionTypeLayout::getAuthenticationKey() const {
    return authenticationEdit_->text();
}

DlgAddNewSecurityProfile* EncryptionTypeLayout::newDialog() {
    dialog_ = std::make_unique<DlgAddNewSecurityProfile>();
    connect(dialog_.get(), qOverload<int>(&DlgAddNewSecurityProfile::newAlgorithmAdded), this,
            qOverload<int>(&EncryptionTypeLayout::showSavedAlgorithms));
    connect(dialog_.get(), qOverload<policy::PolicyAlgStruct>(&DlgAddNewSecurityProfile::newAlgorithmAdded),
            this, qOverload<policy::PolicyAlgStruct>(&EncryptionTypeLayout::showSavedAlgorithms));
    return dialog_.get();
}

void EncryptionTypeLayout::showAddSecurityProfileDialog() {
    newDialog()->exec();
}

void EncryptionTypeLayout::showEditAlgorithmsUIAction() {
    const QListWidgetItem* item = list_->currentItem();
    if (item == nullptr) return;
    if (isBuiltInProfile(item->text())) {
        emit showMessage(kErrorTitle, QStringLiteral("You can't edit this item"), QMessageBox::Critical);
        return;
    }
    const int id = item->data(Qt::UserRole).toInt();
    newDialog()->showInEditMode(id);
}

void EncryptionTypeLayout::deleteCurrentAlgorithmAction() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty())
        emit showMessage(kErrorTitle, QStringLiteral("Please select an item."), QMessageBox::Critical);
    else if (isBuiltInProfile(selected.first()->text()))
        emit showMessage(QStringLiteral("Info"), QStringLiteral("You can't delete this item"),
                         QMessageBox::Critical);
    else
        emit showMessage(QStringLiteral("Sure?"),
                         QStringLiteral("Are you sure to delete this security Profile?"),
                         QMessageBox::Question);
}

void EncryptionTypeLayout::analyzeMessageResult(QMessageBox::StandardButton /*button*/) {
    // The page keeps no store of profiles to delete from.
}

void EncryptionTypeLayout::generateRandBuf(QListWidgetItem* current, QListWidgetItem* previous) {
    if (current == nullptr || previous == nullptr || current == previous) return;
    generateEncRandBuf();
    generateMacRandBuf();
}

void EncryptionTypeLayout::updateEncryptionKeySize() {
    encryptionKeySize_ = encryptionKeySizeOf(currentEncryptionName());
    encryptionEdit_->setMaxLength(2 * encryptionKeySize_);
}

void EncryptionTypeLayout::updateAuthenticationKeySize() {
    authenticationKeySize_ = authenticationKeySizeOf(currentIntegrityName());
    authenticationEdit_->setMaxLength(2 * authenticationKeySize_);
}

void EncryptionTypeLayout::fillRandomKey(QLineEdit* edit, QPushButton* generate, int size) {
    platform::SecureBytes bytes(static_cast<std::size_t>(size));
    const bool drawn = random_->draw(bytes.data(), bytes.size());
    edit->setEnabled(true);
    generate->setEnabled(true);
    if (!drawn) {
        edit->clear();
        emit showMessage(kErrorTitle, QStringLiteral("RNG not correctly work."), QMessageBox::Critical);
        return;
    }
    edit->setText(hexKeyText(bytes.data(), bytes.size()));
}

void EncryptionTypeLayout::generateEncRandBuf() {
    if (list_->currentItem() == nullptr) return;
    updateEncryptionKeySize();
    if (encryptionKeySize_ == 0) {
        encryptionEdit_->clear();
        encryptionEdit_->setEnabled(false);
        encryptionGenerate_->setEnabled(false);
        return;
    }
    fillRandomKey(encryptionEdit_, encryptionGenerate_, encryptionKeySize_);
}

void EncryptionTypeLayout::generateMacRandBuf() {
    if (list_->currentItem() == nullptr) return;
    updateAuthenticationKeySize();
    if (authenticationKeySize_ == 0) return;
    fillRandomKey(authenticationEdit_, authenticationGenerate_, authenticationKeySize_);
}

void EncryptionTypeLayout::showKeyRow(int row, bool shown) {
    QWidget* const widgets[] = {
        row == kAuthenticationRow ? static_cast<QWidget*>(authenticationLabel_) : encryptionLabel_,
        row == kAuthenticationRow ? authenticationEdit_ : encryptionEdit_,
        row == kAuthenticationRow ? authenticationGenerate_ : encryptionGenerate_,
    };
    for (QWidget* widget : widgets) widget->setVisible(shown);
}

void EncryptionTypeLayout::changeSize() {
    if (list_->maximumHeight() == kListHeightOpen) {
        toggleButton_->setIcon(QIcon(imagePath(QStringLiteral("/Down.png"))));
        showKeyRow(kAuthenticationRow, false);
        showKeyRow(kEncryptionRow, false);
        list_->setFixedHeight(kListHeightClosed);
    } else {
        toggleButton_->setIcon(QIcon(imagePath(QStringLiteral("/Up.png"))));
        showKeyRow(kAuthenticationRow, true);
        showKeyRow(kEncryptionRow, !isNone(currentEncryptionName()));
        list_->setFixedHeight(kListHeightOpen);
    }
}

bool EncryptionTypeLayout::checkProfile() {
    auto refuse = [this](const QString& text) {
        emit showMessage(kErrorTitle, text, QMessageBox::Critical);
        return false;
    };
    if (list_->selectedItems().isEmpty()) return refuse(QStringLiteral("Please select a security profile."));

    const QString authenticationKey = authenticationEdit_->text();
    if (authenticationKey.isEmpty()) return refuse(QStringLiteral("Please enter the authentication key."));
    // A short key would be widened with zero bytes into a weak one.
    const int authenticationDigits = 2 * authenticationKeySizeOf(currentIntegrityName());
    if (authenticationKey.size() < authenticationDigits)
        return refuse(QStringLiteral("The authentication key must have %1 hexadecimal digits.")
                          .arg(authenticationDigits));

    const QString encryption = currentEncryptionName();
    if (isNone(encryption)) return true;
    const QString encryptionKey = encryptionEdit_->text();
    if (encryptionKey.isEmpty()) return refuse(QStringLiteral("Please enter the encryption key."));
    const int encryptionDigits = 2 * encryptionKeySizeOf(encryption);
    if (encryptionKey.size() < encryptionDigits)
        return refuse(
            QStringLiteral("The encryption key must have %1 hexadecimal digits.").arg(encryptionDigits));
    return true;
}

void EncryptionTypeLayout::setProfile(const QString& text, const QString& encryptionKey,
                                      const QString& authenticationKey) {
    auto find = [this, &text]() -> QListWidgetItem* {
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->text() == text) return list_->item(i);
        return nullptr;
    };
    if (find() == nullptr) showSavedAlgorithms(text);
    if (QListWidgetItem* item = find()) list_->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
    encryptionEdit_->setText(encryptionKey);
    authenticationEdit_->setText(authenticationKey);
    list_->setFocus();
}

}  // namespace corvan::policy_editor
