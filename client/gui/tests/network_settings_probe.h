// The network settings dialog's widgets for the tests built without Qt's
// keywords (the dialog's header uses them).
#pragma once

class QPushButton;
class QTreeWidget;
class QWidget;

namespace corvan::gui::testing {

QTreeWidget* networkTree(QWidget* settings);
QPushButton* newZoneButton(QWidget* settings);

}  // namespace corvan::gui::testing
