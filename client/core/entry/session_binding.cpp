#include "client/core/entry/session_binding.h"

#include "client/core/log/ser_logger.h"
#include "client/core/net/service_mailbox.h"
#include "crypto/crlib.h"
#include "crypto/grandom.h"

namespace corvan::client::entry {
namespace {

// Stands in until the session core's states are built: the start-up checks
// run, a session cannot.
class UnbuiltSession final : public ConsoleSession {
public:
    void checkSystem() override {
        crypto::GRandomGenerator::start();
        if (crypto::crlib_init() != crypto::CRLIB_OK) log::writeLog("GClient", "Crypto library initialization failed.", log::kError);
    }
    void registerTokenCallbacks(token::LoginType&) override {}
    void runThreadWithParam(token::LoginType*, const QString&, const QStringList&, int) override {
        log::writeLog("GClient", "The session core is not built yet: no session runs.", log::kError);
        failed_ = true;
        if (forcedlyExit) forcedlyExit(false);
    }
    void cancelLogin(int) override {}
    bool failed() const override { return failed_; }

private:
    bool failed_ = false;
};

}  // namespace

ConsoleSessionFactory sessionFactory() {
    return [](GClientInterface&) { return std::make_unique<UnbuiltSession>(); };
}

}  // namespace corvan::client::entry
