// What the console front end needs of the session core: start-up checks,
// starting the session on the core's own thread, and cancelling it. The
// core reports back through two callbacks: the logout mark for the registry
// and the request to end the program. An adapter binds this to GClientCore;
// tests bind it to a recording fake.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string_view>

namespace corvan::token {
class LoginType;
}

namespace corvan::client {

class GClientInterface;

class ConsoleSession {
public:
    virtual ~ConsoleSession() = default;

    virtual void checkSystem() = 0;
    // Hands the core's token callbacks to the login object (presence events
    // of a Tovi2 token, attach and detach of a Tovi3 token).
    virtual void registerTokenCallbacks(token::LoginType& login) = 0;
    // Starts the session on the core's thread and returns at once. `pin`
    // (UTF-8) is only read during the call: a session that needs it again
    // keeps its own wiped copy.
    virtual void runThreadWithParam(token::LoginType* login, std::string_view pin, const QStringList& hostNames,
                                    int zone) = 0;
    // Ends the session with a status (2: the user logged out).
    virtual void cancelLogin(int status) = 0;
    // The user quits: the session ends with a logout and its thread is
    // waited for; the user's policies go even where a logout left them.
    virtual void quit() { cancelLogin(2); }
    // True when the session could not run (the program then ends with a
    // failure status).
    virtual bool failed() const { return false; }

    // Set by the front end before the session starts; called on the core's
    // threads.
    std::function<void()> setLogoutOnRegistry;
    std::function<void(bool)> forcedlyExit;
};

using ConsoleSessionFactory = std::function<std::unique_ptr<ConsoleSession>(GClientInterface& frontEnd)>;

}  // namespace corvan::client
