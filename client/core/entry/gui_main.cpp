#include "client/core/entry/gui_main.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <memory>

#include "client/core/entry/client_entry.h"
#include "client/core/entry/instance_locks.h"
#include "client/core/log/ser_logger.h"
#include "client/ui/resources.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/window/gclient_base.h"
#include "platform/instance.h"

namespace corvan::client::entry {
namespace {

constexpr int kMaxMessageBytes = 1024;

// "Running..." to a client of this user that is already running; true when
// it was delivered.
bool tellRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(guiInstanceSocket().string()));
    if (!socket.waitForConnected(kRunningTimeoutMs)) return false;
    socket.write(kRunningMessage);
    const bool sent = socket.waitForBytesWritten(kRunningTimeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kRunningTimeoutMs);
    return sent;
}

// A warning box titled "Warning", and the same text in the log.
void refuse(const QString& text) {
    log::writeLog("GClient", text.toStdString(), log::kError);
    ui::notify(nullptr, ui::MessageKind::Warning, QStringLiteral("Warning"), text);
}

// Later starts of the client: each message that arrives brings the window up.
void listenForLaterStarts(QLocalServer& server, ui::GClientBase& window) {
    const QString path = QString::fromStdString(guiInstanceSocket().string());
    // We hold the machine-wide client lock: a socket left there belongs to a
    // client that is gone.
    QLocalServer::removeServer(path);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(path)) {
        log::writeLog("GClient", "Later starts cannot reach this client: " + server.errorString().toStdString(),
                      log::kWarng);
        return;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &window] {
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            auto received = std::make_shared<QByteArray>();
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, received] {
                received->append(peer->read(kMaxMessageBytes - received->size()));
                if (received->size() >= kMaxMessageBytes) peer->abort();
            });
            QPointer<ui::GClientBase> shown(&window);
            QObject::connect(peer, &QLocalSocket::disconnected, peer, [peer, received, shown] {
                received->append(peer->readAll().left(kMaxMessageBytes - received->size()));
                if (!received->isEmpty() && shown) {
                    log::writeLog("GClient", "Another start of the client: showing the window.", log::kInfor);
                    shown->showGclientWindow(QSystemTrayIcon::Trigger);
                }
                peer->deleteLater();
            });
        }
    });
}

}  // namespace

std::filesystem::path guiInstanceSocket() { return platform::runtimeDir() / "client-gui.sock"; }

void showStartRefusal(int argc, char** argv, const std::string& text) {
    const auto set = [](const char* name) { return !qEnvironmentVariableIsEmpty(name); };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) return;
    QApplication application(argc, argv);
    ui::initResources();
    ui::notify(nullptr, ui::MessageKind::Warning, QStringLiteral("Warning"), QString::fromStdString(text));
}

MainGUI::MainGUI(int argc, char** argv, ui::SessionCoreFactory coreFactory, ui::WindowDialogsFactory dialogsFactory)
    : argc_(argc), argv_(argv), coreFactory_(std::move(coreFactory)), dialogsFactory_(std::move(dialogsFactory)) {}

int MainGUI::run() {
    QApplication application(argc_, argv_);
    ui::initResources();
    QApplication::setQuitOnLastWindowClosed(false);

    // The single-instance socket and this user's lock live in the user's own
    // folder; one that others could have prepared is not used at all.
    if (const std::string problem = platform::ensureUserRuntimeDir(); !problem.empty()) {
        refuse(QString::fromStdString(problem));
        return 1;
    }
    std::error_code ec;
    if (tellRunningInstance()) {
        log::writeLog("GClient", "A client is running already: its window was asked to show.", log::kInfor);
        return 0;
    }

    auto clientLock = openMachineLock(machineClientLockName(), ec);
    const platform::LockResult taken = clientLock ? clientLock->lock(0) : platform::LockResult::Failed;
    if (taken == platform::LockResult::Timeout) {
        refuse(QString::fromLatin1(kLockHeldText));
        return 0;
    }
    if (taken != platform::LockResult::Acquired) {
        refuse(QString::fromLatin1(kLockFailedText).arg(ec ? ec.value() : errno));
        return 0;
    }
    auto userLock = platform::NamedLock::open(userClientLockName(), ec);
    if (userLock) userLock->lock(0);  // its result does not matter

    ui::GClientBase window(coreFactory_, dialogsFactory_);
    if (window.closeRequested()) return 0;  // the start-up checks failed
    QLocalServer server;
    listenForLaterStarts(server, window);
    // The login dialog opens once the event loop runs (it may run its own).
    QMetaObject::invokeMethod(&window, &ui::GClientBase::SlotLogin, Qt::QueuedConnection);
    QApplication::exec();
    return 0;
}

}  // namespace corvan::client::entry
