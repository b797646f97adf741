// The module converter dialog driven as a user drives it, over fake token
// families: its widgets, the empty-PIN refusal, a run's coloured log with
// the buttons held down, the USF refusal, and closing during a run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <future>

#include "client/settings/converter/module_convertor_dialog.h"
#include "client/settings/tests/fake_tokens.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::client::settings {
namespace {

using ui::testbench::ScriptedNotifier;

// Runs the event loop until `done` or 10 s; true when done.
bool pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct Dialog {
    std::shared_ptr<testutil::FakeFamily> tovi2 = std::make_shared<testutil::FakeFamily>(token::kKindTovi2);
    std::shared_ptr<testutil::FakeFamily> tovi3 = std::make_shared<testutil::FakeFamily>(token::kKindTovi3);
    bool moduleLess = false;
    std::unique_ptr<GDlgModuleConvertor> dialog;

    Dialog() {
        GDlgModuleConvertor::Ports ports;
        ports.loginFactory = [t2 = tovi2, t3 = tovi3](int kind) -> std::unique_ptr<token::LoginType> {
            return std::make_unique<testutil::Forward>(kind == token::kKindTovi2 ? t2 : t3);
        };
        ports.accessCode = platform::SecureBytes(32, 0x5A);
        ports.moduleLess = [this] { return moduleLess; };
        dialog = std::make_unique<GDlgModuleConvertor>(nullptr, std::move(ports));
    }

    QStringList lines() const {
        QStringList all;
        for (int i = 0; i < dialog->logList()->count(); ++i) all << dialog->logList()->item(i)->text();
        return all;
    }
    QColor colour(int row) const { return dialog->logList()->item(row)->foreground().color(); }
    bool buttonsEnabled() const {
        return dialog->convert3To4Button()->isEnabled() && dialog->convert4To3Button()->isEnabled();
    }
};

TEST(ModuleConvertorDialog, BuiltAsLaidOut) {
    Dialog d;
    GDlgModuleConvertor& dialog = *d.dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Module Convertor"));
    EXPECT_EQ(dialog.minimumSize(), QSize(400, 500));
    EXPECT_EQ(dialog.maximumSize(), QSize(400, 500));
    EXPECT_TRUE(dialog.isModal());
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(dialog.windowIcon().isNull());
    EXPECT_EQ(dialog.pinField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.pinField()->maxLength(), 16);
    EXPECT_EQ(dialog.convert3To4Button()->text(), QStringLiteral("Convert 3-->4"));
    EXPECT_EQ(dialog.convert4To3Button()->text(), QStringLiteral("Convert 4-->3"));
    EXPECT_EQ(dialog.clearLogButton()->text(), QStringLiteral("Clear Log"));
    EXPECT_EQ(dialog.closeButton()->text(), QStringLiteral("Close"));
    EXPECT_EQ(dialog.logGroup()->title(), QStringLiteral("Log Message"));
    const auto labels = dialog.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels[0]->text(), QStringLiteral("PIN: "));
}

TEST(ModuleConvertorDialog, EmptyPinIsRefusedInRed) {
    Dialog d;
    QTest::mouseClick(d.dialog->convert3To4Button(), Qt::LeftButton);
    EXPECT_EQ(d.lines(), QStringList{QStringLiteral("Please enter UserPIN.")});
    EXPECT_EQ(d.colour(0), QColor(Qt::red));
    EXPECT_TRUE(d.buttonsEnabled());
    EXPECT_FALSE(d.dialog->worker()->isRunning());
    QTest::mouseClick(d.dialog->clearLogButton(), Qt::LeftButton);
    EXPECT_EQ(d.dialog->logList()->count(), 0);
}

TEST(ModuleConvertorDialog, RunLogsInColourWithTheButtonsHeld) {
    Dialog d;
    auto token = testutil::version3Token();
    d.tovi2->tokens = {token};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    d.tovi2->onOpen = [released] { released.wait(); };

    QTest::keyClicks(d.dialog->pinField(), QString::fromLatin1(testutil::kPin));
    QTest::mouseClick(d.dialog->convert3To4Button(), Qt::LeftButton);
    EXPECT_FALSE(d.dialog->convert3To4Button()->isEnabled());
    EXPECT_FALSE(d.dialog->convert4To3Button()->isEnabled());
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return d.buttonsEnabled(); }));

    const QStringList expected = {QStringLiteral("----------Converting module 3-->4 start----------"),
                                  QStringLiteral("Open device OK."),
                                  QStringLiteral("User login OK."),
                                  QStringLiteral("Read user memory OK."),
                                  QStringLiteral("Write zone info OK."),
                                  QStringLiteral("Write server info OK."),
                                  QStringLiteral("Module was converted successfully.")};
    EXPECT_EQ(d.lines(), expected);
    EXPECT_EQ(d.colour(0), QColor(Qt::blue));
    EXPECT_EQ(d.colour(6), QColor(Qt::green));
    EXPECT_EQ(token->area(testutil::Space::Keyed, token::kMemVersionMark),
              (std::vector<std::uint8_t>{'G', '4', 0, 0}));

    // 4->3 through the other button, refused on a module already back at 4.
    d.dialog->logList()->clear();
    d.tovi2->onOpen = nullptr;
    d.tovi2->tokens = {testutil::version3Token()};
    QTest::mouseClick(d.dialog->convert4To3Button(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !d.dialog->worker()->isRunning() && d.buttonsEnabled(); }));
    QCoreApplication::processEvents();
    ASSERT_FALSE(d.lines().isEmpty());
    EXPECT_EQ(d.lines().front(), QStringLiteral("----------Converting module 4-->3 start----------"));
    EXPECT_EQ(d.lines().back(), QStringLiteral("The Module is not Corvan Client version 4."));
    EXPECT_EQ(d.colour(d.dialog->logList()->count() - 1), QColor(Qt::red));
}

TEST(ModuleConvertorDialog, UsfModeIsRefused) {
    ScriptedNotifier notes;
    Dialog d;
    d.moduleLess = true;
    d.dialog->SlotShow();
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notes.messages()[0].message.text,
              QStringLiteral("Selected module type is USF\nAnd can not be continue."));
    EXPECT_FALSE(d.dialog->isVisible());

    d.moduleLess = false;
    d.dialog->SlotShow();
    EXPECT_TRUE(d.dialog->isVisible());
    EXPECT_EQ(notes.messages().size(), 1);
    d.dialog->close();
}

TEST(ModuleConvertorDialog, ClosingDuringARun) {
    const QString question = QStringLiteral(
        "Converting is not finished.\nIf you stop converting your module maybe destroy.\nAre you sure to "
        "stop?");
    for (const bool stop : {true, false}) {
        ScriptedNotifier notes;
        Dialog d;
        auto first = testutil::version3Token(), second = testutil::version3Token();
        d.tovi2->tokens = {first, second};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        d.tovi2->onOpen = [released] { released.wait(); };
        // The waiting token goes on once the answer has been acted on: from
        // the event loop the dialog runs while it waits for the stop, or from
        // the test's own. Let go any earlier, the run could pass the stop
        // check of the first token before the stop is asked for.
        notes.setResponder([&](const ui::Message&) {
            QTimer::singleShot(0, [&release] { release.set_value(); });
            return stop ? QMessageBox::Yes : QMessageBox::No;
        });

        d.dialog->show();
        QTest::keyClicks(d.dialog->pinField(), QString::fromLatin1(testutil::kPin));
        QTest::mouseClick(d.dialog->convert3To4Button(), Qt::LeftButton);
        ASSERT_TRUE(d.dialog->worker()->isRunning());
        // Escape asks like the title bar's close button.
        QTest::keyClick(d.dialog.get(), Qt::Key_Escape);

        ASSERT_EQ(notes.messages().size(), 1) << stop;
        EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Warning);
        EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("Info"));
        EXPECT_EQ(notes.messages()[0].message.text, question);
        EXPECT_EQ(notes.messages()[0].message.buttons, QMessageBox::Yes | QMessageBox::No);
        if (stop) {
            // Closed only once the first token was done; the second untouched.
            EXPECT_FALSE(d.dialog->isVisible());
            EXPECT_FALSE(d.dialog->worker()->isRunning());
            EXPECT_EQ(d.dialog->logList()->count(), 0);
            EXPECT_TRUE(d.dialog->pinField()->text().isEmpty());
            EXPECT_EQ(first->area(testutil::Space::Keyed, token::kMemVersionMark),
                      (std::vector<std::uint8_t>{'G', '4', 0, 0}));
            EXPECT_EQ(second->area(testutil::Space::Keyed, token::kMemVersionMark),
                      std::vector<std::uint8_t>(4, 0));
            EXPECT_EQ(d.tovi2->opened, std::vector<int>{0});
        } else {
            EXPECT_TRUE(d.dialog->isVisible());
            ASSERT_TRUE(pumpUntil([&] { return d.buttonsEnabled(); }));
            EXPECT_EQ(d.tovi2->opened, (std::vector<int>{0, 1}));
            EXPECT_EQ(second->area(testutil::Space::Keyed, token::kMemVersionMark),
                      (std::vector<std::uint8_t>{'G', '4', 0, 0}));
            EXPECT_EQ(d.lines().back(), QStringLiteral("Module was converted successfully."));
            d.dialog->close();
        }
    }
}

}  // namespace
}  // namespace corvan::client::settings
