// The client's widget placement helpers (the address and text helpers of the
// same name live in common/, without Qt).
#pragma once

class QProgressDialog;
class QWidget;

namespace corvan::ui {

class CommonTools {
public:
    // Range minimum..maximum, value at the minimum, no label text, geometry
    // (450, 350, 350 x 120).
    static void initProgressDialog(QProgressDialog* dialog, int minimum, int maximum);
    // Sizes the widget width x height at the origin, centres it on the
    // primary screen (integer halves) and fixes its size.
    static void centerWidget(QWidget* widget, int width, int height);
};

}  // namespace corvan::ui
