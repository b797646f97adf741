#include "client/core/session/auth_configurs_signals.h"

#include <QMetaType>

namespace corvan::client {

AuthConfigursSignals::AuthConfigursSignals(QObject* parent) : QObject(parent) {
    // Queued connections copy the arguments: the pointer type must be known.
    qRegisterMetaType<corvan::token::LoginType*>("corvan::token::LoginType*");
}

ConfigSignals AuthConfigursSignals::bind() {
    ConfigSignals s;
    s.showModuleName = [this](const QString& title, const QString& text, int milliseconds) {
        Q_EMIT showModuleName(title, text, milliseconds);
    };
    s.changeClientTryIcon2 = [this](int state) { Q_EMIT changeClientTryIcon2(state); };
    s.changeLoginActStatus2 = [this](bool loginEnabled, bool logoutEnabled, unsigned caller) {
        Q_EMIT changeLoginActStatus2(loginEnabled, logoutEnabled, caller);
    };
    s.systemConnected = [this](token::LoginType* login) { Q_EMIT SystemConnected(login); };
    s.okToShowMsgGroup = [this] { Q_EMIT okToShowMsgGroup(); };
    return s;
}

}  // namespace corvan::client
