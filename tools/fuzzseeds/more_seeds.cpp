// Seeds of the targets that drive whole subsystems: configuration contents,
// the policy intake, the packet path, token answers and option files.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/core/settings/ini_option.h"
#include "client/core/tests/zone_test_support.h"
#include "common/engine_config.h"
#include "platform/hid_bus.h"
#include "service/spad/engine_policy.h"
#include "service/spad/modern_policy.h"
#include "sim/sim_device.h"
#include "sim/token_simulator.h"
#include "sim/tovi2_device.h"
#include "sim/tovi2_driver_device.h"
#include "sim/tovi3_card.h"
#include "platform/token_driver.h"
#include "testsupport/private_instance.h"
#include "token/tovi2/tovi2_driver.h"
#include "token/tovi2/tovi2_hid.h"
#include "token/tovi3/tovi3_apdu.h"
#include "token/tovi3/tovi3_hid.h"
#include "token/tovi3/tovi3_lib.h"
#include "token/tovi3/tovi3_sm.h"
#include "tools/fuzzseeds/seed_writers.h"

namespace corvan::fuzzseeds {

namespace {

namespace fs = std::filesystem;

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes withForm(std::uint8_t form, const Bytes& rest) {
    Bytes s = {form};
    append(s, rest);
    return s;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- configuration contents ------------------------------------------------------

void configContentSeeds(const Bytes& modernRecords) {
    const sim::ScriptedConfiguration c = sampleConfiguration();
    const char* target = "fuzz_config_contents";
    Bytes policies = {static_cast<std::uint8_t>(c.aliases.size())};
    append(policies, c.aliases);
    append(policies, c.specificPolicies);
    write(target, "policies", withForm(0x08, policies));
    write(target, "policies-old-server", withForm(0x18, policies));
    write(target, "modern-policies", withForm(0x09, modernRecords));
    write(target, "server-info", withForm(0x02, *c.serverInfo));
    write(target, "server-order", withForm(0x03, textBytes(*c.serverOrder + std::string(1, '\0'))));
    write(target, "dns-table", withForm(0x04, *c.dnsTable));
    write(target, "scripts", withForm(0x0D, *c.scripts));
    write(target, "access-rules", withForm(0x06, c.specificPolicies));
}

// ---- policy intake ---------------------------------------------------------------------

void intakeRecord(Bytes& to, std::uint8_t op, const Bytes& payload) {
    to.push_back(op);
    put16(to, static_cast<std::uint16_t>(payload.size()));
    append(to, payload);
}

void intakeSeeds(const Bytes& modernRecords) {
    const char* target = "fuzz_policy_intake";
    const std::uint32_t local = 0x0200000A, server = 0x010071CB, alias = 0x070064C6;

    Bytes simple = simpleRecord(alias, 0xFFFFFFFF, 6, 1000, 443, 443, algorithmWord());
    append(simple, simpleRecord(0x000010AC, 0x0000FFFF, 0, 2000, 0xFFFFFFFF, 0xFFFFFFFF, 0));
    Bytes s;
    intakeRecord(s, 7, sessionBlock(local, server, 101, {alias}));
    intakeRecord(s, 1, simple);
    Bytes owner;
    put32(owner, 101);
    intakeRecord(s, 6, owner);
    write(target, "session-simple-delete", s);

    s.clear();
    intakeRecord(s, 2, modernRecords);
    intakeRecord(s, 3, modernRecords);
    intakeRecord(s, 4, {});
    write(target, "modern-and-system", s);

    // One policy image: an outbound Forward rule for 172.16.0.0/16.
    service::EnginePolicy p;
    p.kind = service::kKindSO;
    p.owner = 101;
    p.source = local;
    p.sourceMask = 0xFFFFFFFF;
    p.destination = 0x000010AC;
    p.destinationMask = 0x0000FFFF;
    p.protocol = 6;
    p.destinationPortLow = htons(443);
    p.destinationPortHigh = htons(443);
    p.action = service::kActionForward;
    Bytes image(service::kPolicyImageSize);
    service::WritePolicyImage(p, std::span<std::uint8_t, service::kPolicyImageSize>(image.data(), image.size()));
    s.clear();
    intakeRecord(s, 0, image);
    write(target, "image", s);

    // Engine records as the converter makes them from the modern records.
    std::vector<policy::PolicyPublicStruct> records;
    for (std::size_t at = 0; at + policy::kPolicyRecordSize <= modernRecords.size(); at += policy::kPolicyRecordSize)
        records.push_back(policy::PolicyPublicStruct::fromBytes(
            std::span<const std::uint8_t, policy::kPolicyRecordSize>(modernRecords.data() + at, policy::kPolicyRecordSize)));
    std::vector<service::EnginePolicyRecord> converted;
    const std::uint32_t locals[] = {local};
    service::ConvertModernPolicies(converted, 1, records, locals);
    Bytes engineRecords;
    for (const auto& r : converted) engineRecords.insert(engineRecords.end(), r.bytes.begin(), r.bytes.end());
    s.clear();
    intakeRecord(s, 5, engineRecords);
    write(target, "engine-records", s);
    // The same records through the real restart, twice in a row.
    s.clear();
    intakeRecord(s, 8, engineRecords);
    intakeRecord(s, 8, engineRecords);
    write(target, "engine-records-restarted", s);
}

// ---- packet path ---------------------------------------------------------------------

// The marker that splits fuzz_tunnel_path's input into frames.
const Bytes kMark = {0xFE, 0xFF, 0xFE, 0xFF};

Bytes innerPacket(const Bytes& frame) { return Bytes(frame.begin() + 14, frame.end()); }

void tunnelSeeds() {
    const char* target = "fuzz_tunnel_path";
    const std::uint32_t local = 0x0200000A, peer = inet_addr("203.0.113.9"), lan = inet_addr("10.1.2.3");
    const Bytes fromPeer = innerPacket(udpFrame(peer, local, 5000, 53, 48));
    write(target, "sealed-udp", withForm(1, fromPeer));
    write(target, "sealed-udp-lzo", withForm(5, fromPeer));

    // An ICMP echo request from the peer, and one from the stack to it.
    Bytes echo = innerPacket(udpFrame(peer, local, 0, 0, 24, 1));
    echo[20] = 8;
    echo[21] = 0;
    echo[22] = echo[23] = 0;
    const std::uint16_t sum = service::InternetChecksum(echo.data() + 20, echo.size() - 20);
    echo[22] = static_cast<std::uint8_t>(sum >> 8);
    echo[23] = static_cast<std::uint8_t>(sum);
    write(target, "sealed-icmp-echo", withForm(1, echo));

    // The two fragments of one packet from the peer, in one input.
    Bytes whole = innerPacket(udpFrame(peer, local, 5000, 53, 64));
    Bytes first(whole.begin(), whole.begin() + 20 + 40), second(whole.begin(), whole.begin() + 20);
    second.insert(second.end(), whole.begin() + 60, whole.end());
    auto header = [](Bytes& part, std::uint16_t fragment) {
        part[2] = static_cast<std::uint8_t>(part.size() >> 8);
        part[3] = static_cast<std::uint8_t>(part.size());
        part[6] = static_cast<std::uint8_t>(fragment >> 8);
        part[7] = static_cast<std::uint8_t>(fragment);
        part[10] = part[11] = 0;
        const std::uint16_t c = service::InternetChecksum(part.data(), 20);
        part[10] = static_cast<std::uint8_t>(c >> 8);
        part[11] = static_cast<std::uint8_t>(c);
    };
    header(first, 0x2000);
    header(second, 40 / 8);
    Bytes fragments = withForm(1, first);
    append(fragments, kMark);
    append(fragments, withForm(1, second));
    write(target, "sealed-fragments", fragments);

    // Clear traffic: from the LAN (forwarded), from the peer (refused), and
    // from the stack towards the peer (sealed on the way out).
    write(target, "clear-lan", withForm(0, udpFrame(lan, local, 1234, 80, 32)));
    write(target, "clear-peer", withForm(0, udpFrame(peer, local, 1234, 80, 32)));
    write(target, "stack-to-peer", withForm(2, udpFrame(local, peer, 40000, 443, 200)));
    // A tunnel-looking datagram to the engine's port with a forged MAC.
    Bytes forged = udpFrame(peer, local, 4500, 4500, 60);
    forged[42] = 1;
    forged[46] = 0x86;
    forged[47] = 0x03;
    write(target, "clear-forged-tunnel", withForm(0, forged));
}

// ---- option texts --------------------------------------------------------------------

void optionSeeds(const fs::path& root) {
    const char* target = "fuzz_option_texts";
    write(target, "corvan-conf", withForm(0, textBytes(readText(root / "etc/corvan.conf"))));
    write(target, "log-filter",
          withForm(1, textBytes("JUST_PACKET_EVENTS\nLOGFILTER IN 10.0.0.2 0 6 0 443\nLOGFILTER any 0 203.0.113.9 17 "
                                "53 0\n# comment line\n")));
    common::EngineConfig config;
    config.setPort(4500);
    config.setU32At(common::EngineConfig::kPatServersOffset, 0xC0000201);
    write(target, "engine-config", withForm(2, Bytes(config.data(), config.data() + config.size())));
}

// ---- token answers -------------------------------------------------------------------

// A bus whose one device is a simulator model; every input report the
// model gives is kept, in order.
class RecordingDevice final : public platform::HidDevice {
public:
    RecordingDevice(sim::SimDevice& model, std::size_t length, Bytes& transcript)
        : model_(model), length_(length), transcript_(transcript) {}
    std::size_t inputReportLength() const override { return length_; }
    std::size_t outputReportLength() const override { return length_; }
    platform::HidStatus write(std::span<const std::uint8_t> report, int) override {
        std::vector<std::vector<std::uint8_t>> inputs;
        model_.onOutputReport(report, inputs);
        for (auto& i : inputs) queue_.push_back(std::move(i));
        return platform::HidStatus::Ok;
    }
    platform::HidStatus read(std::span<std::uint8_t> buffer, std::size_t& got, int) override {
        got = 0;
        if (queue_.empty()) return platform::HidStatus::Timeout;
        std::vector<std::uint8_t> report = std::move(queue_.front());
        queue_.pop_front();
        report.resize(length_, 0);
        got = std::min(buffer.size(), report.size());
        std::memcpy(buffer.data(), report.data(), got);
        transcript_.insert(transcript_.end(), report.begin(), report.end());
        return platform::HidStatus::Ok;
    }
    platform::HidStatus purge() override { return platform::HidStatus::Ok; }

private:
    sim::SimDevice& model_;
    std::size_t length_;
    Bytes& transcript_;
    std::deque<std::vector<std::uint8_t>> queue_;
};

// Arrivals and removals: none.
class QuietMonitor final : public platform::HidMonitor {
public:
    platform::HidStatus next(platform::HidEvent&, int timeoutMs) override {
        std::unique_lock g(lock_);
        const auto limit = std::chrono::milliseconds(timeoutMs < 0 ? 1000 : std::min(timeoutMs, 1000));
        if (wake_.wait_for(g, limit, [this] { return interrupted_; })) {
            interrupted_ = false;
            return platform::HidStatus::Interrupted;
        }
        return platform::HidStatus::Timeout;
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

// One device of the given kind ("fuzz-tovi2", 9-byte reports, or
// "fuzz-tovi3", 65-byte reports) over the model.
class RecordingBus final : public platform::HidBus {
public:
    RecordingBus(sim::SimDevice& model, Bytes& transcript, bool tovi3 = false)
        : model_(model), transcript_(transcript), tovi3_(tovi3) {}
    platform::HidStatus enumerate(std::vector<platform::HidDeviceInfo>& devices) override {
        if (tovi3_)
            devices = {{"fuzz-tovi3", token::kTovi3VendorId, token::kTovi3ProductId, 0x0100, "fuzz-2"}};
        else
            devices = {{"fuzz-tovi2", token::kTovi2VendorId, token::kTovi2ProductId, 0x0101, "fuzz-1"}};
        return platform::HidStatus::Ok;
    }
    platform::HidStatus open(const std::string&, std::unique_ptr<platform::HidDevice>& device) override {
        device = std::make_unique<RecordingDevice>(model_, tovi3_ ? 65 : 9, transcript_);
        return platform::HidStatus::Ok;
    }
    platform::HidStatus monitor(std::unique_ptr<platform::HidMonitor>& monitor) override {
        monitor = std::make_unique<QuietMonitor>();
        return platform::HidStatus::Ok;
    }

private:
    sim::SimDevice& model_;
    Bytes& transcript_;
    bool tovi3_;
};

// The commands fuzz_token_answers runs on a Tovi2 transport for the selector 0xFF.
void tovi2Commands(token::CToviBaseProtocol& protocol) {
    if (protocol.SelectDevice(0) != 0) throw std::runtime_error("tovi2 select");
    std::uint8_t version[8] = {}, serial[6] = {}, i1[16] = {}, i2[16] = {}, i3[16] = {}, i4[16] = {}, state = 0;
    int a = 0, b = 0, c = 0;
    protocol.GetModuleVersion(version);
    protocol.GetModuleSerial(serial);
    protocol.GetMemoryInfo(&a, &b, &c);
    protocol.GetModuleInfo(i1, i2, i3, i4);
    protocol.GetKeySlotCounts(&a, &b);
    protocol.GetModuleState(&state);
    protocol.RefreshKeySlotCounts();
    for (int length : {1, 8, 13, 64}) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
        protocol.ReadFreeMemory(688, length, out.data());
    }
    protocol.CloseDevice();
}

// A driver whose one device is a simulator model; every answer is kept as
// fuzz_token_answers reads it: status byte, length byte, bytes.
class RecordingDriver final : public platform::TokenDriver {
public:
    RecordingDriver(sim::SimDevice& model, Bytes& transcript) : model_(model), transcript_(transcript) {}
    std::uint32_t open(const std::string& name, platform::DriverHandle& handle) override {
        if (name != token::Tovi2DriverDeviceName(0)) return 2;
        handle = 1;
        return 0;
    }
    std::uint32_t control(platform::DriverHandle, std::uint32_t code, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out, std::size_t& returned) override {
        std::vector<std::uint8_t> answer;
        const std::uint32_t status = model_.ioControl(code, in, answer, out.size());
        returned = std::min(answer.size(), out.size());
        std::memcpy(out.data(), answer.data(), returned);
        transcript_.push_back(static_cast<std::uint8_t>(status > 255 ? 255 : status));
        transcript_.push_back(static_cast<std::uint8_t>(returned));
        transcript_.insert(transcript_.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(returned));
        return status;
    }
    void close(platform::DriverHandle) override {}

private:
    sim::SimDevice& model_;
    Bytes& transcript_;
};

void tokenSeeds() {
    const char* target = "fuzz_token_answers";
    {
        sim::DeviceSpec spec;
        spec.model = "tovi2";
        spec.vendorId = token::kTovi2VendorId;
        spec.productId = token::kTovi2ProductId;
        spec.releaseNumber = 0x0101;
        spec.inputLength = 9;
        spec.outputLength = 9;
        auto model = sim::makeTovi2DeviceModel(spec);
        if (!model) throw std::runtime_error("no tovi2 model");
        Bytes transcript;
        platform::installProcessHidBus(std::make_shared<RecordingBus>(*model, transcript));
        {
            token::CTovi2HProtocol protocol;
            tovi2Commands(protocol);
        }
        Bytes seed = {0, 0xFF};
        append(seed, transcript);
        write(target, "tovi2-commands", seed);
    }
    {
        sim::DeviceSpec spec;
        spec.inputLength = 65;
        spec.outputLength = 65;
        spec.serial = {1, 2, 3, 4, 5, 6, 7, 8};
        auto model = sim::makeDeviceModel(spec);
        if (!model) throw std::runtime_error("no tovi3 model");
        Bytes transcript;
        token::Tovi3HidDevice device;
        device.inputReportLength = 65;
        device.outputReportLength = 65;
        device.sessionNumber = 0x01020304;
        device.handle = std::make_unique<RecordingDevice>(*model, 65, transcript);
        // The exchanges fuzz_token_answers runs for the selector 0x80.
        const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        for (int i = 0; i < 4; ++i) {
            std::vector<std::uint8_t> answer(258);
            std::uint16_t answerLength = 0;
            token::Tovi3HidExchange(&device, select, sizeof select, answer.data(), answer.size(), &answerLength);
            token::Tovi3HidProbe(&device);
        }
        Bytes seed = {1, 0x80};
        append(seed, transcript);
        write(target, "tovi3-exchanges", seed);
    }
    {
        // The commands fuzz_token_answers runs through the Tovi3 library for
        // the selector 0xFF, on a context bound to the token.
        sim::DeviceSpec spec;
        spec.inputLength = 65;
        spec.outputLength = 65;
        // A card that takes plain data commands, so the answers recorded are
        // the data itself rather than refusals.
        sim::Tovi3CardProfile profile;
        profile.serial = {1, 2, 3, 4, 5, 6, 7, 8};
        profile.requireSm = false;
        spec.serial = profile.encode();
        auto model = sim::makeDeviceModel(spec);
        if (!model) throw std::runtime_error("no tovi3 model");
        Bytes transcript;
        platform::installProcessHidBus(std::make_shared<RecordingBus>(*model, transcript, true));
        const fs::path folder = fs::temp_directory_path() / ("corvan-fuzz-seed-run-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", folder.c_str());
        token::Tovi3Context* c = nullptr;
        if (token::Tovi3LibInit() != token::kTovi3Ok || token::Tovi3CreateContext(&c) != token::kTovi3Ok ||
            token::Tovi3AttachContext(0, c) != token::kTovi3Ok)
            throw std::runtime_error("tovi3 library");
        // A label, so the master file's control parameters carry a name for
        // the label walk to find (before the transcript the fuzzer replays).
        static const std::uint8_t kLabel[] = {'C', 0, 'o', 0, 'r', 0, 'v', 0, 'a', 0, 'n', 0};
        if (const auto st = token::Tovi3ApduSetLabel(kLabel, sizeof kLabel, c); st != 0x9000)
            throw std::runtime_error("the simulated card took no label: status " + std::to_string(st));
        transcript.clear();
        std::uint8_t out[512];
        std::size_t got = 0;
        token::Tovi3ApduSelectMF(c);
        token::Tovi3ApduGetSerial(out, 8, c);
        std::vector<std::uint8_t> binary(64), record(32), files(32);
        token::Tovi3ApduReadBinary(0, binary.data(), static_cast<std::uint16_t>(binary.size()), c);
        token::Tovi3ApduReadRecord(1, record.data(), static_cast<std::uint16_t>(record.size()), c);
        token::Tovi3ApduListFiles(16, files.data(), &got, c);
        token::Tovi3ApduGetChallenge(8, out, c);
        if (token::Tovi3ApduGetResponse(0x20, out, &got, c) == 0x9000 && got > 0) {
            // The control parameters the select left, as the label walk reads them.
            Bytes fcp = {16};
            fcp.insert(fcp.end(), out, out + got);
            write("fuzz_fcp_label", "select-response", fcp);
        }
        bool shortLayout = false;
        token::Tovi3LayoutTest(&shortLayout, c);
        Bytes seed = {3, 0xFF};
        append(seed, transcript);
        write(target, "tovi3-library-commands", seed);
        token::Tovi3DetachContext(c);
        token::Tovi3FreeContext(c);
        token::Tovi3LibRelease();
        fs::remove_all(folder);
    }
    platform::installProcessHidBus(nullptr);
    {
        sim::DeviceSpec spec;
        spec.model = "tovi2drv";
        spec.name = token::Tovi2DriverDeviceName(0);
        auto model = sim::makeTovi2DriverModel(spec);
        if (!model) throw std::runtime_error("no tovi2 driver model");
        Bytes transcript;
        platform::installProcessTokenDriver(std::make_shared<RecordingDriver>(*model, transcript));
        {
            token::CTovi2Protocol protocol;
            tovi2Commands(protocol);
        }
        platform::installProcessTokenDriver(nullptr);
        Bytes seed = {2, 0xFF};
        append(seed, transcript);
        write(target, "tovi2-driver-commands", seed);
    }
}

// ---- zone tables -------------------------------------------------------------

void zoneSeeds() {
    using namespace client::settings::testing_support;
    Bytes seed = zoneTable({zone(1, "Office", 150, 0x01), zone(3, "Branch", 205, 0x80)});
    append(seed, serverTable({server('1', "10.0.0.1", 4500), server('1', "10.0.0.9"), server('3', "192.0.2.7", 0, 1)}));
    seed.push_back(1);  // the zone asked for
    seed.push_back(0);  // a Tovi2 token
    write("fuzz_zone_read", "two-zones", seed);
    seed.back() = 1;  // a User Security File
    write("fuzz_zone_read", "two-zones-usf", seed);
}

// Responses the simulated card protects on a channel, one per algorithm, with
// the session keys the fuzz target gives its channel. The host's unwrap must
// give back what the card put in, or the seed would stop at the first check.
void secureMessagingSeeds() {
    static const std::uint8_t kAlgorithms[] = {20, 36, 52, 53, 54, 68};  // the target's order
    std::array<std::uint8_t, 32> cardKey{};
    token::Tovi3ChannelState state;
    for (size_t i = 0; i < sizeof state.sessionKeys; ++i) state.sessionKeys[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::copy(state.sessionKeys, state.sessionKeys + cardKey.size(), cardKey.begin());
    const Bytes inner = {0x62, 0x08, 0x84, 0x06, 'C', 0, 'r', 0, 'v', 0, 0x90, 0x00};
    for (std::uint8_t index = 0; index < sizeof kAlgorithms; ++index) {
        const Bytes wrapped = sim::Tovi3Card::protectResponse(kAlgorithms[index], cardKey, 7, inner);
        state.algorithmId = kAlgorithms[index];
        Bytes unwrapped;
        if (wrapped.empty() || token::Tovi3UnwrapWith(state, wrapped, unwrapped) != token::kTovi3Ok ||
            unwrapped != inner)
            throw std::runtime_error("the card's protected response does not unwrap for algorithm " +
                                     std::to_string(kAlgorithms[index]));
        Bytes seed = {index};
        append(seed, wrapped);
        write("fuzz_sm_unwrap", "algorithm-" + std::to_string(kAlgorithms[index]), seed);
    }
}

// ---- client options ------------------------------------------------------------

void iniOptionSeeds() {
    const fs::path folder = fs::temp_directory_path() / ("corvan-fuzz-seed-ini-" + std::to_string(::getpid()));
    fs::create_directories(folder / "run");
    const corvan::testing::ScopedEnv runtime("CORVAN_RUNTIME_DIR", (folder / "run").c_str());
    const std::string path = (folder / "options.ini").string();
    {
        client::settings::IniOption store(path);
        store.setValue("ClientOptions//Scripts//", "PreconnectPath", "/usr/local/bin/pre-vpn");
        store.setBoolValue("ClientOptions//Scripts//", "PreconnectEnabled", true);
        store.setLongValue("ClientOptions//Scripts//", "PreconnectTimeout", 30);
        store.setDoubleValue("Window", "Ratio", 1.25);
        store.setValue("Window", "Key", "main");
    }
    write("fuzz_ini_option", "options", textBytes(readText(path)));
    fs::remove_all(folder);
}

}  // namespace

void moreSeeds(const fs::path& root) {
    const Bytes modern = policyRecords(readText(root / "policy/tests/data/ini_full.ini"));
    configContentSeeds(modern);
    intakeSeeds(modern);
    tunnelSeeds();
    optionSeeds(root);
    tokenSeeds();
    secureMessagingSeeds();
    zoneSeeds();
    iniOptionSeeds();
}

}  // namespace corvan::fuzzseeds
