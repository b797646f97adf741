// The logout: every server session and every module session ends here.
//
//   1. once per session (a lock and LoggedOutFlag): the user's policies go,
//      unless the connection was lost (status 1) and the server lets them
//      stay (RejectOnKeepAlive clear) and the user is not quitting: the
//      service is told (IpcUserLogout), the DNS servers are restored, the
//      session's lists are emptied;
//   2. the front end is told, the disconnect script runs;
//   3. good-bye to the server, the connection closed, a USF released;
//   4. statuses 3, 5, 8, and 1 with RejectOnKeepAlive, reconnect after
//      5.0 to 9.5 s (a stop ends the pause at once).
// Policies that remained go when the user quits afterwards
// (deleteRemainingPolicies, through GClientCore::quit).
// It may run on the session thread and, at the same time, on a canceller's
// thread (module session cancelled, token detached); only the first run
// tells the service.
#include <QDateTime>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/auth_proc.h"
#include "client/core/session/client_states.h"
#include "client/core/session/gclient_core.h"
#include "client/core/session/message_io.h"
#include "common/ipc_block.h"
#include "token/login_type.h"

namespace corvan::client {

namespace {

// Raised inside the notification: logged unchanged.
struct LogoutText : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

bool LogoutState::policiesGo(int status, bool rejectOnKeepAlive, bool exitRequested) {
    return exitRequested || rejectOnKeepAlive || status != kSessionConnectionLost;
}

bool LogoutState::reconnects(int status, bool rejectOnKeepAlive) {
    return status == kSessionCancelled || status == kSessionRefused || status == kSessionKeepAliveLost ||
           (status == kSessionConnectionLost && rejectOnKeepAlive);
}

bool LogoutState::tellService(GClientCore& core) {
    ServiceMailbox& mailbox = *core.ports().mailbox;
    const auto exchange = mailbox.holdExchange();
    std::uint32_t reply = 0;
    std::vector<std::uint8_t> payload;
    return mailbox.sendToService(common::mailbox::IpcUserLogout, {}, core.ports().mailboxTries) &&
           mailbox.receiveFromService(reply, payload, core.ports().mailboxTries) && reply != kIpcUserLogoutFailed;
}

void LogoutState::deleteRemainingPolicies(GClientCore& core) {
    SessionValues& v = core.values();
    std::lock_guard held(lock_);
    if (!v.policiesRemained.load()) return;
    if (!tellService(core)) {
        logLine(QStringLiteral("Service not responding"), Qt::red);
        return;
    }
    core.restoreDnsServers();
    v.policiesRemained = false;
    v.loggedOut = true;
    AuthConfigurs::clearAccessRules();
    AuthConfigurs::clearOnlineWizardPolicies();
    logLine(QStringLiteral("User policies deleted."), Qt::magenta);
}

void LogoutState::handle(GClientCore& core) {
    LoginContext& ctx = core.context();
    SessionValues& v = core.values();
    const bool moduleSession = v.loginToModule.load();
    std::unique_lock held(lock_);
    if (v.loggedOut.load()) return;
    Q_EMIT changeLoginFlagSig(false);

    const int status = ctx.sessionStatus.load();
    const QString ended = moduleSession ? QStringLiteral("Module logout.") : QStringLiteral("Corvan system was disconnected.");
    try {
        if (policiesGo(status, ctx.rejectOnKeepAlive.load(), v.exitRequested.load())) {
            if (!tellService(core)) throw LogoutText("Service not responding");
            if (!moduleSession) core.restoreDnsServers();
            v.loggedOut = true;
            v.policiesRemained = false;
            held.unlock();
            AuthConfigurs::clearAccessRules();
            AuthConfigurs::clearOnlineWizardPolicies();
            const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd - HH:mm:ss"));
            logLine(QStringLiteral("%1[%2]").arg(ended, now), Qt::red);
            logLine(QStringLiteral("User policies deleted."), Qt::magenta);
        } else {
            v.policiesRemained = true;
            held.unlock();
            logLine(ended, Qt::red);
            logLine(QStringLiteral("User policies remained."), Qt::magenta);
        }
        Q_EMIT showModuleName(QStringLiteral("Info"), QStringLiteral("Client is disconnect"), 10000);
        Q_EMIT changeClientTryIcon(1);
        Q_EMIT changeLoginActStatus(true, false, 2);
        Q_EMIT SetLogoutOnRegistry();
        Q_EMIT hideAdmininstratorBox();
        if (!moduleSession) core.ports().runDisconnectScript(core.guiMode());
    } catch (const std::runtime_error& e) {
        if (held.owns_lock()) held.unlock();
        logLine(QString::fromStdString(e.what()), Qt::red);
    } catch (...) {
        if (held.owns_lock()) held.unlock();
        logLine(QStringLiteral("Delete all policies failed."), Qt::red);
    }

    ctx.withServerSocket([&](myTcpSocket* socket) {
        if (!socket || socket->isCancelled()) return;  // its cancel said good-bye already
        int error = -1;
        if (!sendMessage(*socket, encodeBare(MsgCloseConnection), error))
            logLine(QStringLiteral("Error on sending close connection.[%1]").arg(error), Qt::red, false);
        socket->cancel();
    });
    // Closed and released on the session thread only: another thread's
    // receive may still be returning from it.
    if (QThread::currentThread() == &core) ctx.setServerSocket(nullptr);
    core.ports().beep();
    if (token::LoginType* l = core.login(); l && l->GetType() == token::kKindUSF) l->CloseDevice();

    // Only the session thread goes on to another connect run.
    if (QThread::currentThread() == &core && reconnects(status, ctx.rejectOnKeepAlive.load())) {
        const int k = core.ports().reconnectDraw() % 10;
        core.ports().clock->sleep(kReconnectBase + kReconnectStep * k);
        // A logout, detach or PIN change during the wait is not undone by
        // the connect run, which starts by setting the status to 0.
        const int now = ctx.sessionStatus.load();
        if (now != kSessionUserLogout && now != kSessionTokenDetached && now != kSessionPinChange &&
            now != kSessionTokenTaken)
            changeState(core, &core.connectState());
    }
}

}  // namespace corvan::client
