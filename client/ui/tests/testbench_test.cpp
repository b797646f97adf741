// The test bench itself: the warning trap catches what it must, the seams
// record and answer, and the program-side defaults come back afterwards.
#include "client/ui/testbench/testbench.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QObject>
#include <QProgressDialog>
#include <QScreen>

#include "client/ui/widgets/common_tools.h"

namespace corvan::ui {
namespace {

using namespace testbench;

TEST(WarningTrap, AQtWarningFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(qWarning("something went wrong"), "Qt warning: something went wrong");
}

TEST(WarningTrap, ABadConnectionFailsTheTest) {
    QObject a, b;
    EXPECT_NONFATAL_FAILURE(QObject::connect(&a, SIGNAL(noSuchSignal()), &b, SLOT(deleteLater())),
                            "No such signal");
}

TEST(WarningTrap, ExpectedWarningsAreCounted) {
    ExpectQtWarnings expected(QStringLiteral("on purpose"));
    qWarning("warned on purpose");
    qWarning("again on purpose");
    EXPECT_EQ(expected.count(), 2);
}

TEST(ScriptedNotifier, RecordsAndAnswersInOrder) {
    ScriptedNotifier notes;
    notes.answerNext(QMessageBox::Yes);
    notes.setResponder(
        [](const Message& m) { return m.kind == MessageKind::Question ? QMessageBox::No : QMessageBox::Ok; });
    EXPECT_EQ(notify(nullptr, MessageKind::Question, QStringLiteral("Q"), QStringLiteral("first?"),
                     QMessageBox::Yes | QMessageBox::No),
              QMessageBox::Yes);
    EXPECT_EQ(notify(nullptr, MessageKind::Question, QStringLiteral("Q"), QStringLiteral("second?"),
                     QMessageBox::Yes | QMessageBox::No),
              QMessageBox::No);
    EXPECT_EQ(notify(nullptr, MessageKind::Warning, QStringLiteral("W"), QStringLiteral("third")),
              QMessageBox::Ok);
    ASSERT_EQ(notes.messages().size(), 3);
    EXPECT_EQ(notes.messages()[1].message.text, QStringLiteral("second?"));
    EXPECT_EQ(notes.messages()[1].message.buttons, QMessageBox::Yes | QMessageBox::No);
}

TEST(ScriptedNotifier, InstallsAndRestores) {
    Notifier* before = &notifier();
    {
        ScriptedNotifier outer;
        EXPECT_EQ(&notifier(), &outer);
        {
            ScriptedNotifier inner;
            EXPECT_EQ(&notifier(), &inner);
        }
        EXPECT_EQ(&notifier(), &outer);
    }
    EXPECT_EQ(&notifier(), before);
    EXPECT_NE(dynamic_cast<MessageBoxNotifier*>(&notifier()), nullptr);
}

TEST(ScriptedFileChooser, AnswersThenCancels) {
    ScriptedFileChooser files;
    files.answerNext(QStringLiteral("/tmp/policy.dat"));
    EXPECT_EQ(fileChooser().openFileName(nullptr, QStringLiteral("Open"), QStringLiteral("/tmp"),
                                         QStringLiteral("*.dat")),
              QStringLiteral("/tmp/policy.dat"));
    EXPECT_TRUE(fileChooser().saveFileName(nullptr, QStringLiteral("Save"), QString(), QString()).isEmpty());
    ASSERT_EQ(files.requests().size(), 2);
    EXPECT_EQ(files.requests()[0].kind, FileRequest::Open);
    EXPECT_EQ(files.requests()[0].filter, QStringLiteral("*.dat"));
    EXPECT_EQ(files.requests()[1].kind, FileRequest::Save);
}

TEST(RecordingHelpViewer, RecordsFileAndTopic) {
    RecordingHelpViewer help;
    EXPECT_TRUE(
        helpViewer().open(QStringLiteral("/usr/share/doc/corvan/help.html"), QStringLiteral("login")));
    ASSERT_EQ(help.files().size(), 1);
    EXPECT_EQ(help.topics()[0], QStringLiteral("login"));
}

TEST(CommonTools, InitProgressDialog) {
    QProgressDialog dialog;
    dialog.setLabelText(QStringLiteral("old"));
    CommonTools::initProgressDialog(&dialog, 3, 17);
    EXPECT_EQ(dialog.minimum(), 3);
    EXPECT_EQ(dialog.maximum(), 17);
    EXPECT_EQ(dialog.value(), 3);
    EXPECT_TRUE(dialog.labelText().isEmpty());
    EXPECT_EQ(dialog.geometry(), QRect(450, 350, 350, 120));
}

TEST(CommonTools, CenterWidget) {
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    for (const QSize size : {QSize(590, 500), QSize(384, 107), QSize(401, 399)}) {
        QWidget widget;
        CommonTools::centerWidget(&widget, size.width(), size.height());
        EXPECT_EQ(widget.size(), size);
        EXPECT_EQ(widget.minimumSize(), size);
        EXPECT_EQ(widget.maximumSize(), size);
        EXPECT_EQ(widget.pos(),
                  QPoint((screen.width() - size.width()) / 2, (screen.height() - size.height()) / 2));
    }
}

}  // namespace
}  // namespace corvan::ui
