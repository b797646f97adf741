// DlgAddNewService: the small modal dialog in which the user defines a
// service the service page's built-in list lacks: a protocol and, for TCP and
// UDP, a destination and a source port or port range.
//
// - The name edit is disabled and never read: the service is named after its
//   protocol, or "<protocol>:<destination port>" when it has one.
// - The port edits take a port from 0 to 65535, or two joined by "-"; while
//   typing a trailing "-" is allowed, and OK drops it ("80-" becomes "80").
//   A range whose first port lies above the second matches no port and is
//   refused at OK like an empty port.
// - OK hands the page one PolicySrvStruct (id 2, flag 0) through
//   newServiceAdded and closes; a refused OK shows "Please fill the required
//   field." and leaves the dialog open.
// - The page creates one dialog per use; it has no parent. GUI thread only.
#pragma once

#include <QDialog>
#include <QValidator>

#include "policy/policy_public_struct.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace corvan::policy_editor {

// A port (0 to 65535, at most five digits) or two joined by "-".
// Intermediate: empty, or a port followed by "-".
class PortRangeValidator : public QValidator {
    Q_OBJECT
public:
    explicit PortRangeValidator(QObject* parent = nullptr) : QValidator(parent) {}
    State validate(QString& input, int& pos) const override;
    // Whether text is a complete port or range whose first port is not above
    // its second.
    static bool isUsablePortText(const QString& text);
};

class DlgAddNewService : public QDialog {
    Q_OBJECT
public:
    DlgAddNewService();

    QLineEdit* nameEdit() const { return nameEdit_; }
    QComboBox* protocolCombo() const { return protocolCombo_; }
    QLineEdit* destinationPortEdit() const { return destinationEdit_; }
    QLineEdit* sourcePortEdit() const { return sourceEdit_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    // Checks the port fields and drops a trailing "-" from them; false when
    // the service cannot be built.
    bool checkFields();
    // The record OK hands out for the current fields.
    policy::PolicySrvStruct builtService() const;

signals:
    // Only the record form is emitted; the other two are kept for callers
    // that connect to them.
    void newServiceAdded(int id);
    void newServiceAdded();
    void newServiceAdded(corvan::policy::PolicySrvStruct service);

public slots:
    void doneWork();
    void cancelWork();
    void changeComboItems();
    // The dialog has no store to load the service `id` from: it says so and
    // does not open.
    void showInEditMode(int id);

private:
    void resetFields();

    QLineEdit* nameEdit_;
    QComboBox* protocolCombo_;
    QLineEdit* destinationEdit_;
    QLineEdit* sourceEdit_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
};

}  // namespace corvan::policy_editor
