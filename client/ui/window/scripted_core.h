// ScriptedCore: a SessionCore for tests and the gallery. It records the
// operations the window calls and answers from values the script sets; the
// script drives the window by emitting the SessionCore signals itself
// (Q_EMIT core.changeClientTryIcon3(2)). No thread, no service, no token.
// The window owns it; a script reaches it through the window's
// sessionCore() (scriptedCore() below).
#pragma once

#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>

#include "client/core/session/login_context.h"
#include "client/ui/window/session_core.h"

namespace corvan::ui {

class ScriptedCore final : public SessionCore {
    Q_OBJECT

public:
    struct Session {
        token::LoginType* login;
        QString pin;
        QStringList hostNames;
        int zone;
    };
    struct AdminMessage {
        QString text;
        int length;
    };

    explicit ScriptedCore(client::GClientInterface* front = nullptr) : frontEnd(front) {}

    // Builds a ScriptedCore for each window.
    static SessionCoreFactory factory();

    void checkSystem() override { ++checks; }
    void cancelLogin(int code) override {
        cancels.append(code);
        if (onCancel) onCancel(code);
    }
    int status() const override { return sessionStatus; }
    // With a fake session thread set, its state; otherwise `running`.
    bool sessionRunning() const override { return session != nullptr ? session->isRunning() : running; }
    bool waitSessionEnded(int timeoutMs) override {
        ++waits;
        if (session == nullptr) return !running;
        return session->wait(static_cast<unsigned long>(timeoutMs < 0 ? 0 : timeoutMs));
    }
    void restoreDnsServers() override { ++dnsRestores; }
    void requestExit() override { exitRequested = true; }
    void registerTokenCallbacks(token::LoginType& login) override { callbackLogins.append(&login); }
    bool loginToModule() const override { return moduleLogin.load(); }
    bool accessRulesAllowed() const override { return accessRules.load(); }
    client::OtpCodeBuffer& otpCode() override { return otpBuffer; }
    void setLoginToModule(bool on) override { moduleLogin = on; }
    void setTovi3ModuleIndex(int slot) override { tovi3Slot = slot; }
    void setSessionStatus(int status) override { sessionStatus = status; }

    void runThreadWithParam(corvan::token::LoginType* login, const QString& pin, const QStringList& hostNames,
                            int zone) override {
        sessions.append(Session{login, pin, hostNames, zone});
    }
    void sendMsgToClients(const QString& text, int length) override { adminMessages.append(AdminMessage{text, length}); }

    // What the script sets.
    int sessionStatus = 0;
    bool running = false;
    // A fake session thread: the script starts it, connects its finished()
    // to sessionFinished() and stops it from onCancel.
    QThread* session = nullptr;
    std::function<void(int)> onCancel;
    std::atomic<bool> moduleLogin{false};
    std::atomic<bool> accessRules{false};
    // A real hand-over: the script reads what the OTP dialog wrote.
    client::OtpCodeBuffer otpBuffer;

    // What the window did.
    int checks = 0;
    int tovi3Slot = -1;
    int dnsRestores = 0;
    int waits = 0;
    bool exitRequested = false;
    QVector<int> cancels;
    QVector<Session> sessions;
    QVector<AdminMessage> adminMessages;
    QVector<token::LoginType*> callbackLogins;
    client::GClientInterface* frontEnd = nullptr;
};

// The scripted core behind a window built with ScriptedCore::factory().
inline ScriptedCore& scriptedCore(SessionCore& core) { return static_cast<ScriptedCore&>(core); }

}  // namespace corvan::ui
