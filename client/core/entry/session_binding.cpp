#include "client/core/entry/session_binding.h"

#include <QObject>

#include "client/core/session/gclient_core.h"
#include "token/login_type.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::client::entry {
namespace {

// The console's session: GClientCore behind the front end's seam. The two
// signals the console wires (the logout mark and the request to end) are
// taken directly on the thread that emits them; the front end's handlers
// are safe on any thread.
class CoreSession final : public ConsoleSession {
public:
    explicit CoreSession(GClientInterface& frontEnd) : core_(std::make_unique<GClientCore>(&frontEnd)) {
        QObject::connect(core_.get(), &GClientCore::SetLogoutOnRegistry, [this] {
            if (setLogoutOnRegistry) setLogoutOnRegistry();
        });
        QObject::connect(core_.get(), &GClientCore::forcedlyExit, [this](bool force) {
            if (forcedlyExit) forcedlyExit(force);
        });
        // Messages meant for a message box (why the start-up checks failed,
        // why the server refused) become logger lines: without this the
        // console would end without saying why.
        QObject::connect(core_.get(), &GClientCore::showMessageLog,
                         [&frontEnd](const QString& text, const QColor& colour) { frontEnd.showMessageLog(text, colour); });
    }
    // The core's destructor ends a running session (logout) and waits for its thread.
    ~CoreSession() override = default;

    void checkSystem() override { core_->checkSystem(); }

    void registerTokenCallbacks(token::LoginType& login) override {
        if (login.GetType() == token::kKindTovi2) {
            login.SetNotifyCallback(&CoreSession::tovi2Event, core_.get());
        } else {
            login.SetAttachCallback(&CoreSession::tovi3Attached, core_.get());
            login.SetDetachCallback(&CoreSession::tovi3Detached, core_.get());
        }
    }

    void runThreadWithParam(token::LoginType* login, std::string_view pin, const QStringList& hostNames,
                            int zone) override {
        core_->runThreadWithPin(login, pin, hostNames, zone);
    }
    void cancelLogin(int status) override { core_->cancelLogin(status); }
    void quit() override { core_->quit(); }

private:
    static void tovi2Event(int attached, void* core) { GClientCore::onModuleEvent(attached, core); }
    static void tovi3Attached(token::Tovi3CallbackRecord* record) {
        if (record) GClientCore::onModuleAttached(reinterpret_cast<void*>(record->userContext));
    }
    static void tovi3Detached(token::Tovi3CallbackRecord* record) {
        if (record) {
            GClientCore::onModuleDetached(reinterpret_cast<void*>(record->userContext),
                                          static_cast<int>(record->slotIndex));
        }
    }

    std::unique_ptr<GClientCore> core_;
};

}  // namespace

ConsoleSessionFactory sessionFactory() {
    return [](GClientInterface& frontEnd) { return std::make_unique<CoreSession>(frontEnd); };
}

}  // namespace corvan::client::entry
