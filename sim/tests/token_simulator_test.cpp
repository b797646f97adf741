#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/hid_bus.h"
#include "sim/sim_control.h"
#include "sim/token_simulator.h"
#include "sim/tovi3_device.h"
#include "testsupport/private_instance.h"

namespace corvan::sim {
namespace {

using platform::HidDevice;
using platform::HidDeviceInfo;
using platform::HidEvent;
using platform::HidMonitor;
using platform::HidStatus;

// One report frame as the host builds it, written out by hand here.
std::vector<uint8_t> frame(size_t L, uint8_t cmd, uint8_t no, uint8_t count, std::vector<uint8_t> payload,
                           uint32_t session) {
    std::vector<uint8_t> r(L, 0);
    r[1] = cmd;
    r[2] = no;
    r[3] = count;
    r[4] = static_cast<uint8_t>(payload.size());
    for (int i = 0; i < 4; ++i) r[5 + i] = static_cast<uint8_t>(session >> (8 * i));
    std::copy(payload.begin(), payload.end(), r.begin() + 9);
    unsigned sum = cmd == 6 ? 1 : 0;
    for (size_t i = 0; i + 1 < L; ++i) sum += r[i];
    r[L - 1] = static_cast<uint8_t>(sum);
    return r;
}

class SimBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<corvan::testing::TempFolder>("corvan-sim-test");
        dir_ = folder_->path();
        socket_ = (dir_ / "sim.sock").string();
        std::error_code ec;
        ASSERT_TRUE(sim_.listen(socket_, ec)) << ec.message();
        bus_ = platform::makeSimHidBus(socket_);
    }
    void TearDown() override {
        sim_.stop();
        folder_.reset();
    }
    std::string attach(uint8_t serialTail = 1) {
        DeviceSpec spec;
        spec.serial = {1, 2, 3, 4, 5, 6, 7, serialTail};
        auto path = SimControl(socket_).attach(spec);
        EXPECT_TRUE(path);
        return path.value_or("");
    }

    std::unique_ptr<corvan::testing::TempFolder> folder_;
    std::filesystem::path dir_;
    std::string socket_;
    TokenSimulator sim_;
    std::shared_ptr<platform::HidBus> bus_;
};

TEST_F(SimBusTest, EnumerationAndNotificationsFollowAttachAndDetach) {
    std::unique_ptr<HidMonitor> mon;
    ASSERT_EQ(bus_->monitor(mon), HidStatus::Ok);
    const std::string a = attach(1);
    const std::string b = attach(2);
    std::vector<HidDeviceInfo> devs;
    ASSERT_EQ(bus_->enumerate(devs), HidStatus::Ok);
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0].vendorId, 0xF6B5);
    EXPECT_EQ(devs[0].productId, 0xBD60);
    EXPECT_NE(devs[0].stableId, devs[1].stableId);

    HidEvent ev;
    ASSERT_EQ(mon->next(ev, 5000), HidStatus::Ok);
    EXPECT_TRUE(ev.arrival);
    EXPECT_EQ(ev.device.path, a);
    ASSERT_EQ(mon->next(ev, 5000), HidStatus::Ok);
    EXPECT_EQ(ev.device.path, b);

    std::unique_ptr<HidDevice> dev;
    ASSERT_EQ(bus_->open(a, dev), HidStatus::Ok);
    ASSERT_TRUE(SimControl(socket_).detach(a));
    ASSERT_EQ(mon->next(ev, 5000), HidStatus::Ok);
    EXPECT_FALSE(ev.arrival);
    EXPECT_EQ(ev.device.path, a);
    EXPECT_EQ(ev.device.vendorId, 0xF6B5) << "a removal still names the device's ids";

    std::vector<uint8_t> buf(64);
    size_t got = 0;
    EXPECT_EQ(dev->write(frame(64, 6, 1, 1, {1, 2, 3}, 7), 500), HidStatus::Gone);
    EXPECT_EQ(dev->read(buf, got, 0), HidStatus::Gone);
    std::unique_ptr<HidDevice> none;
    EXPECT_EQ(bus_->open(a, none), HidStatus::NotFound);

    mon->interrupt();
    EXPECT_EQ(mon->next(ev, -1), HidStatus::Interrupted);
}

TEST_F(SimBusTest, EveryHandleReceivesEveryInputReportAndPurgesOnlyItsOwn) {
    const std::string a = attach();
    std::unique_ptr<HidDevice> h1, h2;
    ASSERT_EQ(bus_->open(a, h1), HidStatus::Ok);
    ASSERT_EQ(bus_->open(a, h2), HidStatus::Ok);
    EXPECT_EQ(h1->outputReportLength(), 64u);
    EXPECT_EQ(h1->write(std::vector<uint8_t>(63), 500), HidStatus::BadLength);
    ASSERT_EQ(h1->write(frame(64, 6, 1, 1, {9, 8, 7}, 0x11223344), 500), HidStatus::Ok);
    ASSERT_EQ(h1->purge(), HidStatus::Ok);
    std::vector<uint8_t> buf(64);
    size_t got = 0;
    EXPECT_EQ(h1->read(buf, got, 0), HidStatus::Timeout);
    ASSERT_EQ(h2->read(buf, got, 5000), HidStatus::Ok);
    ASSERT_EQ(got, 64u);
    EXPECT_EQ(buf[1], 0) << "the probe echo clears the command byte";
    EXPECT_EQ(buf[5], 0x44);
    EXPECT_EQ(buf[9], 9);
}

// The device model against hand-built frames (L = R = 64).
struct FrameCase {
    const char* what;
    std::vector<std::vector<uint8_t>> reports;
    size_t counter;
};

TEST(Tovi3SimDevice, CountsMalformedFramesAndAnswersNothingForThem) {
    const uint32_t s = 0x01020304;
    auto badSum = frame(64, 0xF0, 1, 1, {0x80, 0x02, 0, 0, 8}, s);
    badSum[63] ^= 1;
    auto dirtyFill = frame(64, 0xF0, 1, 1, {0x80, 0x02, 0, 0, 8}, s);
    dirtyFill[40] = 1;
    dirtyFill[63] = static_cast<uint8_t>(dirtyFill[63] + 1);
    const std::vector<uint8_t> full(54, 0x11);
    const std::vector<FrameCase> cases = {
        {"bad check byte", {badSum}, kChecksumErrors},
        {"second frame first", {frame(64, 0xF0, 2, 2, {1}, s)}, kFramingErrors},
        {"short non-final frame", {frame(64, 0xF0, 1, 2, {1}, s)}, kFramingErrors},
        {"full final frame", {frame(64, 0xF0, 1, 1, full, s)}, kFramingErrors},
        {"garbage after payload", {dirtyFill}, kFramingErrors},
        {"foreign session mid-message", {frame(64, 0xF0, 1, 2, full, s), frame(64, 0xF0, 2, 2, {}, s + 9)},
         kSessionMixes},
    };
    for (const auto& c : cases) {
        Tovi3SimDevice dev(64, 64, {});
        std::vector<std::vector<uint8_t>> out;
        for (const auto& r : c.reports) dev.onOutputReport(r, out);
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_EQ(dev.counters()[c.counter], 1u) << c.what;
        EXPECT_EQ(dev.counters()[kCommandsDone], 0u) << c.what;
    }
}

TEST(Tovi3SimDevice, AnswersACommandOverSeveralReportsMarkedWithItsSession) {
    Tovi3SimDevice dev(20, 64, {});  // R = 20: 15 payload bytes per answer report
    std::vector<std::vector<uint8_t>> out;
    // Sized answer of 30 bytes: length prefix 2 + 30 + SW 2 = 34 bytes -> 3 reports.
    dev.onOutputReport(frame(64, 0xF0, 1, 1, {0x80, kSimInsSized, 0, 30}, 0xCAFEBABE), out);
    ASSERT_EQ(out.size(), 3u);
    std::vector<uint8_t> body;
    for (const auto& r : out) {
        ASSERT_EQ(r.size(), 20u);
        EXPECT_EQ(r[1], 0xBE);
        EXPECT_EQ(r[4], 0xCA);
        body.insert(body.end(), r.begin() + 5, r.end());
    }
    EXPECT_EQ(body[0] | body[1] << 8, 32);
    EXPECT_EQ(body[2 + 29], 29);
    EXPECT_EQ(body[2 + 30], 0x90);
    EXPECT_EQ(body[2 + 31], 0x00);
}

}  // namespace
}  // namespace corvan::sim
