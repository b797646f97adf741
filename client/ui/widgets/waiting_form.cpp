#include "client/ui/widgets/waiting_form.h"

#include <QVBoxLayout>

#include "client/ui/widgets/progress_indicator.h"

namespace corvan::ui {

GDlgWaitingForm::GDlgWaitingForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint), indicator_(new QProgressIndicator(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    setWindowModality(Qt::WindowModal);
    setFixedSize(90, 110);
    // The indicator is a dialog class; as a child it would still be its own
    // window, which layouts skip. Made a plain child, it draws in the form.
    indicator_->setWindowFlags(Qt::Widget);
    auto* column = new QVBoxLayout(this);
    column->addWidget(indicator_);
    setEnabled(false);
    connect(this, &GDlgWaitingForm::doneSig, this, &GDlgWaitingForm::setDone);
}

GDlgWaitingForm::~GDlgWaitingForm() = default;  // the indicator is a child

void GDlgWaitingForm::setDone() {
    done(1);
}

void GDlgWaitingForm::startAnimation() {
    setEnabled(false);
    indicator_->startAnimation();
    exec();
}

void GDlgWaitingForm::stopAnimation() {
    indicator_->stopAnimation();
    setEnabled(true);
}

}  // namespace corvan::ui
