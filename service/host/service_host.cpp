#include "service/host/service_host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crlib.h"
#include "platform/crash_handler.h"
#include "platform/instance.h"
#include "platform/load_priority.h"
#include "platform/paths.h"
#include "platform/sqlite_registry.h"
#include "platform/state_folder.h"
#include "service/engine/capture/capture.h"
#include "service/engine/stages/stages.h"
#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"
#include "service/mailbox/engine_hooks.h"
#include "service/mailbox/policy_intake.h"
#include "service/host/instance_guard.h"
#include "service/host/service_settings.h"
#include "service/host/unit_control.h"
#include "service/hostnet/host_settings.h"
#include "service/hostnet/restart_8021x.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/startup_config.h"
#include "service/spad/startup_policies.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/policy_settings.h"
#include "service/tokens/token_monitor.h"

namespace corvan::service {

namespace {

using namespace std::chrono_literals;

std::string executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("corvan-service") : p.string();
}

std::string withInstance(const char* base) {
    std::string inst = platform::instanceName();
    return inst == "corvan" ? std::string(base) : std::string(base) + "-" + inst;
}

std::string unitName() { return withInstance(kServiceName); }

// The stop as a whole ends within the stop limit. Armed when the stop signal
// arrives; when the stop has not ended by the limit (a thread stuck in a
// call that does not return), the last resort puts the host's network
// settings back, with a tenth of the limit for that, and ends the process
// without waiting for anyone.
class StopDeadline {
public:
    StopDeadline(std::chrono::milliseconds limit, std::function<void()> restore)
        : thread_([this, limit, restore = std::move(restore)] {
              const auto budget = limit / 10;
              {
                  std::unique_lock lock(mutex_);
                  if (cv_.wait_for(lock, limit - budget, [this] { return done_; })) return;
              }
              std::fprintf(stderr,
                           "corvan-service: the stop did not end within %lld ms: the host's network settings are "
                           "put back and the process ends\n",
                           static_cast<long long>(limit.count()));
              std::fflush(stderr);
              // The restore may itself meet the stuck thread's lock: it gets its budget, no more.
              auto restored = std::make_shared<std::atomic<bool>>(false);
              std::thread([restore, restored] {
                  restore();
                  restored->store(true);
              }).detach();
              const auto until = std::chrono::steady_clock::now() + budget;
              while (!restored->load() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(10ms);
              std::_Exit(2);
          }) {}
    ~StopDeadline() {
        {
            std::lock_guard g(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// The registry for this process; null (message printed) when it cannot be opened.
std::shared_ptr<platform::Registry> openRegistry(const ServiceSettings& settings) {
    std::string error;
    std::shared_ptr<platform::Registry> reg =
        platform::SqliteRegistry::open(settings.machineRegistry, settings.userRegistry, error);
    if (!reg) {
        std::fprintf(stderr, "corvan-service: registry: %s\n", error.c_str());
        return nullptr;
    }
    platform::installProcessRegistry(reg);
    return reg;
}

UnitControl consoleControl() {
    UnitControl control;
    control.log = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    return control;
}

// 0 when systemd was there to do its part of -i or -d; otherwise says what
// is left undone and returns 1.
int systemdReached(const UnitControl& control, const std::string& undone) {
    std::error_code ec;
    if (std::filesystem::is_directory(control.runDir, ec)) return 0;
    std::fprintf(stderr, "corvan-service: systemd is not running: %s.\n", undone.c_str());
    return 1;
}

int install(const ServiceSettings& settings) {
    // The state folder as the service's start wants it (the machine registry
    // is made in it next), so the first start finds nothing to mend.
    {
        std::vector<std::string> notes;
        std::string error;
        std::error_code groupError;
        if (!platform::PrepareStateFolder(policy::ModernPolicyIniStore::stateFolder(), platform::lockGroup(groupError),
                                          notes, error))
            std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
        for (const std::string& line : notes) std::fprintf(stderr, "corvan-service: %s\n", line.c_str());
    }
    // The kit's driver reads its MTU decrement from here when it starts; a
    // failure does not stop the installation.
    if (auto reg = openRegistry(settings))
        reg->setDword(platform::RegistryRoot::LocalMachine, kKitParametersKey, kMtuDecrementValue, kMtuDecrement);
    const UnitControl control = consoleControl();
    if (!InstallUnit(settings.unitDir, ServiceUnitFor(executablePath()), ConsoleUnitName(), control)) {
        std::fprintf(stderr, "Corvan Service: %s\n", kInstallFailedText);
        return 1;
    }
    return systemdReached(control, "the unit file is in place but not enabled: once systemd runs, "
                                   "run \"systemctl daemon-reload\" and \"systemctl enable --now " +
                                       unitName() + ".service\"; until then run the service by hand with "
                                                    "corvan-service -r (see corvan-service -h)");
}

int remove(const ServiceSettings& settings) {
    const UnitControl control = consoleControl();
    const bool removed = RemoveUnit(settings.unitDir, unitName(), ConsoleUnitName(), control);
    // systemd has stopped the unit's service by now: one still running was
    // started by hand, and removing the unit does not end it.
    if (const auto pid = InstanceLock::holder(platform::machineRuntimeDir()))
        std::fprintf(stderr, kStillRunningText, platform::instanceName().c_str(), static_cast<int>(*pid));
    if (!removed) return 1;
    return systemdReached(control, "the unit file is gone, but no running unit was stopped or disabled");
}

// -s: the holder of the instance's lock, and no other process, gets SIGTERM;
// the wait covers the service's own stop limit.
int stopService(const ServiceSettings& settings) {
    const auto runtime = platform::machineRuntimeDir();
    const std::string instance = platform::instanceName();
    const auto wait = settings.stopLimit + std::chrono::milliseconds(5000);
    pid_t pid = 0;
    std::string error;
    switch (StopRunningService(runtime, wait, pid, error)) {
        case StopOutcome::Stopped:
            std::printf("corvan-service: the service of instance %s (PID %d) stopped\n", instance.c_str(),
                        static_cast<int>(pid));
            return 0;
        case StopOutcome::NoneRuns:
            std::printf("corvan-service: no corvan-service of instance %s runs\n", instance.c_str());
            return 0;
        case StopOutcome::NotAService:
            std::fprintf(stderr,
                         "corvan-service: the service lock %s is held by a process that is not a corvan-service of "
                         "instance %s: nothing was signalled\n",
                         (runtime / kServiceLockFile).c_str(), instance.c_str());
            return 1;
        case StopOutcome::StillRunning:
            std::fprintf(stderr, "corvan-service: the service of instance %s (PID %d) had not ended %lld ms after SIGTERM\n",
                         instance.c_str(), static_cast<int>(pid), static_cast<long long>(wait.count()));
            return 1;
        case StopOutcome::Failed: break;
    }
    std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
    return 1;
}

// Runs the service until SIGTERM or SIGINT, or until the engine ends by itself.
int run(const ServiceSettings& settings, bool foreground) {
    // The stop signals are taken by sigtimedwait below, never by a handler,
    // so every thread started from here on must block them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    // One service per instance, before anything a running one made is
    // touched (its interface, its sections); held until the process ends.
    // The runtime folder is closed to others first: from then on nobody
    // else makes, swaps or removes a name in it.
    const auto runtime = platform::machineRuntimeDir();
    std::unique_ptr<InstanceLock> instanceLock;
    {
        std::vector<std::string> notes;
        std::optional<pid_t> running;
        const bool closed = CloseRuntimeFolder(runtime, notes, error);
        if (closed) instanceLock = InstanceLock::take(runtime, notes, error, &running);
        for (const auto& line : notes) std::fprintf(stderr, "corvan-service: runtime folder: %s\n", line.c_str());
        if (!instanceLock) {
            std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
            if (running)
                std::fprintf(stderr,
                             "corvan-service: stop that one first: systemctl stop %s.service when systemd started it, "
                             "else corvan-service -s\n",
                             unitName().c_str());
            return 1;
        }
    }
    {
        std::error_code groupError;
        const auto gid = platform::lockGroup(groupError);
        std::vector<std::string> mended;
        if (!MendRuntimeFolders(runtime, gid, mended, error)) {
            std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
            return 1;
        }
        for (const auto& line : mended) std::fprintf(stderr, "corvan-service: runtime folder: %s\n", line.c_str());
    }

    // The log folder, then the crash handler, before any other thread runs:
    // a crash report goes into an Exceptions folder of the service's own
    // inside the log folder, which the lock group can write to. Reports are
    // named after the service.
    const auto logDir = platform::Paths::logDir();
    if (!ServiceLog::prepareDirectory(logDir, error)) {
        std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
        return 1;
    }
    if (!platform::installCrashHandlerInOwnFolder(kServiceName, error))
        std::fprintf(stderr, "corvan-service: crash reports cannot be written: %s\n", error.c_str());

    // The algorithm library: every tunnel policy needs its ciphers and hashes.
    // Started here before anything can ask for them; the engine's thread
    // finds it running and finalises it when the engine stops.
    if (crypto::crlib_init() != crypto::CRLIB_OK) {
        std::fprintf(stderr, "corvan-service: the algorithm library did not start\n");
        return 1;
    }
    // The state folder holds keys: the service's own, closed to others,
    // whatever an earlier version left there.
    {
        std::vector<std::string> notes;
        std::error_code groupError;
        if (!platform::PrepareStateFolder(policy::ModernPolicyIniStore::stateFolder(), platform::lockGroup(groupError),
                                          notes, error)) {
            std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
            return 1;
        }
        for (const std::string& line : notes) std::fprintf(stderr, "corvan-service: %s\n", line.c_str());
    }
    auto registry = openRegistry(settings);
    if (!registry) return 1;
    try {
        if (IsShippedEnvelopePassword(policy::policySettings().envelopePassword()))
            std::fprintf(stderr, "corvan-service: %s%s (clients read the same file).\n", kShippedEnvelopeWarning,
                         settings.source.c_str());
    } catch (const common::SettingsError&) {
        // No password at all: the policy stores say so when they are used.
    }
    // The system policies an earlier version kept beside the program, in
    // the data folder before the engine's first start reads them.
    if (const std::string moved = policy::ModernPolicyIniStore::moveFromProgramFolder(
            platform::Paths::programDir(), policy::ModernPolicyIniStore::stateFolder());
        !moved.empty())
        std::fprintf(stderr, "corvan-service: %s\n", moved.c_str());

    // The packet-filter kit; a kit that did not open ends the start with
    // its reason (the engine's first capture start reports it).
    platform::PacketFilterSettings filterSettings = settings.packetFilter;
    if (const auto line = ChooseDefaultInterface(filterSettings); !line.empty())
        std::fprintf(stderr, "corvan-service: %s\n", line.c_str());
    auto kit = platform::openPacketFilter(filterSettings);
    if (!kit->isOpen())
        std::fprintf(stderr, "corvan-service: the packet filter did not open: %s\n", kit->openError().c_str());
    // Packet threads under a load with bulk frames run above normal threads,
    // where the system allows it.
    if (settings.raiseUnderLoad) {
        platform::LoadPriority::raiseForBulkOnly(true);
        if (std::string why; platform::LoadPriority::probe(why))
            platform::LoadPriority::allow(true);
        else
            std::fprintf(stderr, "corvan-service: the packet threads stay at normal priority: %s\n", why.c_str());
    }
    Capture capture(*kit);
    EngineParts parts;
    SetAlgorithmLibraryHooks(parts);
    capture.attach(parts);
    // The statistics block every 2.5 s and the dots of a held start are for
    // someone watching a terminal: under the unit or into a pipe or file
    // they would only fill it (the engine log keeps the block). The line
    // that says the capture started is one per start: -r prints it wherever
    // its output goes, for the scripts that wait on it.
    const bool console = foreground && isatty(STDOUT_FILENO) == 1;
    if (foreground) {
        auto hook = parts.startCapture;
        parts.startCapture = [hook](Engine& e) {
            hook(e);
            std::fputs("\n Hooking Started \n", stdout);
            std::fflush(stdout);
        };
    }
    Engine* self = nullptr;  // the engine's log, once it exists
    auto engineLog = [&self](const std::string& line) {
        if (self && self->log().engineLogOn()) self->log().engine("%s", line.c_str());
    };
    parts.restart8021x = [&kit, &registry, engineLog](Engine& e) {
        hostnet::Dot1xEnvironment env;
        env.registry = registry.get();
        env.filter = kit.get();
        env.log = engineLog;
        env.wait = [&e](std::chrono::seconds d) {
            auto until = std::chrono::steady_clock::now() + d;
            while (std::chrono::steady_clock::now() < until) {
                if (e.stopping()) return false;
                std::this_thread::sleep_for(100ms);
            }
            return true;
        };
        hostnet::Restart8021x(env);
    };
    // The token monitor is made once the engine exists and dropped before it.
    std::unique_ptr<TokenMonitor> monitor;
    const std::string configText = settings.engineConfigText;
    parts.loadConfiguration = [&monitor, &registry, configText, engineLog](Engine& e, common::EngineConfig& config) {
        config = DefaultEngineConfig(configText);
        EngineConfigSources sources;
        if (monitor) sources.currentToken = monitor->access();
        sources.wait = [&e](std::chrono::milliseconds d) {
            auto until = std::chrono::steady_clock::now() + d;
            while (std::chrono::steady_clock::now() < until) {
                if (e.stopping()) return false;
                std::this_thread::sleep_for(50ms);
            }
            return true;
        };
        LoadEngineConfig(config, sources);
        LoadPatServers(config, *registry, engineLog);
    };
    // The stored policies of every start: modern policies of the token and of
    // ModernPolicy.ini, HSPAD.txt, the registry's, GSPAD.txt or the default
    // rules, then the built-in tunnel policies.
    const auto builtin = settings.builtinPassphrase;
    const BuiltinRole builtinRole = settings.builtinRole;
    parts.loadPolicies = [&monitor, &registry, builtin, builtinRole, engineLog](Engine& e) {
        try {
            policy::ModernPolicyIniStore store;
            LoadStoredModernPolicies(monitor ? monitor->access() : CurrentTokenAccess(), store,
                                     policy::policySettings().envelopePassword(),
                                     [&e](const StoredModernPolicies& stored) {
                                         AddStoredModernPolicies(e.spad(), stored, e.localAddressList());
                                     });
        } catch (const common::SettingsError& missing) {
            engineLog(std::string("\nStored modern policies not read: ") + missing.what());
        }
        RegistryPolicySources sources;
        sources.registry = registry.get();
        sources.hspad = SpadFilePath("HSPAD.txt");
        sources.gspad = SpadFilePath("GSPAD.txt");
        LoadRegistryPolicies(e.spad(), sources);
        if (builtin) AddBuiltinTunnelPolicies(e.spad(), builtin->view(), builtinRole);
    };
    // The packet path's two stages; made once the engine exists, they get new
    // NAT trees and the PAT list at every capture start and outlive the engine.
    std::unique_ptr<PacketStages> stages;
    {
        auto hook = parts.startCapture;
        parts.startCapture = [hook, &stages](Engine& e) {
            if (stages) stages->onStart(PatServers(e.config()));
            if (hook) hook(e);
        };
    }
    parts.releaseVirtualAddress = [&stages](Engine&, uint32_t address) {
        if (stages) stages->releaseVirtualAddress(address);
    };
    auto engine = std::make_unique<Engine>(*registry, logDir, std::move(parts));
    self = engine.get();
    engine->spad().setPolicyLimit(settings.maxPolicies);
    stages = std::make_unique<PacketStages>(*engine, *kit);
    stages->setRequeue([&capture](PacketRef packet) { capture.enqueue(std::move(packet)); });
    capture.setStages(stages->inboundStage(), stages->outboundStage(), stages->earlyStep());
    {
        TokenMonitorEnvironment env;
        env.registry = registry.get();
        env.log = engineLog;
        env.clearPortFromClient = [e = engine.get()] { e->clearPortFromClient(); };
        env.requestRestart = [e = engine.get()] { e->requestRestart(); };
        monitor = TokenMonitor::Start(std::move(env));
    }
    hostnet::HostSettings hostSettings(*registry, platform::Paths::hostsFile(), hostnet::ResolvConfPath(), engineLog);
    // A service of the instance that was killed left its session's lines in
    // the host's files; no session of this one exists yet.
    if (const std::string line = hostSettings.takeOutLeftovers(); !line.empty())
        std::fprintf(stderr, "corvan-service: %s\n", line.c_str());
    if (console) engine->setConsole(stdout);
    // The mailbox sections, made before the engine starts: the service serves
    // only sections nobody else can have made, and does not run without them.
    std::error_code mailboxError;
    std::vector<std::string> replacedSections;
    std::string sectionFailure;
    auto sections = mailbox::MailboxSections::open(mailboxError, &replacedSections, &sectionFailure);
    if (!sections) {
        std::fprintf(stderr, "corvan-service: mailbox sections: %s\n", sectionFailure.c_str());
        return 1;
    }
    for (const std::string& line : replacedSections) std::fprintf(stderr, "corvan-service: mailbox: %s\n", line.c_str());
    // Gone at every return from here on; only the stop limit's hard exit leaves them.
    struct UnlinkSections {
        ~UnlinkSections() { mailbox::MailboxSections::unlinkAll(); }
    } unlinkSections;
    if (!engine->start()) {
        std::fprintf(stderr, "corvan-service: %s\n", engine->failure().c_str());
        return 1;
    }
    // The mailbox thread serves the client.
    std::unique_ptr<mailbox::CommandServer> commands;
    // The system policy store of the process and the policy intake.
    // Without its password (corvan.conf) the store is missing and the
    // commands that need it answer their failures.
    std::unique_ptr<policy::ModernPolicyIniStore> systemPolicies;
    try {
        systemPolicies = std::make_unique<policy::ModernPolicyIniStore>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvan-service: system policy store: %s\n", e.what());
    }
    mailbox::PolicyIntake intake(*engine, systemPolicies.get());
    intake.setCancelled([&commands] { return commands && commands->stopRequested(); });
    {
        mailbox::MailboxHooks hooks;
        mailbox::bindEngine(hooks, *engine);
        mailbox::bindIntake(hooks, intake);
        hostnet::BindHostSettings(hooks, hostSettings);
        hooks.notice = [](const std::string& line) {
            std::fprintf(stderr, "corvan-service: mailbox: %s\n", line.c_str());
            std::fflush(stderr);
        };
        commands = std::make_unique<mailbox::CommandServer>(*sections, std::move(hooks));
        commands->start();
    }

    const timespec poll{0, 200 * 1000 * 1000};
    for (;;) {
        int sig = sigtimedwait(&stopSignals, nullptr, &poll);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (engine->waitStopped(0ms)) break;  // ended by itself: a failed start
    }
    const auto limit = settings.stopLimit;
    const auto stopBegan = std::chrono::steady_clock::now();
    StopDeadline deadline(limit, [&hostSettings] { hostSettings.restoreAll(); });
    // Test hook: a thread the stop waits for that never returns.
    if (std::getenv("CORVAN_TEST_STUCK_STOP")) {
        std::mutex never;
        std::condition_variable neverCv;
        std::unique_lock lock(never);
        neverCv.wait(lock, [] { return false; });
    }
    if (commands) commands->stop();
    // The session's lines leave the hosts file and the resolver
    // configuration, now that no command can add more.
    hostSettings.restoreAll();
    // A stop during a start lets the start finish, within what is left of the limit.
    const auto left = std::max(std::chrono::milliseconds(0), limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                          std::chrono::steady_clock::now() - stopBegan));
    if (!engine->stop(left)) {
        std::fprintf(stderr, "corvan-service: the engine did not stop within %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(2);
    }
    monitor.reset();  // its notifications ask the engine for restarts
    std::string failure = engine->failure();
    engine.reset();
    if (!failure.empty()) {
        std::fprintf(stderr, "corvan-service: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

HostCommand ParseCommand(const std::vector<std::string>& args) {
    if (args.empty()) return HostCommand::Service;
    const std::string& w = args[0];
    if (w == "-r") return HostCommand::Foreground;
    if (w == "-i") return HostCommand::Install;
    if (w == "-d") return HostCommand::Remove;
    if (w == "-s") return HostCommand::Stop;
    if (w == "-h" || w == "--help") return HostCommand::Help;
    return HostCommand::Usage;
}

std::string ConsoleUnitName() { return withInstance(kConsoleUnitName); }

platform::ServiceUnit ServiceUnitFor(const std::string& executable) {
    platform::ServiceUnit unit;
    unit.name = unitName();
    unit.description = kDisplayName;
    unit.command = {executable};
    // The instance and its lock group, as the installing administrator gave them.
    for (const char* name : {"CORVAN_INSTANCE", "CORVAN_LOCK_GROUP"})
        if (const char* v = std::getenv(name); v && *v) unit.environment.push_back(std::string(name) + "=" + v);
    unit.after = {"network-online.target"};
    unit.wants = {"network-online.target"};
    // Three restarts, 5 s apart, within 600 s.
    unit.restartOnFailure = true;
    unit.restartDelayMs = 5000;
    unit.startLimitIntervalSec = 600;
    unit.startLimitBurst = 3;
    return unit;
}

std::string CheckLockGroup(const ServiceSettings& settings) {
    platform::setLockGroupSetting(settings.lockGroup);
    bool fromOverride = false;
    const std::string name = platform::lockGroupName(&fromOverride);
    std::error_code ec;
    platform::lockGroup(ec);
    if (!ec) return {};
    const std::string where =
        fromOverride ? std::string("CORVAN_LOCK_GROUP") : "[service] lock_group in " + settings.source;
    return "the lock group " + name + " (" + where + ") does not exist: create it (groupadd --system " + name +
           ") or name the group of the VPN users there";
}

int RunHost(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const HostCommand command = ParseCommand(args);
    if (command == HostCommand::Help) {
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (command == HostCommand::Usage) {
        std::fputs(kUsageText, stderr);
        std::fputs(kForegroundUsageText, stderr);
        return 1;
    }
    // Only systemd starts the service without arguments; anywhere else there
    // is no service manager to serve.
    if (command == HostCommand::Service && !std::getenv("INVOCATION_ID")) {
        std::fputs(kOutsideSystemdText, stderr);
        return 1;
    }
    std::string error;
    auto settings = ServiceSettings::load(error);
    if (!settings) {
        std::fprintf(stderr, "corvan-service: %s\n", error.c_str());
        return 1;
    }
    if (command != HostCommand::Remove && command != HostCommand::Stop) {
        if (const std::string why = CheckLockGroup(*settings); !why.empty()) {
            std::fprintf(stderr, "corvan-service: %s\n", why.c_str());
            return 1;
        }
        if (command != HostCommand::Install && geteuid() == 0 && platform::lockGroupName().empty())
            std::fprintf(stderr,
                         "corvan-service: no lock group is named ([service] lock_group in %s): the shared "
                         "objects belong to the service's own group, and desktop users cannot reach it\n",
                         settings->source.c_str());
    }
    switch (command) {
        case HostCommand::Service: return run(*settings, false);
        case HostCommand::Foreground: return run(*settings, true);
        case HostCommand::Install: return install(*settings);
        case HostCommand::Remove: return remove(*settings);
        case HostCommand::Stop: return stopService(*settings);
        case HostCommand::Help:
        case HostCommand::Usage: break;
    }
    return 0;
}

}  // namespace corvan::service
