// The page frame: messages from the layout through the Notifier and back,
// and the press that closes open pop-ups.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVector>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::policy_editor {

// A page layout that asks questions and reads the answers.
class AskingLayout : public QGridLayout {
    Q_OBJECT
public:
    QVector<QMessageBox::StandardButton> answers;
    void ask(const QString& title, const QString& text, QMessageBox::Icon icon) {
        emit showMessage(title, text, icon);
    }
signals:
    void showMessage(QString title, QString text, QMessageBox::Icon icon);
public slots:
    void analyzeMessageResult(QMessageBox::StandardButton button) { answers.append(button); }
};

// A layout that only reports (no answer slot).
class TellingLayout : public QGridLayout {
    Q_OBJECT
public:
    void tell(const QString& text) { emit showMessage(QStringLiteral("Error"), text, QMessageBox::Critical); }
signals:
    void showMessage(QString title, QString text, QMessageBox::Icon icon);
};

namespace {

using ui::testbench::ScriptedNotifier;

TEST(PolicyPageCreator, TitleSubtitleAndLayout) {
    auto* layout = new QGridLayout();
    PolicyPageCreator page(layout, QStringLiteral("Policy Type"), QStringLiteral("Choose one"));
    EXPECT_EQ(page.title(), QStringLiteral("Policy Type"));
    EXPECT_EQ(page.subTitle(), QStringLiteral("Choose one"));
    EXPECT_EQ(page.layout(), layout);
    EXPECT_EQ(layout->parent(), &page);
    page.setSubTitle(QStringLiteral("Page 1"));
    EXPECT_EQ(page.subTitle(), QStringLiteral("Page 1"));
}

TEST(PolicyPageCreator, MessagesGoThroughTheNotifierAndAnswersComeBack) {
    struct Case {
        QMessageBox::Icon icon;
        ui::MessageKind kind;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton pressed;
    };
    const Case cases[] = {
        {QMessageBox::Critical, ui::MessageKind::Critical, QMessageBox::Ok, QMessageBox::Ok},
        {QMessageBox::Warning, ui::MessageKind::Warning, QMessageBox::Ok, QMessageBox::Ok},
        {QMessageBox::Information, ui::MessageKind::Information, QMessageBox::Ok, QMessageBox::Ok},
        {QMessageBox::NoIcon, ui::MessageKind::Plain, QMessageBox::Ok, QMessageBox::Ok},
        {QMessageBox::Question, ui::MessageKind::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes},
        {QMessageBox::Question, ui::MessageKind::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No},
    };
    auto* layout = new AskingLayout();
    PolicyPageCreator page(layout, QStringLiteral("Service"), QString());
    QVector<QMessageBox::StandardButton> results;
    QObject::connect(&page, &PolicyPageCreator::messageResult,
                     [&](QMessageBox::StandardButton b) { results.append(b); });
    ScriptedNotifier notes;
    for (const Case& c : cases) {
        notes.answerNext(c.pressed);
        layout->ask(QStringLiteral("Title"), QStringLiteral("Text"), c.icon);
    }
    ASSERT_EQ(notes.messages().size(), int(std::size(cases)));
    ASSERT_EQ(results.size(), int(std::size(cases)));
    EXPECT_EQ(layout->answers, results);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ui::Message& m = notes.messages()[int(i)].message;
        EXPECT_EQ(m.kind, cases[i].kind) << i;
        EXPECT_EQ(m.buttons, cases[i].buttons) << i;
        EXPECT_EQ(m.title, QStringLiteral("Title"));
        EXPECT_EQ(m.text, QStringLiteral("Text"));
        EXPECT_EQ(m.windowIcon, QStringLiteral(":/Images/ModernPolicies.png"));
        EXPECT_EQ(notes.messages()[int(i)].parent, nullptr);
        EXPECT_EQ(results[int(i)], cases[i].pressed) << i;
    }
}

TEST(PolicyPageCreator, LayoutsWithoutEitherSideConnectQuietly) {
    // The bench fails a test on any Qt warning, a failed connect included.
    auto* telling = new TellingLayout();
    PolicyPageCreator page(telling, QStringLiteral("Name"), QString());
    int results = 0;
    QObject::connect(&page, &PolicyPageCreator::messageResult, [&] { ++results; });
    ScriptedNotifier notes;
    telling->tell(QStringLiteral("The name is empty."));
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(results, 1);

    PolicyPageCreator plain(new QGridLayout(), QStringLiteral("Plain"), QString());
    EXPECT_EQ(notes.messages().size(), 1);
}

TEST(PolicyPageCreator, PressesThatReachThePageClosePopups) {
    auto* layout = new QGridLayout();
    auto* label = new QLabel(QStringLiteral("A label"));
    auto* button = new QPushButton(QStringLiteral("A button"));
    layout->addWidget(label, 0, 0);
    layout->addWidget(button, 1, 0);
    layout->setRowStretch(2, 1);
    // Inside a plain window, as in a wizard or an editor's tab.
    QWidget window;
    window.resize(300, 200);
    auto* pagePtr = new PolicyPageCreator(layout, QStringLiteral("Ends"), QString());
    PolicyPageCreator& page = *pagePtr;
    page.setParent(&window);
    page.setGeometry(0, 0, 300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int closes = 0;
    QObject::connect(&page, &PolicyPageCreator::closeOpenPopupsSig, [&] { ++closes; });

    QTest::mousePress(&page, Qt::LeftButton, {}, QPoint(290, 190));
    QTest::mouseRelease(&page, Qt::LeftButton, {}, QPoint(290, 190));
    EXPECT_EQ(closes, 1) << "on the page";
    QTest::mousePress(label, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(closes, 2) << "on a label, which passes presses on";
    QTest::mousePress(&page, Qt::RightButton, {}, QPoint(290, 190));
    EXPECT_EQ(closes, 3) << "any button";
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(closes, 3) << "a button takes its presses";
}

}  // namespace
}  // namespace corvan::policy_editor

#include "page_frame_test.moc"
