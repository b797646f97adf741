// EncryptionTypeLayout: the security profile page of tunnel policies (wizard
// page 4 and the editor's "Security Profile" tab), shown in a
// PolicyPageCreator.
//
// - The profile list: the three built-in profiles (1 MD5/AES, 2 SHA1/3DES,
//   3 VESK2-MAC/VESK2) and at most one profile added through
//   DlgAddNewSecurityProfile; setProfile may append the profile of a stored
//   policy. An item's text is "<integrity>/<encryption>", its UserRole data
//   the profile's id.
// - Keys: whenever another profile becomes current, after every refill and on
//   "Generate", each key edit gets a fresh random key of the current
//   algorithm's key size (two lower-case hexadecimal digits a byte; sizes from
//   the algorithm library; encryption "NONE" has none, "-mac" integrity names
//   use their block cipher's size). The edits take at most twice the size in
//   digits, of either case. The key rows show only after "Customize Keys" is
//   opened; keys are never logged.
// - Random bytes come from a KeyRandomSource. When it fails, that key edit is
//   left empty and the page reports "RNG not correctly work."; the page check
//   then refuses the empty key. No exception leaves a slot.
// - The page check refuses a missing selection, an empty key and a key
//   shorter than its algorithm's size.
// - Messages go out through showMessage; the frame shows them.
#pragma once

#include <QGridLayout>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <memory>

#include "policy/policy_public_struct.h"

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRegularExpressionValidator;

namespace corvan::policy_editor {

class DlgAddNewSecurityProfile;
class KeyRandomSource;

class EncryptionTypeLayout : public QGridLayout {
    Q_OBJECT
public:
    // random: where keys come from (not owned; it must outlive the page);
    // null takes the process's generator.
    explicit EncryptionTypeLayout(KeyRandomSource* random = nullptr);
    ~EncryptionTypeLayout() override;

    // Names of the current item (id 0), whether or not it is selected; a
    // zeroed record without a current item.
    policy::PolicyAlgStruct getSelectedProfile() const;
    QString getEncryptionKey() const;
    QString getAuthenticationKey() const;

    // The page check; on a refusal emits its message and returns false.
    bool checkProfile();

    // Shows a stored policy's profile ("<integrity>/<encryption>") and keys:
    // appends the profile when no item has that text, makes it current and
    // puts the stored keys into the edits.
    void setProfile(const QString& profileText, const QString& encryptionKey,
                    const QString& authenticationKey);

    // True for the texts of the three built-in profiles, in any case.
    static bool isBuiltInProfile(const QString& profileText);

    // The widgets, for the page's owner and tests.
    QListWidget* profileList() const { return list_; }
    QLineEdit* authenticationKeyEdit() const { return authenticationEdit_; }
    QLineEdit* encryptionKeyEdit() const { return encryptionEdit_; }
    QPushButton* authenticationGenerateButton() const { return authenticationGenerate_; }
    QPushButton* encryptionGenerateButton() const { return encryptionGenerate_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* customizeKeysButton() const { return toggleButton_; }
    QAction* addAction() const { return addAction_; }
    QAction* editAction() const { return editAction_; }
    QAction* deleteAction() const { return deleteAction_; }
    // The last new security profile dialog the page opened, or null.
    DlgAddNewSecurityProfile* lastDialog() const { return dialog_.get(); }
    int authenticationKeySize() const { return authenticationKeySize_; }
    int encryptionKeySize() const { return encryptionKeySize_; }

signals:
    void showMessage(QString title, QString text, QMessageBox::Icon icon);

public slots:
    void showAddSecurityProfileDialog();
    void changeSize();
    void generateEncRandBuf();
    void generateMacRandBuf();
    void generateRandBuf(QListWidgetItem* current, QListWidgetItem* previous);
    void analyzeMessageResult(QMessageBox::StandardButton button);
    void showSavedAlgorithms(int lastCurrent);
    void showSavedAlgorithms();
    void showSavedAlgorithms(corvan::policy::PolicyAlgStruct profile);
    void showSavedAlgorithms(QString profileText);
    void deleteCurrentAlgorithmAction();
    void showEditAlgorithmsUIAction();

private:
    void appendBuiltInProfiles();
    void refill(bool lastCurrent);
    DlgAddNewSecurityProfile* newDialog();
    void updateEncryptionKeySize();
    void updateAuthenticationKeySize();
    void fillRandomKey(QLineEdit* edit, QPushButton* generate, int size);
    void showKeyRow(int row, bool shown);
    QString currentIntegrityName() const;
    QString currentEncryptionName() const;

    KeyRandomSource* random_;
    QList<policy::PolicyAlgStruct> profiles_;
    int authenticationKeySize_ = 0;
    int encryptionKeySize_ = 0;
    std::unique_ptr<DlgAddNewSecurityProfile> dialog_;

    QListWidget* list_;
    QPushButton* addButton_;
    QLabel* customizeLabel_;
    QFrame* customizeLine_;
    QPushButton* toggleButton_;
    QLabel* authenticationLabel_;
    QLineEdit* authenticationEdit_;
    QPushButton* authenticationGenerate_;
    QLabel* encryptionLabel_;
    QLineEdit* encryptionEdit_;
    QPushButton* encryptionGenerate_;
    QRegularExpressionValidator* keyValidator_;
    QAction* addAction_;
    QAction* editAction_;
    QAction* deleteAction_;
};

}  // namespace corvan::policy_editor
