#include "client/ui/widgets/label_clicked.h"

namespace corvan::ui {

LabelClicked::LabelClicked(QWidget* parent, Qt::WindowFlags flags) : QLabel(parent, flags) {}

LabelClicked::LabelClicked(const QString& text, QWidget* parent, Qt::WindowFlags flags)
    : QLabel(text, parent, flags) {}

void LabelClicked::mousePressEvent(QMouseEvent*) {
    emit clicked();
}

void LabelClicked::mouseReleaseEvent(QMouseEvent*) {
    emit releaseclicked();
}

}  // namespace corvan::ui
