#include "client/gui/tests/change_pin_fields.h"

#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/line_edit_eye.h"

namespace corvan::ui::e2e {

ChangePinFields changePinFields(const DlgChangePIN& dialog) {
    return {dialog.firstEdit(), dialog.newEdit(), dialog.confirmEdit()};
}

}  // namespace corvan::ui::e2e
