#include "client/policy_editor/modern/modern_policy_wiring.h"

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/ui/widgets/dlg_enter_pin.h"

namespace corvan::policy_editor {

void connectPinDialog(DlgModernPolicy* dialog, ui::GDlgEnterPIN* pin) {
    QObject::connect(dialog, &DlgModernPolicy::showDlgEnterPIN, pin, qOverload<uint>(&ui::GDlgEnterPIN::show));
    QObject::connect(pin, &ui::GDlgEnterPIN::showDlgModernPolicy, dialog,
                     qOverload<token::LoginType*>(&DlgModernPolicy::showModernPolicyDialog));
}

}  // namespace corvan::policy_editor
