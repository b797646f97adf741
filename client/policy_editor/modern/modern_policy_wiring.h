// The connections between the modern-policies dialog and the PIN dialog
// that opens it outside a session, made by the main window when it builds
// both: the dialog's PIN request shows the PIN dialog for that caller, and
// the login the PIN dialog hands out opens the dialog (caller 3).
#pragma once

namespace corvan::ui {
class GDlgEnterPIN;
}

namespace corvan::policy_editor {

class DlgModernPolicy;

void connectPinDialog(DlgModernPolicy* dialog, ui::GDlgEnterPIN* pin);

}  // namespace corvan::policy_editor
