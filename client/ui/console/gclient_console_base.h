// GClientConsoleBase: the front end of the console modes (the console
// program started with -c and the console unit). It has no window: it owns
// the session (through ConsoleSession), implements GClientInterface with
// logger lines only, logs in with a PIN or the PIN saved in the token,
// reads the zone to log in to and starts the session.
//
// Login roads:
//   - tokens: a Tovi2 token when one is attached, else a Tovi3 token; the
//     zone is the token's active zone (readActiveZone);
//   - User Security File, when the user's ModuleLess option selects it: the
//     file named by FilePath, the PIN deriving its key, zone 1 of the file
//     (readZoneByNumber).
//
// Where the main window's program sleeps for good after starting the
// session, this front end lets its caller wait (waitForEnd): the session or
// a stop request ends the wait, and the caller logs out and returns, so the
// process ends through main with every thread joined.
#pragma once

#include <QColor>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/core/session/gclient_interface.h"
#include "client/core/settings/zone_reader.h"
#include "client/ui/console/console_module_login.h"
#include "client/ui/console/console_session.h"
#include "platform/secure_buffer.h"

namespace corvan::client {

inline constexpr const char* kMsgNoActiveServer = "No active server was found.Please view Corvan server setting.";

class GClientConsoleBase final : public GClientInterface {
public:
    // Creates the session through `factory`, wires its two callbacks, runs
    // its start-up checks and creates the login object (SlotLogin).
    GClientConsoleBase(const ConsoleSessionFactory& factory, std::optional<SavedPinKey> savedPinKey);
    // Ends the session (its thread included) before the login object goes.
    ~GClientConsoleBase();
    GClientConsoleBase(const GClientConsoleBase&) = delete;
    GClientConsoleBase& operator=(const GClientConsoleBase&) = delete;

    // Replaces the login object: a User Security File when ModuleLess is
    // set, else a Tovi2 token when one is attached, else Tovi3.
    void SlotLogin();
    // Login, zone, then the session on the core's thread. False (with a
    // logger line) when the login or the zone fails; no session starts.
    // `pin` (UTF-8) is read during the call only; no copy of it is kept.
    // An empty `pin` where the login needs one asks the PIN prompt, when
    // one is set.
    bool loginWithPIN(std::string_view pin);
    // Fills its argument with the PIN typed at a prompt; false when there
    // is none to ask.
    void setPinPrompt(std::function<bool(platform::SecretString&)> prompt) { pinPrompt_ = std::move(prompt); }
    // The zone to log in to and its servers; the server count, or 0 with
    // kMsgNoActiveServer logged.
    int readActiveZone();

    // The session asks the program to end; `force` logs out first.
    void closeRequest(bool force);
    // Marks the logout in the user's registry (ManagerConnectionStatus).
    void setLogoutOnRegistry();

    void printLog(const QString& text, const QColor& colour, bool show) override;
    void printLog(const QString& text, const QColor& colour) { printLog(text, colour, true); }
    void printLog(const QString& text) { printLog(text, QColor("Black"), true); }
    void showMessageLog(const QString& text, const QColor& colour) override { printLog(text, colour, true); }
    void slotLogOut() override;
    // The program ends: logs out and waits for the session (ConsoleSession::quit).
    void quit();

    // Waits until closeRequest or requestEnd (negative: no limit); true when
    // the end was asked for.
    bool waitForEnd(int timeoutMs);
    void requestEnd();

    bool usfMode() const { return usfMode_; }
    const settings::ZoneItem& activeZone() const { return zone_; }
    const settings::ServerList& activeServers() const { return servers_; }
    ConsoleSession* session() { return session_.get(); }

private:
    void deleteLoginType();

    settings::ZoneItem zone_;
    settings::ServerList servers_{};
    std::unique_ptr<ConsoleSession> session_;
    std::unique_ptr<ConsoleModuleLogin> moduleLogin_;
    std::function<bool(platform::SecretString&)> pinPrompt_;
    bool usfMode_ = false;

    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool endRequested_ = false;
};

}  // namespace corvan::client
