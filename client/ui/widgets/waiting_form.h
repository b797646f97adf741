// A tiny modal form holding one busy indicator: startAnimation() blocks its
// caller in the form's modal loop until setDone() arrives (doneSig may be
// emitted from any thread; it reaches setDone queued on the form's thread).
#pragma once

#include <QDialog>

namespace corvan::ui {

class QProgressIndicator;

class GDlgWaitingForm : public QDialog {
    Q_OBJECT
public:
    explicit GDlgWaitingForm(QWidget* parent = nullptr);
    ~GDlgWaitingForm() override;

    QProgressIndicator* indicator() const { return indicator_; }

signals:
    void doneSig();

public slots:
    void setDone();
    // Disables the form, starts the indicator, runs the form modally; returns
    // when the form is done.
    void startAnimation();
    void stopAnimation();

private:
    QProgressIndicator* indicator_;
};

}  // namespace corvan::ui
