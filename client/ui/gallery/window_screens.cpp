#include "client/ui/gallery/window_screens.h"

#include "client/core/log/ser_logger.h"
#include "client/ui/widgets/frame_movie.h"
#include "client/ui/window/gclient_base.h"
#include "client/ui/window/scripted_core.h"
#include "client/ui/window/view_log.h"

namespace corvan::ui::gallery {

namespace {

// Unanswered: the logout found the service silent and the thread ended
// without telling the window.
enum class End { Running, Finished, Unanswered };

// A window on a scripted core after the given tray kinds and `ticks` turns
// of the connection picture; the picture then stands still. With
// End::Finished the session's thread ends after the kinds.
QWidget* mainWindow(std::vector<int> kinds, int ticks, bool manager = false, End end = End::Running) {
    client::log::setConsoleEcho(false);  // the window's lines stay out of the file list
    auto* window = new GClientBase(ScriptedCore::factory());
    GClientViewLog* view = window->viewLog();
    view->movieTimer().stop();
    window->printLog(QStringLiteral("Welcome to Corvan Client"), QColor(QStringLiteral("Black")), true);
    if (!kinds.empty()) {
        Q_EMIT window->sessionCore().changeLoginActStatus3(false, true, 2);
        Q_EMIT window->sessionCore().sendServerIPAddrANDPortToGClientViewLog(QStringLiteral("192.168.10.1"),
                                                                             QStringLiteral("alice"));
        window->printLog(QStringLiteral("Trying 192.168.10.1 ..."), QColor(QStringLiteral("Black")), true);
    }
    for (int kind : kinds) Q_EMIT window->sessionCore().changeClientTryIcon3(kind);
    if (!kinds.empty() && kinds.back() == kTrayConnected) {
        window->printLog(QStringLiteral("Connected to 192.168.10.1."), QColor(QStringLiteral("green")), true);
        Q_EMIT window->sessionCore().changeLoginActStatus3(true, true, 2);
    }
    // A manager's login shows the box once the system is ready; the
    // session's end, below, takes it away again.
    if (manager) {
        view->setIsManagerLoginState(true);
        Q_EMIT window->sessionCore().okToShowMsgGroup();
    }
    if (!kinds.empty() && kinds.back() == kTrayFailed) {
        window->printLog(end == End::Finished ? QStringLiteral("Corvan system was disconnected.")
                                              : QStringLiteral("Server refused the login."),
                         QColor(QStringLiteral("Red")), true);
        Q_EMIT window->sessionCore().changeLoginActStatus3(true, false, 2);
    }
    if (end == End::Unanswered) {
        window->printLog(QStringLiteral("Service not responding"), QColor(QStringLiteral("Red")), true);
        Q_EMIT window->sessionCore().sessionFinished();
    }
    if (end == End::Finished) {
        if (!kinds.empty() && kinds.back() == kTrayConnecting) {
            window->printLog(QStringLiteral("Manager forced you to change your PIN."), QColor(QStringLiteral("Red")),
                             true);
            Q_EMIT window->sessionCore().changeLoginActStatus3(true, false, 2);
        }
        Q_EMIT window->sessionCore().sessionFinished();
    }
    for (int i = 0; i < ticks; ++i) view->showMovie();
    window->trayMovie()->stop();
    return window;
}

}  // namespace

std::vector<Entry> windowEntries() {
    return {
        {QStringLiteral("main-window-no-connection"), [] { return mainWindow({}, 1); }},
        {QStringLiteral("main-window-connecting-1"), [] { return mainWindow({kTrayConnecting}, 1); }},
        {QStringLiteral("main-window-connecting-2"), [] { return mainWindow({kTrayConnecting}, 2); }},
        {QStringLiteral("main-window-connecting-3"), [] { return mainWindow({kTrayConnecting}, 3); }},
        {QStringLiteral("main-window-connecting-4"), [] { return mainWindow({kTrayConnecting}, 4); }},
        {QStringLiteral("main-window-connected"), [] { return mainWindow({kTrayConnecting, kTrayConnected}, 1); }},
        {QStringLiteral("main-window-failed"), [] { return mainWindow({kTrayConnecting, kTrayFailed}, 1); }},
        {QStringLiteral("main-window-logged-out"),
         [] { return mainWindow({kTrayConnecting, kTrayConnected, kTrayFailed}, 1, false, End::Finished); }},
        {QStringLiteral("main-window-logout-unanswered"),
         [] { return mainWindow({kTrayConnecting, kTrayConnected}, 1, false, End::Unanswered); }},
        {QStringLiteral("main-window-pin-change-forced"),
         [] { return mainWindow({kTrayConnecting}, 1, false, End::Finished); }},
        {QStringLiteral("main-window-admin-box"),
         [] { return mainWindow({kTrayConnecting, kTrayConnected}, 1, true); }},
        {QStringLiteral("main-window-admin-logout-unanswered"),
         [] { return mainWindow({kTrayConnecting, kTrayConnected}, 1, true, End::Unanswered); }},
    };
}

}  // namespace corvan::ui::gallery
