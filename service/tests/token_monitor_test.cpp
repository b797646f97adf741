// The token monitor on simulated tokens: the token simulator runs on threads
// of this process and is driven over its socket (SimControl), the token
// libraries reach it as the process's HID bus.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/common_tools.h"
#include "platform/hid_bus.h"
#include "platform/registry.h"
#include "service/base/address.h"
#include "service/engine/engine.h"
#include "service/spad/startup_config.h"
#include "service/tests/test_support.h"
#include "service/tokens/token_monitor.h"
#include "sim/sim_control.h"
#include "sim/token_simulator.h"
#include "sim/tovi3_card.h"
#include "testsupport/private_instance.h"
#include "token/memory_map.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::service {
namespace {

using namespace std::chrono_literals;
using platform::RegistryRoot;

bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

common::EngineConfig configWith(uint16_t port, uint32_t network, uint32_t mask, uint32_t pat) {
    common::EngineConfig c;
    c.setPort(port);
    c.setU32At(common::EngineConfig::kPoolNetworkOffset, network);
    c.setU32At(common::EngineConfig::kPoolMaskOffset, mask);
    c.setU32At(common::EngineConfig::kPatServersOffset, pat);
    return c;
}

class TokenMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-tokmon-test");
        socket_ = (instance_->root() / "tokensim.sock").string();
        std::error_code ec;
        ASSERT_TRUE(sim_.listen(socket_, ec)) << ec.message();
        platform::installProcessHidBus(platform::makeSimHidBus(socket_));
        platform::installProcessRegistry(registry_);
        sim::Tovi3CardProfile profile;
        token::Tovi3Settings s;
        s.smKey.assign(profile.smKey.begin(), profile.smKey.end());
        s.identification = profile.identification;
        s.factoryValue = profile.factoryValue;
        token::Tovi3SetSettings(s);
    }
    void TearDown() override {
        monitor_.reset();
        token::Tovi3SetSettings(token::Tovi3Settings{});
        platform::installProcessRegistry(nullptr);
        platform::installProcessHidBus(nullptr);
        sim_.stop();
        instance_.reset();
    }

    // Attaches a Tovi3 token and writes its engine configuration through a
    // token object of its own; `slot` is the slot the token takes.
    std::string attachToken(uint8_t serialTail, const common::EngineConfig& config, int slot) {
        sim::Tovi3CardProfile profile;
        profile.serial[7] = serialTail;
        sim::DeviceSpec spec;
        spec.serial = profile.encode();
        auto path = sim::SimControl(socket_).attach(spec);
        EXPECT_TRUE(path);
        token::LoginTypeTovi3 writer;
        EXPECT_TRUE(eventually([&] { return writer.GetModuleCount() > slot; }));
        EXPECT_EQ(writer.OpenDevice(slot), 0);
        EXPECT_EQ(writer.WriteFreeMemory(token::kMemEngineConfig, 192, config.data()), 0);
        writer.CloseDevice();
        return path.value_or("");
    }

    // The same while the monitor runs: its lock held, so that its attach
    // notification reads the token only once the configuration is written.
    std::string attachWhileRunning(uint8_t serialTail, const common::EngineConfig& config, int slot) {
        std::string path;
        monitor_->withCurrentToken([&](token::LoginType*) { path = attachToken(serialTail, config, slot); });
        return path;
    }

    void start() {
        TokenMonitorEnvironment env;
        env.registry = registry_.get();
        env.log = [this](const std::string& s) {
            std::lock_guard g(mutex_);
            log_ += s;
        };
        env.clearPortFromClient = [this] { ++portClears_; };
        env.requestRestart = [this] { ++restarts_; };
        monitor_ = TokenMonitor::Start(std::move(env));
    }
    std::string log() {
        std::lock_guard g(mutex_);
        return log_;
    }
    bool logHas(const std::string& text) { return log().find(text) != std::string::npos; }
    size_t count(const std::string& text) {
        std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    common::EngineConfig loaded(bool* read = nullptr) {
        auto c = DefaultEngineConfig();
        EngineConfigSources s;
        s.currentToken = monitor_->access();
        s.settle = 0ms;
        bool ok = LoadEngineConfig(c, s);
        if (read) *read = ok;
        platform::MemoryRegistry none;
        LoadPatServers(c, none, {});
        return c;
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::string socket_;
    sim::TokenSimulator sim_;
    std::shared_ptr<platform::MemoryRegistry> registry_ = std::make_shared<platform::MemoryRegistry>();
    std::unique_ptr<TokenMonitor> monitor_;
    std::mutex mutex_;
    std::string log_;
    std::atomic<int> restarts_{0};
    std::atomic<int> portClears_{0};
};

const auto kGood = configWith(4500, 0x0A140000, 0xFFFF0000, 0xC0A80A05);  // 10.20.0.0/16, PAT 192.168.10.5

TEST_F(TokenMonitorTest, AttachedTokenConfigurationIsUsed) {
    attachToken(1, kGood, 0);
    start();
    ASSERT_TRUE(monitor_);
    ASSERT_TRUE(eventually([&] { return monitor_->present(); })) << log();
    EXPECT_TRUE(logHas("\nAttached EVENT M3...\n"));
    EXPECT_TRUE(logHas("\nThe module_0 is Corvan type. Loading its setting ...\n"));
    EXPECT_EQ(monitor_->tovi3Index(), 0);
    EXPECT_EQ(restarts_.load(), 1);
    EXPECT_EQ(portClears_.load(), 1);

    bool read = false;
    auto c = loaded(&read);
    EXPECT_TRUE(read);
    EXPECT_EQ(c.port(), 4500);
    EXPECT_EQ(c.poolNetwork(), 0x0A140000u);
    EXPECT_EQ(c.poolMask(), 0xFFFF0000u);
    auto pat = PatServers(c);
    ASSERT_EQ(pat.size(), 1u);
    EXPECT_EQ(FormatIpv4(pat[0]), "192.168.10.5");
}

TEST_F(TokenMonitorTest, MismatchedNetworkGivesTheDefaults) {
    attachToken(1, configWith(4500, 0x0A140001, 0xFFFF0000, 0), 0);
    start();
    ASSERT_TRUE(eventually([&] { return logHas("\nNo Module Found. Loading default setting ...\n"); })) << log();
    EXPECT_FALSE(monitor_->present());
    EXPECT_EQ(restarts_.load(), 1);
    bool read = true;
    auto c = loaded(&read);
    EXPECT_FALSE(read);
    EXPECT_EQ(c.port(), 999);
    EXPECT_EQ(c.poolNetwork(), 0x0AFC0000u);
}

TEST_F(TokenMonitorTest, SecondTokenAndOtherDetachesAreIgnored) {
    const std::string first = attachToken(1, kGood, 0);
    start();
    ASSERT_TRUE(eventually([&] { return monitor_->present(); }));
    const std::string second = attachWhileRunning(2, configWith(5500, 0, 0, 0), 1);
    // The library reports the second token; the monitor ignores it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("\nAttached EVENT M3...\n"), 1u);
    ASSERT_TRUE(sim::SimControl(socket_).detach(second));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("\nDetached EVENT M3...\n"), 0u) << "another device index";
    EXPECT_TRUE(monitor_->present());
    EXPECT_EQ(restarts_.load(), 1);

    ASSERT_TRUE(sim::SimControl(socket_).detach(first));
    ASSERT_TRUE(eventually([&] { return !monitor_->present(); }));
    EXPECT_EQ(count("\nDetached EVENT M3...\n"), 1u);
    EXPECT_TRUE(logHas("\nNo Module Found. Loading default setting ...\n"));
    EXPECT_EQ(restarts_.load(), 2);
    EXPECT_EQ(portClears_.load(), 2);
    EXPECT_EQ(loaded().port(), 999);
}

TEST_F(TokenMonitorTest, MachineWideModuleLessOnlyLogs) {
    registry_->setDword(RegistryRoot::LocalMachine, kModuleLessKey, kModuleLessValue, 1);
    const std::string path = attachToken(1, kGood, 0);
    start();
    ASSERT_TRUE(eventually([&] { return logHas("\nloginType: USF Loading default setting ...\n"); })) << log();
    EXPECT_FALSE(monitor_->present());
    ASSERT_TRUE(sim::SimControl(socket_).detach(path));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(TokenMonitorTest, NoMonitorForAUserSecurityFile) {
    registry_->setDword(RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
    start();
    EXPECT_FALSE(monitor_);
}

TEST_F(TokenMonitorTest, AttachAndDetachRestartTheEngine) {
    test::TempFolder logs("corvan-tokmon-logs");
    platform::MemoryRegistry engineRegistry;
    EngineParts parts;
    parts.loadConfiguration = [this](Engine&, common::EngineConfig& config) {
        EngineConfigSources s;
        if (monitor_) s.currentToken = monitor_->access();
        s.settle = 0ms;
        LoadEngineConfig(config, s);
    };
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    Engine engine(engineRegistry, logs.path(), parts, t);
    {
        TokenMonitorEnvironment env;
        env.registry = registry_.get();
        env.clearPortFromClient = [&] { engine.clearPortFromClient(); };
        env.requestRestart = [&] { engine.requestRestart(); };
        monitor_ = TokenMonitor::Start(std::move(env));
    }
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(20s));
    EXPECT_EQ(engine.port(), 999);

    const uint64_t before = engine.generation();
    const std::string path = attachWhileRunning(1, kGood, 0);
    ASSERT_TRUE(eventually([&] { return engine.running() && engine.generation() > before && engine.port() == 4500; }))
        << "port " << engine.port();
    EXPECT_EQ(engine.poolNetwork(), htonl(0x0A140000));

    const uint64_t attached = engine.generation();
    ASSERT_TRUE(sim::SimControl(socket_).detach(path));
    ASSERT_TRUE(eventually([&] { return engine.running() && engine.generation() > attached && engine.port() == 999; }));
    EXPECT_TRUE(engine.stop(20s));
    monitor_.reset();
}

}  // namespace
}  // namespace corvan::service
