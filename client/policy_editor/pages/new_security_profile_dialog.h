// DlgAddNewSecurityProfile: the small modal dialog in which the user pairs an
// authentication algorithm with an encryption algorithm into a security
// profile the security profile page does not list yet.
//
// Both choice lists come from the algorithm library's registered names:
// authentication = the digests, then the block ciphers with "-mac"; encryption
// = "NONE", then the block ciphers. Each list is sorted by character code and
// upper-cased; a name "NULLALG" in any case is left out. OK hands the page one
// PolicyAlgStruct (id 4) through newAlgorithmAdded and closes; Cancel and the
// close button hand nothing. The page creates one dialog per use; it has no
// parent.
#pragma once

#include <QDialog>
#include <QMessageBox>

#include "policy/policy_public_struct.h"

class QComboBox;
class QDialogButtonBox;

namespace corvan::policy_editor {

class DlgAddNewSecurityProfile : public QDialog {
    Q_OBJECT
public:
    DlgAddNewSecurityProfile();

    QComboBox* authenticationCombo() const { return authenticationCombo_; }
    QComboBox* encryptionCombo() const { return encryptionCombo_; }
    QDialogButtonBox* buttonBox() const { return buttonBox_; }

    // The record OK hands out for the current choices.
    policy::PolicyAlgStruct chosenProfile() const;

    // Adds the names of a comma-joined list to combo: split at "," (empty
    // names dropped), sorted by character code, "NULLALG" in any case
    // skipped, suffix appended, upper-cased.
    static void fillAlgorithmCombo(QComboBox* combo, const QString& names, const QString& suffix);

signals:
    // Only the record form is emitted; the other two are kept for callers
    // that connect to them.
    void newAlgorithmAdded(int id);
    void newAlgorithmAdded();
    void newAlgorithmAdded(corvan::policy::PolicyAlgStruct profile);
    void showMessage(QString title, QString text, QMessageBox::Icon icon);

public slots:
    void doneWork();
    void cancelWork();
    // Opens the dialog modally with its usual choices; nothing of the
    // profile `id` is loaded.
    void showInEditMode(int id);

private:
    QComboBox* authenticationCombo_;
    QComboBox* encryptionCombo_;
    QDialogButtonBox* buttonBox_;
};

}  // namespace corvan::policy_editor
