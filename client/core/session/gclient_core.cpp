#include "client/core/session/gclient_core.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "client/core/cpu_info.h"
#include "client/core/log/ser_logger.h"
#include "client/core/machine_sources_linux.h"
#include "client/core/net/service_mailbox.h"
#include "client/core/session/auth_configurs.h"
#include "client/core/session/auth_proc.h"
#include "client/core/session/login_attempt.h"
#include "client/core/session/message_io.h"
#include "client/core/session/scripts.h"
#include "common/ipc_block.h"
#include "common/settings.h"
#include "crypto/grandom.h"
#include "crypto/thread_state.h"
#include "platform/beep.h"
#include "platform/ms_rand.h"
#include "token/module_helpers.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::client {

namespace mb = common::mailbox;

namespace {

inline constexpr const char* kProductName = "Corvan";

// The real clock of a core: sleeps that a cancel can cut short. A sleep
// ends at its steady-clock deadline, at a wake, or at once while the
// session's status is final (a stop that came before the sleep began is not
// lost).
class WakeableClock final : public LoginClock {
public:
    explicit WakeableClock(const std::atomic<int>& status) : status_(status) {}
    void sleep(std::chrono::milliseconds ms) override {
        const auto deadline = std::chrono::steady_clock::now() + ms;
        std::unique_lock l(lock_);
        const auto generation = generation_;
        cv_.wait_until(l, deadline,
                       [&] { return generation_ != generation || LoginContext::isFinalStatus(status_.load()); });
    }
    void wake() {
        {
            std::lock_guard g(lock_);
            ++generation_;
        }
        cv_.notify_all();
    }

private:
    const std::atomic<int>& status_;
    std::mutex lock_;
    std::condition_variable cv_;
    unsigned long generation_ = 0;
};

WakeableClock& wakeableClock(LoginClock* clock) {
    static const std::atomic<int> running{kSessionRunning};
    static WakeableClock none(running);
    auto* w = dynamic_cast<WakeableClock*>(clock);
    return w ? *w : none;
}

std::optional<std::uint32_t> resolveFirstIpv4(const std::string& host, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    error = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (error != 0 || !list) {
        if (list) ::freeaddrinfo(list);
        if (error == 0) error = EAI_NONAME;
        return std::nullopt;
    }
    const auto address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return address;
}

// The policies the service lists for `owner` ("... ID:<owner> ..." lines),
// -1 when it does not answer. The waits for the replies end early once
// `stopped` says so.
int servicePoliciesOf(ServiceMailbox& mailbox, std::uint32_t owner, const std::function<bool()>& stopped) {
    const auto ask = [&](std::uint32_t command, std::uint32_t expected, std::vector<std::uint8_t>& payload) {
        const auto exchange = mailbox.holdExchange();
        std::uint32_t reply = 0;
        return mailbox.sendToService(command, {}, kQuickServiceTries) &&
               receiveUnlessStopped(mailbox, reply, payload, kQuickServiceTries, stopped) && reply == expected;
    };
    std::vector<std::uint8_t> payload;
    if (!ask(mb::IpcStatusQuery, mb::IpcStatusReply, payload)) return -1;
    if (!ask(mb::IpcPolicyListQuery, mb::IpcPolicyListReply, payload)) return -1;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                                strnlen(reinterpret_cast<const char*>(payload.data()), payload.size()));
    const std::string tag = " ID:" + std::to_string(owner) + " ";
    int n = 0;
    for (std::size_t at = 0; (at = text.find(tag, at)) != std::string_view::npos; at += tag.size()) ++n;
    return n;
}

std::string registryClientOption(const char* key) {
    settings::RegistrySettings s;
    return s.readValue(settings::keys::kClientOptions, key);
}

}  // namespace

GClientCore::GClientCore(GClientInterface* frontEnd, SessionPorts ports)
    : QThread(nullptr), frontEnd_(frontEnd), guiMode_(frontEnd ? frontEnd->guiFlag != 0 : false), ports_(std::move(ports)) {
    context_.guiMode = guiMode_;
    if (!ports_.mailbox) {
        ownMailbox_ = std::make_unique<ProcessMailbox>();
        ports_.mailbox = ownMailbox_.get();
        if (!ports_.servicePolicies) {
            ports_.servicePolicies = [this](std::uint32_t owner, const std::function<bool()>& stopped) {
                return servicePoliciesOf(*ports_.mailbox, owner, stopped);
            };
        }
    }
    ownClock_ = std::make_unique<WakeableClock>(context_.sessionStatus);
    if (!ports_.clock) ports_.clock = ownClock_.get();
    if (!ports_.watchdogClock) ports_.watchdogClock = ownClock_.get();
    if (!ports_.currentMilliseconds)
        ports_.currentMilliseconds = [] { return QDateTime::currentDateTime().time().msec(); };
    if (!ports_.clientOption) ports_.clientOption = registryClientOption;
    if (!ports_.resolveHost) ports_.resolveHost = resolveFirstIpv4;
    if (!ports_.machine) {
        ownMachine_ = std::make_unique<LinuxMachineSources>();
        ports_.machine = ownMachine_.get();
    }
    if (!ports_.cpuid) {
        ownCpuid_ = std::make_unique<HostCpuid>();
        ports_.cpuid = ownCpuid_.get();
    }
    if (!ports_.tone) {
        // On the desktop's sound server or display in GUI mode, the terminal
        // in console mode; on a thread of its own, so the GUI thread (a
        // module cancel, a token detach) never waits for it.
        const platform::ToneMode mode = guiMode_ ? platform::ToneMode::Desktop : platform::ToneMode::Console;
        ports_.tone = [mode](unsigned hz, unsigned ms) { platform::playToneInBackground(mode, hz, ms); };
    }
    if (!ports_.beep) ports_.beep = [this] { ports_.tone(kLogoutBeepHz, kLogoutBeepMs); };
    if (!ports_.readyBeep) ports_.readyBeep = [this] { ports_.tone(kReadyBeepHz, kReadyBeepMs); };
    if (!ports_.runDisconnectScript) {
        ports_.runDisconnectScript = [](bool gui) {
            ScriptRunner runner;
            runner.runDisconnectScript(scriptSettings(), gui);
        };
    }
    if (!ports_.writeManagerSettings) {
        ports_.writeManagerSettings = [](const std::map<std::string, settings::SettingValue>& values) {
            settings::RegistrySettings s;
            return s.writeValues(settings::keys::kManagerSettingInfo, values);
        };
    }
    if (!ports_.reconnectDraw) {
        ports_.reconnectDraw = [this] {
            platform::MsRand rng(static_cast<std::uint32_t>(ports_.currentMilliseconds()));
            return rng.rand() % 10;
        };
    }
    if (!ports_.serviceSectionExists) ports_.serviceSectionExists = [] { return SendBlock().view() != nullptr; };
    if (!ports_.packetFilterLoaded) {
        // The Linux packet filter needs the TAP device node.
        ports_.packetFilterLoaded = [] {
            struct stat st {};
            return ::stat("/dev/net/tun", &st) == 0;
        };
    }
    // The certificate login's PKCS#11 module and the pass phrase for the
    // token's first prompt come from the installation's configuration
    // ([client] pkcs11_module, token_passphrase), read once for the life of
    // the core; without a readable file both stay empty.
    if (ports_.pkcs11Module.empty() && ports_.tokenPassphrase.empty()) {
        try {
            const common::Settings settings = common::Settings::loadDefault();
            ports_.pkcs11Module = pkcs11ModuleSetting(settings);
            ports_.tokenPassphrase = tokenPassphraseSetting(settings);
        } catch (const common::SettingsError&) {
        }
    }
    if (!ports_.makeConfigurator) {
        ports_.makeConfigurator = [](GClientCore& core) -> std::unique_ptr<LoginConfigurator> {
            return std::make_unique<AuthConfigurs>(core.configParts());
        };
    }
    if (!ports_.readModulePolicies) {
        ports_.readModulePolicies = [this](int list, std::vector<policy::PolicyPublicStruct>& records) {
            ModulePolicyWorker worker([this] { return login(); });
            return list == 0 ? worker.readServerModulePolicies(records) : worker.readUserModulePolicies(records);
        };
    }

    connect_ = std::make_unique<ConnectToServerState>(*this);
    authentic_ = std::make_unique<AuthenticState>(*this);
    loginState_ = std::make_unique<LoginState>(*this);
    module_ = std::make_unique<LoginToModuleState>(*this);
    logout_ = std::make_unique<LogoutState>(*this);

    // Forwarding, one connection per signal, made direct: the core's own
    // signal then reaches each receiver on its thread.
    for (ClientStateInterface* s : std::initializer_list<ClientStateInterface*>{
             connect_.get(), authentic_.get(), loginState_.get(), module_.get(), logout_.get()}) {
        QObject::connect(s, &ClientStateInterface::changeLoginFlagSig, this, &GClientCore::changeLoginStatusSig, Qt::DirectConnection);
        QObject::connect(s, qOverload<bool, bool, uint>(&ClientStateInterface::changeLoginActStatus), this,
                         qOverload<bool, bool, uint>(&GClientCore::changeLoginActStatus3), Qt::DirectConnection);
        QObject::connect(s, qOverload<bool, bool>(&ClientStateInterface::changeLoginActStatus), this,
                         qOverload<bool, bool>(&GClientCore::changeLoginActStatus3), Qt::DirectConnection);
        QObject::connect(s, &ClientStateInterface::changeClientTryIcon, this, &GClientCore::changeClientTryIcon3, Qt::DirectConnection);
        QObject::connect(s, qOverload<const QString&, const QString&, int>(&ClientStateInterface::showModuleName), this,
                         qOverload<const QString&, const QString&, int>(&GClientCore::showModuleName),
                         Qt::DirectConnection);
        QObject::connect(s, qOverload<const QString&, const QString&>(&ClientStateInterface::showModuleName), this,
                         qOverload<const QString&, const QString&>(&GClientCore::showModuleName), Qt::DirectConnection);
        QObject::connect(s, &ClientStateInterface::loginLogoutSIG, this, &GClientCore::loginLogoutSIG, Qt::DirectConnection);
    }
    QObject::connect(authentic_.get(), &AuthenticState::showChangePINDialog, this, &GClientCore::showChangePINDialog, Qt::DirectConnection);
    QObject::connect(module_.get(), &LoginToModuleState::sendServerIPAddrANDPortToGClientViewLog, this,
                     &GClientCore::sendServerIPAddrANDPortToGClientViewLog, Qt::DirectConnection);
    QObject::connect(logout_.get(), &LogoutState::SetLogoutOnRegistry, this, &GClientCore::SetLogoutOnRegistry, Qt::DirectConnection);
    QObject::connect(logout_.get(), &LogoutState::hideAdmininstratorBox, this, &GClientCore::hideAdmininstratorBox, Qt::DirectConnection);
}

ConfigParts GClientCore::configParts() {
    ConfigParts parts;
    parts.context = &context_;
    parts.mailbox = ports_.mailbox;
    parts.log = [this](const QString& t, const QColor& c, bool shown) { printLog(t, c, shown); };
    parts.tries = ports_.mailboxTries;
    parts.signals.showModuleName = [this](const QString& a, const QString& b, int ms) { Q_EMIT showModuleName(a, b, ms); };
    parts.signals.changeClientTryIcon2 = [this](int s) { Q_EMIT changeClientTryIcon3(s); };
    parts.signals.changeLoginActStatus2 = [this](bool a, bool b, unsigned c) { Q_EMIT changeLoginActStatus3(a, b, c); };
    parts.signals.systemConnected = [this](token::LoginType* l) { Q_EMIT SystemConnected(l); };
    parts.signals.okToShowMsgGroup = [this] { Q_EMIT okToShowMsgGroup(); };
    parts.writeManagerSettingInfo = [this](const QString& a) { connect_->writeManagerSettingInfo(a); };
    parts.beep = ports_.readyBeep;
    return parts;
}

GClientCore::~GClientCore() {
    if (isRunning()) {
        cancelLogin(kSessionUserLogout);
        wait();
    }
    (void)sessionEnded();  // the session thread's writes happen before what follows
    {
        std::lock_guard g(procLock_);
        authProc_.reset();
        configurator_.reset();
    }
    if (sessionCipher_) crypto::crlib_remove_handle(sessionCipher_);
}

void GClientCore::printLog(const QString& text, const QColor& colour, bool shown) {
    if (frontEnd_) frontEnd_->printLog(text, colour, shown);
}

void GClientCore::showTrayMessage(const QString& title, const QString& text, int milliseconds) {
    Q_EMIT showModuleName(title, text, milliseconds);
}

void GClientCore::run() {
    startSession();
    // The file is released for the settings dialogs whichever way the chain
    // ended (a stop while connecting ends it without a logout).
    if (token::LoginType* l = login(); l && l->GetType() == token::kKindUSF) l->CloseDevice();
    context_.usfPin.clear();
    crypto::releaseThreadState();
    sessionDone_.store(true, std::memory_order_release);
}

void GClientCore::startSession() {
    values_.serverIndex = 0;
    values_.failedPasses = 0;
    ClientStateInterface* state = values_.loginToModule ? static_cast<ClientStateInterface*>(module_.get())
                                                        : static_cast<ClientStateInterface*>(connect_.get());
    // The dispatching loop: each state names its successor and returns.
    while (state) {
        pending_ = nullptr;
        current_ = state;
        state->handle(*this);
        state = pending_;
    }
    // The protocol object emitted its signals on this thread: it goes here
    // too. Its configuration handlers stay for restoreDnsServers.
    std::lock_guard g(procLock_);
    authProc_.reset();
}

void GClientCore::setState(ClientStateInterface* next) {
    // Only the session thread moves the chain on; a logout run on another
    // thread (a cancel, a token detach) ends where it is.
    if (QThread::currentThread() == this) pending_ = next;
}

AuthProc& GClientCore::newAuthProc() {
    std::lock_guard g(procLock_);
    authProc_.reset();
    configurator_ = ports_.makeConfigurator(*this);
    authProc_ = std::make_unique<AuthProc>(AuthProcParts{context_, *ports_.mailbox, *configurator_, *ports_.machine,
                                                         *ports_.cpuid, *ports_.clock, ports_.clientOption,
                                                         ports_.tokenPassphrase, ports_.receiveTimeoutMs,
                                                         ports_.pkcs11Module});
    AuthProc* p = authProc_.get();
    QObject::connect(p, &AuthProc::showMessageLog, p,
                     [this](const QString& t, const QColor& c) { printLog(t, c, true); }, Qt::DirectConnection);
    QObject::connect(p, &AuthProc::changeClientTryIcon2, this, &GClientCore::changeClientTryIcon3, Qt::DirectConnection);
    QObject::connect(p, &AuthProc::changeLoginActStatus2, this, qOverload<bool, bool, uint>(&GClientCore::changeLoginActStatus3),
                     Qt::DirectConnection);
    QObject::connect(p, &AuthProc::sendServerIPAddrANDPortToGClientViewLog, this,
                     &GClientCore::sendServerIPAddrANDPortToGClientViewLog, Qt::DirectConnection);
    QObject::connect(p, &AuthProc::showChangePINDialog, this, &GClientCore::showChangePINDialog, Qt::DirectConnection);
    QObject::connect(p, &AuthProc::showOTPDialog, this, &GClientCore::showOTPDialog, Qt::DirectConnection);
    QObject::connect(p, &AuthProc::hideOTPDialog, this, &GClientCore::hideOTPDialog, Qt::DirectConnection);
    QObject::connect(p, &AuthProc::showModuleName, this,
                     qOverload<const QString&, const QString&, int>(&GClientCore::showModuleName), Qt::DirectConnection);
    return *p;
}

AuthProc* GClientCore::currentAuthProc() {
    std::lock_guard g(procLock_);
    return authProc_.get();
}

void GClientCore::restoreDnsServers() {
    std::lock_guard g(procLock_);
    if (configurator_) configurator_->restoreDns();
}

void GClientCore::runThreadWithParam(token::LoginType* login, const QString& mPin, const QStringList& hostName,
                                     int zoneNum) {
    QByteArray utf8 = mPin.toUtf8();
    runThreadWithPin(login, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), hostName,
                     zoneNum);
    utf8.fill('\0');
}

void GClientCore::runThreadWithPin(token::LoginType* login, std::string_view pin, const QStringList& hostName,
                                   int zoneNum) {
    // No thread is ever terminated: a session still running is cancelled
    // and its thread waited for.
    if (isRunning()) {
        cancelLogin(kSessionUserLogout);
        wait();
    }
    (void)sessionEnded();
    if (frontEnd_ && login) frontEnd_->loginType = login;
    if (!token::initModule(login)) {
        printLog(QStringLiteral("Initializing module failed."), Qt::red, true);
        return;
    }
    // The front end verified the PIN; a User Security File needs it again
    // when a reconnect opens the file again.
    if (login && login->GetType() == token::kKindUSF) {
        context_.usfPin.assign(pin);
    } else {
        context_.usfPin.clear();
    }
    context_.sessionStatus = kSessionRunning;
    Q_EMIT changeLoginActStatus3(false, true, 2);
    context_.activeZoneNumber = zoneNum;
    values_.hostNames = hostName;
    current_ = nullptr;
    sessionDone_.store(false, std::memory_order_relaxed);
    start();
}

void GClientCore::quit() {
    requestExit();
    cancelLogin(kSessionUserLogout);
    if (isRunning()) wait();
    (void)sessionEnded();  // the session thread's writes happen before what follows
    logout_->deleteRemainingPolicies(*this);
}

void GClientCore::cancelLogin(int code) {
    ClientStateInterface* state = current_.load();
    if (!state) return;
    // A User Security File is closed here only when no session thread can
    // be using it; a running session closes it on its own thread when its
    // chain ends.
    if (token::LoginType* l = login(); l && l->GetType() == token::kKindUSF && sessionEnded()) l->CloseDevice();
    state->cancel(code);
}

bool GClientCore::openSessionCipher() {
    using namespace crypto;
    if (sessionCipher_) return true;
    if (crlib_create_handle(&sessionCipher_, "vesk2fast") != CRLIB_OK) {
        sessionCipher_ = nullptr;
        printLog(QStringLiteral("Error opening alg crypto"), Qt::red, true);
        return false;
    }
    std::int32_t op = OP_ENCRYPT;
    if (crlib_control(sessionCipher_, CTRL_SET, CTRL_OPERATION, &op, nullptr) != CRLIB_OK) {
        printLog(QStringLiteral("Error set Encrypt"), Qt::red, true);
        return false;
    }
    return true;
}

void GClientCore::checkSystem() {
    const QString product = QString::fromLatin1(kProductName);
    if (!crypto::GRandomGenerator::start()) {
        Q_EMIT showMessageLog(
            QStringLiteral("%1 client booting failed.\nPlease reboot the system and try again.").arg(product), Qt::red);
        Q_EMIT forcedlyExit(false);
    }
    if (!ports_.serviceSectionExists()) {
        Q_EMIT showMessageLog(
            QStringLiteral("%1 service is stopped or not working properly.\nPlease reboot the system and try again.")
                .arg(product),
            Qt::red);
        Q_EMIT forcedlyExit(false);
    }
    bool answered = false;
    {
        const auto hold = ports_.mailbox->holdExchange();
        std::uint32_t reply = 0;
        std::vector<std::uint8_t> payload;
        answered = ports_.mailbox->sendToService(mb::IpcPing, {}, ports_.pingTries) &&
                   ports_.mailbox->receiveFromService(reply, payload, ports_.pingTries);
    }
    if (!answered) {
        const QString text =
            ports_.packetFilterLoaded()
                ? QStringLiteral("Corvan Service is not running.\nPlease reboot the system and try again.\nif the "
                                 "problem was not solved please reinstall the program.")
                : QStringLiteral("Corvan Service is not running (Driver is not loaded).\nPlease reboot the system and "
                                 "try again.\nif the problem was not solved please reinstall the program.");
        Q_EMIT showMessageLog(text, Qt::red);
        Q_EMIT forcedlyExit(false);
    }
    if (crypto::crlib_init() != crypto::CRLIB_OK) printLog(QStringLiteral("Crypto initializing failed."), Qt::red, true);
    openSessionCipher();
}

void GClientCore::sendMsgToClients(const QString& text, int length) {
    if (current_.load() != loginState_.get() || length < 0) {
        printLog(QStringLiteral("No authenticated server found. You should authenticate first"), Qt::red, true);
        Q_EMIT changeClientTryIcon3(1);
        Q_EMIT changeLoginActStatus3(true, false, 2);
        return;
    }
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(length), kMaxPayload - kHeaderSize);
    std::vector<std::uint8_t> message(limit + kHeaderSize + 1, 0);
    const QByteArray bytes = text.trimmed().toLocal8Bit();
    std::memcpy(message.data() + kHeaderSize, bytes.constData(), std::min<std::size_t>(limit, bytes.size()));
    setHeader(message.data(), MsgAdminMessage, static_cast<std::int32_t>(limit + kHeaderSize));
    int error = -1;
    bool sent = false;
    try {
        context_.withServerSocket([&](myTcpSocket* socket) {
            sent = socket && sendMessage(*socket, std::span<const std::uint8_t>(message.data(), limit + kHeaderSize),
                                         error);
        });
    } catch (const std::exception&) {
        printLog(QStringLiteral("Sending administrator message to client failed."), Qt::red, true);
        return;
    }
    if (!sent)
        printLog(QStringLiteral("Sending administrator message to client failed.[%1]").arg(error), Qt::red, true);
}

void GClientCore::moduleDetached() {
    printLog(QStringLiteral("Module was detached from system."), Qt::red, true);
    cancelLogin(kSessionTokenDetached);
    if (current_.load() == logout_.get()) logout_->handle(*this);
}

int GClientCore::onModuleEvent(int event, void* context) {
    auto* core = static_cast<GClientCore*>(context);
    if (!core) return 1;
    token::LoginType* l = core->login();
    if (l && l->GetType() == token::kKindUSF) return 1;
    if (event == 0) {
        core->moduleDetached();
    } else if (event == 1) {
        core->showTrayMessage(QStringLiteral("Module Attached"),
                              QStringLiteral("Welcome to %1 client.").arg(QString::fromLatin1(kProductName)), 10000);
    }
    return 1;
}

int GClientCore::onModuleAttached(void* context) {
    auto* core = static_cast<GClientCore*>(context);
    if (core)
        core->showTrayMessage(QStringLiteral("Module Attached"),
                              QStringLiteral("Welcome to %1 client").arg(QString::fromLatin1(kProductName)), 10000);
    return 0;
}

int GClientCore::onModuleDetached(void* context, int moduleIndex) {
    auto* core = static_cast<GClientCore*>(context);
    if (!core) return 1;
    token::LoginType* l = core->login();
    if (l && l->GetType() == token::kKindUSF) return 1;
    if (static_cast<char>(moduleIndex) != core->values_.tovi3ModuleIndex.load()) return 0;
    core->moduleDetached();
    core->values_.tovi3ModuleIndex = kTovi3Detached;
    return 0;
}

void GClientCore::tovi2Notify(int attached, void* core) { onModuleEvent(attached ? 1 : 0, core); }

void GClientCore::tovi3Attached(token::Tovi3CallbackRecord* record) {
    if (record) onModuleAttached(reinterpret_cast<void*>(record->userContext));
}

void GClientCore::tovi3Detached(token::Tovi3CallbackRecord* record) {
    if (record) onModuleDetached(reinterpret_cast<void*>(record->userContext), static_cast<int>(record->slotIndex));
}

void GClientCore::registerTokenCallbacks(token::LoginType& l) {
    l.SetNotifyCallback(&GClientCore::tovi2Notify, this);
    l.SetAttachCallback(&GClientCore::tovi3Attached, this);
    l.SetDetachCallback(&GClientCore::tovi3Detached, this);
}

// Wakes the sleeps of the session thread and the watchdog (real clock only).
void wakeSessionSleeps(GClientCore& core) {
    wakeableClock(core.ports().clock).wake();
    if (core.ports().watchdogClock != core.ports().clock) wakeableClock(core.ports().watchdogClock).wake();
}

}  // namespace corvan::client
