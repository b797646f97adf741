#include "client/policy_editor/pages/new_security_profile_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cstring>
#include <string>

#include "client/ui/widgets/common_tools.h"
#include "crypto/crlib.h"

namespace corvan::policy_editor {

namespace {

// The registered names of one category, comma-joined; empty when the library
// is not initialised or has none.
QString registeredNames(crypto::AlgorithmCategory category) {
    std::string names;
    if (crypto::crlib_list_algorithms(crypto::LIST_REGISTERED, category, names) != crypto::CRLIB_OK)
        return {};
    return QString::fromLatin1(names.data(), static_cast<int>(names.size()));
}

// A name into a 20-byte field: at most 19 bytes and the terminating NUL.
template <std::size_t N>
void copyName(char (&field)[N], const QString& name) {
    const QByteArray bytes = name.toUtf8();
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, bytes.constData(), length);
}

}  // namespace

DlgAddNewSecurityProfile::DlgAddNewSecurityProfile()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint),
      authenticationCombo_(new QComboBox(this)),
      encryptionCombo_(new QComboBox(this)),
      buttonBox_(
          new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this)) {
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Authentication Algorithm: "), this), 0, 0);
    grid->addWidget(authenticationCombo_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Encryption Algorithm: "), this), 1, 0);
    grid->addWidget(encryptionCombo_, 1, 1);
    grid->addWidget(buttonBox_, 2, 1);
    buttonBox_->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttonBox_, &QDialogButtonBox::accepted, this, &DlgAddNewSecurityProfile::doneWork);
    connect(buttonBox_, &QDialogButtonBox::rejected, this, &DlgAddNewSecurityProfile::cancelWork);

    encryptionCombo_->clear();
    encryptionCombo_->addItem(QStringLiteral("NONE"));
    authenticationCombo_->clear();
    const QString ciphers = registeredNames(crypto::BlockCipher);
    fillAlgorithmCombo(authenticationCombo_, registeredNames(crypto::Digest), QString());
    fillAlgorithmCombo(authenticationCombo_, ciphers, QStringLiteral("-mac"));
    fillAlgorithmCombo(encryptionCombo_, ciphers, QString());
    encryptionCombo_->setCurrentIndex(0);
    authenticationCombo_->setCurrentIndex(0);

    setWindowTitle(QStringLiteral("Add New Security Profile"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/CustomService.png")));
    ui::CommonTools::centerWidget(this, 384, 107);
}

void DlgAddNewSecurityProfile::fillAlgorithmCombo(QComboBox* combo, const QString& names,
                                                  const QString& suffix) {
    QStringList list = names.split(QLatin1Char(','), Qt::KeepEmptyParts);
    // QString's ordering compares UTF-16 code units: character codes, case
    // counting.
    std::sort(list.begin(), list.end());
    for (const QString& name : list) {
        // An empty part is no algorithm (an empty list splits into one).
        if (name.isEmpty()) continue;
        if (name.toUpper() == QLatin1String("NULLALG")) continue;
        combo->addItem((name + suffix).toUpper());
    }
}

policy::PolicyAlgStruct DlgAddNewSecurityProfile::chosenProfile() const {
    policy::PolicyAlgStruct profile;
    profile.id = 4;
    copyName(profile.encryption, encryptionCombo_->currentText());
    copyName(profile.integrity, authenticationCombo_->currentText());
    return profile;
}

void DlgAddNewSecurityProfile::doneWork() {
    emit newAlgorithmAdded(chosenProfile());
    close();
}

void DlgAddNewSecurityProfile::cancelWork() {
    close();
}

void DlgAddNewSecurityProfile::showInEditMode(int /*id*/) {
    exec();
}

}  // namespace corvan::policy_editor
