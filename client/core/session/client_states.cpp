// The state interface's common work and the connecting state.
//
// Connecting, on the session thread:
//   1. a USF taken by the settings (status 9) ends the session;
//   2. a new AuthProc, the module made current, the active zone and servers;
//   3. passes over the servers until one accepts: before each pass the
//      failed passes times 3 s, between passes 3 s; a GUI session with
//      ReconnectType off gives up after five passes, every other session
//      keeps trying until it is cancelled.
#include "client/core/session/client_states.h"

#include <openssl/sha.h>

#include <QDateTime>

#include <cstring>

#include "client/core/log/ser_logger.h"
#include "client/core/session/auth_proc.h"
#include "client/core/session/gclient_core.h"
#include "client/core/session/message_io.h"
#include "platform/byte_order.h"
#include "platform/ms_rand.h"
#include "common/engine_config.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"

namespace corvan::client {

namespace {

bool stopsConnecting(int status) {
    return status == kSessionUserLogout || status == kSessionTokenDetached || status == kSessionPinChange;
}

// The engine port of the session's module: the one its engine configuration
// names, else the default. The module helpers keep the port of an earlier
// module of the process when a later one names none; a process that logs in
// again with another module must not take that one.
int sessionEnginePort(token::LoginType* module) {
    if (!module) return static_cast<int>(token::modulePort());
    common::EngineConfig config;
    if (module->ReadFreeMemory(token::kMemEngineConfig, token::kEngineConfigSize, config.data()) == 0 &&
        config.port() > 0) {
        return config.port();
    }
    return token::kDefaultModulePort;
}

bool isUsf(token::LoginType* l) { return l && l->GetType() == token::kKindUSF; }

// Marks the session running again, unless another thread stopped it: a
// final status, or, for a User Security File, the settings taking the file
// (status 9). Checking the status and then setting it would lose a stop that
// came in between.
bool resumeRunning(LoginContext& ctx, token::LoginType* module) {
    int current = ctx.sessionStatus.load();
    do {
        if (current == kSessionRunning) return true;
        if (LoginContext::isFinalStatus(current)) return false;
        if (current == kSessionTokenTaken && isUsf(module)) return false;
    } while (!ctx.sessionStatus.compare_exchange_weak(current, kSessionRunning));
    return true;
}

void closeIfUsf(token::LoginType* l) {
    if (isUsf(l)) l->CloseDevice();
}

}  // namespace

ClientStateInterface::ClientStateInterface(GClientCore& core) : QObject(nullptr), core_(core) {}

ClientStateInterface::~ClientStateInterface() = default;

void ClientStateInterface::changeState(GClientCore& core, ClientStateInterface* next) { core.setState(next); }

void ClientStateInterface::handle(GClientCore&) {}

void ClientStateInterface::logLine(const QString& text, const QColor& colour, bool shown) {
    core_.printLog(text, colour, shown);
}

void ClientStateInterface::showTrayMessage(const QString& title, const QString& text, int milliseconds) {
    core_.showTrayMessage(title, text, milliseconds);
}

void ClientStateInterface::cancel(int code) {
    LoginContext& ctx = core_.context();
    ctx.setStatus(code);
    ctx.withServerSocket([&](myTcpSocket* socket) {
        // A cancelled socket has already said good-bye (a second cancel, or
        // the logout after a cancel): nothing more can go out on it.
        if (!socket || socket->isCancelled()) return;
        int error = -1;
        // Into the log file only: the cancel goes on whether or not the
        // good-bye went out.
        if (!sendMessage(*socket, encodeBare(MsgCloseConnection), error))
            logLine(QStringLiteral("Cancel login failed.[%1]").arg(error), Qt::red, false);
        // Shut down, not closed: the session thread may sit in a receive on it.
        socket->cancel();
    });
    if (code != kSessionCancelled) wakeSessionSleeps(core_);
    if (core_.values().loginToModule && code != kSessionCancelled) {
        core_.values().loggedOut = false;
        core_.logoutState().handle(core_);
    }
}

bool ClientStateInterface::checkLoginKind(int kind) {
    if (!core_.guiMode()) return false;
    const int expected = core_.ports().clientOption(settings::keys::kModuleLess) == "1" ? token::kKindUSF : kTokenKinds;
    if (kind == token::kKindTovi2 || kind == token::kKindTovi3) kind = kTokenKinds;
    return kind != expected;
}

void ClientStateInterface::writeManagerSettingInfo(const QString& serverAddress) {
    LoginContext& ctx = core_.context();
    // The user's identification: SHA-256 over the module's serial and the
    // zone's user ID, 16 bytes as hexadecimal digits; empty without a serial.
    std::string userIdText;
    std::uint8_t serial[8] = {};
    if (token::LoginType* l = core_.login(); l && l->GetModuleSerial(serial) == 0) {
        std::uint8_t input[10];
        std::memcpy(input, serial, 6);
        platform::storeLe32(input + 6, static_cast<std::uint32_t>(ctx.activeZone.userId));
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(input, sizeof input, digest);
        static const char* hex = "0123456789ABCDEF";
        for (int i = 0; i < 16; ++i) {
            userIdText += hex[digest[i] >> 4];
            userIdText += hex[digest[i] & 15];
        }
    }
    core_.ports().writeManagerSettings({{"User_ID", userIdText},
                                        {"Server_IP", serverAddress.toStdString()},
                                        {"Server_Port", std::string(kManagerServerPort)}});
}

int ClientStateInterface::tryServers() {
    LoginContext& ctx = core_.context();
    SessionValues& v = core_.values();
    token::LoginType* module = core_.login();
    const QStringList& hosts = v.hostNames;
    if (!hosts.isEmpty()) ctx.activeZone.serverCount = static_cast<int>(hosts.size());

    AuthProc* proc = core_.currentAuthProc();
    if (!proc || proc->checkForcedPinChange() == 0) return -1;
    if (!module || module->GetModuleCount() == 0) return -1;

    if (v.failedPasses.load() > 0) core_.ports().clock->sleep(kPassPause * v.failedPasses.load());
    const int count = std::min(ctx.activeZone.serverCount, settings::kServersPerTable);
    for (;;) {
        const int index = v.serverIndex.load();
        if (index >= count) {
            v.serverIndex = 0;
            ++v.failedPasses;
            return 0;
        }
        if (checkLoginKind(module->GetType())) {
            closeIfUsf(module);
            return 0;
        }
        if (!hosts.isEmpty()) {
            proc->setLoginActStatus(false);
            int error = 0;
            const std::string host = hosts.at(index).toStdString();
            const auto address = core_.ports().resolveHost(host, error);
            if (!address) {
                logLine(QStringLiteral("%1 Hostname not found.[%2]").arg(hosts.at(index)).arg(error), Qt::red);
                ++v.serverIndex;
                proc->setLoginActStatus(true);
                continue;
            }
            platform::storeLe32(ctx.activeServers[static_cast<std::size_t>(index)].bytes.data() +
                                    settings::ServerEntry::kAddressOffset,
                                *address);
        }
        int chosen = index;
        if (ctx.activeZone.randomOrder != 1 && hosts.isEmpty()) {
            platform::MsRand rng(static_cast<std::uint32_t>(core_.ports().currentMilliseconds()));
            const int r = rng.rand();
            const int n = count == 0 ? 1 : count;
            chosen = (index + r % n) % n;
        }
        const int status = ctx.sessionStatus.load();
        if (stopsConnecting(status)) return 0;
        if (isUsf(module) && status == kSessionTokenTaken) {
            module->CloseDevice();
            return 0;
        }
        // A stop that came after the check above stays: nothing is tried.
        if (!resumeRunning(ctx, module)) {
            if (isUsf(module) && ctx.sessionStatus.load() == kSessionTokenTaken) module->CloseDevice();
            return 0;
        }
        ++v.serverIndex;
        if (proc->connectToServer(ctx.activeServers[static_cast<std::size_t>(chosen)])) return 1;
    }
}

void ConnectToServerState::handle(GClientCore& core) {
    LoginContext& ctx = core.context();
    SessionValues& v = core.values();
    token::LoginType* module = core.login();
    if (ctx.sessionStatus.load() == kSessionTokenTaken && isUsf(module)) {
        module->CloseDevice();
        return;
    }
    if (!resumeRunning(ctx, module)) {  // stopped before the run began
        if (ctx.sessionStatus.load() == kSessionTokenTaken) closeIfUsf(module);
        return;
    }
    AuthProc& proc = core.newAuthProc();
    token::initModule(module);
    ctx.login = module;
    ctx.loginKind = token::moduleKind();
    ctx.engineUdpPort = sessionEnginePort(module);
    ctx.hostNamesGiven = !v.hostNames.isEmpty();
    v.loggedOut = false;
    proc.prepareLogin();

    for (;;) {
        const int kind = module ? module->GetType() : token::kDefaultModuleKind;
        bool keepTrying = true;
        if (checkLoginKind(kind)) {
            keepTrying = false;
            v.failedPasses = kGuiPassLimit;
        } else {
            keepTrying = proc.readReconnectType();
        }
        const int status = ctx.sessionStatus.load();
        if (stopsConnecting(status)) return;
        if ((!keepTrying && v.failedPasses.load() >= kGuiPassLimit) ||
            (isUsf(module) && status == kSessionTokenTaken)) {
            closeIfUsf(module);
            return;
        }
        const int r = tryServers();
        if (r == -1) {
            closeIfUsf(module);
            return;
        }
        if (r == 1) {
            changeState(core, &core.authenticState());
            return;
        }
        core.ports().clock->sleep(kPassPause);
    }
}

}  // namespace corvan::client
