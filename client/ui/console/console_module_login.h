// The console's token login: the first module that opens decides. A module
// that keeps a saved PIN is verified with the installation's saved-PIN key
// (the PIN given on the command line is then not used); otherwise the PIN
// is verified on the module. Every refusal is a logger line (module
// "GClient", category ERROR).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/core/settings/saved_pin_key.h"

namespace corvan::token {
class LoginType;
class LoginTypeUSF;
}

namespace corvan::client {

inline constexpr const char* kMsgModuleNotFound = "Module not found.";
inline constexpr const char* kMsgEnterPin = "Please enter PIN and continue.";
inline constexpr const char* kMsgWrongPin = "The Enter PIN is incorrect.Repeated failure may lock the token.";
inline constexpr const char* kMsgWrongSavedPin = "The saved PIN is incorrect.Repeated failure may lock the token.";
inline constexpr const char* kMsgNoSavedPinKey = settings::kMsgNoSavedPinKey;
inline constexpr const char* kMsgUsfOpenFailed = "Opening User Security File failed [%1].";

using SavedPinKey = settings::SavedPinKey;

class ConsoleModuleLogin {
public:
    // `savedPinKey`: the installation's key, nullopt when none is configured.
    explicit ConsoleModuleLogin(std::optional<SavedPinKey> savedPinKey) : savedPinKey_(savedPinKey) {}

    // Asked for the PIN when the login needs one and none was given; its
    // answer (empty: none) lives on until the login's caller is done.
    using PinPrompt = std::function<std::string_view()>;

    // Token road: true with the module left open.
    bool login(token::LoginType& module, std::string_view pin, const PinPrompt& ask = {}) const;
    // User Security File road: open the file, derive its key from the PIN.
    // True with the file left open.
    bool loginUsf(token::LoginType& usf, std::string_view pin, const PinPrompt& ask = {}) const;

private:
    std::optional<SavedPinKey> savedPinKey_;
};

}  // namespace corvan::client
