// The GUI client end to end: what every end-to-end test program shares.
// One private instance per test program:
//   corvan-service -r       on the in-memory kit, the shipped configuration
//   corvan-serversim        the central server on 127.0.0.1 (one per run,
//                           holding that run's key), one policy, keepalives,
//                           the session keys written to a file
//   the token simulator     on threads of this process, its socket shared
//                           with the service
//   the main window         the program's own window, core and dialogs, in
//                           this process; the login dialog is driven as a
//                           user drives it
// Each test program has its own instance (the client's process-wide objects
// are bound to the first instance they see), so the programs run in
// parallel. A picture of the window at each step goes to the e2e gallery
// folder.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QTest>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/core/entry/client_entry.h"
#include "client/core/tests/zone_test_support.h"
#include "client/gui/program_dialogs.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/settings/options/access_control.h"
#include "client/ui/testbench/testbench.h"
#include "client/ui/window/core_adapter.h"
#include "client/ui/window/dlg_login.h"
#include "client/ui/window/gclient_base.h"
#include "client/ui/window/view_log.h"
#include "common/common_tools.h"
#include "common/engine_config.h"
#include "platform/hid_bus.h"
#include "platform/registry.h"
#include "sim/sim_control.h"
#include "sim/token_simulator.h"
#include "sim/tovi3_card.h"
#include "testsupport/child_process.h"
#include "testsupport/private_instance.h"
#include "token/memory_map.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/usf/login_type_usf.h"

namespace corvan::ui::e2e {

using corvan::testing::RunningChild;
using namespace client::settings::testing_support;

inline constexpr int kZone = 1;
inline constexpr std::uint16_t kCardEnginePort = 4700;
inline constexpr const char* kConnectedPicture = ":/Images/STT_LoginSucc.png";
inline constexpr const char* kFailedPicture = ":/Images/STT_LoginFail.png";
inline constexpr const char* kViewConnected = ":/Images/connectionStablish.png";
inline constexpr const char* kViewFailed = ":/Images/ConnectionFail.png";

inline std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string hex(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Handles GUI events until `done`; the bound only keeps a broken build from
// hanging (a busy machine runs other builds beside this one).
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QTest::qWait(20);
    }
    return true;
}

// What the whole program shares: the private instance, its processes and
// the token simulator. The process-wide objects of the client (mailbox
// sections, registry, logger) are bound to the first instance they see, so
// there is one instance per test program.
struct Instance {
    std::unique_ptr<corvan::testing::PrivateInstance> instance;
    std::filesystem::path root;
    std::vector<std::unique_ptr<corvan::testing::ScopedEnv>> env;
    sim::TokenSimulator tokens;
    std::string tokenSocket;
    std::unique_ptr<RunningChild> service;
    std::vector<std::unique_ptr<RunningChild>> servers;
    std::vector<std::string> serverNames;
    std::array<std::uint8_t, 32> zoneKey{};
    sim::Tovi3CardProfile card;
    std::filesystem::path shots;
    std::string failure;  // set-up failure, reported by every test
    // Further values of the instance's corvan.conf (name, value), set as an
    // installer sets them before anything starts.
    std::vector<std::pair<std::string, std::string>> confValues;

    void setEnv(const std::string& name, const std::string& value) {
        env.push_back(std::make_unique<corvan::testing::ScopedEnv>(name, value.c_str()));
    }
    std::filesystem::path clientLog() const {
        return client::entry::userDataDir() / "ClientLog" / "GClientLog.log";
    }
    std::string serviceOutput() const { return readAll(root / "service.out"); }
    std::string serverOutput(const std::string& name = "tovi3") const {
        return readAll(root / ("serversim-" + name + ".out"));
    }
    // Every simulator's output of this program, in the order they started.
    std::string serverOutputs() const {
        std::string all;
        for (const auto& name : serverNames) all += serverOutput(name);
        return all;
    }

    // A server simulator on a free port of 127.0.0.1, with `options`; its
    // port, or "" when it did not listen.
    std::string startServer(const std::string& name, std::vector<std::string> options) {
        options.insert(options.begin(), {CORVAN_SERVERSIM, "--listen", "127.0.0.1:0"});
        servers.push_back(std::make_unique<RunningChild>(options, (root / ("serversim-" + name + ".out")).string()));
        serverNames.push_back(name);
        RunningChild& started = *servers.back();
        std::string port;
        pumpUntil([&] {
            const std::string out = serverOutput(name);
            const auto at = out.find("listening on 127.0.0.1:");
            const auto end = at == std::string::npos ? at : out.find('\n', at);
            if (end != std::string::npos) port = out.substr(at + 23, end - at - 23);
            return !port.empty() || !started.running();
        });
        return port;
    }

    // The instance, its service and the "tovi3" server simulator, started
    // with the card's zone key and `tovi3Options` besides.
    using ServerOptions = std::function<std::vector<std::string>(const std::filesystem::path& root)>;
    bool start(const ServerOptions& tovi3Options) {
        instance = std::make_unique<corvan::testing::PrivateInstance>("corvan-gui-e2e");
        root = instance->root();
        for (const char* dir : {"home", "xdg", "tmp", "units", "log"}) std::filesystem::create_directories(root / dir);
        shots = CORVAN_E2E_GALLERY;
        std::filesystem::create_directories(shots);
        std::mt19937_64 rng(std::random_device{}());
        for (auto& b : zoneKey) b = static_cast<std::uint8_t>(rng());
        // A PIN no log line could hold by chance (dates, counters).
        card.userPin = std::to_string(10000000 + rng() % 89999999);

        // The shipped configuration, on the in-memory kit, with the
        // simulated tokens' issue values (client and service share them).
        std::string conf = readAll(CORVAN_SHIPPED_CONF);
        auto setValue = [&conf](const std::string& name, const std::string& value) {
            const auto at = conf.find("\n" + name + " =");
            if (at == std::string::npos) return false;
            const auto end = conf.find('\n', at + 1);
            conf.replace(at + 1, end - at - 1, name + " = " + value);
            return true;
        };
        const std::string id(card.identification.begin(), card.identification.end());
        const std::string factory(reinterpret_cast<const char*>(card.factoryValue.data()));
        if (!setValue("packet_filter", "memory") || !setValue("allow_server_scripts", "no") ||
            !setValue("sm_key", hex(card.smKey.data(), card.smKey.size())) ||
            !setValue("identification_constant", id) || !setValue("pin_change_factory_value", factory)) {
            failure = "the shipped configuration lacks a value this test sets";
            return false;
        }
        for (const auto& [name, value] : confValues) {
            if (!setValue(name, value)) {
                failure = "the shipped configuration lacks " + name;
                return false;
            }
        }
        std::ofstream(root / "corvan.conf") << conf;
        ::chmod((root / "corvan.conf").c_str(), 0600);
        std::ofstream(root / "hosts") << "127.0.0.1 localhost\n";
        std::ofstream(root / "resolv.conf") << "nameserver 127.0.0.53\n";
        tokenSocket = (root / "tokensim.sock").string();
        setEnv("HOME", (root / "home").string());
        setEnv("XDG_DATA_HOME", (root / "xdg").string());
        setEnv("TMPDIR", (root / "tmp").string());
        setEnv("CORVAN_CONF", (root / "corvan.conf").string());
        setEnv("CORVAN_UNIT_DIR", (root / "units").string());
        setEnv("CORVAN_MACHINE_REGISTRY", (root / "machine.db").string());
        setEnv("CORVAN_USER_REGISTRY", (root / "user.db").string());
        setEnv("CORVAN_HOSTS_FILE", (root / "hosts").string());
        setEnv("CORVAN_RESOLV_CONF", (root / "resolv.conf").string());
        setEnv("CORVAN_SYSTEMD_RUN_DIR", (root / "no-systemd").string());
        setEnv("CORVAN_HID_SIM_SOCKET", tokenSocket);

        std::error_code ec;
        if (!tokens.listen(tokenSocket, ec)) {
            failure = "the token simulator did not listen: " + ec.message();
            return false;
        }
        platform::installProcessHidBus(platform::makeSimHidBus(tokenSocket));
        token::Tovi3Settings settings;
        settings.smKey.assign(card.smKey.begin(), card.smKey.end());
        settings.identification = card.identification;
        settings.factoryValue = card.factoryValue;
        token::Tovi3SetSettings(settings);

        service = std::make_unique<RunningChild>(std::vector<std::string>{CORVAN_SERVICE, "-r"},
                                                 (root / "service.out").string());
        // Ready once its engine has started (the window's start-up check
        // gives the service only 5 s).
        if (!pumpUntil([&] { return serviceOutput().find("Hooking Started") != std::string::npos || !service->running(); }) ||
            serviceOutput().find("Hooking Started") == std::string::npos) {
            failure = "the service did not start:\n" + serviceOutput();
            return false;
        }

        // The zone key goes to the simulator in a private file.
        {
            const auto keyFile = root / "zone-key";
            std::ofstream out(keyFile);
            ::chmod(keyFile.c_str(), 0600);
            out << hex(zoneKey.data(), zoneKey.size()) << "\n";
        }
        std::vector<std::string> options{"--key-file", (root / "zone-key").string(), "--cipher", "tovi3"};
        for (auto& option : tovi3Options(root)) options.push_back(std::move(option));
        const std::string port = startServer("tovi3", options);
        if (port.empty()) {
            failure = "the server simulator did not listen:\n" + serverOutput();
            return false;
        }
        setEnv("CORVAN_SERVER_PORT", port);

        client::entry::buildProcessObjects();
        client::entry::setupLogging(1);

        return true;
    }

    // The Tovi3 card on the bus, its zone, server and zone slot key written
    // as an issuing site writes them.
    bool attachCard() {
        sim::DeviceSpec spec;
        spec.serial = card.encode();
        if (!sim::SimControl(tokenSocket).attach(spec)) return false;
        token::LoginTypeTovi3 t;
        const auto* pin = reinterpret_cast<const std::uint8_t*>(card.userPin.data());
        const Bytes zones = zoneTable({zone(kZone, "Office", 4242, 0x01)});
        const Bytes serverRecords = serverTable({client::settings::testing_support::server(kZone, "127.0.0.1")});
        common::EngineConfig config;
        config.setPort(kCardEnginePort);
        const bool ok = t.OpenDevice(0) == 0 && t.VerifyUserPIN(pin, static_cast<int>(card.userPin.size())) == 0 &&
                        t.WriteFreeMemory(token::kMemZoneTable, 224, zones.data()) == 0 &&
                        t.WriteMemory(token::kMemServerTable, 320, serverRecords.data()) == 0 &&
                        t.WriteFreeMemory(token::kMemEngineConfig, token::kEngineConfigSize, config.data()) == 0 &&
                        t.SetKV(kZone, zoneKey.data()) == 0;
        t.CloseDevice();
        return ok;
    }

    void stop() {
        // Newest first, each by its PID.
        while (!servers.empty()) servers.pop_back();
        service.reset();
        platform::installProcessHidBus(nullptr);
        token::Tovi3SetSettings(token::Tovi3Settings{});
        tokens.stop();
        env.clear();
        instance.reset();
    }
};

inline Instance* g_instance = nullptr;

class GuiLoginEndToEnd : public ::testing::Test {
protected:
    // The "tovi3" simulator's options besides its key: a test program with
    // other needs starts the instance itself in its own SetUpTestSuite.
    static std::vector<std::string> defaultTovi3Options(const std::filesystem::path& root) {
        return {"--policy", "--server-info", "--user-management", "0x28", "--keepalive", "1000", "--keys-file",
                (root / "session-keys").string()};
    }
    static void startInstance(const Instance::ServerOptions& tovi3Options = defaultTovi3Options,
                              std::vector<std::pair<std::string, std::string>> confValues = {}) {
        g_instance = new Instance;
        g_instance->confValues = std::move(confValues);
        g_instance->start(tovi3Options);
    }
    static void SetUpTestSuite() { startInstance(); }
    static void TearDownTestSuite() {
        g_instance->stop();
        delete g_instance;
        g_instance = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(in().failure.empty()) << in().failure; }

    static Instance& in() { return *g_instance; }

    std::unique_ptr<GClientBase> openWindow() {
        auto window = std::make_unique<GClientBase>(coreAdapterFactory(), gui::programDialogsFactory());
        window->setStuckSessionExit([] { ADD_FAILURE() << "the session thread outlived Exit's join"; });
        return window;
    }
    void shoot(QWidget& widget, const std::string& name) {
        QApplication::processEvents();
        const QString file = QString::fromStdString((in().shots / (name + ".png")).string());
        EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
    }
    // The log view's connection picture follows the state on its movie's
    // next tick.
    static bool showsPicture(GClientBase& window, const char* picture) {
        return window.viewLog()->connectionPicture() == QLatin1String(picture);
    }
    std::string clientLog() const { return readAll(in().clientLog()); }

    // One user's run: the window, the login dialog (checked by `check`), the
    // PIN typed and Login pressed, connected, a keepalive answered, Logout,
    // Exit. A picture at each step; the client log's lines of the run are
    // returned.
    std::string loginAndLogout(const std::string& shots, const std::string& pin,
                               const std::function<void(GClientDlgLogin&, GClientBase&)>& check,
                               const std::function<void(GClientBase&)>& whileConnected = {},
                               const std::function<void(GClientBase&)>& afterLogout = {}) {
        const std::size_t logStart = clientLog().size();
        const auto runLog = [&] { return clientLog().substr(logStart); };
        const auto logged = [&](const std::string& line) { return runLog().find(line) != std::string::npos; };
        const std::size_t keepalivesBefore = countOf(in().serverOutputs(), "answered");
        testbench::ScriptedNotifier notifier;
        auto window = openWindow();
        EXPECT_FALSE(window->closeRequested()) << runLog();
        if (window->closeRequested()) return runLog();
        shoot(*window, shots + "-1-started");

        // The program opens the login dialog once its event loop runs.
        QTimer::singleShot(0, window.get(), &GClientBase::SlotLogin);
        GClientDlgLogin* dialog = window->loginDialog();
        EXPECT_TRUE(pumpUntil([&] { return dialog->isVisible(); })) << runLog();
        if (!dialog->isVisible()) return runLog();
        check(*dialog, *window);
        QTest::keyClicks(dialog->pinField(), QString::fromStdString(pin));
        shoot(*dialog, shots + "-2-login-dialog");
        QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);

        EXPECT_TRUE(pumpUntil([&] {
            return window->trayPicture() == QLatin1String(kConnectedPicture) &&
                   logged("Applying Specific Policies ... Done.") && logged("Corvan system is ready.");
        })) << window->trayPicture().toStdString() << "\n" << runLog() << "\n--- servers\n" << in().serverOutputs();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_TRUE(logged("Successfully connected to [127.0.0.1]")) << runLog();
        EXPECT_TRUE(logged("Welcome to the Corvan network.")) << runLog();
        EXPECT_TRUE(window->logoutAct->isEnabled());
        // A keepalive answered: the session runs on.
        EXPECT_TRUE(pumpUntil([&] {
            return countOf(in().serverOutputs(), "answered") > keepalivesBefore && showsPicture(*window, kViewConnected);
        })) << in().serverOutputs();
        shoot(*window, shots + "-3-connected");
        if (whileConnected) whileConnected(*window);

        window->logoutAct->trigger();
        EXPECT_TRUE(pumpUntil([&] {
            return logged("Corvan system was disconnected.") &&
                   window->trayPicture() == QLatin1String(kFailedPicture) && showsPicture(*window, kViewFailed);
        })) << runLog();
        EXPECT_TRUE(pumpUntil([&] { return !window->sessionCore().sessionRunning(); }));
        shoot(*window, shots + "-4-logged-out");
        if (afterLogout) afterLogout(*window);

        // Exit: the event loop returns 0 and no session thread is left.
        QTimer::singleShot(0, window.get(), &GClientBase::closeApplication);
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_FALSE(window->sessionCore().sessionRunning());
        window.reset();
        for (const auto& m : notifier.messages()) ADD_FAILURE() << "a box: " << m.message.text.toStdString();
        return runLog();
    }
    static std::size_t countOf(const std::string& text, const std::string& word) {
        std::size_t n = 0;
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    }
    bool clientLogged(const std::string& line) const { return clientLog().find(line) != std::string::npos; }
    // The logs hold neither the PIN, the zone key, the session keys nor the
    // `more` secrets of a run (a one-time password, a key store's PIN).
    void expectNoSecrets(const std::string& pin, const std::array<std::uint8_t, 32>& zoneKey,
                         const std::filesystem::path& sessionKeys, const std::vector<std::string>& more = {}) {
        const std::string keys = readAll(sessionKeys);
        ASSERT_GE(keys.size(), 192u) << "the server wrote no session keys";
        std::vector<std::string> secrets{pin, hex(zoneKey.data(), 16), hex(zoneKey.data() + 16, 16)};
        secrets.insert(secrets.end(), more.begin(), more.end());
        for (std::size_t i = 0; i < 3; ++i) secrets.push_back(keys.substr(i * 64, 64));
        const std::vector<std::pair<std::string, std::string>> logs{
            {"client log", clientLog()}, {"service output", in().serviceOutput()}, {"server output", in().serverOutputs()},
            {"service log", [] {
                 std::string all;
                 for (const auto& f : std::filesystem::recursive_directory_iterator(in().instance->logDir())) {
                     if (f.is_regular_file()) all += readAll(f.path());
                 }
                 return all;
             }()}};
        for (const auto& [name, text] : logs) {
            std::string lower = text;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (std::string secret : secrets) {
                for (char& c : secret) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_EQ(lower.find(secret), std::string::npos) << "a secret appears in the " << name;
            }
        }
    }
};

}  // namespace corvan::ui::e2e
