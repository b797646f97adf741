#include "client/ui/console/console_module_login.h"

#include <string>

#include "client/core/log/ser_logger.h"
#include "token/login_type.h"

namespace corvan::client {
namespace {

void error(const std::string& text) {
    log::writeLog("GClient", text, log::kError);
}

const std::uint8_t* bytesOf(std::string_view pin) {
    return reinterpret_cast<const std::uint8_t*>(pin.data());
}

}  // namespace

bool ConsoleModuleLogin::login(token::LoginType& module, std::string_view pin, const PinPrompt& ask) const {
    const int count = module.GetModuleCount();
    if (count <= 0) {
        error(kMsgModuleNotFound);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (module.OpenDevice(i) != 0) continue;
        if (module.HasSavedPIN() != 0) {
            if (pin.empty() && ask) pin = ask();
            if (pin.empty()) {
                error(kMsgEnterPin);
                return false;
            }
            // The PIN's length in bytes: a PIN with characters outside ASCII
            // is as long as its UTF-8 form, not its count of characters.
            if (module.VerifyUserPIN(bytesOf(pin), static_cast<int>(pin.size())) != 0) {
                error(kMsgWrongPin);
                return false;
            }
            return true;
        }
        if (!savedPinKey_) {
            error(kMsgNoSavedPinKey);
            module.CloseDevice();
            return false;
        }
        if (module.VerifySavedPIN(savedPinKey_->data()) != 0) {
            error(kMsgWrongSavedPin);
            module.CloseDevice();
            return false;
        }
        return true;
    }
    return false;
}

bool ConsoleModuleLogin::loginUsf(token::LoginType& usf, std::string_view pin, const PinPrompt& ask) const {
    if (const int r = usf.OpenDevice(0); r != 0) {
        error(std::string(kMsgUsfOpenFailed).replace(std::string(kMsgUsfOpenFailed).find("%1"), 2, std::to_string(r)));
        usf.CloseDevice();
        return false;
    }
    if (pin.empty() && ask) pin = ask();
    if (pin.empty()) {
        error(kMsgEnterPin);
        usf.CloseDevice();
        return false;
    }
    // For a file this only derives its key from the PIN: the format holds no
    // PIN verifier, so a wrong PIN shows later, when the server refuses the
    // keys.
    if (usf.VerifyUserPIN(bytesOf(pin), static_cast<int>(pin.size())) != 0) {
        error(kMsgWrongPin);
        usf.CloseDevice();
        return false;
    }
    return true;
}

}  // namespace corvan::client
