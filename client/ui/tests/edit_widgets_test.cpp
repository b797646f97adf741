#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <QValidator>

#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/gip_edit.h"
#include "client/ui/widgets/label_clicked.h"
#include "client/ui/widgets/line_edit_eye.h"

namespace corvan::ui {
namespace {

using testbench::ScriptedNotifier;

TEST(GIPEdit, OctetAboveRangeIsReportedAndCut) {
    ScriptedNotifier notes;
    GIPEdit edit;
    edit.setText(QStringLiteral("10.300.1.2"));  // set by the program, past the validator
    QTest::keyClick(&edit, Qt::Key_End);

    EXPECT_EQ(edit.text(), QStringLiteral("10.255"));
    EXPECT_EQ(edit.cursorPosition(), 4);
    ASSERT_EQ(notes.messages().size(), 1);
    const Message& m = notes.messages()[0].message;
    EXPECT_EQ(m.kind, MessageKind::Critical);
    EXPECT_EQ(m.title, QStringLiteral("Error"));
    EXPECT_EQ(m.text, QStringLiteral("300 is not a valid entry. Please enter a value between 0 and 255 "));
    EXPECT_EQ(m.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(notes.messages()[0].parent, &edit);
}

TEST(GIPEdit, CorrectionCases) {
    struct Case {
        const char* what;
        const char* text;
        const char* after;
        int cursor;  // -1: text unchanged, no message; 4 * i, kept within the text
        const char* reported;
    };
    const Case cases[] = {
        {"valid address stays", "192.168.1.1", "192.168.1.1", -1, nullptr},
        {"first octet", "256.1.1.1", "255", 0, "256"},
        {"last octet", "1.2.3.999", "1.2.3.255", 9, "999"},
        {"only the first bad octet", "1.700.800.4", "1.255", 4, "700"},
        {"empty parts add nothing", "1..300", "1.255", 5, "300"},
        {"too long for any integer", "1.2.99999999999999999999999", "1.2.255", 7, "99999999999999999999999"},
    };
    for (const auto& c : cases) {
        ScriptedNotifier notes;
        GIPEdit edit;
        edit.setText(QString::fromLatin1(c.text));
        edit.setCursorPosition(0);
        QTest::keyClick(&edit, Qt::Key_Home);
        EXPECT_EQ(edit.text(), QString::fromLatin1(c.after)) << c.what;
        if (c.cursor < 0) {
            EXPECT_TRUE(notes.messages().isEmpty()) << c.what;
            continue;
        }
        EXPECT_EQ(edit.cursorPosition(), c.cursor) << c.what;
        ASSERT_EQ(notes.messages().size(), 1) << c.what;
        EXPECT_TRUE(
            notes.messages()[0].message.text.startsWith(QString::fromLatin1(c.reported) + QLatin1Char(' ')))
            << c.what;
    }
}

TEST(GIPEdit, ValidatorAnswers) {
    struct Case {
        const char* text;
        QValidator::State state;
    };
    const Case cases[] = {
        {"192.168.1.1", QValidator::Acceptable},
        {"0.0.0.0", QValidator::Acceptable},
        {"255.255.255.255", QValidator::Acceptable},
        {"010.001.0.9", QValidator::Acceptable},
        {"", QValidator::Intermediate},
        {"1", QValidator::Intermediate},
        {"25", QValidator::Intermediate},
        {"192.168.", QValidator::Intermediate},
        {"1.2.3", QValidator::Intermediate},
        {"256.1.1.1", QValidator::Invalid},
        {"1.2.3.4.5", QValidator::Invalid},
        {"1.2.3.4.", QValidator::Invalid},
        {"1..2.3", QValidator::Invalid},
        {"a.b.c.d", QValidator::Invalid},
        {"1.2.3.0400", QValidator::Invalid},
        {" 1.2.3.4", QValidator::Invalid},
    };
    GIPEdit edit;
    ASSERT_NE(edit.validator(), nullptr);
    for (const auto& c : cases) {
        QString text = QString::fromLatin1(c.text);
        int pos = text.size();
        EXPECT_EQ(edit.validator()->validate(text, pos), c.state) << '"' << c.text << '"';
    }
}

TEST(GIPEdit, TypingPastTheRangeIsRefused) {
    GIPEdit edit;
    QTest::keyClicks(&edit, QStringLiteral("10.1.2.256"));
    EXPECT_EQ(edit.text(), QStringLiteral("10.1.2.25"));
}

TEST(LabelClicked, PressAndReleaseSignalAnyButton) {
    LabelClicked label;
    QSignalSpy pressed(&label, &LabelClicked::clicked);
    QSignalSpy released(&label, &LabelClicked::releaseclicked);
    QTest::mousePress(&label, Qt::RightButton);
    QTest::mouseRelease(&label, Qt::RightButton);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(pressed.count(), 2);
    EXPECT_EQ(released.count(), 2);
}

TEST(LineEditEye, EyeShowsTheTextOnlyWhileHeld) {
    LineEditEye field;
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    field.setText(QStringLiteral("1234"));
    QTest::mousePress(field.eye(), Qt::LeftButton);
    EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
    QTest::mouseRelease(field.eye(), Qt::LeftButton);
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
}

TEST(LineEditEye, EyeGeometryAndPicture) {
    LineEditEye field;
    EXPECT_EQ(field.eye()->minimumSize(), QSize(14, 10));
    EXPECT_EQ(field.eye()->maximumSize(), QSize(14, 10));
    EXPECT_EQ(field.eye()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(field.eye()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(field.eye()->parentWidget(), &field);
}

// A field fitted to its longest value shows all of it, hidden or shown, and
// no character runs under the eye.
TEST(LineEditEye, FittedFieldShowsItsLongestValueClearOfTheEye) {
    const QString hex = QStringLiteral("0123456789abcdef");
    for (QLineEdit::EchoMode mode : {QLineEdit::Password, QLineEdit::Normal}) {
        SCOPED_TRACE(mode);
        QWidget frame;
        auto* field = new LineEditEye(&frame);
        field->fitLength(64, hex);
        field->resize(field->minimumWidth(), field->sizeHint().height());
        frame.show();
        field->setEchoMode(mode);
        field->setText(hex.repeated(4));  // 64 characters, the cursor at the end
        QApplication::processEvents();
        field->layout()->activate();
        const QRect eye = field->eye()->geometry();
        ASSERT_GT(eye.width(), 0);
        // The cursor at the end of the text stands before the eye, and the
        // whole text lies left of it inside the field: nothing scrolled out.
        const int end = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        EXPECT_LE(end, eye.left());
        EXPECT_GE(end - field->fontMetrics().horizontalAdvance(field->displayText()), 0);
    }
}

TEST(LineEditEye, SecretHandling) {
    LineEditEye field;
    const Qt::InputMethodHints hints = field.inputMethodHints();
    EXPECT_TRUE(hints & Qt::ImhSensitiveData);
    EXPECT_TRUE(hints & Qt::ImhNoPredictiveText);
    EXPECT_TRUE(hints & Qt::ImhHiddenText);

    QTest::keyClicks(&field, QStringLiteral("7391"));
    field.changeTypeNormal();
    ASSERT_TRUE(field.isUndoAvailable());
    field.clearSecret();
    EXPECT_TRUE(field.text().isEmpty());
    EXPECT_FALSE(field.isUndoAvailable());  // the PIN cannot come back by undo
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
}

}  // namespace
}  // namespace corvan::ui
