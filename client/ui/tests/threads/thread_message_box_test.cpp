// Message boxes asked for from other threads. The test's main thread is the
// GUI thread: it runs the event loop that shows (here: scripts) the boxes.
#include "client/ui/widgets/thread_message_box.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <memory>

#include "client/ui/testbench/testbench.h"

namespace corvan::ui {
namespace {

using testbench::ScriptedNotifier;

// Stands in for the main window's event handling.
class Receiver : public QWidget {
public:
    bool event(QEvent* e) override { return handleMessageBoxEvent(this, e) || QWidget::event(e); }
};

// Runs the GUI thread's loop until done() or five seconds have passed.
template <typename Done>
bool pumpUntil(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

std::unique_ptr<QThread> startThread(std::function<void()> body) {
    std::unique_ptr<QThread> t(QThread::create(std::move(body)));
    t->start();
    return t;
}

TEST(ThreadMessageBox, AnsweredBox) {
    Receiver receiver;
    ScriptedNotifier notes;
    notes.answerNext(QMessageBox::No);
    std::atomic<int> seen{0};
    auto requester = startThread([&] {
        threadMessageBox box(QThread::currentThread(), &receiver, MessageBoxEvent::Critical,
                             QStringLiteral("Title"), QStringLiteral("Text"),
                             QMessageBox::Yes | QMessageBox::Default, QMessageBox::No, 0);
        seen = box.answer();
    });
    ASSERT_TRUE(pumpUntil([&] { return requester->isFinished(); }));
    requester->wait();
    EXPECT_EQ(seen.load(), int(QMessageBox::No));
    ASSERT_EQ(notes.messages().size(), 1);
    const Message& m = notes.messages()[0].message;
    EXPECT_EQ(m.kind, MessageKind::Critical);
    EXPECT_EQ(m.title, QStringLiteral("Title"));
    EXPECT_EQ(m.text, QStringLiteral("Text"));
    EXPECT_EQ(m.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(m.defaultButton, QMessageBox::Yes);
    EXPECT_EQ(notes.messages()[0].parent, &receiver);
}

TEST(ThreadMessageBox, KindsMapToTheirBoxes) {
    const std::pair<int, MessageKind> kinds[] = {{MessageBoxEvent::Warning, MessageKind::Warning},
                                                 {MessageBoxEvent::Information, MessageKind::Information},
                                                 {MessageBoxEvent::Critical, MessageKind::Critical}};
    for (const auto& [kind, expected] : kinds) {
        Receiver receiver;
        ScriptedNotifier notes;
        auto requester = startThread([&, k = kind] {
            threadMessageBox box(QThread::currentThread(), &receiver, k, QStringLiteral("t"),
                                 QStringLiteral("m"), QMessageBox::Ok, 0, 0);
        });
        ASSERT_TRUE(pumpUntil([&] { return requester->isFinished(); }));
        requester->wait();
        ASSERT_EQ(notes.messages().size(), 1) << kind;
        EXPECT_EQ(notes.messages()[0].message.kind, expected) << kind;
    }
}

TEST(ThreadMessageBox, ThreadFinishesFirstThenLateAnswerAfterRequesterDeleted) {
    Receiver receiver;
    ScriptedNotifier notes;
    std::atomic<bool> requesterGone{false};
    std::atomic<int> seen{0};
    // The box is answered only once the requester has given up and deleted
    // its object: the answer must land in the event's own cell.
    notes.setResponder([&](const Message&) {
        QElapsedTimer clock;
        clock.start();
        while (!requesterGone && clock.elapsed() < 5000) QThread::msleep(5);
        return QMessageBox::Ok;
    });
    auto given = startThread([] { QThread::msleep(150); });
    auto requester = startThread([&] {
        auto* box = new threadMessageBox(given.get(), &receiver, MessageBoxEvent::Warning,
                                         QStringLiteral("t"), QStringLiteral("m"), QMessageBox::Ok, 0, 0);
        seen = box->answer();
        delete box;
        requesterGone = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return requester->isFinished() && notes.messages().size() == 1; }));
    requester->wait();
    given->wait();
    EXPECT_EQ(seen.load(), kNoAnswer);
    EXPECT_TRUE(requesterGone);
}

TEST(ThreadMessageBox, UnknownKindShowsNothingAndWaitsForTheThread) {
    Receiver receiver;
    ScriptedNotifier notes;
    std::atomic<int> seen{0};
    std::atomic<bool> givenFinishedAtReturn{false};
    auto given = startThread([] { QThread::msleep(200); });
    auto requester = startThread([&] {
        threadMessageBox box(given.get(), &receiver, 7, QStringLiteral("t"), QStringLiteral("m"),
                             QMessageBox::Ok, 0, 0);
        seen = box.answer();
        givenFinishedAtReturn = given->isFinished();
    });
    ASSERT_TRUE(pumpUntil([&] { return requester->isFinished(); }));
    requester->wait();
    given->wait();
    EXPECT_EQ(seen.load(), kNoAnswer);
    EXPECT_TRUE(givenFinishedAtReturn);
    EXPECT_TRUE(notes.messages().isEmpty());
}

TEST(ThreadMessageBox, OnTheReceiversThreadReturnsAtOnce) {
    Receiver receiver;
    ScriptedNotifier notes;
    QElapsedTimer clock;
    clock.start();
    threadMessageBox box(QThread::currentThread(), &receiver, MessageBoxEvent::Information,
                         QStringLiteral("t"), QStringLiteral("m"), QMessageBox::Ok, 0, 0);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(box.answer(), kNoAnswer);
    QCoreApplication::processEvents();
    EXPECT_TRUE(notes.messages().isEmpty());  // nothing was posted to show later
}

TEST(ThreadMessageBox, EventCarriesTypeAndFields) {
    auto cell = std::make_shared<std::atomic<int>>(kNoAnswer);
    MessageBoxEvent event(2, QStringLiteral("t"), QStringLiteral("m"), 1, 2, 3, cell);
    EXPECT_EQ(int(event.type()), 1000);
    EXPECT_EQ(event.kind(), 2);
    EXPECT_EQ(event.button3(), 3);
    event.setAnswer(42);
    EXPECT_EQ(cell->load(), 42);
}

}  // namespace
}  // namespace corvan::ui
