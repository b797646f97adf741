// The configuration handlers' announcements as Qt signals.
//
// AuthConfigurs itself calls plain functions (ConfigSignals) on the session
// thread; this object turns each call into the emission of its signal of
// the same name. Receivers connected with the automatic connection type on
// another thread (the client core, the GUI) get the signal queued into their
// own event loop, so nothing they own is touched from the session thread.
//
// The object must outlive the AuthConfigurs whose ConfigSignals came from
// bind().
#pragma once

#include <QObject>
#include <QString>

#include "client/core/session/auth_configurs.h"
#include "token/login_type.h"

Q_DECLARE_METATYPE(corvan::token::LoginType*)

namespace corvan::client {

class AuthConfigursSignals : public QObject {
    Q_OBJECT

public:
    explicit AuthConfigursSignals(QObject* parent = nullptr);

    // The functions for ConfigParts::signals: each emits the signal.
    ConfigSignals bind();

Q_SIGNALS:
    void showModuleName(const QString& title, const QString& text, int milliseconds);
    void showModuleName(const QString& title, const QString& text);
    void changeClientTryIcon2(int state);
    void changeLoginActStatus2(bool loginEnabled, bool logoutEnabled, uint sigCaller);
    void changeLoginActStatus2(bool loginEnabled, bool logoutEnabled);
    // Declared for the receivers that connect to it; the handlers never emit it.
    void loginLogoutSIG(bool login);
    void SystemConnected(corvan::token::LoginType* login);
    void okToShowMsgGroup();
};

}  // namespace corvan::client
