// The server access policies dialog on the session's rule list. Built apart
// from the other dialogs: the session's headers use Qt's keywords as names.
#include "client/core/session/auth_configurs.h"
#include "client/gui/program_dialogs.h"
#include "client/settings/options/access_control.h"

namespace corvan::gui {

client::settings::AccessControl* newAccessControl(QWidget* parent) {
    return new client::settings::AccessControl(parent);
}

}  // namespace corvan::gui
