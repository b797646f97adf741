#include "client/policy_editor/pages/policy_description_layout.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegExpValidator>
#include <QSignalBlocker>
#include <QTextCursor>

namespace corvan::policy_editor {

namespace {

constexpr QChar kApostrophe = QLatin1Char('\'');

bool isTunnelKind(int kind) {
    return kind == 1 || kind == 2;
}

// Where a Backspace at `pos` leaves the cursor: one character back, a
// surrogate pair counting as one character.
int previousPosition(const QString& text, int pos) {
    if (pos >= 2 && text.at(pos - 1).isLowSurrogate() && text.at(pos - 2).isHighSurrogate()) return pos - 2;
    return pos - 1;
}

}  // namespace

PolicyDescriptionLayout::PolicyDescriptionLayout(int kind, bool editMode, QWidget* parent)
    : kind_(kind),
      editMode_(editMode),
      namePattern_(QStringLiteral("[a-zA-Z0-9-_./]*")),
      nameLabel_(new QLabel(QStringLiteral("Name:"), parent)),
      name_(new QLineEdit(parent)),
      descriptionLabel_(new QLabel(QStringLiteral("Description:"), parent)),
      description_(new QPlainTextEdit(parent)) {
    name_->setMaxLength(kNameMaxLength);
    name_->setValidator(new QRegExpValidator(namePattern_, name_));

    addWidget(nameLabel_, 0, 0);
    addWidget(name_, 1, 0);
    addWidget(descriptionLabel_, 3, 0);
    addWidget(description_, 4, 0);
    if (editMode_) {
        disabled_ = new QCheckBox(QStringLiteral("Policy is disabled"), parent);
        addWidget(disabled_, 5, 0);
        if (isTunnelKind(kind_)) {
            compression_ = new QCheckBox(QStringLiteral("Compress the traffic on this tunnel"), parent);
            addWidget(compression_, 6, 0);
        }
    }

    connect(description_, &QPlainTextEdit::textChanged, this, &PolicyDescriptionLayout::charCounter);
}

// Cuts the description back after a change: the characters before the
// cursor go one at a time, as Backspace presses would take them (a
// selection first, as a whole), until the text has at most 150 characters
// and no apostrophe, or nothing is left before the cursor. The end point is
// worked out on the text and cut in one edit with the edit's signals
// blocked: a Backspace per character, each change coming back here, would
// nest one call per character and a large paste would exhaust the stack.
void PolicyDescriptionLayout::charCounter() {
    const QString text = description_->toPlainText();
    const auto fits = [](const QString& t) { return t.size() <= kDescriptionMaxLength && !t.contains(kApostrophe); };
    if (fits(text)) return;
    // A Backspace does nothing in a greyed or read-only edit.
    if (!description_->isEnabled() || description_->isReadOnly()) return;

    QTextCursor cursor = description_->textCursor();
    const int end = cursor.selectionEnd();
    int pos = cursor.selectionStart();
    if (pos == end) {
        if (pos == 0) return;
        pos = previousPosition(text, pos);
    }
    // What stays is text[0, pos) followed by text[end, size).
    const int tail = text.size() - end;
    const bool tailHasApostrophe = text.midRef(end).contains(kApostrophe);
    const int firstApostrophe = text.leftRef(pos).indexOf(kApostrophe);
    const auto stays = [&](int at) {
        return at + tail <= kDescriptionMaxLength && !tailHasApostrophe && (firstApostrophe < 0 || firstApostrophe >= at);
    };
    while (pos > 0 && !stays(pos)) pos = previousPosition(text, pos);

    const QSignalBlocker quiet(description_);
    cursor.setPosition(pos);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    description_->setTextCursor(cursor);
}

bool PolicyDescriptionLayout::checkName() {
    if (!name_->text().isEmpty()) return true;
    emit showMessage(QStringLiteral("Error"), QStringLiteral("Please enter a name for this policy."),
                     QMessageBox::Critical);
    return false;
}

QString PolicyDescriptionLayout::getName() const {
    return name_->text();
}

QString PolicyDescriptionLayout::getDescription() const {
    return description_->toPlainText();
}

bool PolicyDescriptionLayout::isPolicyEnabled() const {
    return disabled_ == nullptr || !disabled_->isChecked();
}

bool PolicyDescriptionLayout::isCompressionTicked() const {
    return compression_ != nullptr && compression_->isChecked();
}

void PolicyDescriptionLayout::loadTunnelPolicy(const QString& name, const QString& description,
                                               std::uint8_t enablity, std::uint8_t compression) {
    name_->setText(name);
    description_->setPlainText(description);
    if (disabled_ != nullptr) disabled_->setChecked(enablity != 1);
    if (compression_ != nullptr) compression_->setChecked(compression == 1);
}

void PolicyDescriptionLayout::loadFirewallPolicy(const QString& name, std::uint8_t enablity) {
    name_->setText(name);
    if (disabled_ != nullptr) disabled_->setChecked(enablity != 1);
    description_->setEnabled(false);
    if (compression_ != nullptr) compression_->setEnabled(false);
}

}  // namespace corvan::policy_editor
