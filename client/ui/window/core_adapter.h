// CoreAdapter: the SessionCore of the program, over one GClientCore.
//
// The core belongs to the GUI thread and emits its signals on the session
// thread, the token callback threads or the GUI thread; each is connected
// to the adapter's signal of the same name with Qt's automatic connection,
// so the adapter emits on the GUI thread in the order the core emitted.
// Only the three-argument forms of showModuleName and changeLoginActStatus3
// are forwarded: those are the forms the window takes.
#pragma once

#include <memory>

#include "client/ui/window/session_core.h"

namespace corvan::client {
class GClientCore;
}

namespace corvan::ui {

class CoreAdapter final : public SessionCore {
    Q_OBJECT

public:
    explicit CoreAdapter(client::GClientInterface& frontEnd);
    // The core's destructor ends a running session and waits for its thread.
    ~CoreAdapter() override;

    void checkSystem() override;
    void cancelLogin(int status) override;
    int status() const override;
    bool sessionRunning() const override;
    bool waitSessionEnded(int timeoutMs) override;
    void restoreDnsServers() override;
    void requestExit() override;
    void registerTokenCallbacks(token::LoginType& login) override;
    bool loginToModule() const override;
    bool accessRulesAllowed() const override;
    client::OtpCodeBuffer& otpCode() override;
    void setLoginToModule(bool on) override;
    void setTovi3ModuleIndex(int slot) override;
    void setSessionStatus(int status) override;

    void runThreadWithParam(corvan::token::LoginType* login, const QString& pin, const QStringList& hostNames,
                            int zone) override;
    void sendMsgToClients(const QString& text, int length) override;

    client::GClientCore& core() { return *core_; }

private:
    std::unique_ptr<client::GClientCore> core_;
};

// The factory the program gives its main window.
SessionCoreFactory coreAdapterFactory();

}  // namespace corvan::ui
