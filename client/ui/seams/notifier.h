// The message seam: every message box of the client goes through the current
// Notifier. The program's Notifier shows a QMessageBox; tests install a
// scripted one that records each message and answers it.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace corvan::ui {

enum class MessageKind { Information, Warning, Critical, Question, Plain };  // Plain: no icon

struct Message {
    MessageKind kind = MessageKind::Information;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString windowIcon;  // resource path of the box's window icon; empty: the application's
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows the message modally over parent (may be null) and returns the
    // button pressed (QMessageBox::NoButton when closed without one).
    virtual QMessageBox::StandardButton ask(QWidget* parent, const Message& message) = 0;
};

// Shows real message boxes.
class MessageBoxNotifier : public Notifier {
public:
    QMessageBox::StandardButton ask(QWidget* parent, const Message& message) override;
};

// The current notifier: a MessageBoxNotifier unless one was installed. Used
// on the GUI thread only.
Notifier& notifier();
// Installs n (not owned); null restores the message-box notifier. Returns
// the previous one.
Notifier* setNotifier(Notifier* n);

// Shortcuts for the common one-button messages.
QMessageBox::StandardButton notify(QWidget* parent, MessageKind kind, const QString& title,
                                   const QString& text,
                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

}  // namespace corvan::ui
