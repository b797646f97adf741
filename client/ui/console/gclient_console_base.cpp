#include "client/ui/console/gclient_console_base.h"

#include <chrono>
#include <string>

#include "client/core/settings/registry_settings.h"
#include "common/common_tools.h"
#include "token/login_type.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/usf/login_type_usf.h"

namespace corvan::client {

GClientConsoleBase::GClientConsoleBase(const ConsoleSessionFactory& factory, std::optional<SavedPinKey> savedPinKey) {
    guiFlag = 0;
    loginType = nullptr;
    session_ = factory(*this);
    session_->setLogoutOnRegistry = [this] { setLogoutOnRegistry(); };
    session_->forcedlyExit = [this](bool force) { closeRequest(force); };
    moduleLogin_ = std::make_unique<ConsoleModuleLogin>(savedPinKey);
    session_->checkSystem();
    SlotLogin();
}

GClientConsoleBase::~GClientConsoleBase() {
    // The session may still use the login object: it goes first.
    session_.reset();
    deleteLoginType();
}

void GClientConsoleBase::deleteLoginType() {
    delete loginType.load();
    loginType = nullptr;
}

void GClientConsoleBase::SlotLogin() {
    deleteLoginType();
    std::string message, filePath;
    usfMode_ = common::readModuleLessOption(message, filePath);
    if (usfMode_) {
        auto* usf = new token::LoginTypeUSF();
        usf->SetFileName(filePath.c_str());
        loginType = usf;
        return;
    }
    auto* tovi2 = new token::LoginTypeTovi2();
    loginType = tovi2;
    if (tovi2->GetModuleCount() > 0) {
        session_->registerTokenCallbacks(*tovi2);
        return;
    }
    // No Tovi2 token: the Tovi3 object stays current even without a token,
    // without callbacks.
    deleteLoginType();
    loginType = new token::LoginTypeTovi3();
    if (loginType.load()->GetModuleCount() >= 1) session_->registerTokenCallbacks(*loginType.load());
}

bool GClientConsoleBase::loginWithPIN(std::string_view pin) {
    if (!loginType.load()) return false;
    platform::SecretString typed;
    const ConsoleModuleLogin::PinPrompt ask = [this, &typed, &pin]() -> std::string_view {
        if (pinPrompt_ && pinPrompt_(typed)) pin = typed.view();
        return pin;
    };
    const bool loggedIn = usfMode_ ? moduleLogin_->loginUsf(*loginType.load(), pin, ask)
                                   : moduleLogin_->login(*loginType.load(), pin, ask);
    if (!loggedIn) return false;
    if (readActiveZone() <= 0) return false;
    session_->runThreadWithParam(loginType.load(), pin, QStringList(), zone_.zoneNumber);
    return true;
}

int GClientConsoleBase::readActiveZone() {
    zone_ = settings::ZoneItem();
    servers_ = settings::ServerList{};
    std::string message;
    bool found = false;
    if (loginType.load()) {
        if (usfMode_) {
            zone_.zoneNumber = 1;
            found = settings::readZoneByNumber(*loginType.load(), zone_, servers_, message);
        } else {
            found = settings::readActiveZone(*loginType.load(), zone_, servers_, message);
        }
    }
    if (found && zone_.serverCount > 0) return zone_.serverCount;
    printLog(kMsgNoActiveServer, QColor("Red"), true);
    return 0;
}

void GClientConsoleBase::closeRequest(bool force) {
    if (force && session_) session_->cancelLogin(2);
    requestEnd();
}

void GClientConsoleBase::setLogoutOnRegistry() {
    settings::RegistrySettings registry;
    registry.writeValue(settings::keys::kManagerConnectionStatus, settings::keys::kStatus, std::string("Logout"));
}

void GClientConsoleBase::printLog(const QString& text, const QColor& colour, bool) {
    writeFrontEndLog(text, colour);
}

void GClientConsoleBase::slotLogOut() {
    if (session_) session_->cancelLogin(2);
}

void GClientConsoleBase::quit() {
    if (session_) session_->quit();
}

bool GClientConsoleBase::waitForEnd(int timeoutMs) {
    std::unique_lock lock(endMutex_);
    if (timeoutMs < 0) {
        endChanged_.wait(lock, [this] { return endRequested_; });
        return true;
    }
    return endChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return endRequested_; });
}

void GClientConsoleBase::requestEnd() {
    {
        std::lock_guard lock(endMutex_);
        endRequested_ = true;
    }
    endChanged_.notify_all();
}

}  // namespace corvan::client
