// Token answers on arbitrary bytes: the transports talk to a device of the
// harness's own whose answers are the fuzzer's bytes (everything sent to it
// is taken). Byte 0 picks the transport (low two bits), byte 1 the commands
// run; the rest are the device's answers in order. A device that runs out
// of answers times out (or fails) at once.
//
//   0 Tovi2 over HID: input reports of 9 bytes; the unprotected commands
//     (version, serial, memory and module information, key-slot counts,
//     module state, free-memory reads of several lengths);
//   1 Tovi3 over HID: input reports of 65 bytes; command exchanges with
//     answers of any announced length, and the liveness probe with its echo;
//   2 Tovi2 through the token driver: per control call a status byte (0 =
//     success), a length byte and that many answer bytes; the Tovi2 commands;
//   3 Tovi3 commands through the library on a context bound to the token:
//     input reports of 65 bytes, whose session field the device fills with
//     the session of the command it last took (the library draws it from
//     the clock); SELECT, GET SERIAL, READ BINARY and RECORD, LIST FILES,
//     GET CHALLENGE, GET RESPONSE and the layout test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/hid_bus.h"
#include "platform/token_driver.h"
#include "token/tovi2/tovi2_driver.h"
#include "token/tovi2/tovi2_hid.h"
#include "token/tovi3/tovi3_apdu.h"
#include "token/tovi3/tovi3_hid.h"
#include "token/tovi3/tovi3_lib.h"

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
    // `followSession`: input reports carry the session of the last output
    // report (bytes 5-8 of a Tovi3 frame) in bytes 1-4.
    explicit FakeDevice(std::size_t length, bool followSession = false)
        : length_(length), followSession_(followSession) {}
    std::size_t inputReportLength() const override { return length_; }
    std::size_t outputReportLength() const override { return length_; }
    pf::HidStatus write(std::span<const std::uint8_t> report, int) override {
        if (report.size() != length_) return pf::HidStatus::BadLength;
        if (followSession_ && report.size() >= 9) std::memcpy(session_, report.data() + 5, 4);
        return pf::HidStatus::Ok;
    }
    pf::HidStatus read(std::span<std::uint8_t> buffer, std::size_t& got, int) override {
        got = 0;
        std::lock_guard g(script().lock);
        if (script().reports.empty()) return pf::HidStatus::Timeout;
        const auto report = std::move(script().reports.front());
        script().reports.pop_front();
        got = std::min(buffer.size(), report.size());
        std::memcpy(buffer.data(), report.data(), got);
        if (followSession_ && got >= 5) std::memcpy(buffer.data() + 1, session_, 4);
        return pf::HidStatus::Ok;
    }
    pf::HidStatus purge() override { return pf::HidStatus::Ok; }

private:
    std::size_t length_;
    bool followSession_;
    std::uint8_t session_[4] = {};
};

// Arrivals and removals: none.
class QuietMonitor final : public pf::HidMonitor {
public:
    pf::HidStatus next(pf::HidEvent&, int timeoutMs) override {
        std::unique_lock g(lock_);
        const auto limit = std::chrono::milliseconds(timeoutMs < 0 ? 1000 : std::min(timeoutMs, 1000));
        if (wake_.wait_for(g, limit, [this] { return interrupted_; })) {
            interrupted_ = false;
            return pf::HidStatus::Interrupted;
        }
        return pf::HidStatus::Timeout;
    }
    void interrupt() override {
        std::lock_guard g(lock_);
        interrupted_ = true;
        wake_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool interrupted_ = false;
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
        else if (path == "fuzz-tovi3") device = std::make_unique<FakeDevice>(65, true);
        else return pf::HidStatus::NotFound;
        return pf::HidStatus::Ok;
    }
    pf::HidStatus monitor(std::unique_ptr<pf::HidMonitor>& monitor) override {
        monitor = std::make_unique<QuietMonitor>();
        return pf::HidStatus::Ok;
    }
};

// Answers of the driver's control calls: status, length, bytes.
class FakeDriver final : public pf::TokenDriver {
public:
    std::uint32_t open(const std::string& name, pf::DriverHandle& handle) override {
        if (name != tk::Tovi2DriverDeviceName(0)) return 2;
        handle = 1;
        return 0;
    }
    std::uint32_t control(pf::DriverHandle, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                          std::size_t& returned) override {
        returned = 0;
        std::lock_guard g(script().lock);
        if (script().reports.empty()) return 31;
        const auto answer = std::move(script().reports.front());
        script().reports.pop_front();
        if (answer.empty()) return 31;
        returned = std::min(out.size(), answer.size() - 1);
        if (returned > 0) std::memcpy(out.data(), answer.data() + 1, returned);
        return answer[0];
    }
    void close(pf::DriverHandle) override {}
};

void loadCalls(const std::uint8_t* data, std::size_t size) {
    std::lock_guard g(script().lock);
    script().reports.clear();
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::vector<std::uint8_t> answer{data[at]};
        answer.insert(answer.end(), data + at + 2, data + at + 2 + n);
        script().reports.push_back(std::move(answer));
        at += 2 + n;
    }
}

void load(const std::uint8_t* data, std::size_t size, std::size_t length) {
    std::lock_guard g(script().lock);
    script().reports.clear();
    for (std::size_t at = 0; at < size; at += length) {
        const std::size_t n = std::min(length, size - at);
        script().reports.emplace_back(data + at, data + at + n);
    }
}

void tovi2(tk::CToviBaseProtocol* protocol, std::uint8_t commands) {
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

// A library context bound to the token, made once.
tk::Tovi3Context* tovi3Context() {
    static tk::Tovi3Context* context = [] {
        const auto folder = std::filesystem::current_path() / "corvan-fuzz-token-run";
        std::filesystem::create_directories(folder);
        setenv("CORVAN_RUNTIME_DIR", folder.c_str(), 1);
        tk::Tovi3Context* c = nullptr;
        if (tk::Tovi3LibInit() != tk::kTovi3Ok || tk::Tovi3CreateContext(&c) != tk::kTovi3Ok ||
            tk::Tovi3AttachContext(0, c) != tk::kTovi3Ok)
            std::abort();
        return c;
    }();
    return context;
}

void tovi3Commands(std::uint8_t commands) {
    tk::Tovi3Context* c = tovi3Context();
    std::uint8_t out[512];
    std::size_t got = 0;
    if (commands & 1) tk::Tovi3ApduSelectMF(c);
    if (commands & 2) tk::Tovi3ApduGetSerial(out, 8, c);
    if (commands & 4) {
        std::vector<std::uint8_t> exact(64);
        tk::Tovi3ApduReadBinary(0, exact.data(), static_cast<std::uint16_t>(exact.size()), c);
    }
    if (commands & 8) {
        std::vector<std::uint8_t> exact(32);
        tk::Tovi3ApduReadRecord(1, exact.data(), static_cast<std::uint16_t>(exact.size()), c);
    }
    if (commands & 16) {
        std::vector<std::uint8_t> exact(2 * 16);
        if (tk::Tovi3ApduListFiles(16, exact.data(), &got, c) == 0x9000 && got > exact.size()) std::abort();
    }
    if (commands & 32) tk::Tovi3ApduGetChallenge(8, out, c);
    if (commands & 64) {
        if (tk::Tovi3ApduGetResponse(0x20, out, &got, c) == 0x9000 && got > sizeof out) std::abort();
    }
    if (commands & 128) {
        bool shortLayout = false;
        tk::Tovi3LayoutTest(&shortLayout, c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        pf::installProcessHidBus(std::make_shared<FakeBus>());
        pf::installProcessTokenDriver(std::make_shared<FakeDriver>());
        return true;
    }();
    (void)installed;
    static tk::CTovi2HProtocol* hid = new tk::CTovi2HProtocol;
    static tk::CTovi2Protocol* driver = new tk::CTovi2Protocol;
    if (size < 2) return 0;
    switch (data[0] & 3) {
    case 1:
        load(data + 2, size - 2, 65);
        tovi3(data[1]);
        break;
    case 2:
        loadCalls(data + 2, size - 2);
        tovi2(driver, data[1]);
        break;
    case 3:
        load(data + 2, size - 2, 65);
        tovi3Commands(data[1]);
        break;
    default:
        load(data + 2, size - 2, 9);
        tovi2(hid, data[1]);
        break;
    }
    return 0;
}
