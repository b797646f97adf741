#include "client/ui/widgets/thread_message_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

#include "client/ui/seams/notifier.h"

namespace corvan::ui {

MessageBoxEvent::MessageBoxEvent(int kind, const QString& title, const QString& message, int button1,
                                 int button2, int button3, std::shared_ptr<std::atomic<int>> answer)
    : QEvent(kType),
      kind_(kind),
      title_(title),
      message_(message),
      button1_(button1),
      button2_(button2),
      button3_(button3),
      answer_(std::move(answer)) {}

threadMessageBox::threadMessageBox(QThread* thread, QObject* receiver, int kind, const QString& title,
                                   const QString& message, int button1, int button2, int button3)
    : answer_(std::make_shared<std::atomic<int>>(kNoAnswer)) {
    if (receiver == nullptr || receiver->thread() == QThread::currentThread()) return;
    QCoreApplication::postEvent(
        receiver, new MessageBoxEvent(kind, title, message, button1, button2, button3, answer_));
    const bool waitOnThread = thread != nullptr && thread != QThread::currentThread();
    while (answer() == kNoAnswer) {
        if (!waitOnThread) {
            QThread::msleep(100);
        } else if (thread->isFinished() || thread->wait(100)) {
            break;
        }
    }
}

bool handleMessageBoxEvent(QWidget* window, QEvent* event) {
    if (event->type() != MessageBoxEvent::kType) return false;
    const auto* request = static_cast<const MessageBoxEvent*>(event);
    MessageKind kind;
    switch (request->kind()) {
        case MessageBoxEvent::Warning:
            kind = MessageKind::Warning;
            break;
        case MessageBoxEvent::Information:
            kind = MessageKind::Information;
            break;
        case MessageBoxEvent::Critical:
            kind = MessageKind::Critical;
            break;
        default:
            return true;
    }
    // The legacy button values may carry the Default/Escape flag bits.
    const int mask = ~(QMessageBox::Default | QMessageBox::Escape | QMessageBox::FlagMask);
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    for (int value : {request->button1(), request->button2(), request->button3()}) {
        const auto button = static_cast<QMessageBox::StandardButton>(value & mask);
        if (button == QMessageBox::NoButton) continue;
        buttons |= button;
        if ((value & QMessageBox::Default) != 0) defaultButton = button;
    }
    if (buttons == QMessageBox::NoButton) buttons = QMessageBox::Ok;
    request->setAnswer(notify(window, kind, request->title(), request->message(), buttons, defaultButton));
    return true;
}

}  // namespace corvan::ui
