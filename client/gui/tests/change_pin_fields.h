// The PIN change dialog's three PIN fields as line edits, for the tests
// built without Qt's keywords (the fields' own header uses them).
#pragma once

class QLineEdit;

namespace corvan::ui {
class DlgChangePIN;
}

namespace corvan::ui::e2e {

struct ChangePinFields {
    QLineEdit* first;
    QLineEdit* fresh;
    QLineEdit* confirm;
};

ChangePinFields changePinFields(const DlgChangePIN& dialog);

}  // namespace corvan::ui::e2e
