#include "client/core/entry/console_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "client/core/entry/client_entry.h"
#include "client/core/entry/console_unit.h"
#include "client/core/entry/instance_locks.h"
#include "client/core/entry/self_test.h"
#include "client/core/log/ser_logger.h"
#include "client/core/settings/saved_pin_key.h"
#include "client/ui/console/gclient_console_base.h"
#include "common/settings.h"
#include "platform/instance.h"
#include "platform/named_lock.h"
#include "platform/secret_input.h"
#include "platform/systemd_unit.h"

namespace corvan::client::entry {
namespace {

constexpr const char* kUsageText =
    "Usage: GClientConsole [-i][-d][-c [-p pin]]\nOptions: \n\t-i(nstall) \t        Install as service\n\t-d(elete) "
    "\t        Delete service\n\t-c(onnect) \t        Connect to server\n\t-p(in)    \t        Module User PIN\n\t-t(est)"
    "    \t        System control(diagnose)\n";
// The options the text above leaves out.
constexpr const char* kMoreUsageText =
    "\t-pinfile FILE\t        Module User PIN from the first line of FILE (mode 0600)\n"
    "\t-stdin    \t        Module User PIN from the first line of standard input\n"
    "\t          \t        (-c without a PIN on a terminal asks for it)\n"
    "\t-console  \t        Run as the console unit's service\n";
constexpr const char* kPinPrompt = "PIN: ";
constexpr const char* kAnotherInstance = "Another Corvan Client Console instance is running, so I will exit.";
constexpr const char* kProblemLoading =
    "Problem in loading Corvan Client. This can occur if previous client has been started by service.";
constexpr const char* kInstallFailed =
    "Error in installing Corvan service, Please repeat the installation process,\n If the problem was not solved "
    "reboot the system and try again.";

void info(const std::string& text) { log::writeLog("GClient", text, log::kInfor); }
void error(const std::string& text) { log::writeLog("GClient", text, log::kError); }

// The configuration, or an empty one (with a logger line) when it cannot be read.
common::Settings loadSettings() {
    try {
        return common::Settings::loadDefault();
    } catch (const common::SettingsError& e) {
        error(std::string("Configuration: ") + e.what());
        return common::Settings();
    }
}

std::optional<SavedPinKey> savedPinKey(const common::Settings& settings) {
    std::string problem;
    auto key = settings::readSavedPinKey(settings, &problem);
    if (!problem.empty()) error(problem);
    return key;
}

std::string withInstance(const char* base) {
    const std::string inst = platform::instanceName();
    return inst == "corvan" ? std::string(base) : std::string(base) + "-" + inst;
}

std::filesystem::path greetingSocket() { return platform::runtimeDir() / "client-console.sock"; }

// The first instance's mailbox for greetings: a datagram socket that the
// greeting responder reads and answers, so that a later instance can tell
// that a live instance owns it.
int bindGreetingSocket() {
    const std::string path = greetingSocket().string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());  // a leftover of a dead instance: we hold the instance lock
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr char kGreetingAnswer[] = "running";
constexpr int kGreetingTimeoutMs = 5000;

// Owns the greeting socket `fd` and answers every greeting on it until it
// goes, on a thread of its own that takes no stop signal (the main thread
// waits for those). Each greeting is read whatever its size (so the
// kernel's queue never fills) and answered without blocking: a sender that
// reads no answer cannot stall the responder.
class GreetingResponder {
public:
    explicit GreetingResponder(int fd) : fd_(fd) {
        if (fd_ < 0) return;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) return;
        sigset_t stopSignals, previous;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~GreetingResponder() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return fd_ >= 0; }
    GreetingResponder(const GreetingResponder&) = delete;
    GreetingResponder& operator=(const GreetingResponder&) = delete;

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            char text[256];
            sockaddr_un from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, text, sizeof text, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength);
            if (n < 0) continue;
            // Only a sender with an address of its own can be answered.
            if (fromLength > sizeof(sa_family_t)) {
                (void)::sendto(fd_, kGreetingAnswer, sizeof kGreetingAnswer - 1, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }

    int fd_;
    int stop_ = -1;
    std::thread thread_;
};

// Greets the live instance and waits up to 5,000 ms for its answer; true
// when it answered.
bool sendGreeting() {
    const std::string path = greetingSocket().string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // An address of its own (the kernel picks an abstract one) for the answer.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) == 0;
    const std::string text = "Hello from process " + std::to_string(::getpid());
    ok = ok && ::sendto(fd, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                   static_cast<ssize_t>(text.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGreetingTimeoutMs);
    bool answered = false;
    while (ok && !answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char answer[sizeof kGreetingAnswer];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        answered = n == static_cast<ssize_t>(sizeof kGreetingAnswer - 1) &&
                   std::memcmp(answer, kGreetingAnswer, sizeof kGreetingAnswer - 1) == 0;
    }
    ::close(fd);
    return answered;
}

std::string executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

ConsoleUnitControl unitControl() {
    ConsoleUnitControl control;
    control.info = info;
    control.error = error;
    return control;
}

std::filesystem::path unitDir(const common::Settings& settings) {
    auto configured = settings.get("service", "unit_dir");
    return platform::unitDirectory(configured ? std::filesystem::path(std::string(configured->view()))
                                              : std::filesystem::path());
}

}  // namespace

std::string consoleUnitName() { return withInstance(kConsoleUnitName); }
std::string serviceUnitName() { return withInstance(kServiceUnitName); }

bool argumentEquals(const std::string& argument, const char* literal) { return argument == literal; }

bool asksForHelp(int argc, char** argv) {
    return argc > 1 && (argumentEquals(argv[1], "-h") || argumentEquals(argv[1], "--help"));
}

std::string helpText() {
    return std::string("corvan-client: without an option the GUI client; with one the console client.\n") +
           kUsageText + kMoreUsageText + "\t-h, --help\t        This text\n";
}

platform::SecretString takePinArgument(int argc, char** argv) {
    platform::SecretString pin;
    if (argc > 3 && (argumentEquals(argv[2], "-p") || argumentEquals(argv[2], "-pin"))) {
        pin.assign(argv[3]);
        platform::wipeArgument(argv, 3);
        std::fputs(kPinArgumentWarning, stderr);
    }
    return pin;
}

MainConsole::MainConsole(int argc, char** argv, platform::SecretString pin, ConsoleSessionFactory factory)
    : pin_(std::move(pin)), factory_(std::move(factory)), argc_(argc), argv_(argv) {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
    // The PIN's argument is wiped; its copy here is dropped too.
    if (!pin_.empty() && args_.size() > 3) {
        platform::secureWipe(args_[3].data(), args_[3].size());
        args_[3].clear();
    }
}

void MainConsole::printBanner() {
    info("Welcome to Corvan Client Console");
    info(std::string("Version: ") + kVersion);
    info("Product by: Telmoris Co.");
    info(kUsageText);
    info(kMoreUsageText);
    info("Welcome to Corvan Client Console");
}

int MainConsole::run() {
    QCoreApplication application(argc_, argv_);
    printBanner();

    // The greeting socket and the instance lock live in the user's own
    // folder; one that others could have prepared is not used at all.
    if (const std::string problem = platform::ensureUserRuntimeDir(); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        error(problem);
        return 1;
    }
    std::error_code ec;
    auto instanceLock = platform::NamedLock::open(kConsoleUnitName, ec);
    if (!instanceLock || instanceLock->lock(0) != platform::LockResult::Acquired) {
        const bool sent = sendGreeting();
        error(std::string(kAnotherInstance) +
              (sent ? " Message sent ok." : " Message sending failed; the other instance may be frozen."));
        return 1;
    }
    auto responder = std::make_unique<GreetingResponder>(bindGreetingSocket());

    auto clientLock = openMachineLock(machineClientLockName(), ec);
    const platform::LockResult taken = clientLock ? clientLock->lock(0) : platform::LockResult::Failed;
    if (taken == platform::LockResult::Timeout) {
        error(kProblemLoading);
        return 1;
    }
    if (taken == platform::LockResult::Failed) {
        error("Problem in loading Corvan Client. (GE: " + std::to_string(ec ? ec.value() : errno) +
              ")\nThis can occur if previous client has been started by service.");
        return 1;
    }
    auto secondLock = platform::NamedLock::open(std::string(kProductName) + " Client", ec);
    if (secondLock) secondLock->lock(0);  // its result does not matter

    const int status = dispatchOption();
    if (responder->bound()) {
        responder.reset();
        ::unlink(greetingSocket().c_str());
    }
    return status;
}

int MainConsole::dispatchOption() {
    const std::string option = args_.size() > 1 ? args_[1] : std::string();
    if (argumentEquals(option, "-c") || argumentEquals(option, "-connect")) return connectWithPin(false);
    if (argumentEquals(option, "-i") || argumentEquals(option, "-install")) return installService();
    if (argumentEquals(option, "-d") || argumentEquals(option, "-delete")) return removeService();
    if (argumentEquals(option, "-t") || argumentEquals(option, "-test")) return selfTest();
    if (argumentEquals(option, "-console")) return connectWithPin(true);
    return 2;
}

int MainConsole::connectWithPin(bool asService) {
    bool pinOption = false;
    if (!asService && args_.size() > 2) {
        std::string error_;
        pinOption = argumentEquals(args_[2], "-stdin") || argumentEquals(args_[2], "-pinfile");
        if (argumentEquals(args_[2], "-pinfile") && args_.size() > 3) {
            if (!platform::readSecretFile(args_[3], pin_, error_)) {
                error("PIN file: " + error_);
                return 1;
            }
        } else if (argumentEquals(args_[2], "-stdin")) {
            if (!platform::readSecretLine(STDIN_FILENO, pin_)) {
                error("No PIN on standard input.");
                return 1;
            }
        }
    }
    if (asService) pin_.clear();  // the unit logs in with the PIN saved in the token

    // The stop signals are taken by sigtimedwait below: every thread started
    // from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const common::Settings settings = loadSettings();
    GClientConsoleBase console(factory_, savedPinKey(settings));
    // Neither a PIN nor a PIN source given: a token that keeps no saved PIN
    // asks for it on the terminal (not where standard input is no terminal).
    if (!asService && !pinOption && pin_.empty())
        console.setPinPrompt([](platform::SecretString& typed) {
            return platform::promptSecret(STDIN_FILENO, kPinPrompt, typed);
        });
    // Start-up checks that failed have logged why and asked to end.
    const bool checksFailed = console.waitForEnd(0);
    if (checksFailed && !asService) {
        pin_.clear();
        return 1;
    }
    // The PIN goes to the token (and, for a User Security File, to the
    // session's own wiped copy) straight from its wiped buffer.
    const bool started = !checksFailed && console.loginWithPIN(pin_.view());
    pin_.clear();
    if (!started && !asService) return 1;
    if (!started) error("The console service runs without a session until it is stopped.");

    bool signalled = false;
    for (;;) {
        timespec tick{0, 200 * 1000 * 1000};
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) {
            signalled = true;
            break;
        }
        if (started && console.waitForEnd(0)) break;
    }
    if (signalled) {
        // A second stop signal ends the process at once (its default
        // action): the main thread takes it from here on, while the logout
        // runs.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        info("Stop requested: logging out.");
    }
    // Quitting: the session ends with a logout and the user's policies go,
    // even those an earlier logout left in the service.
    console.quit();
    const bool failed = console.session() && console.session()->failed();
    return failed ? 1 : 0;
}

int MainConsole::installService() {
    const common::Settings settings = loadSettings();
    platform::ServiceUnit unit;
    unit.name = consoleUnitName();
    unit.description = kConsoleDisplayName;
    unit.command = {executablePath(), "-console"};
    if (const char* inst = std::getenv("CORVAN_INSTANCE"); inst && *inst)
        unit.environment.push_back(std::string("CORVAN_INSTANCE=") + inst);
    unit.requires_ = {serviceUnitName() + ".service"};
    unit.after = {serviceUnitName() + ".service"};
    // Three restarts, 5 s apart, within 600 s.
    unit.restartOnFailure = true;
    unit.restartDelayMs = 5000;
    unit.startLimitIntervalSec = 600;
    unit.startLimitBurst = 3;
    if (!InstallConsoleUnit(unitDir(settings), unit, unitControl())) {
        error(kInstallFailed);
        return 1;
    }
    info("Service Installed Successfully.");
    return 0;
}

int MainConsole::removeService() {
    const common::Settings settings = loadSettings();
    if (!RemoveConsoleUnit(unitDir(settings), consoleUnitName(), unitControl())) {
        error("Error UnInstalling Service.");
        return 1;
    }
    info("Service UnInstalled Successfully.");
    return 0;
}

int MainConsole::selfTest() {
    return runSelfTest(selfTestSettings(loadSettings())) ? 0 : 1;
}

}  // namespace corvan::client::entry
