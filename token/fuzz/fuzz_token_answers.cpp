// Token answers on arbitrary bytes: the HID transports of both token kinds
// talk to a device on a bus of the harness's own whose input reports are the
// fuzzer's bytes (every output report is taken). Byte 0 picks the kind
// (bit 0) and, with byte 1, the commands run; the rest are the device's
// input reports in order, 9 bytes each for a Tovi2 token and 65 for a Tovi3
// token. A device that runs out of reports times out at once.
//
//   Tovi2: the unprotected commands of the HID command set (version, serial,
//          memory and module information, key-slot counts, module state,
//          free-memory reads of several lengths);
//   Tovi3: command exchanges with answers of any announced length, and the
//          liveness probe with its echo.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/hid_bus.h"
#include "token/tovi2/tovi2_hid.h"
#include "token/tovi3/tovi3_hid.h"

namespace pf = corvan::platform;
namespace tk = corvan::token;

namespace {

constexpr std::uint32_t kSession = 0x01020304;

// The input reports of the current input, shared by every handle.
struct Script {
    std::mutex lock;
    std::deque<std::vector<std::uint8_t>> reports;
};
Script& script() {
    static Script* s = new Script;
    return *s;
}

class FakeDevice final : public pf::HidDevice {
public:
    explicit FakeDevice(std::size_t length) : length_(length) {}
    std::size_t inputReportLength() const override { return length_; }
    std::size_t outputReportLength() const override { return length_; }
    pf::HidStatus write(std::span<const std::uint8_t> report, int) override {
        return report.size() == length_ ? pf::HidStatus::Ok : pf::HidStatus::BadLength;
    }
    pf::HidStatus read(std::span<std::uint8_t> buffer, std::size_t& got, int) override {
        got = 0;
        std::lock_guard g(script().lock);
        if (script().reports.empty()) return pf::HidStatus::Timeout;
        const auto report = std::move(script().reports.front());
        script().reports.pop_front();
        got = std::min(buffer.size(), report.size());
        std::memcpy(buffer.data(), report.data(), got);
        return pf::HidStatus::Ok;
    }
    pf::HidStatus purge() override { return pf::HidStatus::Ok; }

private:
    std::size_t length_;
};

class FakeBus final : public pf::HidBus {
public:
    pf::HidStatus enumerate(std::vector<pf::HidDeviceInfo>& devices) override {
        devices.clear();
        devices.push_back({"fuzz-tovi2", tk::kTovi2VendorId, tk::kTovi2ProductId, 0x0101, "fuzz-1"});
        devices.push_back({"fuzz-tovi3", tk::kTovi3VendorId, tk::kTovi3ProductId, 0x0100, "fuzz-2"});
        return pf::HidStatus::Ok;
    }
    pf::HidStatus open(const std::string& path, std::unique_ptr<pf::HidDevice>& device) override {
        if (path == "fuzz-tovi2") device = std::make_unique<FakeDevice>(9);
        else if (path == "fuzz-tovi3") device = std::make_unique<FakeDevice>(65);
        else return pf::HidStatus::NotFound;
        return pf::HidStatus::Ok;
    }
    pf::HidStatus monitor(std::unique_ptr<pf::HidMonitor>&) override { return pf::HidStatus::Failed; }
};

void load(const std::uint8_t* data, std::size_t size, std::size_t length) {
    std::lock_guard g(script().lock);
    script().reports.clear();
    for (std::size_t at = 0; at < size; at += length) {
        const std::size_t n = std::min(length, size - at);
        script().reports.emplace_back(data + at, data + at + n);
    }
}

void tovi2(std::uint8_t commands) {
    static tk::CTovi2HProtocol* protocol = new tk::CTovi2HProtocol;
    if (protocol->SelectDevice(0) != 0) return;
    std::uint8_t version[8] = {}, serial[6] = {}, i1[16] = {}, i2[16] = {}, i3[16] = {}, i4[16] = {}, state = 0;
    int a = 0, b = 0, c = 0;
    if (commands & 1) protocol->GetModuleVersion(version);
    if (commands & 2) protocol->GetModuleSerial(serial);
    if (commands & 4) protocol->GetMemoryInfo(&a, &b, &c);
    if (commands & 8) protocol->GetModuleInfo(i1, i2, i3, i4);
    if (commands & 16) protocol->GetKeySlotCounts(&a, &b);
    if (commands & 32) protocol->GetModuleState(&state);
    if (commands & 64) protocol->RefreshKeySlotCounts();
    for (int length : {1, 8, 13, 64}) {
        if (!(commands & 128)) break;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
        protocol->ReadFreeMemory(688, length, out.data());
    }
    protocol->CloseDevice();
}

void tovi3(std::uint8_t commands) {
    tk::Tovi3HidDevice device;
    device.inputReportLength = 65;
    device.outputReportLength = 65;
    device.sessionNumber = kSession;
    device.devicePath = "fuzz-tovi3";
    device.handle = std::make_unique<FakeDevice>(65);
    const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    for (int i = 0; i < 4; ++i) {
        const std::size_t capacity = (commands >> (2 * i) & 3) == 0 ? 258 : 4096;
        std::vector<std::uint8_t> answer(capacity);
        std::uint16_t answerLength = 0;
        const std::int32_t rc =
            tk::Tovi3HidExchange(&device, select, sizeof select, answer.data(), answer.size(), &answerLength);
        if (rc == 0 && answerLength > capacity) std::abort();
        if ((commands & 0x80) != 0) (void)tk::Tovi3HidProbe(&device);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        pf::installProcessHidBus(std::make_shared<FakeBus>());
        return true;
    }();
    (void)installed;
    if (size < 2) return 0;
    const bool second = (data[0] & 1) != 0;
    load(data + 2, size - 2, second ? 65 : 9);
    if (second) {
        tovi3(data[1]);
    } else {
        tovi2(data[1]);
    }
    return 0;
}
