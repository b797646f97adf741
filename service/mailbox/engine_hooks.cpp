#include "service/mailbox/engine_hooks.h"

namespace corvan::service::mailbox {

void bindEngine(MailboxHooks& hooks, Engine& engine) {
    hooks.port = [&engine] { return engine.port(); };
    hooks.setClientPort = [&engine](std::uint16_t port) { engine.setClientPort(port); };
    hooks.requestRestart = [&engine] { engine.requestRestart(); };
    hooks.restartPending = [&engine] { return engine.restartPending(); };
    hooks.status = [&engine] {
        const TunnelByteSnapshot t = engine.tunnelBytes().snapshot();
        EngineStatus s{};
        s.tunnelInBytes = t.fromTunnel;
        s.tunnelOutBytes = t.intoTunnel;
        s.ownerInBytes = t.ownerFromTunnel;
        s.ownerOutBytes = t.ownerIntoTunnel;
        return s;
    };
    hooks.resetStatus = [&engine] { engine.tunnelBytes().resetFromTunnel(); };
    hooks.listPolicies = [&engine] { return engine.spad().listing(); };
    hooks.log = [&engine](const std::string& line) {
        if (engine.log().engineLogOn()) engine.log().engine("%s", line.c_str());
    };
}

}  // namespace corvan::service::mailbox
