// DlgEnterOtpCode: asks for the one-time password the server sent to the
// user's mobile during authentication. The session thread raises
// showOTPDialog, polls the one-time-password buffer until it is not empty,
// then raises hideOTPDialog; the dialog writes the typed code into the
// buffer, or "-1" (OtpCodeBuffer::kCancelled) for Cancel, Escape and the
// close button. The code's form is not checked: the server judges it. The
// code is never logged, and the field is emptied whenever the dialog hides.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvan::client {
class OtpCodeBuffer;
}

namespace corvan::ui {

inline constexpr const char* kOtpEmptyText = "Please Enter OTP Code and Press Ok.";

class DlgEnterOtpCode : public QDialog {
    Q_OBJECT

public:
    // `buffer` is the session core's hand-over and outlives the dialog.
    DlgEnterOtpCode(client::OtpCodeBuffer& buffer, QWidget* parent = nullptr);
    ~DlgEnterOtpCode() override;

    QLineEdit* codeEdit() const { return codeEdit_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* textLabel() const { return textLabel_; }
    QLabel* pictureLabel() const { return pictureLabel_; }

public Q_SLOTS:
    void btnOkClicked();
    void btnCancelClicked();
    void showOTPDialog();
    void hideOTPDialog();

    // Escape and the close button cancel, like the Cancel button.
    void reject() override;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    client::OtpCodeBuffer& buffer_;
    QLabel* pictureLabel_ = nullptr;
    QLabel* textLabel_ = nullptr;
    QLineEdit* codeEdit_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace corvan::ui
