#include "client/ui/widgets/line_edit_eye.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

#include "client/ui/widgets/label_clicked.h"

namespace corvan::ui {

namespace {

constexpr int kEyeWidth = 14;
constexpr int kEyeHeight = 10;
constexpr int kEyeMargin = 4;
// QLineEdit's own space on each side of its text, and its cursor.
constexpr int kTextSideMargin = 2;
constexpr int kCursorWidth = 1;

}  // namespace

LineEditEye::LineEditEye(QWidget* parent) : QLineEdit(parent), eye_(new LabelClicked(this)) {
    setEchoMode(QLineEdit::Password);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);

    auto* row = new QHBoxLayout(this);
    row->addStretch();
    row->setSpacing(0);
    row->setContentsMargins(kEyeMargin, kEyeMargin, kEyeMargin, kEyeMargin);
    eye_->setMinimumSize(kEyeWidth, kEyeHeight);
    eye_->setMaximumSize(kEyeWidth, kEyeHeight);
    eye_->setCursor(Qt::PointingHandCursor);
    eye_->setPixmap(QPixmap(QStringLiteral(":/Images/eye.png")));
    eye_->setScaledContents(true);
    row->addWidget(eye_);
    // The text ends where the eye begins instead of running under it.
    setTextMargins(0, 0, kEyeWidth + kEyeMargin, 0);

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

void LineEditEye::fitLength(int characters, const QString& alphabet) {
    const QFontMetrics metrics = fontMetrics();
    const QChar mask(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, this));
    int widest = metrics.horizontalAdvance(mask);
    for (QChar c : alphabet) widest = std::max(widest, metrics.horizontalAdvance(c));
    const QMargins margins = textMargins();
    const int text = widest * characters + margins.left() + margins.right() + 2 * kTextSideMargin + kCursorWidth;
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QSize full =
        style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(text, metrics.height()), this);
    setMinimumWidth(std::max(minimumWidth(), full.width()));
}

void LineEditEye::changeTypePassword() {
    setEchoMode(QLineEdit::Password);
}

void LineEditEye::changeTypeNormal() {
    setEchoMode(QLineEdit::Normal);
}

}  // namespace corvan::ui
