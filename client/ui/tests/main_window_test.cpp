// The main window on a scripted session core: construction, the fifteen
// actions and their states, the menus and tool bar, the front-end interface,
// the style, and what the title-bar close and the tray click do.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>

#include "client/core/settings/registry_settings.h"
#include "client/ui/tests/window_fixture.h"
#include "client/ui/widgets/about_dialog.h"
#include "client/ui/widgets/frame_movie.h"
#include "client/ui/window/view_log.h"
#include "policy/tests/memory_token_login.h"

namespace corvan::ui {
namespace {

namespace keys = client::settings::keys;
using testing::WindowFixture;

// The entries of a menu or tool bar: action texts, "|" for a separator,
// "[widget]" for a widget.
QStringList entriesOf(const QList<QAction*>& actions, const QWidget* owner = nullptr) {
    QStringList out;
    for (QAction* a : actions) {
        if (a->isSeparator()) {
            out << QStringLiteral("|");
        } else if (auto* bar = qobject_cast<const QToolBar*>(owner); bar && bar->widgetForAction(a) &&
                                                                      qobject_cast<QLabel*>(bar->widgetForAction(a))) {
            out << QStringLiteral("[widget]");
        } else {
            out << a->text();
        }
    }
    return out;
}

class MainWindow : public WindowFixture {
protected:
    QVector<QAction*> allActions() {
        GClientBase& w = window();
        return {w.loginAct,   w.logoutAct,     w.clearLogAct, w.viewLogAct,   w.exitAct,
                w.settingAct, w.changePinAct,  w.optionsAct,  w.moduleConvertorAct, w.modernPolicyAct,
                w.helpAct,    w.techReportAct, w.diagnoseAct, w.serverAccessPoliciesAct, w.aboutAct};
    }
};

TEST_F(MainWindow, ConstructionRunsTheChecksOnceAndShowsTheFixedWindowCentred) {
    GClientBase& w = window();
    EXPECT_EQ(core().checks, 1);
    EXPECT_EQ(core().frontEnd, static_cast<client::GClientInterface*>(&w));
    EXPECT_EQ(w.guiFlag, 1);
    EXPECT_EQ(w.loginType.load(), nullptr);
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Corvan Client"));
    EXPECT_TRUE(w.windowFlags() & Qt::Dialog);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.size(), QSize(550, 500));
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_EQ(w.pos(), QPoint((screen.width() - 550) / 2, (screen.height() - 500) / 2));
    // A resize attempt changes nothing.
    w.resize(800, 700);
    QApplication::processEvents();
    EXPECT_EQ(w.size(), QSize(550, 500));

    // The log view is the central widget's only item.
    auto* grid = qobject_cast<QGridLayout*>(w.centralWidget()->layout());
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->count(), 1);
    EXPECT_EQ(grid->itemAt(0)->widget(), w.viewLog());
    EXPECT_EQ(w.statusBar()->parent(), &w);
    EXPECT_EQ(w.menuBar()->contextMenuPolicy(), Qt::CustomContextMenu);

    // The about box: created, fixed, shown by its action.
    ASSERT_NE(w.aboutDialog(), nullptr);
    EXPECT_EQ(w.aboutDialog()->parent(), &w);
    EXPECT_EQ(w.aboutDialog()->size(), QSize(410, 310));
    EXPECT_FALSE(w.aboutDialog()->isVisible());
    w.aboutAct->trigger();
    EXPECT_TRUE(w.aboutDialog()->isVisible());

    // The tray: the failed-login picture and the tray menu.
    EXPECT_EQ(w.trayPicture(), QStringLiteral(":/Images/STT_LoginFail.png"));
    EXPECT_EQ(w.trayIcon()->contextMenu(), w.trayMenu());
    EXPECT_EQ(w.trayMovie()->state(), QMovie::NotRunning);
    EXPECT_EQ(w.viewLog()->connectionState(), kNoConnection);
}

TEST_F(MainWindow, FifteenActions) {
    struct Row {
        const char* text;
        bool icon;
        QKeySequence shortcut;
        const char* statusTip;
        bool enabled;
    };
    const Row rows[] = {
        {"&Login...", true, QKeySequence(QStringLiteral("Ctrl+L")), "Login Dialog", true},
        {"Log&out", true, QKeySequence(QStringLiteral("Ctrl+O")), "", false},
        {"Clea&r Log", true, QKeySequence(QStringLiteral("Ctrl+R")), "Clear Log", true},
        {"&View Log...", true, QKeySequence(), "", true},
        {"E&xit", false, QKeySequence(QStringLiteral("Ctrl+X")), "", true},
        {"&Network Settings...", true, QKeySequence(QStringLiteral("Ctrl+S")), "Network Settings", true},
        {"Change &PIN...", true, QKeySequence(QStringLiteral("Ctrl+P")), "Change PIN", true},
        {"Options...", true, QKeySequence(QStringLiteral("Ctrl+I")), "Options", true},
        {"Module Converter...", true, QKeySequence(QStringLiteral("Ctrl+M")), "Module Converter", true},
        {"&Modern Policies...", true, QKeySequence(QStringLiteral("Ctrl+U")), "Modern Policies", true},
        {"&Help Topics...", true, QKeySequence(QStringLiteral("Ctrl+F1")), "Help Topics", true},
        {"&Technical Report...", true, QKeySequence(QStringLiteral("Ctrl+T")), "", true},
        {"&Diagnose", true, QKeySequence(QStringLiteral("Ctrl+D")), "", true},
        {"&Server Access Policies", true, QKeySequence(QStringLiteral("Ctrl+A")), "", false},
        {"&About...", false, QKeySequence(), "", true},
    };
    const auto actions = allActions();
    ASSERT_EQ(actions.size(), 15);
    for (int i = 0; i < actions.size(); ++i) {
        const Row& r = rows[i];
        QAction* a = actions[i];
        SCOPED_TRACE(r.text);
        EXPECT_EQ(a->text(), QString::fromLatin1(r.text));
        EXPECT_EQ(!a->icon().isNull(), r.icon);
        EXPECT_EQ(a->shortcut(), r.shortcut);
        EXPECT_EQ(a->statusTip(), QString::fromLatin1(r.statusTip));
        EXPECT_EQ(a->isEnabled(), r.enabled);
        EXPECT_EQ(a->parent(), &window());
    }
}

TEST_F(MainWindow, MenusTrayMenuAndToolBar) {
    GClientBase& w = window();
    const QStringList bar = {QStringLiteral("&File"), QStringLiteral("&Settings"), QStringLiteral("&Policy"),
                             QStringLiteral("&Help")};
    EXPECT_EQ(entriesOf(w.menuBar()->actions()), bar);
    struct Case {
        QMenu* menu;
        QStringList entries;
    };
    const Case cases[] = {
        {w.trayMenu(),
         {"&Login...", "Log&out", "&View Log...", "Options...", "|", "&Network Settings...", "Change &PIN...",
          "Module Converter...", "|", "E&xit"}},
        {w.fileMenu, {"&Login...", "Log&out", "|", "Clea&r Log", "Options...", "|", "E&xit"}},
        {w.settingsMenu, {"&Network Settings...", "Change &PIN...", "Module Converter..."}},
        {w.policyMenu, {"&Modern Policies...", "&Server Access Policies"}},
        {w.helpMenu, {"&Help Topics...", "|", "&Technical Report...", "&Diagnose", "|", "&About..."}},
    };
    for (const Case& c : cases) EXPECT_EQ(entriesOf(c.menu->actions()), c.entries) << c.menu->title().toStdString();

    QToolBar* tools = w.toolBar();
    EXPECT_EQ(tools->windowTitle(), QStringLiteral("Client Toolbar"));
    EXPECT_FALSE(tools->isMovable());
    EXPECT_TRUE(tools->isFloatable());
    EXPECT_EQ(tools->iconSize(), QSize(42, 42));
    EXPECT_EQ(tools->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(entriesOf(tools->actions(), tools),
              (QStringList{"&Login...", "Clea&r Log", "Options...", "|", "&Network Settings...", "Change &PIN...", "|",
                           "&Help Topics...", "[widget]", "[widget]"}));
    // The spacer first, then the logo: the logo sits at the right end.
    auto* last = qobject_cast<QLabel*>(tools->widgetForAction(tools->actions().last()));
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(last->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    auto* spacer = qobject_cast<QLabel*>(tools->widgetForAction(tools->actions()[tools->actions().size() - 2]));
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_GT(last->mapTo(&w, QPoint(0, 0)).x(), spacer->mapTo(&w, QPoint(0, 0)).x());
}

// bLogin x sigCaller x the Logout text x AccessRulesAllowed: every action's
// enabled state.
TEST_F(MainWindow, ActionStatesFollowTheLoginReports) {
    GClientBase& w = window();
    const QVector<QAction*> loggedOutOnly = {w.loginAct, w.settingAct, w.changePinAct, w.moduleConvertorAct,
                                             w.diagnoseAct};
    const QVector<QAction*> always = {w.clearLogAct, w.viewLogAct, w.exitAct,  w.optionsAct,
                                      w.helpAct,     w.techReportAct, w.aboutAct};
    for (bool bLogin : {false, true}) {
        for (uint caller : {2u, 3u, 4u, 7u}) {
            for (bool loggedInText : {true, false}) {
                for (bool rules : {false, true}) {
                    for (bool accessBefore : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << "bLogin " << bLogin << " caller " << caller << " Log&out "
                                                          << loggedInText << " rules " << rules << " before "
                                                          << accessBefore);
                        core().accessRules = rules;
                        w.serverAccessPoliciesAct->setEnabled(accessBefore);
                        w.changeLoginActStatus(loggedInText, bLogin, caller);
                        EXPECT_EQ(w.logoutAct->text(), loggedInText ? QStringLiteral("Log&out") : QStringLiteral("Cancel Login"));
                        for (QAction* a : loggedOutOnly) EXPECT_EQ(a->isEnabled(), !bLogin) << a->text().toStdString();
                        EXPECT_EQ(w.logoutAct->isEnabled(), bLogin);
                        EXPECT_EQ(w.modernPolicyAct->isEnabled(), (caller == 3 || caller == 4) ? bLogin : !bLogin);
                        const bool access = loggedInText ? (bLogin && rules) : accessBefore;
                        EXPECT_EQ(w.serverAccessPoliciesAct->isEnabled(), access);
                        for (QAction* a : always) EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
                    }
                }
            }
        }
    }
    // The two-argument form is caller 2.
    w.changeLoginActStatus(true, true);
    EXPECT_FALSE(w.modernPolicyAct->isEnabled());
}

TEST_F(MainWindow, CoreReportsReachTheActions) {
    GClientBase& w = window();
    // A login starts with (false, true, 2): Cancel Login, Login disabled.
    Q_EMIT core().changeLoginActStatus3(false, true, 2);
    EXPECT_EQ(w.logoutAct->text(), QStringLiteral("Cancel Login"));
    EXPECT_FALSE(w.loginAct->isEnabled());
    EXPECT_TRUE(w.logoutAct->isEnabled());
}

TEST_F(MainWindow, LogoutCancelsWithTheStatusOfTheLogoutText) {
    GClientBase& w = window();
    w.changeLoginActStatus(false, true, 2);  // a login is running
    w.serverAccessPoliciesAct->setEnabled(true);
    w.logoutAct->trigger();
    w.changeLoginActStatus(true, true, 2);  // logged in
    w.serverAccessPoliciesAct->setEnabled(true);
    w.slotLogOut();
    EXPECT_EQ(core().cancels, (QVector<int>{3, 2}));
    EXPECT_FALSE(w.serverAccessPoliciesAct->isEnabled());
}

TEST_F(MainWindow, MessagesByColour) {
    GClientBase& w = window();
    struct Case {
        QColor colour;
        MessageKind kind;
        const char* title;
    };
    const Case cases[] = {
        {QColor(QStringLiteral("Red")), MessageKind::Critical, "Error"},
        {QColor(QStringLiteral("RED")), MessageKind::Critical, "Error"},
        {QColor(QStringLiteral("#ff0000")), MessageKind::Critical, "Error"},
        {QColor(QStringLiteral("Yellow")), MessageKind::Warning, "Warning"},
        {QColor(QStringLiteral("Black")), MessageKind::Information, "Information"},
        {QColor(QStringLiteral("GREEN")), MessageKind::Information, "Information"},
    };
    for (const Case& c : cases) Q_EMIT core().showMessageLog(QStringLiteral("text"), c.colour);
    w.showMessageLog(QStringLiteral("plain"));
    const auto& shown = notifier_.messages();
    ASSERT_EQ(shown.size(), 7);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(shown[i].parent, &w);
        EXPECT_EQ(shown[i].message.kind, cases[i].kind) << i;
        EXPECT_EQ(shown[i].message.title, QString::fromLatin1(cases[i].title)) << i;
        EXPECT_EQ(shown[i].message.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    EXPECT_EQ(shown[6].message.kind, MessageKind::Information);
}

TEST_F(MainWindow, PrintLogWritesTheLoggerAndShowsOnlyShownLines) {
    GClientBase& w = window();
    w.printLog(QStringLiteral("hidden line"), QColor(QStringLiteral("RED")), false);
    w.printLog(QStringLiteral("shown line"), QColor(QStringLiteral("Yellow")), true);
    w.printLog(QStringLiteral("info line"), QColor(QStringLiteral("darkBlue")));
    EXPECT_TRUE(sink_->logged("hidden line", client::log::kError));
    EXPECT_TRUE(sink_->logged("shown line", client::log::kWarng));
    EXPECT_TRUE(sink_->logged("info line", client::log::kInfor));
    const QString text = w.viewLog()->textArea()->toPlainText();
    EXPECT_EQ(text, QStringLiteral("shown line\ninfo line"));
    EXPECT_NE(w.viewLog()->textArea()->toHtml().indexOf(QStringLiteral("#00008b")), -1);  // darkBlue
    w.clearLogAct->trigger();
    EXPECT_TRUE(w.viewLog()->textArea()->toPlainText().isEmpty());
}

TEST_F(MainWindow, CheckFailureEndsTheProgramAndLaterMessagesGoToTheLog) {
    GClientBase& w = window();
    Q_EMIT core().showMessageLog(QStringLiteral("Corvan Service is not running."), Qt::red);
    Q_EMIT core().forcedlyExit(false);
    EXPECT_TRUE(w.closeRequested());
    EXPECT_TRUE(core().cancels.isEmpty());
    Q_EMIT core().showMessageLog(QStringLiteral("later"), Qt::red);
    EXPECT_EQ(notifier_.messages().size(), 1);
    EXPECT_TRUE(sink_->logged("later", client::log::kError));
    // forced: the session is logged out first.
    w.closeRequest(true);
    EXPECT_EQ(core().cancels, QVector<int>{2});
}

// The login object outlives the core: the core's thread may use it until the
// core is gone.
TEST_F(MainWindow, LoginObjectGoesAfterTheCore) {
    struct Login final : policy::testutil::MemoryTokenLogin {
        explicit Login(std::vector<std::string>& order) : MemoryTokenLogin(token::kKindUSF), order_(order) {}
        ~Login() override { order_.push_back("login"); }
        std::vector<std::string>& order_;
    };
    std::vector<std::string> order;
    window().loginType = new Login(order);
    QObject::connect(&core(), &QObject::destroyed, [&order] { order.push_back("core"); });
    window().closeRequest(true);
    EXPECT_TRUE(order.empty());
    window_.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"core", "login"}));
}

TEST_F(MainWindow, StyleFromTheOptions) {
    const bool havePlastique = QStyleFactory::keys().contains(QStringLiteral("Plastique"), Qt::CaseInsensitive);
    struct Case {
        const char* what;
        std::optional<std::string> value;  // nullopt: missing
        QString style;                     // the style's name, lower case
        bool logged;
    };
    const QString plastique = havePlastique ? QStringLiteral("plastique") : QStringLiteral("fusion");
    const Case cases[] = {
        {"missing", std::nullopt, plastique, !havePlastique},
        {"empty", std::string(), plastique, !havePlastique},
        {"Windows", std::string("Windows"), QStringLiteral("windows"), false},
        {"unknown", std::string("NoSuchStyle"), QStringLiteral("fusion"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
        if (c.value) client::settings::RegistrySettings().writeValue(keys::kClientOptions, keys::kStyle, *c.value);
        QApplication::setStyle(QStringLiteral("Windows"));
        auto sink = std::make_unique<testing::CaptureSink>();
        sink_ = sink.get();
        client::log::installLogger(std::move(sink));
        window_.reset();
        window();
        EXPECT_EQ(QApplication::style()->objectName().toLower(), c.style);
        EXPECT_EQ(sink_->logged("is not available; Fusion is used", client::log::kWarng), c.logged);
    }
}

TEST_F(MainWindow, TrayClickShowsTheWindowAndOtherReasonsDoNothing) {
    GClientBase& w = window();
    w.hide();
    for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
        Q_EMIT w.trayIcon()->activated(reason);
        EXPECT_FALSE(w.isVisible()) << reason;
    }
    w.show();
    const QRect before = w.geometry();
    Q_EMIT w.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(w.geometry(), before);
    EXPECT_EQ(w.windowState(), Qt::WindowNoState);

    w.hide();
    w.setEnabled(false);
    Q_EMIT w.trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isEnabled());
    EXPECT_EQ(w.size(), QSize(550, 500));
    w.hide();
    w.viewLogAct->trigger();
    EXPECT_TRUE(w.isVisible());
}

TEST_F(MainWindow, CloseHidesWithATrayAndMinimisesWithout) {
    GClientBase& w = window();
    w.overrideTrayAvailable(true);
    w.close();
    EXPECT_FALSE(w.isVisible());
    w.show();
    w.overrideTrayAvailable(false);
    w.close();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
}

TEST_F(MainWindow, BalloonsWithoutATrayGoToTheLog) {
    GClientBase& w = window();
    w.overrideTrayAvailable(false);
    Q_EMIT core().showModuleName(QStringLiteral("Module Login"), QStringLiteral("Serial Of Module [1A2B]."), 45000);
    w.showModuleName(QStringLiteral("Title"), QStringLiteral("two-argument form"));
    EXPECT_EQ(w.viewLog()->textArea()->toPlainText(),
              QStringLiteral("Module Login: Serial Of Module [1A2B].\nTitle: two-argument form"));
}

}  // namespace
}  // namespace corvan::ui
