// The values one login shares between the session thread and the threads
// that end or steer it: the zone and server being tried, the connection's
// two addresses, the session status, the one-time password typed by the
// user, the server socket and the session record.
//
// The session thread owns everything here. Other threads touch only
// `sessionStatus` (a cancel, the keep-alive watchdog, a token detach), the
// socket's cancel() and the one-time password; those three are safe to use
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/core/net/my_socket.h"
#include "client/core/session/messages.h"
#include "client/core/settings/zone_reader.h"
#include "platform/secure_buffer.h"
#include "token/login_type.h"

namespace corvan::client {

// How a session ended, or 0 while it runs.
enum SessionStatusCode : int {
    kSessionRunning = 0,
    kSessionConnectionLost = 1,
    kSessionUserLogout = 2,
    kSessionCancelled = 3,
    kSessionTokenDetached = 4,
    kSessionRefused = 5,
    kSessionPinChange = 6,
    kSessionConfigured = 7,
    kSessionKeepAliveLost = 8,
    kSessionTokenTaken = 9,
};

// The one-time password the user typed: empty while the dialog is open,
// "-1" when it was cancelled. Written by the GUI thread, polled by the
// session thread.
class OtpCodeBuffer {
public:
    static constexpr const char* kCancelled = "-1";

    void set(std::string_view text) {
        std::lock_guard g(lock_);
        text_.assign(text);
    }
    void clear() {
        std::lock_guard g(lock_);
        text_.clear();
    }
    bool empty() const {
        std::lock_guard g(lock_);
        return text_.view().empty();
    }
    platform::SecretString take() {
        std::lock_guard g(lock_);
        platform::SecretString out(text_.view());
        text_.clear();
        return out;
    }

private:
    mutable std::mutex lock_;
    platform::SecretString text_;
};

// The server's TCP port; CORVAN_SERVER_PORT replaces it (tests, the demo).
inline constexpr int kServerTcpPort = 792;
// The engine UDP port before the module's engine settings were read.
inline constexpr int kDefaultEngineUdpPort = 999;
// Login kind before a module was initialised.
inline constexpr int kDefaultLoginKind = token::kKindTovi2;

struct LoginContext {
    token::LoginType* login = nullptr;  // the front end's login object, not owned
    bool guiMode = true;
    bool hostNamesGiven = false;  // the login came with host names instead of a zone's servers
    int loginKind = kDefaultLoginKind;
    int engineUdpPort = kDefaultEngineUdpPort;

    int activeZoneNumber = 0;  // kept across logins
    int failedPasses = 0;      // passes over all the zone's servers without success; a ready session resets it
    settings::ZoneItem activeZone;
    settings::ServerList activeServers{};
    settings::ServerEntry currentServerEntry;
    std::uint32_t serverAddress = 0;  // network order
    std::uint32_t clientAddress = 0;  // network order
    std::atomic<bool> accessRulesAllowed{false};  // written by the session thread, read by the GUI
    std::atomic<bool> rejectOnKeepAlive{true};

    std::atomic<int> sessionStatus{kSessionRunning};
    // Writes the status unless a final one is there: a user stop (2), a
    // detached token (4) or a forced PIN change (6) is never overwritten by
    // a later step of the session; only a user stop replaces the other two.
    // True when `status` is the status afterwards. A new session starts by
    // storing 0 directly.
    bool setStatus(int status) {
        int current = sessionStatus.load();
        do {
            if (current == status) return true;
            if (isFinalStatus(current) && status != kSessionUserLogout) return false;
        } while (!sessionStatus.compare_exchange_weak(current, status));
        return true;
    }
    static bool isFinalStatus(int status) {
        return status == kSessionUserLogout || status == kSessionTokenDetached || status == kSessionPinChange;
    }
    OtpCodeBuffer otpCode;
    // The PIN of a User Security File login, for the session's thread only:
    // closing the file forgets its key, so a reconnect that opens it again
    // gives the PIN again. Wiped when the session ends.
    platform::SecretString usfPin;
    std::unique_ptr<myTcpSocket> serverSocket;  // replaced on the session thread through setServerSocket
    SessionInfo sessionInfo;

    void setServerSocket(std::unique_ptr<myTcpSocket> socket) {
        std::lock_guard g(socketLock_);
        serverSocket = std::move(socket);
    }
    // Ends the running login from any thread: the status first, so that the
    // session thread reads it when its blocked receive returns.
    void endSession(int status) {
        setStatus(status);
        std::lock_guard g(socketLock_);
        if (serverSocket) serverSocket->cancel();
    }

    // Runs `f` with the server socket (or null) while no other thread can
    // replace or end it.
    template <class F>
    void withServerSocket(F&& f) {
        std::lock_guard g(socketLock_);
        f(serverSocket.get());
    }

private:
    std::mutex socketLock_;
};

}  // namespace corvan::client
