#include "client/ui/seams/notifier.h"

#include <QIcon>

namespace corvan::ui {

namespace {

Notifier* g_installed = nullptr;

QMessageBox::Icon iconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Information:
            return QMessageBox::Information;
        case MessageKind::Warning:
            return QMessageBox::Warning;
        case MessageKind::Critical:
            return QMessageBox::Critical;
        case MessageKind::Question:
            return QMessageBox::Question;
        case MessageKind::Plain:
            return QMessageBox::NoIcon;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QMessageBox::StandardButton MessageBoxNotifier::ask(QWidget* parent, const Message& message) {
    QMessageBox box(iconOf(message.kind), message.title, message.text, message.buttons, parent);
    if (message.defaultButton != QMessageBox::NoButton) box.setDefaultButton(message.defaultButton);
    if (!message.windowIcon.isEmpty()) box.setWindowIcon(QIcon(message.windowIcon));
    const int result = box.exec();
    return static_cast<QMessageBox::StandardButton>(result);
}

Notifier& notifier() {
    static MessageBoxNotifier boxes;
    return g_installed != nullptr ? *g_installed : boxes;
}

Notifier* setNotifier(Notifier* n) {
    Notifier* previous = g_installed;
    g_installed = n;
    return previous;
}

QMessageBox::StandardButton notify(QWidget* parent, MessageKind kind, const QString& title,
                                   const QString& text, QMessageBox::StandardButtons buttons,
                                   QMessageBox::StandardButton defaultButton) {
    return notifier().ask(parent, Message{kind, title, text, buttons, defaultButton});
}

}  // namespace corvan::ui
