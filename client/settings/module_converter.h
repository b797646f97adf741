// The module converter's work, without a thread or a widget: it opens the
// attached tokens of one family and converts their network settings,
// token after token, reporting each step as a coloured log line.
//
// 3->4, per token: open, verify the PIN, read the version mark (a "G4"
// module is refused), read the version-3 server table, convert it (nothing
// usable: refused before any write), write the zone table, the server
// table, the version-4 engine configuration (from the version-3 one), the
// version mark "G4", and clear the lock byte (a failure there is reported
// and the run goes on).
// 4->3, per token: open, refuse a Tovi3 token, verify the PIN, read the
// mark (it must be "G4"), clear it, read the zone and server tables and
// write the version-3 table. The zone table, the engine configuration and
// the lock byte stay.
// Every other failure is a red line and ends the run; nothing is rolled
// back, since the tokens are used as the steps leave them. A stop request
// is honoured between tokens, never between two writes of one token.
//
// The version mark moves with the module access code ([client]
// module_access_code); without one the keyed steps are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/secure_buffer.h"
#include "token/login_type.h"

namespace corvan::client::settings {

enum class LogColour { Red, Blue, Green };

enum class ConvertJob { ThreeToFour, FourToThree };

// The job of the converter's job text: "3TO4" or "4TO3"; nullopt for others.
std::optional<ConvertJob> convertJobOf(const std::string& text);

class ModuleConverter {
public:
    // Creates a login object of a kind (2 Tovi2, 3 Tovi3).
    using LoginFactory = std::function<std::unique_ptr<token::LoginType>(int kind)>;
    // Receives each log line; called on the converting thread and on the
    // token libraries' notification threads.
    using LogSink = std::function<void(const std::string& text, LogColour colour)>;

    // accessCode: the 32 bytes of the module access code, or empty when
    // none is configured.
    ModuleConverter(LoginFactory factory, LogSink log, platform::SecureBytes accessCode);
    ~ModuleConverter();
    ModuleConverter(const ModuleConverter&) = delete;
    ModuleConverter& operator=(const ModuleConverter&) = delete;

    // One run: opens the modules, converts, releases the login object.
    // `stop` is read after each token.
    void run(ConvertJob job, const platform::SecretString& pin, const std::atomic<bool>& stop);

    // The message logged when the access code is missing.
    static const char* const kNoAccessCodeText;

private:
    void openModules();
    void convert3To4(const platform::SecretString& pin, const std::atomic<bool>& stop);
    void convert4To3(const platform::SecretString& pin, const std::atomic<bool>& stop);
    bool verifyPin(const platform::SecretString& pin);
    const std::uint8_t* accessKey();
    void release();

    static void tovi2Notify(int attached, void* context);
    static void tovi3Attach(token::Tovi3CallbackRecord* record);
    static void tovi3Detach(token::Tovi3CallbackRecord* record);

    LoginFactory factory_;
    LogSink log_;
    platform::SecureBytes accessCode_;
    std::unique_ptr<token::LoginType> login_;
};

// The Tovi3 token the attach notification remembered ('d': none). One for
// the process, as the notifications come from the library's threads.
std::uint8_t rememberedTovi3Token();

}  // namespace corvan::client::settings
