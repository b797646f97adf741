#include "client/ui/widgets/line_edit_eye.h"

#include <QHBoxLayout>
#include <QPixmap>

#include "client/ui/widgets/label_clicked.h"

namespace corvan::ui {

LineEditEye::LineEditEye(QWidget* parent) : QLineEdit(parent), eye_(new LabelClicked(this)) {
    setEchoMode(QLineEdit::Password);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);

    auto* row = new QHBoxLayout(this);
    row->addStretch();
    row->setSpacing(0);
    row->setContentsMargins(4, 4, 4, 4);
    eye_->setMinimumSize(14, 10);
    eye_->setMaximumSize(14, 10);
    eye_->setCursor(Qt::PointingHandCursor);
    eye_->setPixmap(QPixmap(QStringLiteral(":/Images/eye.png")));
    eye_->setScaledContents(true);
    row->addWidget(eye_);

    connect(eye_, &LabelClicked::clicked, this, &LineEditEye::changeTypeNormal);
    connect(eye_, &LabelClicked::releaseclicked, this, &LineEditEye::changeTypePassword);
}

void LineEditEye::clearSecret() {
    // setText replaces the buffer and resets the undo stack; overwrite first
    // so the old characters do not linger in the replaced string's storage.
    const int length = text().size();
    setText(QString(length, QChar(u'\0')));
    setText(QString());
    setEchoMode(QLineEdit::Password);
}

void LineEditEye::changeTypePassword() {
    setEchoMode(QLineEdit::Password);
}

void LineEditEye::changeTypeNormal() {
    setEchoMode(QLineEdit::Normal);
}

}  // namespace corvan::ui
