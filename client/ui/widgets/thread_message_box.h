// A message box asked for from a thread other than the GUI thread.
//
// The requester posts a MessageBoxEvent (type 1000) to a receiver on the GUI
// thread and waits until the answer arrives or the given thread finishes.
// The event carries a shared answer cell rather than a pointer back to the
// requester: a requester that gave up (its thread finished) may be deleted
// while the box is still open, and the late answer then lands in the cell
// that the event still holds.
//
// Flow: requester thread                      GUI thread
//   1. cell = -99999, post event      ->  2. receiver's event handling calls
//   3. poll cell / thread, 100 ms steps       handleMessageBoxEvent: the box
//   4. return; answer() reads the cell        is shown, the answer stored
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class QThread;
class QWidget;

namespace corvan::ui {

constexpr int kNoAnswer = -99999;

class MessageBoxEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(1000);
    enum Kind { Warning = 0, Information = 1, Critical = 2 };

    MessageBoxEvent(int kind, const QString& title, const QString& message, int button1, int button2,
                    int button3, std::shared_ptr<std::atomic<int>> answer);

    int kind() const { return kind_; }
    const QString& title() const { return title_; }
    const QString& message() const { return message_; }
    int button1() const { return button1_; }
    int button2() const { return button2_; }
    int button3() const { return button3_; }
    void setAnswer(int answer) const { answer_->store(answer, std::memory_order_release); }

private:
    int kind_;
    QString title_;
    QString message_;
    int button1_, button2_, button3_;
    std::shared_ptr<std::atomic<int>> answer_;
};

class threadMessageBox : public QObject {
    Q_OBJECT
public:
    // Posts the request to receiver and returns when it is answered or when
    // thread has finished (null: the calling thread, which cannot finish
    // while it waits, so only an answer ends the wait). Called on the
    // receiver's own thread it posts nothing and returns at once with the
    // answer -99999: the event could never be handled while it waited.
    threadMessageBox(QThread* thread, QObject* receiver, int kind, const QString& title,
                     const QString& message, int button1, int button2, int button3);

    int answer() const { return answer_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<int>> answer_;
};

// The receiver side: for a MessageBoxEvent, shows the box of its kind over
// window through the current Notifier, stores the button pressed and returns
// true; a kind other than 0, 1 or 2 shows nothing and leaves the answer at
// -99999. Returns false for any other event.
bool handleMessageBoxEvent(QWidget* window, QEvent* event);

}  // namespace corvan::ui
