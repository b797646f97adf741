#include "client/ui/window/otp_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "client/core/session/login_context.h"
#include "client/ui/seams/notifier.h"

namespace corvan::ui {

namespace {

constexpr int kCodeMaxLength = 16;  // the authentication copies the code into 16 bytes

// Empties the field; setText drops the edit's undo history with the code.
void wipeField(QLineEdit* edit) {
    edit->setText(QString());
    edit->setModified(false);
}

}  // namespace

DlgEnterOtpCode::DlgEnterOtpCode(client::OtpCodeBuffer& buffer, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      buffer_(buffer) {
    auto* grid = new QGridLayout(this);

    auto* top = new QFrame(this);
    top->setStyleSheet(QStringLiteral("background-color:white;"));
    top->setFrameShape(QFrame::StyledPanel);
    top->setMouseTracking(true);
    top->setContextMenuPolicy(Qt::NoContextMenu);
    auto* topGrid = new QGridLayout(top);
    topGrid->setHorizontalSpacing(6);
    topGrid->setVerticalSpacing(2);
    pictureLabel_ = new QLabel(top);
    pictureLabel_->setFixedSize(38, 38);
    pictureLabel_->setPixmap(QPixmap(QStringLiteral(":/images/sms.png")));
    pictureLabel_->setScaledContents(true);
    topGrid->addWidget(pictureLabel_, 0, 0, 3, 1);
    textLabel_ = new QLabel(QStringLiteral(" %1").arg(QStringLiteral("A one time password has been sent \n to your mobile.")), top);
    textLabel_->setFixedHeight(38);
    topGrid->addWidget(textLabel_, 0, 1);
    grid->addWidget(top, 0, 0, 1, 5);

    auto* middle = new QFrame(this);
    middle->setFrameShape(QFrame::StyledPanel);
    middle->setFrameShadow(QFrame::Plain);
    middle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    auto* middleGrid = new QGridLayout(middle);
    middleGrid->setSizeConstraint(QLayout::SetFixedSize);
    middleGrid->addWidget(new QLabel(QStringLiteral("OTP Code: "), middle), 0, 0);
    codeEdit_ = new QLineEdit(middle);
    codeEdit_->setMaxLength(kCodeMaxLength);
    codeEdit_->setMinimumWidth(200);
    codeEdit_->setPlaceholderText(QStringLiteral("OTP Code"));
    middleGrid->addWidget(codeEdit_, 0, 1);
    grid->addWidget(middle, 1, 0, 1, 5);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setDefault(true);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    grid->addWidget(okButton_, 6, 3);
    grid->addWidget(cancelButton_, 6, 4);

    connect(okButton_, &QPushButton::clicked, this, &DlgEnterOtpCode::btnOkClicked);
    connect(cancelButton_, &QPushButton::clicked, this, &DlgEnterOtpCode::btnCancelClicked);

    setWindowTitle(QStringLiteral("%1").arg(QStringLiteral("One Time Password")));
    setWindowIcon(QIcon(QStringLiteral(":/images/sms.png")));
    setModal(true);
    setFixedSize(sizeHint());
    codeEdit_->setFocus();
}

DlgEnterOtpCode::~DlgEnterOtpCode() = default;

void DlgEnterOtpCode::btnOkClicked() {
    if (codeEdit_->text().isEmpty()) {
        notify(this, MessageKind::Critical, QStringLiteral("Error"), QString::fromLatin1(kOtpEmptyText));
        return;
    }
    const QByteArray code = codeEdit_->text().trimmed().toUtf8();
    buffer_.set(std::string_view(code.constData(), static_cast<size_t>(code.size())));
    hide();
}

void DlgEnterOtpCode::btnCancelClicked() {
    buffer_.set(client::OtpCodeBuffer::kCancelled);
    hide();
}

void DlgEnterOtpCode::reject() {
    // Escape and the close button: only an open dialog answers; a late
    // rejection after the session hid it must not overwrite a code.
    if (isVisible()) buffer_.set(client::OtpCodeBuffer::kCancelled);
    QDialog::reject();
}

void DlgEnterOtpCode::showOTPDialog() {
    wipeField(codeEdit_);
    codeEdit_->setFocus();
    show();
}

void DlgEnterOtpCode::hideOTPDialog() { hide(); }

void DlgEnterOtpCode::hideEvent(QHideEvent* event) {
    wipeField(codeEdit_);
    QDialog::hideEvent(event);
}

}  // namespace corvan::ui
