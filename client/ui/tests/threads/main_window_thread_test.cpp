// The main window's lines and the core's reports from other threads: they
// reach the widgets on the GUI thread, once each, in order.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QThread>

#include <thread>

#include "client/core/session/gclient_core.h"
#include "client/ui/tests/window_fixture.h"
#include "client/ui/window/core_adapter.h"
#include "client/ui/window/view_log.h"

namespace corvan::ui {
namespace {

using testing::WindowFixture;

class MainWindowThreads : public WindowFixture {};

TEST_F(MainWindowThreads, PrintLogFromAWorkerAppearsOnceInOrder) {
    GClientBase& w = window();
    QThread* gui = QThread::currentThread();
    QThread* seenOn = nullptr;
    QObject::connect(w.viewLog()->textArea(), &QTextEdit::textChanged, w.viewLog(),
                     [&] { seenOn = QThread::currentThread(); });
    constexpr int kLines = 200;
    std::thread worker([&w] {
        for (int i = 0; i < kLines; ++i)
            w.printLog(QStringLiteral("line %1").arg(i), i % 2 ? QColor(Qt::red) : QColor(Qt::black), i % 10 != 9);
    });
    worker.join();
    QStringList expected;
    for (int i = 0; i < kLines; ++i)
        if (i % 10 != 9) expected << QStringLiteral("line %1").arg(i);
    QTRY_COMPARE_WITH_TIMEOUT(w.viewLog()->textArea()->toPlainText(), expected.join(QLatin1Char('\n')), 10000);
    EXPECT_EQ(seenOn, gui);
    // Every line reached the logger, the hidden ones too.
    EXPECT_TRUE(sink_->logged("line 9", client::log::kError));
    EXPECT_TRUE(sink_->logged("line 198", client::log::kInfor));
}

// The adapter over the real core: a signal the core emits on another thread
// comes out of the adapter on the GUI thread.
class QuietFrontEnd final : public client::GClientInterface {
public:
    void showMessageLog(const QString&, const QColor&) override {}
    void slotLogOut() override {}
};

TEST(CoreAdapterThreads, CoreSignalsArriveOnTheGuiThreadInOrder) {
    QuietFrontEnd front;
    CoreAdapter adapter(front);
    QThread* gui = QThread::currentThread();
    QVector<int> kinds;
    QVector<QThread*> threads;
    QObject::connect(&adapter, &SessionCore::changeClientTryIcon3, &adapter, [&](int kind) {
        kinds.append(kind);
        threads.append(QThread::currentThread());
    });
    QStringList servers;
    QObject::connect(&adapter, &SessionCore::sendServerIPAddrANDPortToGClientViewLog, &adapter,
                     [&](const QString& server, const QString&) { servers << server; });
    QVector<bool> exits;
    QObject::connect(&adapter, &SessionCore::forcedlyExit, &adapter, [&](bool force) { exits << force; });
    std::thread session([&adapter] {
        for (int kind : {2, 1, 0}) Q_EMIT adapter.core().changeClientTryIcon3(kind);
        Q_EMIT adapter.core().sendServerIPAddrANDPortToGClientViewLog(QStringLiteral("10.0.0.1"), QString());
        Q_EMIT adapter.core().forcedlyExit(true);
    });
    session.join();
    QTRY_COMPARE_WITH_TIMEOUT(exits.size(), 1, 5000);
    EXPECT_EQ(kinds, (QVector<int>{2, 1, 0}));
    for (QThread* t : threads) EXPECT_EQ(t, gui);
    EXPECT_EQ(servers, QStringList{QStringLiteral("10.0.0.1")});
    EXPECT_TRUE(exits[0]);
    EXPECT_EQ(adapter.status(), 0);
    EXPECT_FALSE(adapter.sessionRunning());
    EXPECT_FALSE(adapter.loginToModule());
    EXPECT_FALSE(adapter.accessRulesAllowed());
}

}  // namespace
}  // namespace corvan::ui
