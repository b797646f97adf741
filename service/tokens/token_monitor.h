// The token monitor: the service rebuilds its engine from the token that is
// present, so it watches tokens come and go.
//
// Flow:
//   1. Start: unless the client works with a User Security File, one Tovi2
//      and one Tovi3 object are made (the TokenPair) and the pair's
//      notifications are registered with both token libraries.
//   2. A library thread reports an attach: unless a token is already taken
//      up, the object becomes the current token object and every attached
//      module is opened in turn until one holds a usable engine
//      configuration; that one stays open, the pair is marked present (for
//      Tovi3 with the token's device index) and the engine is asked to
//      restart. Without a usable module the engine restarts on its defaults.
//   3. A detach of the token taken up (for Tovi3: of the same device index)
//      clears the mark and restarts the engine the same way.
//   4. The engine's main thread reads the current token object during its
//      start (configuration, stored policies) through withCurrentToken.
//
// One lock guards the token objects, the current token object and the
// pair's state: the notifications run on the libraries' threads while the
// engine reads the same objects, and a LoginType takes no lock of its own.
// The context handed to the libraries and to the four callbacks is the
// monitor itself; a notification that comes after the monitor went finds it
// gone and does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry.h"
#include "service/spad/startup_config.h"
#include "token/login_type.h"

namespace corvan::service {

inline constexpr const char* kModuleLessKey = "Software\\Telmoris Co.\\Corvan\\Client";
inline constexpr const char* kModuleLessValue = "ModuleLess";

struct TokenMonitorEnvironment {
    platform::Registry* registry = nullptr;  // the machine-wide ModuleLess
    std::function<void(const std::string&)> log;
    std::function<void()> clearPortFromClient;
    std::function<void()> requestRestart;
    // Makes the two token objects (the real ones unless a test gives others).
    std::function<std::unique_ptr<token::LoginType>()> makeTovi2;
    std::function<std::unique_ptr<token::LoginType>()> makeTovi3;
};

class TokenMonitor {
public:
    // An attach callback returns true when the token was taken up.
    using AttachCallback = bool (*)(void* context, token::LoginType* login);
    using DetachCallback = void (*)(void* context, token::LoginType* login);

    // StartTokenMonitor: null in User Security File mode (no objects, no
    // callbacks).
    static std::unique_ptr<TokenMonitor> Start(TokenMonitorEnvironment env);
    // DestroyTokenObjects: unregisters, waits for a notification in
    // progress, deletes both objects.
    ~TokenMonitor();
    TokenMonitor(const TokenMonitor&) = delete;
    TokenMonitor& operator=(const TokenMonitor&) = delete;

    // Runs `use` with the current token object (null before the first
    // attach) under the lock.
    void withCurrentToken(const std::function<void(token::LoginType*)>& use);
    CurrentTokenAccess access() {
        return [this](const std::function<void(token::LoginType*)>& use) { withCurrentToken(use); };
    }

    bool present();
    int tovi3Index();

    // The notifications as the libraries deliver them (public for tests
    // that drive them without a library).
    static void OnTovi2Notify(int attached, void* pair);
    static void OnTovi3Attach(token::Tovi3CallbackRecord* record);
    static void OnTovi3Detach(token::Tovi3CallbackRecord* record);

private:
    explicit TokenMonitor(TokenMonitorEnvironment env);

    // The monitor's callbacks (lock held).
    static bool OnModuleAttached(void* context, token::LoginType* login);
    static void OnModuleDetached(void* context, token::LoginType* login);
    static bool OnModuleAttachedM3(void* context, token::LoginType* login);
    static void OnModuleDetachedM3(void* context, token::LoginType* login);
    bool attached(token::LoginType* login, const char* text);
    void detached(const char* text);
    // ReloadModuleSettings (lock held).
    bool reloadModuleSettings();
    void log(const std::string& text) const {
        if (env_.log) env_.log(text);
    }

    TokenMonitorEnvironment env_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::unique_ptr<token::LoginType> tovi2_;
    std::unique_ptr<token::LoginType> tovi3_;
    token::LoginType* current_ = nullptr;
    bool present_ = false;
    int tovi3Index_ = -1;
    AttachCallback tovi2Attach_ = nullptr;
    DetachCallback tovi2Detach_ = nullptr;
    AttachCallback tovi3Attach_ = nullptr;
    DetachCallback tovi3Detach_ = nullptr;
};

}  // namespace corvan::service
