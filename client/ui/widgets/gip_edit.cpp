#include "client/ui/widgets/gip_edit.h"

#include <QRegExpValidator>

#include "client/ui/seams/notifier.h"

namespace corvan::ui {

QString GIPEdit::addressPattern() {
    const QString octet = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
    return QStringLiteral("^") + octet + QStringLiteral("\\.") + octet + QStringLiteral("\\.") + octet +
           QStringLiteral("\\.") + octet + QStringLiteral("$");
}

GIPEdit::GIPEdit(QWidget* parent)
    : QLineEdit(parent),
      pattern_(addressPattern(), Qt::CaseSensitive),
      validator_(new QRegExpValidator(pattern_, this)) {
    setValidator(validator_);
}

void GIPEdit::keyPressEvent(QKeyEvent* event) {
    QLineEdit::keyPressEvent(event);

    const QStringList parts = text().split(QLatin1Char('.'));
    QString corrected;
    for (int i = 0; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        if (part.isEmpty()) continue;
        bool ok = false;
        const qulonglong value = part.toULongLong(&ok);
        // A run of digits too long for any integer is above 255 as well.
        bool allDigits = true;
        for (QChar c : part) allDigits = allDigits && c.isDigit();
        const bool tooLarge = ok ? value > 255 : allDigits;
        if (!tooLarge) {
            corrected += part + QLatin1Char('.');
            continue;
        }
        notify(this, MessageKind::Critical, tr("Error"),
               part + tr(" is not a valid entry. Please enter a value between 0 and 255 "), QMessageBox::Ok);
        setText(corrected + QStringLiteral("255"));
        setCursorPosition(4 * i);
        return;
    }
}

}  // namespace corvan::ui
