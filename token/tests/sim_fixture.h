// A token simulator on threads of the test process, installed as the
// process's HID bus, in a private instance (lock files, data and log folders
// in a temporary directory of its own).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hid_bus.h"
#include "sim/sim_control.h"
#include "sim/token_simulator.h"
#include "sim/tovi3_card.h"
#include "token/tovi3/tovi3_settings.h"
#include "testsupport/private_instance.h"

namespace corvan::token::testing {

// Attaches a simulated Tovi3 card made from `profile` and points the Tovi3
// library's settings at its keys; the caller resets the settings when done.
inline bool attachTovi3Card(sim::SimControl control, const sim::Tovi3CardProfile& profile) {
    sim::DeviceSpec spec;
    spec.serial = profile.encode();
    if (!control.attach(spec)) return false;
    Tovi3Settings s;
    s.smKey.assign(profile.smKey.begin(), profile.smKey.end());
    s.identification = profile.identification;
    s.factoryValue = profile.factoryValue;
    Tovi3SetSettings(s);
    return true;
}

class SimTokens : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-token-test");
        dir_ = instance_->root();
        socket_ = (dir_ / "tokensim.sock").string();
        std::error_code ec;
        ASSERT_TRUE(sim_.listen(socket_, ec)) << ec.message();
        platform::installProcessHidBus(platform::makeSimHidBus(socket_));
    }
    void TearDown() override {
        platform::installProcessHidBus(nullptr);
        sim_.stop();
        instance_.reset();
    }

    std::string attach(uint32_t in = 64, uint32_t out = 64, uint8_t serialTail = 1, uint16_t pid = 0xBD60) {
        sim::DeviceSpec spec;
        spec.inputLength = in;
        spec.outputLength = out;
        spec.productId = pid;
        spec.serial = {0x54, 0x33, 0x00, 0x10, 0x20, 0x30, 0x40, serialTail};
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        return path.value_or("");
    }
    sim::SimControl control() { return sim::SimControl(socket_); }
    uint32_t counter(const std::string& path, size_t which) {
        auto s = control().stats(path);
        return s && which < s->counters.size() ? s->counters[which] : 0xFFFFFFFF;
    }

    // Waits for something another thread or process brings about; the limit
    // only keeps a broken build from hanging.
    static bool eventually(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::filesystem::path dir_;
    std::string socket_;
    sim::TokenSimulator sim_;
};

}  // namespace corvan::token::testing
