// The driver transport against simulated driver devices: device names and
// selection, the byte layout of protected requests (rebuilt here from the
// definitions with OpenSSL), the nonce chain, the simulator's refusals, the
// limits checked before sending, presence reports, and a LoginType session
// with the driver transport selected.
#include "token/tovi2/tovi2_driver.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>

#include "platform/token_driver.h"
#include "sim/tovi2_driver_device.h"
#include "token/memory_map.h"
#include "token/tests/login_type_scenario.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"

namespace corvan::token {
namespace {

using testing::blk;
using testing::Blk;
using testing::refAes;
using testing::u8;

Blk xorOf(const Blk& a, const Blk& b) {
    Blk r{};
    for (size_t i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return r;
}
Blk at(const std::vector<uint8_t>& v, size_t off) {
    Blk b{};
    if (off + 16 <= v.size()) std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(off), 16, b.begin());
    return b;
}
void put(std::vector<uint8_t>& v, size_t off, const Blk& b) {
    std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(off));
}
void putU32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[off + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

class Tovi2Driver : public testing::Tovi2Tokens {
protected:
    void SetUp() override {
        Tovi2Tokens::SetUp();
        platform::installProcessTokenDriver(platform::makeSimTokenDriver(socket_));
    }
    void TearDown() override {
        platform::installProcessTokenDriver(nullptr);
        Tovi2Tokens::TearDown();
    }

    std::string attachDriver(const std::string& name, uint8_t serialTail = 1) {
        sim::Tovi2DriverIdentity id;
        id.serial = {'D', '2', 0, 0, 0x42, serialTail};
        id.driverKey = driverKey();
        for (int i = 0; i < 4; ++i) id.sk[static_cast<size_t>(i)] = sk(i);
        id.userPin = testing::kUserPin;
        id.masterPin = testing::kMasterPin;
        sim::DeviceSpec spec;
        spec.model = "tovi2drv";
        spec.name = name;
        spec.serial = id.encode();
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        return path.value_or("");
    }
    static Blk driverKey() { return blk(testing::kDriverKeyHex); }
    std::vector<uint8_t> lastRequest(const std::string& name) {
        auto s = control().stats(name);
        return s ? s->lastCommand : std::vector<uint8_t>{};
    }
    uint32_t drvCounter(const std::string& name, sim::Tovi2DriverCounter c) {
        auto s = stats(name);
        return c < s.size() ? s[c] : 0xFFFFFFFF;
    }
    // The nonce of a protected request, recovered from its command token.
    static Blk nonceOf(const std::vector<uint8_t>& req, const Blk& sk1) {
        return refAes(xorOf(driverKey(), sk1), at(req, 1), false);
    }
    // The nonce of a PIN request.
    static Blk pinNonceOf(const std::vector<uint8_t>& req) { return refAes(driverKey(), at(req, 2), false); }

    // A transport of its own with the token at \\.\Tovi0 open and the keys of a verified master PIN.
    std::unique_ptr<CTovi2Protocol> openWithMasterPin() {
        auto t = std::make_unique<CTovi2Protocol>();
        EXPECT_EQ(t->SelectDevice(0), 0);
        EXPECT_EQ(t->RefreshKeySlotCounts(), 0);
        EXPECT_EQ(t->VerifyMasterPIN(16, u8(testing::kMasterPin)), 0);
        return t;
    }
};

TEST(Tovi2DriverNames, HexadecimalWithoutLeadingZeros) {
    EXPECT_EQ(Tovi2DriverDeviceName(0), "\\\\.\\Tovi0");
    EXPECT_EQ(Tovi2DriverDeviceName(10), "\\\\.\\Tovia");
    EXPECT_EQ(Tovi2DriverDeviceName(127), "\\\\.\\Tovi7f");
}

TEST(Tovi2DriverSystem, TheLinuxDriverFindsNoDevice) {
    platform::installProcessTokenDriver(platform::makeSystemTokenDriver());
    CTovi2Protocol t;
    EXPECT_EQ(t.GetModuleCount(), 0);
    EXPECT_EQ(t.SelectDevice(0), kT2DeviceNotConnected);
    EXPECT_EQ(t.CheckModulePresence(), kT2DeviceNotConnected);
    platform::installProcessTokenDriver(nullptr);
}

TEST_F(Tovi2Driver, CountsDevicesAndSelectsByOrderOfNumber) {
    attachDriver("\\\\.\\Tovia", 2);
    attachDriver("\\\\.\\Tovi3", 1);
    attachDriver("\\\\.\\Tovi80", 9);  // beyond the 128 names
    CTovi2Protocol t;
    EXPECT_EQ(t.GetModuleCount(), 2);
    EXPECT_EQ(t.CheckModulePresence(), 0);
    uint8_t serial[6];
    ASSERT_EQ(t.SelectDevice(1), 0);
    ASSERT_EQ(t.GetModuleSerial(serial), 0);
    EXPECT_EQ(serial[5], 2);  // \\.\Tovia
    ASSERT_EQ(t.SelectDevice(0), 0);
    ASSERT_EQ(t.GetModuleSerial(serial), 0);
    EXPECT_EQ(serial[5], 1);
    EXPECT_EQ(t.SelectDevice(2), kT2DeviceNotConnected);
    // The key slot counts come with bit 7 of their first byte set; it is not part of the count.
    int kv16 = 0, kv = 0;
    ASSERT_EQ(t.GetKeySlotCounts(&kv16, &kv), 0);
    EXPECT_EQ(kv16, 8);
    EXPECT_EQ(kv, 8);
}

// PIN requests: 18 bytes and one enciphered block per 16 PIN bytes, under
// N ^ driver key, with N = E(driver key, previous N).
TEST_F(Tovi2Driver, PinRequestsFollowTheLayoutAndAdvanceTheNonce) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    CTovi2Protocol t;
    ASSERT_EQ(t.SelectDevice(0), 0);
    struct Case {
        const char* pin;
        uint8_t command;
        int expect;
        size_t size;
    };
    const Case cases[] = {
        {"24681", 0x5B, 86, 34},              // wrong user PIN, five bytes: one block
        {"", 0x5B, 86, 18},                   // no PIN: no block
        {testing::kUserPin, 0x5B, 0, 34},     // the user PIN
        {testing::kMasterPin, 0xAD, 0, 34},   // sixteen bytes: one block
        {"master-pin-135790", 0xAD, 86, 50},  // seventeen: two blocks
    };
    Blk previous{};
    bool first = true;
    for (const Case& c : cases) {
        const uint8_t len = static_cast<uint8_t>(std::strlen(c.pin));
        const int rc =
            c.command == 0x5B ? t.VerifyUserPIN(len, u8(c.pin)) : t.VerifyMasterPIN(len, u8(c.pin));
        EXPECT_EQ(rc, c.expect) << c.pin;
        const std::vector<uint8_t> req = lastRequest(dev);
        ASSERT_EQ(req.size(), c.size) << c.pin;
        const Blk n = pinNonceOf(req);
        if (!first) {
            EXPECT_EQ(n, refAes(driverKey(), previous)) << c.pin;
        }
        first = false;
        previous = n;
        std::vector<uint8_t> expect(c.size, 0);
        expect[0] = c.command;
        expect[1] = len;
        put(expect, 2, refAes(driverKey(), n));
        for (size_t off = 0; off < c.size - 18; off += 16) {
            Blk b{};
            for (size_t i = 0; i < 16 && off + i < len; ++i) b[i] = static_cast<uint8_t>(c.pin[off + i]);
            put(expect, 18 + off, refAes(xorOf(n, driverKey()), b));
        }
        EXPECT_EQ(req, expect) << c.pin;
    }
    // The master PIN gave all four keys.
    Blk k[4];
    ASSERT_EQ(t.GetSessionKeys(k[0].data(), k[1].data(), k[2].data(), k[3].data()), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(k[i], sk(i)) << i;
    // A user PIN leaves SK4 zero.
    ASSERT_EQ(t.VerifyUserPIN(6, u8(testing::kUserPin)), 0);
    ASSERT_EQ(t.GetSessionKeys(k[0].data(), k[1].data(), k[2].data(), k[3].data()), 0);
    EXPECT_EQ(k[2], sk(2));
    EXPECT_EQ(k[3], Blk{});
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvLayoutErrors), 0u);
    // Closing wipes the keys.
    ASSERT_EQ(t.CloseDevice(), 0);
    ASSERT_EQ(t.GetSessionKeys(k[0].data(), k[1].data(), k[2].data(), k[3].data()), 0);
    EXPECT_EQ(k[0], Blk{});
}

TEST_F(Tovi2Driver, KeyedWriteOfTwentyBytesIs148BytesWithTwoDataBlocks) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    auto t = openWithMasterPin();
    const Blk pinNonce = pinNonceOf(lastRequest(dev));
    const Blk key = blk("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> data(20);
    std::iota(data.begin(), data.end(), 0xA0);
    ASSERT_EQ(t->WriteMemory(0x123, 20, data.data(), key.data()), 0);
    const std::vector<uint8_t> req = lastRequest(dev);
    ASSERT_EQ(req.size(), 148u);
    const Blk n = nonceOf(req, sk(0));
    EXPECT_EQ(n, refAes(driverKey(), pinNonce));  // one step after the PIN's nonce
    const Blk ck = xorOf(n, sk(0));
    std::vector<uint8_t> expect(148, 0);
    expect[0] = 0x40;
    put(expect, 1, refAes(xorOf(driverKey(), sk(0)), n));
    put(expect, 17, refAes(ck, sk(2)));
    putU32(expect, 33, 0x123);
    putU32(expect, 37, 20);
    put(expect, 49, refAes(ck, key));
    Blk d0{}, d1{};
    std::copy_n(data.begin(), 16, d0.begin());
    std::copy_n(data.begin() + 16, 4, d1.begin());
    put(expect, 65, refAes(ck, d0));
    put(expect, 81, refAes(ck, d1));
    EXPECT_EQ(req, expect);

    // Read back under the same key, and under another key other bytes.
    std::vector<uint8_t> back(20, 0);
    ASSERT_EQ(t->ReadMemory(0x123, 20, back.data(), key.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(lastRequest(dev).size(), 65u);
    const Blk other = blk("ffeeddccbbaa99887766554433221100");
    ASSERT_EQ(t->ReadMemory(0x123, 20, back.data(), other.data()), 0);
    EXPECT_NE(back, data);
    // Without a key: the plain space, authenticated by SK4.
    ASSERT_EQ(t->WriteMemory(7, 20, data.data(), nullptr), 0);
    const std::vector<uint8_t> plainReq = lastRequest(dev);
    ASSERT_EQ(plainReq.size(), 148u);
    EXPECT_EQ(plainReq[0], 0x50);
    EXPECT_EQ(refAes(xorOf(nonceOf(plainReq, sk(0)), sk(0)), at(plainReq, 17), false), sk(3));
    ASSERT_EQ(t->ReadMemory(7, 20, back.data(), nullptr), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvLayoutErrors), 0u);
}

TEST_F(Tovi2Driver, TheSameBlockTwiceTravelsDifferentlyAndGivesOneResult) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    auto t = openWithMasterPin();
    const Blk value = blk("2b7e151628aed2a6abf7158809cf4f3c");
    const Blk plain = blk("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_EQ(t->SetKV(0x70, 3, value.data()), 0);
    Blk a = plain, b = plain;
    ASSERT_EQ(t->EncryptBlock(0x71, 3, a.data()), 0);
    const std::vector<uint8_t> first = lastRequest(dev);
    ASSERT_EQ(t->EncryptBlock(0x71, 3, b.data()), 0);
    const std::vector<uint8_t> second = lastRequest(dev);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_NE(first, second);
    EXPECT_EQ(nonceOf(second, sk(0)), refAes(driverKey(), nonceOf(first, sk(0))));
    EXPECT_EQ(a, refAes(value, plain));
    EXPECT_EQ(b, a);
    ASSERT_EQ(t->DecryptBlock(3, b.data()), 0);
    EXPECT_EQ(b, plain);
    // The 16-slot keys and the caller's key.
    ASSERT_EQ(t->SetKV16(1, value.data()), 0);
    EXPECT_EQ(lastRequest(dev).size(), 128u);
    Blk c{};
    ASSERT_EQ(t->EncryptBlock16(1, plain.data(), c.data()), 0);
    EXPECT_EQ(c, refAes(value, plain));
    c = plain;
    ASSERT_EQ(t->EncryptBlockEx(value.data(), c.data()), 0);
    EXPECT_EQ(lastRequest(dev).size(), 65u);
    EXPECT_EQ(c, refAes(value, plain));
    ASSERT_EQ(t->DecryptBlockEx(value.data(), c.data()), 0);
    EXPECT_EQ(c, plain);
}

// The driver scheme has no check of its own: a wrong key is the token's
// refusal, which comes back as the error of the control call.
TEST_F(Tovi2Driver, TheTokenRefusesWrongKeysAndReplays) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    auto t = openWithMasterPin();
    const Blk bad = blk("deadbeefdeadbeefdeadbeefdeadbeef");
    uint8_t out[16];
    struct Case {
        const char* name;
        int which;  // the key replaced by a wrong one
        std::function<int()> op;
    };
    const Case cases[] = {
        {"SK1 of the command token", 0, [&] { return t->ReadMemory(0, 16, out, nullptr); }},
        {"SK2 of a read", 1, [&] { return t->ReadMemory(0, 16, out, nullptr); }},
        {"SK3 of a keyed write", 2, [&] { return t->WriteMemory(0, 16, out, bad.data()); }},
        {"SK4 of a plain write", 3, [&] { return t->WriteMemory(0, 16, out, nullptr); }},
        {"SK3 of SetKV in clear", 2, [&] { return t->SetKV(0x70, 0, bad.data()); }},
        {"SK1 of SetModuleState in clear", 0, [&] { return t->SetModuleState(1); }},
    };
    for (const Case& c : cases) {
        Blk k[4];
        for (int i = 0; i < 4; ++i) k[i] = sk(i);
        k[c.which] = bad;
        ASSERT_EQ(t->SetSessionKeys(k[0].data(), k[1].data(), k[2].data(), k[3].data()), 0);
        const uint32_t before = drvCounter(dev, sim::kT2DrvAuthFailures);
        EXPECT_EQ(c.op(), 5) << c.name;
        EXPECT_EQ(drvCounter(dev, sim::kT2DrvAuthFailures), before + 1) << c.name;
    }
    // A request sent again is refused: its nonce has been used.
    ASSERT_EQ(t->SetSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()), 0);
    ASSERT_EQ(t->ReadMemory(0, 16, out, nullptr), 0);
    const std::vector<uint8_t> req = lastRequest(dev);
    auto driver = platform::processTokenDriver();
    platform::DriverHandle h = platform::kNoDriverHandle;
    ASSERT_EQ(driver->open("\\\\.\\Tovi0", h), 0u);
    uint8_t reply[16];
    size_t got = 0;
    EXPECT_EQ(driver->control(h, 4, req, reply, got), 5u);
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvReplays), 1u);
    driver->close(h);
    // LoadSessionKeys stores the keys and proves SK1 and SK2 to the token.
    ASSERT_EQ(t->LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), nullptr), 0);
    EXPECT_EQ(lastRequest(dev).size(), 49u);
    EXPECT_EQ(t->LoadSessionKeys(bad.data(), sk(1).data(), sk(2).data(), nullptr), 5);
}

TEST_F(Tovi2Driver, LimitsAreCheckedBeforeAnythingIsSent) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    CTovi2Protocol closed;
    EXPECT_EQ(closed.LoadSessionKeys(sk(0).data(), sk(1).data(), sk(2).data(), sk(3).data()),
              kT2InvalidHandle);
    Blk k[4];
    ASSERT_EQ(closed.GetSessionKeys(k[0].data(), k[1].data(), k[2].data(), k[3].data()), 0);
    EXPECT_EQ(k[0], Blk{});  // nothing stored

    auto t = openWithMasterPin();
    std::vector<uint8_t> buf(1100, 0x5A);
    Blk b{};
    struct Case {
        const char* name;
        std::function<int()> op;
        int expect;
    };
    const Case cases[] = {
        {"read of 1025", [&] { return t->ReadMemory(0, 1025, buf.data(), b.data()); }, 87},
        {"plain write of 1025", [&] { return t->WriteMemory(0, 1025, buf.data(), nullptr); }, 87},
        {"negative length", [&] { return t->ReadFreeMemory(0, -1, buf.data()); }, 87},
        {"free write of 1025", [&] { return t->WriteFreeMemory(0, 1025, buf.data()); }, 87},
        {"clear-key read of 1025", [&] { return t->ReadMemory45(0, 1025, buf.data()); }, 87},
        {"PIN of 129", [&] { return t->VerifyUserPIN(129, buf.data()); }, 87},
        {"set PIN of 129", [&] { return t->SetMasterPIN(129, buf.data()); }, 87},
        {"SetKV slot 8", [&] { return t->SetKV(0x70, 8, b.data()); }, 12},
        {"EncryptBlock slot 8", [&] { return t->EncryptBlock(0x71, 8, b.data()); }, 12},
        {"SetKV16 slot 8", [&] { return t->SetKV16(8, b.data()); }, 12},
        {"HasSavedPIN", [&] { return t->HasSavedPIN(); }, 50},
        {"SetModuleName", [&] { return t->SetModuleName("x"); }, 50},
        {"SetModelFlag", [&] { return t->SetModelFlag(1); }, -1},
    };
    const std::vector<uint8_t> before = lastRequest(dev);
    const uint32_t commands = drvCounter(dev, sim::kT2DrvCommands);
    for (const Case& c : cases) EXPECT_EQ(c.op(), c.expect) << c.name;
    EXPECT_EQ(lastRequest(dev), before);
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvCommands), commands);
    // At the limit the commands go through.
    std::vector<uint8_t> big(1024);
    std::iota(big.begin(), big.end(), 0);
    ASSERT_EQ(t->WriteFreeMemory(0, 1024, big.data()), 0);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(t->ReadFreeMemory(0, 1024, back.data()), 0);
    EXPECT_EQ(back, big);
    ASSERT_EQ(t->WriteMemory44(16, 1024, b.data(), big.data()), 0);
    ASSERT_EQ(t->ReadMemory45(16, 1024, back.data()), 0);
    EXPECT_EQ(back, big);
}

struct Events {
    std::mutex mutex;
    std::multiset<int> seen;
    size_t count(int e) {
        std::lock_guard<std::mutex> g(mutex);
        return seen.count(e);
    }
};
void onNotify(int attached, void* context) {
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> g(e->mutex);
    e->seen.insert(attached);
}

TEST_F(Tovi2Driver, AFailedPresenceTestReportsTheDetachAndClosesTheToken) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    Events events;
    CTovi tovi(0);
    ASSERT_EQ(tovi.SetNotifyCallback(onNotify, &events), 0);
    ASSERT_TRUE(eventually([&] { return events.count(1) == 1; }));
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    uint8_t serial[6];
    ASSERT_EQ(tovi.GetModuleSerial(serial), 0);
    // The driver no longer knows the handle.
    ASSERT_TRUE(control().control(dev, sim::kT2DrvOptPresenceError, 6));
    ASSERT_TRUE(eventually([&] { return events.count(0) == 1; }));
    EXPECT_EQ(tovi.GetModuleSerial(serial), kT2InvalidHandle);
    EXPECT_GE(drvCounter(dev, sim::kT2DrvPresenceTests), 1u);
}

TEST_F(Tovi2Driver, APresenceTestThatLosesTheHandleClosesTheDevice) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    CTovi2Protocol t;
    ASSERT_EQ(t.SelectDevice(0), 0);
    ASSERT_EQ(t.CheckModulePresence(), 0);
    ASSERT_TRUE(control().detach(dev));
    EXPECT_EQ(t.CheckModulePresence(), kT2InvalidHandle);
    // Closed now: without a device the probe finds none.
    EXPECT_EQ(t.CheckModulePresence(), kT2DeviceNotConnected);
    uint8_t v = 0;
    EXPECT_EQ(t.GetModuleVersion(&v), kT2InvalidHandle);
}

TEST_F(Tovi2Driver, SelectProtocolClosesTheTokenOfTheTransportItLeaves) {
    attachDriver("\\\\.\\Tovi0");
    attachDriver("\\\\.\\Tovi1", 2);
    attachTovi2();
    CTovi tovi(1);
    EXPECT_EQ(tovi.GetModuleCount(), 1);  // the HID token
    ASSERT_EQ(tovi.SelectProtocol(0), 0);
    CToviBaseProtocol* driver = tovi.transport();
    EXPECT_EQ(driver->kindFlag, kT2KindDriver);
    EXPECT_EQ(tovi.GetModuleCount(), 2);
    ASSERT_EQ(tovi.OpenDevice(1), 0);
    ASSERT_EQ(tovi.VerifyUserPIN(u8(testing::kUserPin), 6), 0);
    ASSERT_EQ(tovi.SelectProtocol(1), 0);
    EXPECT_EQ(tovi.transport()->kindFlag, kT2KindHid);
    EXPECT_EQ(driver->kindFlag, kT2KindHid);
    // The driver token is closed and its keys are gone.
    uint8_t v = 0;
    EXPECT_EQ(driver->GetModuleVersion(&v), kT2InvalidHandle);
    Blk k[4];
    ASSERT_EQ(driver->GetSessionKeys(k[0].data(), k[1].data(), k[2].data(), k[3].data()), 0);
    EXPECT_EQ(k[0], Blk{});
    ASSERT_EQ(tovi.SelectProtocol(0), 0);
    uint8_t serial[6];
    EXPECT_EQ(tovi.GetModuleSerial(serial), kT2InvalidHandle);
}

// A session of the client through the login interface with the driver
// transport selected.
TEST_F(Tovi2Driver, LoginTypeScenario) {
    const std::string dev = attachDriver("\\\\.\\Tovi0");
    LoginTypeTovi2 login;
    LoginType& m = login;
    ASSERT_EQ(m.SelectProtocol(0), 0);
    EXPECT_EQ(m.GetModuleCount(), 1);
    ASSERT_EQ(m.OpenDevice(0), 0);
    uint8_t serial[6];
    ASSERT_EQ(m.GetModuleSerial(serial), 0);
    EXPECT_EQ(serial[0], 'D');
    EXPECT_EQ(m.VerifyUserPIN(u8("999999"), 6), 86);
    ASSERT_EQ(m.VerifyMasterPIN(u8(testing::kMasterPin), 16), 0);

    const testing::ScenarioArea areas[] = {
        {"server table", kMemServerTable, 320, 0},
        {"zone table", kMemZoneTable, 224, 1},
        {"EngineConfig", kMemEngineConfig, 192, 1},
        {"policies 0/2", 5150, 1409, 0},
        {"no-key start", 0, 16, 2},
        {"odd keyed", 4000, 37, 3},
    };
    const Blk key = blk("00112233445566778899aabbccddeeff");
    testing::checkAreasRoundTrip(m, areas, key.data());
    const Blk value = blk("2b7e151628aed2a6abf7158809cf4f3c");
    const Blk plain = blk("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_EQ(m.SetKV(2, value.data()), 0);
    Blk out{};
    ASSERT_EQ(m.EncryptBlock(2, plain.data(), out.data(), 16), 0);
    EXPECT_EQ(out, refAes(value, plain));
    ASSERT_EQ(m.DecryptBlock(2, out.data(), out.data(), 16), 0);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(m.SetKV16(1, value.data()), 0);
    ASSERT_EQ(m.EncryptBlock16(1, plain.data(), out.data()), 0);
    EXPECT_EQ(out, refAes(value, plain));
    EXPECT_EQ(m.SetModuleName("Tovi2 test"), 50);
    EXPECT_EQ(m.HasSavedPIN(), 50);
    uint8_t version = 0, i[4];
    ASSERT_EQ(m.GetModuleInfo(&version, &i[0], &i[1], &i[2], &i[3]), 0);
    EXPECT_EQ(version, 0x21);
    EXPECT_EQ(m.CheckModulePresence(), 0);
    ASSERT_EQ(m.CloseDevice(), 0);
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvLayoutErrors), 0u);
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvAuthFailures), 0u);
    EXPECT_EQ(drvCounter(dev, sim::kT2DrvPinRejects), 1u);
}

}  // namespace
}  // namespace corvan::token
