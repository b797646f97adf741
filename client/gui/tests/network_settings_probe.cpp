#include "client/gui/tests/network_settings_probe.h"

#include "client/settings/network/network_settings_dialog.h"

namespace corvan::gui::testing {

using client::settings::GClientDlgSetting;

QTreeWidget* networkTree(QWidget* settings) { return qobject_cast<GClientDlgSetting*>(settings)->tree(); }

QPushButton* newZoneButton(QWidget* settings) { return qobject_cast<GClientDlgSetting*>(settings)->newZoneButton(); }

}  // namespace corvan::gui::testing
