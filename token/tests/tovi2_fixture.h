// Simulated Tovi2 tokens on the simulator of sim_fixture.h, with the
// library's settings installed for the test and written to a configuration
// file that child processes read.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "platform/hid_bus.h"
#include "sim/tovi2_device.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/tovi2_reference.h"
#include "token/tovi2/tovi2_hid.h"
#include "token/tovi2/tovi2_lib.h"
#include "token/tovi2/tovi2_settings.h"

namespace corvan::token::testing {

inline constexpr char kAccessKeyText[] = "qwertyuiopasdfgh";
inline constexpr char kHandshakeHex[] = "5be1f3a07c3d92e8114f6a0d27c9b8e4";
inline constexpr char kDriverKeyHex[] = "00112233445566778899aabbccddeeff";
inline constexpr char kUserPin[] = "246810";
inline constexpr char kMasterPin[] = "master-pin-13579";

class Tovi2Tokens : public SimTokens {
protected:
    void SetUp() override {
        SimTokens::SetUp();
        config_ = (dir_ / "corvan.conf").string();
        std::ofstream(config_) << "[tovi2]\nAccessKey = " << kAccessKeyText << "\nHandshakeConstant = " << kHandshakeHex
                               << "\nDriverKey = " << kDriverKeyHex << "\n";
        auto s = Tovi2ReadSettings(config_);
        ASSERT_TRUE(s);
        settings_ = *s;
        Tovi2InstallSettings(&settings_);
    }
    void TearDown() override {
        // Whatever the test did, the library never sent a request the token
        // refuses for its layout.
        for (const std::string& path : attached_) {
            auto s = control().stats(path);
            if (s && sim::kT2SimLayoutErrors < s->counters.size()) {
                EXPECT_EQ(s->counters[sim::kT2SimLayoutErrors], 0u) << "requests refused for their layout by " << path;
            }
        }
        Tovi2InstallSettings(nullptr);
        SimTokens::TearDown();
    }

    static Blk sk(int i) {
        Blk b{};
        for (int k = 0; k < 16; ++k) b[k] = static_cast<uint8_t>(0x10 * (i + 1) + k);
        return b;
    }
    static Blk handshake() { return blk(kHandshakeHex); }
    static Blk accessKey() {
        Blk b{};
        for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(kAccessKeyText[i]);
        return b;
    }

    // Attaches a token: new model by default (release 0x0101), old with 0x0100.
    std::string attachTovi2(uint16_t release = 0x0101, uint8_t serialTail = 1) {
        sim::Tovi2Identity id;
        id.serial = {'T', '2', 0, 0, 0x42, serialTail};
        id.handshake = handshake();
        for (int i = 0; i < 4; ++i) id.sk[static_cast<size_t>(i)] = sk(i);
        id.userPin = kUserPin;
        id.masterPin = kMasterPin;
        sim::DeviceSpec spec;
        spec.model = "tovi2";
        spec.vendorId = kTovi2VendorId;
        spec.productId = kTovi2ProductId;
        spec.releaseNumber = release;
        spec.inputLength = 9;
        spec.outputLength = 9;
        spec.serial = id.encode();
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        if (path) attached_.push_back(*path);
        return path.value_or("");
    }

    std::vector<uint32_t> stats(const std::string& path) {
        auto s = control().stats(path);
        return s ? s->counters : std::vector<uint32_t>{};
    }
    uint32_t simCounter(const std::string& path, sim::Tovi2Counter c) {
        auto s = stats(path);
        return c < s.size() ? s[c] : 0xFFFFFFFF;
    }
    // The 16 bytes the token holds in a row of one of its spaces.
    Blk peek(const std::string& path, uint32_t space, uint32_t address) {
        EXPECT_TRUE(control().control(path, sim::kT2SimOptPeek, space << 16 | address));
        auto s = stats(path);
        Blk b{};
        for (size_t i = 0; i < 16 && sim::kT2SimCounterCount + i < s.size(); ++i)
            b[i] = static_cast<uint8_t>(s[sim::kT2SimCounterCount + i]);
        return b;
    }
    std::vector<uint8_t> peekRange(const std::string& path, uint32_t space, uint32_t address, size_t n) {
        std::vector<uint8_t> out;
        uint32_t row = address - address % 16;
        while (out.size() < n) {
            Blk b = peek(path, space, row);
            for (uint32_t i = 0; i < 16 && out.size() < n; ++i)
                if (row + i >= address) out.push_back(b[i]);
            row += 16;
        }
        return out;
    }
    platform::HidDeviceInfo infoOf(const std::string& path) {
        std::vector<platform::HidDeviceInfo> devices;
        platform::processHidBus()->enumerate(devices);
        for (auto& d : devices)
            if (d.path == path) return d;
        return {};
    }

    std::string config_;
    Tovi2Settings settings_;
    std::vector<std::string> attached_;
};

inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

}  // namespace corvan::token::testing
