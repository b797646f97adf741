#include "client/ui/window/core_adapter.h"

#include "client/core/session/gclient_core.h"

namespace corvan::ui {

using client::GClientCore;

CoreAdapter::CoreAdapter(client::GClientInterface& frontEnd) : core_(std::make_unique<GClientCore>(&frontEnd)) {
    GClientCore* c = core_.get();
    connect(c, &GClientCore::forcedlyExit, this, &SessionCore::forcedlyExit);
    connect(c, &GClientCore::showMessageLog, this, &SessionCore::showMessageLog);
    connect(c, &GClientCore::changeClientTryIcon3, this, &SessionCore::changeClientTryIcon3);
    connect(c, qOverload<bool, bool, uint>(&GClientCore::changeLoginActStatus3), this,
            &SessionCore::changeLoginActStatus3);
    connect(c, qOverload<const QString&, const QString&, int>(&GClientCore::showModuleName), this,
            &SessionCore::showModuleName);
    connect(c, &GClientCore::showDlgLogin, this, &SessionCore::showDlgLogin);
    connect(c, &GClientCore::SystemConnected, this, &SessionCore::SystemConnected);
    connect(c, &GClientCore::okToShowMsgGroup, this, &SessionCore::okToShowMsgGroup);
    connect(c, &GClientCore::sendServerIPAddrANDPortToGClientViewLog, this,
            &SessionCore::sendServerIPAddrANDPortToGClientViewLog);
    connect(c, &GClientCore::hideAdmininstratorBox, this, &SessionCore::hideAdmininstratorBox);
    connect(c, &GClientCore::loginLogoutSIG, this, &SessionCore::loginLogoutSIG);
    connect(c, &GClientCore::SetLogoutOnRegistry, this, &SessionCore::SetLogoutOnRegistry);
    connect(c, &GClientCore::showChangePINDialog, this, &SessionCore::showChangePINDialog);
    connect(c, &GClientCore::isManagerUser, this, &SessionCore::isManagerUser);
    connect(c, &GClientCore::showOTPDialog, this, &SessionCore::showOTPDialog);
    connect(c, &GClientCore::hideOTPDialog, this, &SessionCore::hideOTPDialog);
    connect(c, &GClientCore::changeLoginStatusSig, this, &SessionCore::changeLoginStatusSig);
    connect(c, &QThread::finished, this, &SessionCore::sessionFinished);
}

CoreAdapter::~CoreAdapter() = default;

void CoreAdapter::checkSystem() { core_->checkSystem(); }
void CoreAdapter::cancelLogin(int status) { core_->cancelLogin(status); }
int CoreAdapter::status() const { return core_->status(); }
bool CoreAdapter::sessionRunning() const { return core_->isRunning(); }
bool CoreAdapter::waitSessionEnded(int timeoutMs) {
    return core_->wait(static_cast<unsigned long>(timeoutMs < 0 ? 0 : timeoutMs));
}
void CoreAdapter::restoreDnsServers() { core_->restoreDnsServers(); }
void CoreAdapter::requestExit() { core_->requestExit(); }
void CoreAdapter::registerTokenCallbacks(token::LoginType& login) { core_->registerTokenCallbacks(login); }
bool CoreAdapter::loginToModule() const { return core_->values().loginToModule.load(); }
bool CoreAdapter::accessRulesAllowed() const { return core_->context().accessRulesAllowed.load(); }
client::OtpCodeBuffer& CoreAdapter::otpCode() { return core_->context().otpCode; }
void CoreAdapter::setLoginToModule(bool on) { core_->values().loginToModule = on; }
void CoreAdapter::setTovi3ModuleIndex(int slot) { core_->values().tovi3ModuleIndex = static_cast<char>(slot); }
void CoreAdapter::setSessionStatus(int status) { core_->context().sessionStatus = status; }

void CoreAdapter::runThreadWithParam(token::LoginType* login, const QString& pin, const QStringList& hostNames,
                                     int zone) {
    core_->runThreadWithParam(login, pin, hostNames, zone);
}

void CoreAdapter::sendMsgToClients(const QString& text, int length) { core_->sendMsgToClients(text, length); }

SessionCoreFactory coreAdapterFactory() {
    return [](client::GClientInterface& frontEnd) -> std::unique_ptr<SessionCore> {
        return std::make_unique<CoreAdapter>(frontEnd);
    };
}

}  // namespace corvan::ui
