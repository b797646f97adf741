// Fakes of the outside interfaces a login uses (mailbox, configuration
// handlers, clock, machine facts) and a login object with AES key slots, so
// that AuthProc runs a whole login in one test process.
#pragma once

#include <QCoreApplication>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/core/machine_id.h"
#include "client/core/session/auth_ports.h"
#include "client/core/session/message_io.h"
#include "client/core/settings/zone_records.h"
#include "crypto/vesk2_core.h"
#include "token/tests/aes_slot_login.h"

namespace corvan::client::testing {

class FakeMailbox : public ServiceMailbox {
public:
    int published = 999;
    bool updaterAvailable = true;
    std::array<std::uint8_t, kUpdaterBlockSize> updater{};
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent;
    std::deque<std::uint32_t> replies;  // commands of the replies, in order; empty: no reply

    int publishedEnginePort() override { return published; }
    bool sendToService(std::uint32_t command, std::span<const std::uint8_t> payload, int) override {
        sent.emplace_back(command, std::vector<std::uint8_t>(payload.begin(), payload.end()));
        return true;
    }
    bool receiveFromService(std::uint32_t& command, std::vector<std::uint8_t>& payload, int) override {
        command = 0;
        payload.clear();
        if (replies.empty()) return false;
        command = replies.front();
        replies.pop_front();
        return true;
    }
    std::span<std::uint8_t> updaterBlock() override {
        return updaterAvailable ? std::span<std::uint8_t>(updater) : std::span<std::uint8_t>();
    }
};

// Records which handler ran; each reads its payload so the stream stays in step.
class FakeConfigurator : public LoginConfigurator {
public:
    std::vector<std::int32_t> handled;
    std::vector<std::vector<std::uint8_t>> payloads;  // of each handled message, in order
    bool scriptsResult = true;
    std::pair<std::uint32_t, std::uint32_t> dns{0, 0};

    void readScriptOptions() override {}
    void runPreconnectScript() override {}
    bool handleDnsTable(myTcpSocket& s, const MessageHeader& h, bool&) override { return take(s, h); }
    // Set: the advanced policies' message right behind the policies is read
    // with them, as the real handler does.
    bool advancedBehindPolicies = false;
    bool handlePolicies(myTcpSocket& s, const MessageHeader& h, SessionInfo&) override {
        if (!take(s, h)) return false;
        if (!advancedBehindPolicies) return true;
        std::uint8_t head[8];
        int error = 0;
        if (s.receiveData(head, sizeof head, sizeof head, error) != static_cast<int>(sizeof head)) return false;
        const MessageHeader next = readHeader(head);
        return next.type == MsgAdvancedPolicies && take(s, next);
    }
    bool handleServerInfo(myTcpSocket& s, const MessageHeader& h, SessionInfo&, bool&) override { return take(s, h); }
    bool handleServerList(myTcpSocket& s, const MessageHeader& h, bool&) override { return take(s, h); }
    bool handleModernPolicies(myTcpSocket& s, SessionInfo&, int length) override {
        return take(s, MessageHeader{MsgModernPolicies, length + 8});
    }
    bool handleScripts(myTcpSocket& s, const MessageHeader& h) override { return take(s, h) && scriptsResult; }
    void setDnsServers(std::uint32_t a, std::uint32_t b) override { dns = {a, b}; }
    void restoreDns() override {}

private:
    bool take(myTcpSocket& s, const MessageHeader& h) {
        handled.push_back(h.type);
        ReceivedMessage m;
        int length = payloadLength(h);
        const bool ok =
            length >= 0 &&
            (length == 0 || s.receiveData(m.buffer.data(), static_cast<int>(m.buffer.size()), length, m.error) == length);
        payloads.emplace_back(m.buffer.begin(), m.buffer.begin() + (ok ? length : 0));
        return ok;
    }
};

// Sleeps nothing; counts them, and can act on the n-th one-millisecond poll.
class FakeClock : public LoginClock {
public:
    std::vector<std::chrono::milliseconds> sleeps;
    long shortSleeps = 0;
    std::function<void(long)> onShortSleep;
    // Each sleep moves the clock's own time on by what was asked times
    // `overshoot` (a loaded machine's sleeps last longer than asked).
    int overshoot = 1;
    std::chrono::steady_clock::time_point time{};
    std::chrono::steady_clock::time_point now() override { return time; }
    void sleep(std::chrono::milliseconds ms) override {
        time += ms * overshoot;
        if (ms.count() == 1) {
            ++shortSleeps;
            if (onShortSleep) onShortSleep(shortSleeps);
            return;
        }
        sleeps.push_back(ms);
    }
};

class FakeMachine : public MachineSources {
public:
    uint64_t totalMemoryBytes() override { return 8ull << 30; }
    std::optional<uint64_t> firstDiskBytes() override { return 256ull << 30; }
    std::optional<std::string> firstDiskSerial() override { return std::string("DISK-0001"); }
    std::vector<AdapterRecord> adapters() override { return {}; }
    std::optional<std::array<uint8_t, 6>> bestInterfaceMac() override {
        return std::array<uint8_t, 6>{0x02, 0, 0, 0, 0, 1};
    }
    std::array<uint8_t, kOsRecordSize> osVersionRecord() override { return {}; }
    bool is64BitSystem() override { return true; }
    std::string systemName(const std::string& which) override { return "sim-" + which; }
};

class NoCpuid : public CpuidSource {
public:
    bool cpuid(uint32_t, std::array<uint32_t, 4>&) override { return false; }
};

// A module whose key slots hold the two AES halves of the zone key (a Tovi2
// token) or whose key values 2 and 3 hold them (a User Security File).
class KeyedLogin : public token::testing::AesSlotLogin {
public:
    KeyedLogin(int kind, const std::array<std::uint8_t, 32>& key, int zone) : AesSlotLogin(kind), key_(key) {
        setSlotKey(2 * zone, key.data());
        setSlotKey(2 * zone + 1, key.data() + 16);
    }
    bool corruptKeyValues = false;
    int GetKV(int slot, std::uint8_t* out) override {
        if (corruptKeyValues || (slot != 2 && slot != 3)) return -1;
        std::memcpy(out, key_.data() + (slot == 2 ? 0 : 16), 16);
        return 0;
    }
    int GetModuleName(char* out) override {
        std::memcpy(out, "TESTMODULE-ABCDEFGHIJKLMNOPQRSTU", 32);
        return 0;
    }

private:
    std::array<std::uint8_t, 32> key_;
};

// A Tovi3 token's block steps as the simulated card runs them for the
// in-token block cipher: the Vesk2 block core in ECB under the slot's 32-byte
// key. The zone key sits in the zone's slot.
class Tovi3SlotLogin : public token::testing::AesSlotLogin {
public:
    Tovi3SlotLogin(const std::array<std::uint8_t, 32>& key, int zone) : AesSlotLogin(token::kKindTovi3), key_(key), slot_(zone) {}
    int EncryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override { return run(slot, in, out, len, true); }
    int DecryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override { return run(slot, in, out, len, false); }
    int GetModuleSerial(std::uint8_t* out) override {
        std::memset(out, 0x33, 6);
        return 0;
    }

private:
    int run(int slot, const std::uint8_t* in, std::uint8_t* out, int len, bool encrypt) {
        ++blockCalls;
        if (slot != slot_ || len <= 0 || len % 16 != 0) return 0x6A88;
        crypto::Vesk2Schedule* vs = nullptr;
        int rc = crypto::vesk2_alloc(&vs) == 0 && crypto::vesk2_set_key(vs, key_.data(), 32) == 0 ? 0 : 0x6F00;
        for (int off = 0; rc == 0 && off < len; off += 16)
            rc = (encrypt ? crypto::vesk2_encrypt_block(vs, in + off, out + off) : crypto::vesk2_decrypt_block(vs, in + off, out + off)) == 0 ? 0 : 0x6F00;
        crypto::vesk2_free(vs);
        return rc;
    }
    std::array<std::uint8_t, 32> key_;
    int slot_;
};

// One QCoreApplication for the process: queued signals need an event loop.
// An enabled zone-1 server entry for 127.0.0.1 with the given engine port
// (0: the module's).
inline settings::ServerEntry loopbackEntry(std::uint16_t enginePort = 0) {
    settings::ServerEntry e = settings::ServerEntry::fresh();
    e.bytes[0] = '1';
    e.bytes[settings::ServerEntry::kDisabledOffset] = 0;
    const std::uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(e.bytes.data() + settings::ServerEntry::kAddressOffset, address, 4);
    e.bytes[settings::ServerEntry::kPortOffset] = static_cast<std::uint8_t>(enginePort);
    e.bytes[settings::ServerEntry::kPortOffset + 1] = static_cast<std::uint8_t>(enginePort >> 8);
    return e;
}

inline QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "client_core_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
}

}  // namespace corvan::client::testing
