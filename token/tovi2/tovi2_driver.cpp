#include "crypto/grandom.h"
#include "platform/byte_order.h"
#include "token/tovi2/tovi2_driver.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/secure_buffer.h"
#include "token/tovi2/tovi2_settings.h"

namespace corvan::token {

namespace {

using platform::DriverHandle;
using platform::kNoDriverHandle;


// A request buffer that is wiped when it goes: it carries keys and PINs.
struct Request {
    std::vector<uint8_t> bytes;
    explicit Request(size_t n) : bytes(n, 0) {}
    ~Request() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    uint8_t* at(size_t off) { return bytes.data() + off; }
};

bool driverKey(Tovi2Block& key) {
    std::optional<Tovi2Settings> s = Tovi2CurrentSettings();
    if (!s) return false;
    key = s->driverKey;
    return true;
}

void xorInto(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

size_t roundUp16(size_t n) {
    return (n + 15) / 16 * 16;
}

// Enciphers (or deciphers) `n` bytes, a whole number of blocks, in place.
void blocks(const uint8_t* key, uint8_t* p, size_t n, bool decrypt) {
    for (size_t off = 0; off + 16 <= n; off += 16) {
        if (decrypt)
            Tovi2AesDecrypt(key, p + off, p + off);
        else
            Tovi2AesEncrypt(key, p + off, p + off);
    }
}

bool badMemoryLength(int len) {
    return len < 0 || len > kTovi2DriverMaxMemory;
}

}  // namespace

std::string Tovi2DriverDeviceName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\Tovi%x", static_cast<unsigned>(number));
    return name;
}

CTovi2Protocol::CTovi2Protocol() {
    // The nonce starts from the process's random generator; when that cannot
    // give it yet, the first command tries again.
    std::lock_guard<std::mutex> g(keyMutex_);
    nonceReady_ = crypto::GRandomGenerator::tryGenerate(nonce_, sizeof nonce_);
}

CTovi2Protocol::~CTovi2Protocol() {
    presence_.stop();
    CloseDevice();
    std::lock_guard<std::mutex> g(keyMutex_);
    OPENSSL_cleanse(nonce_, sizeof nonce_);
}

// ---- Calls ----------------------------------------------------------------------------

CTovi2Protocol::Device CTovi2Protocol::device() const {
    std::lock_guard<std::mutex> g(mutex_);
    return device_;
}

int CTovi2Protocol::callOn(const Device& d, const std::vector<uint8_t>& request, uint8_t* reply,
                           size_t replyRoom, size_t* returned) {
    if (returned) *returned = 0;
    if (!d.driver || d.handle == kNoDriverHandle) return kT2InvalidHandle;
    size_t got = 0;
    uint32_t rc = d.driver->control(d.handle, kTovi2DriverControlCode, request,
                                    std::span<uint8_t>(reply, replyRoom), got);
    if (returned) *returned = got;
    return static_cast<int>(rc);
}

int CTovi2Protocol::call(const std::vector<uint8_t>& request, uint8_t* reply, size_t replyRoom,
                         size_t* returned) {
    return callOn(device(), request, reply, replyRoom, returned);
}

int CTovi2Protocol::protect(std::vector<uint8_t>& request, int answerKey, Tovi2Block& ck) {
    Tovi2Block b;
    platform::ScopedWipe wipeB(b.data(), b.size());
    if (!driverKey(b)) return kT2NotReady;
    uint8_t n[16], sk1[16], answer[16];
    platform::ScopedWipe w1(n, 16), w2(sk1, 16), w3(answer, 16);
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        if (!nonceReady_ && !(nonceReady_ = crypto::GRandomGenerator::tryGenerate(nonce_, sizeof nonce_))) return kT2NotReady;
        Tovi2AesEncrypt(b.data(), nonce_, nonce_);
        std::memcpy(n, nonce_, 16);
        std::memcpy(sk1, sk_[0], 16);
        std::memcpy(answer, sk_[answerKey], 16);
    }
    uint8_t tokenKey[16];
    platform::ScopedWipe w4(tokenKey, 16);
    xorInto(tokenKey, b.data(), sk1);
    Tovi2AesEncrypt(tokenKey, n, request.data() + 1);
    xorInto(ck.data(), n, sk1);
    Tovi2AesEncrypt(ck.data(), answer, request.data() + 17);
    return kT2Ok;
}

// ---- Devices --------------------------------------------------------------------------

int CTovi2Protocol::countDevices() {
    std::shared_ptr<platform::TokenDriver> driver = platform::processTokenDriver();
    if (!driver) return 0;
    int count = 0;
    for (int n = 0; n < kTovi2DriverDeviceNames; ++n) {
        DriverHandle h = kNoDriverHandle;
        if (driver->open(Tovi2DriverDeviceName(n), h) != platform::kDrvOk) continue;
        driver->close(h);
        ++count;
    }
    return count;
}

int CTovi2Protocol::GetModuleCount() {
    return countDevices();
}

int CTovi2Protocol::SelectDevice(int index) {
    std::shared_ptr<platform::TokenDriver> driver = platform::processTokenDriver();
    if (!driver || index < 0) return kT2DeviceNotConnected;
    int number = 0;
    for (int n = 0; n < kTovi2DriverDeviceNames; ++n) {
        DriverHandle h = kNoDriverHandle;
        if (driver->open(Tovi2DriverDeviceName(n), h) != platform::kDrvOk) continue;
        if (number++ != index) {
            driver->close(h);
            continue;
        }
        std::lock_guard<std::mutex> g(mutex_);
        closeLocked();
        device_ = Device{driver, h};
        presence_.resume([this] { presenceLoop(); });
        return kT2Ok;
    }
    return kT2DeviceNotConnected;
}

void CTovi2Protocol::closeLocked() {
    if (device_.driver && device_.handle != kNoDriverHandle) device_.driver->close(device_.handle);
    device_ = Device{};
}

int CTovi2Protocol::CloseDevice() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        closeLocked();
    }
    std::lock_guard<std::mutex> g(keyMutex_);
    OPENSSL_cleanse(sk_, sizeof sk_);
    return kT2Ok;
}

int CTovi2Protocol::PresenceTest() {
    Device d = device();
    Request req(32);
    req.bytes[0] = kT2DrvPresence;
    int rc = callOn(d, req.bytes, nullptr, 0, nullptr);
    if (rc == kT2InvalidHandle) {
        // Only the handle that failed is closed: a token selected meanwhile stays.
        bool same;
        {
            std::lock_guard<std::mutex> g(mutex_);
            same = device_.handle == d.handle && device_.driver == d.driver;
        }
        if (same) CloseDevice();
    }
    return rc;
}

int CTovi2Protocol::CheckModulePresence() {
    if (device().handle != kNoDriverHandle) return PresenceTest();
    std::shared_ptr<platform::TokenDriver> driver = platform::processTokenDriver();
    if (!driver) return kT2DeviceNotConnected;
    for (int n = 0; n < kTovi2DriverDeviceNames; ++n) {
        DriverHandle h = kNoDriverHandle;
        if (driver->open(Tovi2DriverDeviceName(n), h) != platform::kDrvOk) continue;
        driver->close(h);
        return kT2Ok;
    }
    return kT2DeviceNotConnected;
}

// ---- Keys -----------------------------------------------------------------------------

int CTovi2Protocol::GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) {
    std::lock_guard<std::mutex> g(keyMutex_);
    std::memcpy(sk1, sk_[0], 16);
    std::memcpy(sk2, sk_[1], 16);
    std::memcpy(sk3, sk_[2], 16);
    std::memcpy(sk4, sk_[3], 16);
    return kT2Ok;
}

int CTovi2Protocol::SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                   const uint8_t* sk4) {
    std::lock_guard<std::mutex> g(keyMutex_);
    std::memcpy(sk_[0], sk1, 16);
    std::memcpy(sk_[1], sk2, 16);
    std::memcpy(sk_[2], sk3, 16);
    std::memcpy(sk_[3], sk4, 16);
    return kT2Ok;
}

int CTovi2Protocol::LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                    const uint8_t* sk4) {
    Device d = device();
    if (d.handle == kNoDriverHandle) return kT2InvalidHandle;
    Tovi2Block b;
    platform::ScopedWipe wipeB(b.data(), b.size());
    if (!driverKey(b)) return kT2NotReady;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(sk_[0], sk1, 16);
        std::memcpy(sk_[1], sk2, 16);
        std::memcpy(sk_[2], sk3, 16);
        if (sk4) std::memcpy(sk_[3], sk4, 16);
    }
    Request req(49);
    req.bytes[0] = kT2DrvLoadSessionKeys;
    const uint8_t zero[16] = {};
    Tovi2AesEncrypt(b.data(), zero, req.at(1));
    Tovi2AesEncrypt(b.data(), sk1, req.at(17));
    Tovi2AesEncrypt(b.data(), sk2, req.at(33));
    return callOn(d, req.bytes, nullptr, 0, nullptr);
}

int CTovi2Protocol::verifyPin(uint8_t command, uint8_t len, const uint8_t* pin, int keys) {
    if (len > kTovi2DriverMaxPin) return kT2InvalidParameter;
    Tovi2Block b;
    platform::ScopedWipe wipeB(b.data(), b.size());
    if (!driverKey(b)) return kT2NotReady;
    const size_t padded = roundUp16(len);
    Request req(18 + padded);
    req.bytes[0] = command;
    req.bytes[1] = len;
    if (len) std::memcpy(req.at(18), pin, len);
    uint8_t k[16];
    platform::ScopedWipe wipeK(k, sizeof k);
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        if (!nonceReady_ && !(nonceReady_ = crypto::GRandomGenerator::tryGenerate(nonce_, sizeof nonce_))) return kT2NotReady;
        Tovi2AesEncrypt(b.data(), nonce_, nonce_);
        Tovi2AesEncrypt(b.data(), nonce_, req.at(2));
        xorInto(k, nonce_, b.data());
    }
    blocks(k, req.at(18), padded, false);
    uint8_t reply[64] = {};
    platform::ScopedWipe wipeR(reply, sizeof reply);
    const size_t want = static_cast<size_t>(16 * keys);
    int rc = call(req.bytes, reply, want);
    if (rc) return rc;
    blocks(k, reply, want, true);
    std::lock_guard<std::mutex> g(keyMutex_);
    for (int i = 0; i < 4; ++i) {
        if (i < keys)
            std::memcpy(sk_[i], reply + 16 * i, 16);
        else
            std::memset(sk_[i], 0, 16);
    }
    return kT2Ok;
}

int CTovi2Protocol::VerifyUserPIN(uint8_t len, const uint8_t* pin) {
    return verifyPin(kT2DrvUserPin, len, pin, 3);
}
int CTovi2Protocol::VerifyMasterPIN(uint8_t len, const uint8_t* pin) {
    return verifyPin(kT2DrvMasterPin, len, pin, 4);
}

int CTovi2Protocol::SetUserPIN(uint8_t len, const uint8_t* pin) {
    if (len > kTovi2DriverMaxPin) return kT2InvalidParameter;
    Request req(static_cast<size_t>(len) + 50);
    req.bytes[0] = kT2DrvSetUserPin;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(req.at(1), sk_, 48);
    }
    req.bytes[49] = len;
    if (len) std::memcpy(req.at(50), pin, len);
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::SetMasterPIN(uint8_t len, const uint8_t* pin) {
    if (len > kTovi2DriverMaxPin) return kT2InvalidParameter;
    Request req(static_cast<size_t>(len) + 66);
    req.bytes[0] = kT2DrvSetMasterPin;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(req.at(1), sk_, 64);
    }
    req.bytes[65] = len;
    if (len) std::memcpy(req.at(66), pin, len);
    return call(req.bytes, nullptr, 0);
}

// ---- Memory ---------------------------------------------------------------------------

int CTovi2Protocol::WriteMemory(int address, int len, const uint8_t* data, const uint8_t* key) {
    if (badMemoryLength(len)) return kT2InvalidParameter;
    const bool keyed = key != nullptr;
    Request req(static_cast<size_t>(len) + 128);
    req.bytes[0] = keyed ? kT2DrvWriteKeyed : kT2DrvWritePlain;
    Tovi2Block ck;
    platform::ScopedWipe wipeCk(ck.data(), ck.size());
    if (int rc = protect(req.bytes, keyed ? 2 : 3, ck)) return rc;
    platform::storeLe32(req.at(33), static_cast<uint32_t>(address));
    platform::storeLe32(req.at(37), static_cast<uint32_t>(len));
    size_t dataAt = 49;
    if (keyed) {
        Tovi2AesEncrypt(ck.data(), key, req.at(49));
        dataAt = 65;
    }
    if (len) std::memcpy(req.at(dataAt), data, static_cast<size_t>(len));
    blocks(ck.data(), req.at(dataAt), roundUp16(static_cast<size_t>(len)), false);
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::ReadMemory(int address, int len, uint8_t* out, const uint8_t* key) {
    if (badMemoryLength(len)) return kT2InvalidParameter;
    Request req(65);
    req.bytes[0] = key ? kT2DrvReadKeyed : kT2DrvReadPlain;
    Tovi2Block ck;
    platform::ScopedWipe wipeCk(ck.data(), ck.size());
    if (int rc = protect(req.bytes, 1, ck)) return rc;
    platform::storeLe32(req.at(33), static_cast<uint32_t>(address));
    platform::storeLe32(req.at(37), static_cast<uint32_t>(len));
    const uint8_t zero[16] = {};
    Tovi2AesEncrypt(ck.data(), key ? key : zero, req.at(49));
    // The answer comes in whole blocks, so the room offered is rounded up:
    // a cut last block could not be deciphered.
    Request reply(roundUp16(static_cast<size_t>(len)));
    size_t got = 0;
    int rc = call(req.bytes, reply.bytes.data(), reply.bytes.size(), &got);
    if (rc) return rc;
    blocks(ck.data(), reply.bytes.data(), roundUp16(got), true);
    if (len) std::memcpy(out, reply.bytes.data(), static_cast<size_t>(len));
    return kT2Ok;
}

int CTovi2Protocol::WriteMemory44(int address, int len, const uint8_t* key, const uint8_t* data) {
    if (badMemoryLength(len)) return kT2InvalidParameter;
    Request req(static_cast<size_t>(len) + 48);
    req.bytes[0] = kT2DrvWriteClearKey;
    platform::storeLe32(req.at(1), static_cast<uint32_t>(address));
    platform::storeLe32(req.at(5), static_cast<uint32_t>(len));
    std::memcpy(req.at(17), key, 16);
    if (len) std::memcpy(req.at(33), data, static_cast<size_t>(len));
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::ReadMemory45(int address, int len, uint8_t* out) {
    if (badMemoryLength(len)) return kT2InvalidParameter;
    Request req(16);
    req.bytes[0] = kT2DrvReadClearKey;
    platform::storeLe32(req.at(1), static_cast<uint32_t>(address));
    platform::storeLe32(req.at(5), static_cast<uint32_t>(len));
    size_t got = 0;
    return call(req.bytes, out, static_cast<size_t>(len), &got);
}

int CTovi2Protocol::WriteFreeMemory(int address, int len, const uint8_t* data) {
    if (badMemoryLength(len)) return kT2InvalidParameter;
    Request req(static_cast<size_t>(len) + 32);
    req.bytes[0] = kT2DrvWriteFree;
    platform::storeLe32(req.at(1), static_cast<uint32_t>(address));
    platform::storeLe32(req.at(5), static_cast<uint32_t>(len));
    if (len) std::memcpy(req.at(17), data, static_cast<size_t>(len));
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::ReadFreeMemory(int address, int len, uint8_t* out) {
    if (badMemoryLength(len)) return kT2InvalidParameter;
    Request req(32);
    req.bytes[0] = kT2DrvReadFree;
    platform::storeLe32(req.at(1), static_cast<uint32_t>(address));
    platform::storeLe32(req.at(5), static_cast<uint32_t>(len));
    return call(req.bytes, out, static_cast<size_t>(len));
}

// ---- Key values and block operations --------------------------------------------------

int CTovi2Protocol::SetKV(uint8_t, uint8_t slot, const uint8_t* value) {
    if (slot >= kvSlots_) return kT2InvalidAccess;
    Request req(50);
    req.bytes[0] = kT2DrvSetKv;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(req.at(1), sk_[0], 16);
        std::memcpy(req.at(17), sk_[2], 16);
    }
    req.bytes[33] = slot;
    std::memcpy(req.at(34), value, 16);
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::blockCommand(uint8_t command, uint8_t slot, const uint8_t* in, uint8_t* out) {
    Request req(50);
    req.bytes[0] = command;
    Tovi2Block ck;
    platform::ScopedWipe wipeCk(ck.data(), ck.size());
    if (int rc = protect(req.bytes, 1, ck)) return rc;
    req.bytes[33] = slot;
    Tovi2AesEncrypt(ck.data(), in, req.at(34));
    uint8_t reply[16] = {};
    platform::ScopedWipe wipeR(reply, sizeof reply);
    if (int rc = call(req.bytes, reply, sizeof reply)) return rc;
    Tovi2AesDecrypt(ck.data(), reply, out);
    return kT2Ok;
}

int CTovi2Protocol::EncryptBlock(uint8_t, uint8_t slot, uint8_t* block) {
    if (slot >= kvSlots_) return kT2InvalidAccess;
    return blockCommand(kT2DrvEncrypt, slot, block, block);
}

int CTovi2Protocol::DecryptBlock(uint8_t slot, uint8_t* block) {
    if (slot >= kvSlots_) return kT2InvalidAccess;
    return blockCommand(kT2DrvDecrypt, slot, block, block);
}

int CTovi2Protocol::EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) {
    if (slot >= kv16Slots_) return kT2InvalidAccess;
    return blockCommand(kT2DrvEncrypt16, slot, in, out);
}

int CTovi2Protocol::SetKV16(uint8_t slot, const uint8_t* key) {
    if (slot >= kv16Slots_) return kT2InvalidAccess;
    Request req(128);
    req.bytes[0] = kT2DrvSetKv16;
    Tovi2Block ck;
    platform::ScopedWipe wipeCk(ck.data(), ck.size());
    if (int rc = protect(req.bytes, 1, ck)) return rc;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        Tovi2AesEncrypt(ck.data(), sk_[2], req.at(33));
    }
    req.bytes[49] = slot;
    Tovi2AesEncrypt(ck.data(), key, req.at(50));
    const uint8_t zero[16] = {};
    Tovi2AesEncrypt(ck.data(), zero, req.at(66));
    uint8_t reply[16] = {};
    platform::ScopedWipe wipeR(reply, sizeof reply);
    return call(req.bytes, reply, sizeof reply);
}

int CTovi2Protocol::blockExCommand(uint8_t command, const uint8_t* key, uint8_t* block) {
    Request req(65);
    req.bytes[0] = command;
    Tovi2Block ck;
    platform::ScopedWipe wipeCk(ck.data(), ck.size());
    if (int rc = protect(req.bytes, 1, ck)) return rc;
    Tovi2AesEncrypt(ck.data(), key, req.at(33));
    Tovi2AesEncrypt(ck.data(), block, req.at(49));
    uint8_t reply[16] = {};
    platform::ScopedWipe wipeR(reply, sizeof reply);
    if (int rc = call(req.bytes, reply, sizeof reply)) return rc;
    Tovi2AesDecrypt(ck.data(), reply, block);
    return kT2Ok;
}

int CTovi2Protocol::EncryptBlockEx(const uint8_t* key, uint8_t* block) {
    return blockExCommand(kT2DrvEncryptEx, key, block);
}
int CTovi2Protocol::DecryptBlockEx(const uint8_t* key, uint8_t* block) {
    return blockExCommand(kT2DrvDecryptEx, key, block);
}

int CTovi2Protocol::AesBlock(int decrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) {
    if (decrypt)
        Tovi2AesDecrypt(key, in, out);
    else
        Tovi2AesEncrypt(key, in, out);
    return 0;
}

int CTovi2Protocol::AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    Tovi2AesEncrypt(key, in, out);
    return 1;
}

int CTovi2Protocol::AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    Tovi2AesDecrypt(key, in, out);
    return 1;
}

// ---- Module commands and information ---------------------------------------------------

int CTovi2Protocol::SetModuleState(uint8_t value) {
    Request req(66);
    req.bytes[0] = kT2DrvSetState;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(req.at(1), sk_, 64);
    }
    req.bytes[65] = value;
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::infoCommand(uint8_t command, size_t requestLength, uint8_t* reply, size_t replyLength) {
    std::vector<uint8_t> req(requestLength, 0);
    req[0] = command;
    return call(req, reply, replyLength);
}

int CTovi2Protocol::GetModuleState(uint8_t* out) {
    return infoCommand(kT2DrvGetState, 1, out, 1);
}

int CTovi2Protocol::ModuleCommandA7(const uint8_t* block1, const uint8_t* block2) {
    Request req(33);
    req.bytes[0] = kT2DrvA7;
    std::memcpy(req.at(1), block1, 16);
    std::memcpy(req.at(17), block2, 16);
    int rc = call(req.bytes, nullptr, 0);
    if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return rc;
}

int CTovi2Protocol::ModuleCommandA8(const uint8_t* block1, const uint8_t* block2) {
    Request req(48);
    req.bytes[0] = kT2DrvA8;
    std::memcpy(req.at(1), block1, 16);
    std::memcpy(req.at(17), block2, 16);
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::ModuleCommandA9(const uint8_t* block) {
    Request req(81);
    req.bytes[0] = kT2DrvA9;
    std::memcpy(req.at(1), block, 16);
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(req.at(17), sk_, 64);
    }
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::ModuleCommandAA(const uint8_t* key, const uint8_t* record15) {
    Request req(48);
    req.bytes[0] = kT2DrvAA;
    std::memcpy(req.at(1), key, 16);
    std::memcpy(req.at(17), record15, 15);
    return call(req.bytes, nullptr, 0);
}

int CTovi2Protocol::GetModuleVersion(uint8_t* version) {
    uint8_t reply[2] = {};
    int rc = infoCommand(kT2DrvVersion, 2, reply, sizeof reply);
    if (rc == 0) *version = reply[0];
    return rc;
}

int CTovi2Protocol::GetMemoryInfo(int* a, int* b, int* c) {
    uint8_t reply[12] = {};
    int rc = infoCommand(kT2DrvMemoryInfo, 1, reply, sizeof reply);
    if (rc) return rc;
    *a = static_cast<int>(platform::loadLe32(reply));
    *b = static_cast<int>(platform::loadLe32(reply + 4));
    *c = static_cast<int>(platform::loadLe32(reply + 8));
    return kT2Ok;
}

int CTovi2Protocol::GetModuleInfo(uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) {
    uint8_t reply[4] = {};
    int rc = infoCommand(kT2DrvModuleInfo, 1, reply, sizeof reply);
    if (rc) return rc;
    *i1 = reply[0];
    *i2 = reply[1];
    *i3 = reply[2];
    *i4 = reply[3];
    return kT2Ok;
}

int CTovi2Protocol::GetKeySlotCounts(int* kv16Slots, int* kvSlots) {
    uint8_t reply[8] = {};
    int rc = infoCommand(kT2DrvSlotCounts, 1, reply, sizeof reply);
    if (rc) return rc;
    reply[0] &= 0x7F;
    reply[4] &= 0x7F;
    *kv16Slots = static_cast<int>(platform::loadLe32(reply));
    *kvSlots = static_cast<int>(platform::loadLe32(reply + 4));
    return kT2Ok;
}

int CTovi2Protocol::GetModuleSerial(uint8_t* out6) {
    return infoCommand(kT2DrvSerial, 1, out6, 6);
}

int CTovi2Protocol::RefreshKeySlotCounts() {
    int kv16 = 0, kv = 0;
    int rc = GetKeySlotCounts(&kv16, &kv);
    if (rc) return rc;
    kv16Slots_ = kv16;
    kvSlots_ = kv;
    return kT2Ok;
}

// ---- Presence -------------------------------------------------------------------------

void CTovi2Protocol::SetNotifyCallback(Tovi2NotifyCallback callback, void* context) {
    std::lock_guard<std::mutex> g(mutex_);
    presence_.setCallback(callback, context, [this] { presenceLoop(); });
}

void CTovi2Protocol::presenceLoop() {
    int previous = 0;
    while (!presence_.stopping()) {
        bool watch;
        bool open;
        {
            std::lock_guard<std::mutex> g(mutex_);
            watch = kindFlag == kT2KindDriver && presence_.watching();
            open = device_.handle != kNoDriverHandle;
        }
        if (watch) {
            int count = countDevices();
            if (count > previous) presence_.notify(1);
            previous = count;
            if (open && PresenceTest() != 0) {
                presence_.notify(0);
                CloseDevice();
            }
        }
        presence_.wait(kTovi2DriverPresencePeriodMs);
    }
}

}  // namespace corvan::token
