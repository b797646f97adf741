#include "crypto/grandom.h"
#include "token/tovi2/tovi2_hid.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "token/tovi2/tovi2_settings.h"

namespace corvan::token {

using platform::HidStatus;

namespace {

constexpr uint8_t kErrorMarker[16] = {0x13};
// Rows of 16 bytes on the wire.
constexpr uint32_t kRow = 16;

void pause10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

bool isMarker(const uint8_t block[16]) { return std::memcmp(block, kErrorMarker, 16) == 0; }

class Wiped {
public:
    explicit Wiped(void* p, size_t n) : p_(p), n_(n) {}
    ~Wiped() { OPENSSL_cleanse(p_, n_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    void* p_;
    size_t n_;
};

}  // namespace

std::string Tovi2TokenLockName(const platform::HidDeviceInfo& device) {
    // The bus's stable id names the port the token sits in, the same in
    // every process, where a device node name may be reused by others.
    return "Global\\Tovi2Token-" + (device.stableId.empty() ? device.path : device.stableId);
}

CTovi2HProtocol::Keys::Keys() { std::memset(sk, 0, sizeof sk); }
CTovi2HProtocol::Keys::~Keys() { OPENSSL_cleanse(sk, sizeof sk); }
CTovi2HProtocol::Session::~Session() { OPENSSL_cleanse(x.data(), x.size()); }

CTovi2HProtocol::CTovi2HProtocol() = default;

CTovi2HProtocol::~CTovi2HProtocol() {
    presence_.stop();
    CloseDevice();
}

std::shared_ptr<platform::NamedLock> CTovi2HProtocol::tokenLock() const {
    std::lock_guard<std::mutex> g(mutex_);
    return tokenLock_;
}

bool CTovi2HProtocol::deviceOpen() const {
    std::lock_guard<std::mutex> g(mutex_);
    return device_ != nullptr;
}

CTovi2HProtocol::Link CTovi2HProtocol::link() const {
    std::lock_guard<std::mutex> g(mutex_);
    return {device_, inLen_, outLen_};
}

void CTovi2HProtocol::dropDevice(const Device& dev) {
    std::lock_guard<std::mutex> g(mutex_);
    if (device_ == dev) device_.reset();
}

void CTovi2HProtocol::copyKeys(Keys& keys) const {
    std::lock_guard<std::mutex> g(keyMutex_);
    std::memcpy(keys.sk, keys_.sk, sizeof keys.sk);
}

bool CTovi2HProtocol::haveSettings(Tovi2Block& handshake) const {
    std::optional<Tovi2Settings> s = Tovi2CurrentSettings();
    if (!s) return false;
    handshake = s->handshakeConstant;
    return true;
}

// ---- Report traffic --------------------------------------------------------

int CTovi2HProtocol::writeReports(const Link& l, const uint8_t* data, size_t n) {
    if (!l.dev) return kT2GenFailure;
    std::vector<uint8_t> report(l.out, 0);
    for (size_t off = 0; off < n; off += kTovi2Payload) {
        std::fill(report.begin(), report.end(), 0);
        std::memcpy(report.data() + 1, data + off, kTovi2Payload);
        if (l.dev->write(report, kTovi2ReportLimitMs) != HidStatus::Ok) {
            OPENSSL_cleanse(report.data(), report.size());
            dropDevice(l.dev);
            return kT2GenFailure;
        }
    }
    OPENSSL_cleanse(report.data(), report.size());
    return kT2Ok;
}

int CTovi2HProtocol::readReports(const Link& l, uint8_t* buffer, size_t n) {
    if (!l.dev) return kT2GenFailure;
    std::vector<uint8_t> report(l.in, 0);
    for (size_t off = 0; off < n; off += kTovi2Payload) {
        size_t got = 0;
        if (l.dev->read(report, got, kTovi2ReportLimitMs) != HidStatus::Ok || got < kTovi2MinReportLength) {
            OPENSSL_cleanse(report.data(), report.size());
            dropDevice(l.dev);
            return kT2GenFailure;
        }
        std::memcpy(buffer + off, report.data() + 1, kTovi2Payload);
    }
    OPENSSL_cleanse(report.data(), report.size());
    return kT2Ok;
}

int CTovi2HProtocol::sendHeader(const Link& l, uint8_t command, uint16_t address, uint8_t value, uint8_t flag) {
    const uint8_t header[8] = {kT2CmdHeaderMark,
                               command,
                               static_cast<uint8_t>(command ^ kT2CmdHeaderMark),
                               0xFF,
                               static_cast<uint8_t>(address),
                               static_cast<uint8_t>(address >> 8),
                               value,
                               flag};
    return writeReports(l, header, sizeof header);
}

void CTovi2HProtocol::purge(const Link& l) {
    // Every handle of the device sees every answer, also those of other
    // processes' commands; drop them before talking.
    if (l.dev) l.dev->purge();
}

// ---- Challenge exchange and proof -------------------------------------------

int CTovi2HProtocol::exchangeRaw(const Link& l, uint8_t command, uint8_t value,
                                 uint8_t challenge[kTovi2ChallengeSize], uint8_t status[8]) {
    if (!crypto::GRandomGenerator::tryGenerate(challenge, kTovi2ChallengeSize)) return kT2GenFailure;
    uint8_t block[16] = {};
    std::memcpy(block, challenge, kTovi2ChallengeSize);
    block[6] = value;
    if (int rc = sendHeader(l, command)) return rc;
    if (int rc = writeReports(l, block, sizeof block)) return rc;
    return readReports(l, status, 8);
}

int CTovi2HProtocol::protect(const Link& l, uint8_t command, uint8_t value, int answerKey, Session& session) {
    Tovi2Block handshake;
    if (!haveSettings(handshake)) return kT2NotReady;
    uint8_t challenge[kTovi2ChallengeSize];
    uint8_t status[8];
    if (int rc = exchangeRaw(l, command, value, challenge, status)) return rc;
    if (status[0] != command) return kT2BadCommand;
    if (status[1] != 0) return kT2NotReady;
    Keys keys;
    copyKeys(keys);
    Tovi2Block proof = Tovi2Proof(keys.sk[0], handshake.data(), challenge);
    int rc = writeReports(l, proof.data(), proof.size());
    OPENSSL_cleanse(handshake.data(), handshake.size());
    if (rc) return rc;
    session.x = Tovi2MixChallenge(keys.sk[answerKey], challenge);
    uint8_t answer[16];
    if (int r = readReports(l, answer, sizeof answer)) return r;
    Tovi2AesDecrypt(session.x.data(), answer, answer);
    Wiped wipe(answer, sizeof answer);
    if (CRYPTO_memcmp(answer, challenge, kTovi2ChallengeSize) != 0) return kT2InvalidAccess;
    session.echo[0] = answer[6];
    session.echo[1] = answer[7];
    return kT2Ok;
}

int CTovi2HProtocol::authenticate(uint8_t command, int answerKey) {
    Link l = link();
    purge(l);
    Session s;
    return protect(l, command, 0, answerKey, s);
}

int CTovi2HProtocol::sendSealed(const Link& l, const Session& s, const uint8_t block[16]) {
    uint8_t sealed[16];
    Tovi2AesEncrypt(s.x.data(), block, sealed);
    return writeReports(l, sealed, sizeof sealed);
}

void CTovi2HProtocol::addressBlock(const Session& s, uint16_t address, uint8_t len, uint8_t out[16]) const {
    std::memset(out, 0, 16);
    out[0] = static_cast<uint8_t>(address);
    out[1] = static_cast<uint8_t>(address >> 8);
    out[2] = len;
    out[3] = s.echo[0];
    out[4] = s.echo[1];
}

// ---- Block transfers ----------------------------------------------------------

int CTovi2HProtocol::readBlock(const Link& l, uint8_t command, uint16_t address, uint8_t len, uint8_t* out) {
    purge(l);
    Session s;
    if (int rc = protect(l, command, 0, 1, s)) return rc;
    uint8_t block[16];
    addressBlock(s, address, len, block);
    if (int rc = sendSealed(l, s, block)) return rc;
    if (int rc = readReports(l, block, sizeof block)) return rc;
    Tovi2AesDecrypt(s.x.data(), block, block);
    Wiped wipe(block, sizeof block);
    std::memcpy(out, block, std::min<size_t>(len, 16));
    return newModel_ && isMarker(block) ? kT2WriteProtect : kT2Ok;
}

int CTovi2HProtocol::writeBlock(const Link& l, uint8_t command, int answerKey, uint16_t address, uint8_t len,
                                const uint8_t* data) {
    purge(l);
    Session s;
    if (int rc = protect(l, command, 0, answerKey, s)) return rc;
    uint8_t block[16];
    Wiped wipe(block, sizeof block);
    addressBlock(s, address, len, block);
    if (int rc = sendSealed(l, s, block)) return rc;
    uint8_t status[8];
    if (int rc = readReports(l, status, sizeof status)) return rc;
    if (status[1] != 0) return status[1];
    std::memset(block, 0, sizeof block);
    std::memcpy(block, data, std::min<size_t>(len, 16));
    if (int rc = sendSealed(l, s, block)) return rc;
    pause10ms();
    if (int rc = readReports(l, status, sizeof status)) return rc;
    return status[1];
}

int CTovi2HProtocol::writeRegister(uint16_t address, uint8_t len, const uint8_t* data) {
    return writeBlock(link(), kT2CmdWriteRegister, 2, address, len, data);
}

int CTovi2HProtocol::readPlainRow(uint8_t command, uint16_t address, uint8_t len, uint8_t* out) {
    Link l = link();
    purge(l);
    if (int rc = sendHeader(l, command, address, 16)) return rc;
    uint8_t block[16];
    Wiped wipe(block, sizeof block);
    if (int rc = readReports(l, block, sizeof block)) return rc;
    if (command == kT2CmdReadFree) purge(l);
    std::memcpy(out, block, std::min<size_t>(len, 16));
    return isMarker(block) ? kT2WriteProtect : kT2Ok;
}

int CTovi2HProtocol::writeFreeBlock(uint16_t address, uint8_t len, const uint8_t* data) {
    Link l = link();
    purge(l);
    if (int rc = sendHeader(l, kT2CmdWriteFree, address, len)) return rc;
    uint8_t block[16] = {};
    std::memcpy(block, data, std::min<size_t>(len, 16));
    if (int rc = writeReports(l, block, sizeof block)) return rc;
    pause10ms();
    uint8_t status[8];
    if (int rc = readReports(l, status, sizeof status)) return rc;
    return status[1];
}

// ---- Memory ------------------------------------------------------------------

namespace {

// Calls step(row, offset in row, bytes, position in buffer, whether the row
// is the final partial one) for every row that holds a byte of the range.
template <typename Step>
int forEachRow(uint32_t address, uint32_t n, Step step) {
    uint32_t done = 0;
    bool first = true;
    while (done < n) {
        uint32_t pos = address + done;
        uint32_t row = pos - pos % kRow;
        uint32_t off = pos - row;
        uint32_t take = std::min(kRow - off, n - done);
        bool lastPartial = !first && take < kRow;
        if (int rc = step(row, off, take, done, lastPartial)) return rc;
        done += take;
        first = false;
    }
    return 0;
}

}  // namespace

int CTovi2HProtocol::ReadFreeMemory(int address, int len, uint8_t* out) {
    if (!newModel_) return kT2NotSupported;
    if (address < 0 || len <= 0 || address + static_cast<int64_t>(len) > 0x10000) return kT2InvalidParameter;
    return forEachRow(static_cast<uint32_t>(address), static_cast<uint32_t>(len),
                      [&](uint32_t row, uint32_t off, uint32_t take, uint32_t pos, bool) {
                          uint8_t block[16];
                          Wiped wipe(block, sizeof block);
                          int rc = readPlainRow(kT2CmdReadFree, static_cast<uint16_t>(row), 16, block);
                          if (rc) rc = readPlainRow(kT2CmdReadFree, static_cast<uint16_t>(row), 16, block);
                          if (rc) return rc;
                          std::memcpy(out + pos, block + off, take);
                          return 0;
                      });
}

int CTovi2HProtocol::WriteFreeMemory(int address, int len, const uint8_t* data) {
    if (!newModel_) return kT2NotSupported;
    if (address < 0 || len <= 0 || address + static_cast<int64_t>(len) > 0x10000) return kT2InvalidParameter;
    return forEachRow(static_cast<uint32_t>(address), static_cast<uint32_t>(len),
                      [&](uint32_t row, uint32_t off, uint32_t take, uint32_t pos, bool) {
                          auto at = static_cast<uint16_t>(row + off);
                          auto n = static_cast<uint8_t>(take);
                          int rc = writeFreeBlock(at, n, data + pos);
                          if (rc) rc = writeFreeBlock(at, n, data + pos);
                          return rc;
                      });
}

int CTovi2HProtocol::ReadMemory(int address, int len, uint8_t* out, const uint8_t* key) {
    const bool fresh = newModel_;
    if (!fresh && (address > static_cast<int>(kTovi2OldModelMemory) ||
                   address + static_cast<int64_t>(len) > kTovi2OldModelMemory || !key))
        return kT2NotSupported;
    if (address < 0 || len <= 0 || address + static_cast<int64_t>(len) > 0x10000) return kT2InvalidParameter;
    Tovi2Block handshake;
    if (key && !haveSettings(handshake)) return kT2NotReady;
    keyed_ = key ? 1 : 0;
    const uint8_t command = !fresh ? kT2OldCmdRead : key ? kT2CmdReadKeyed : kT2CmdReadPlain;
    Link l = link();
    int rc = forEachRow(static_cast<uint32_t>(address), static_cast<uint32_t>(len),
                        [&](uint32_t row, uint32_t off, uint32_t take, uint32_t pos, bool lastPartial) {
                            uint8_t block[16] = {};
                            Wiped wipe(block, sizeof block);
                            int r = readBlock(l, command, static_cast<uint16_t>(row), 16, block);
                            if (r) {
                                l = link();
                                r = readBlock(l, command, static_cast<uint16_t>(row), 16, block);
                            }
                            if (r && !lastPartial) return r;
                            std::memcpy(out + pos, block + off, take);
                            return r;
                        });
    if (rc == 0 && key)
        Tovi2ApplyKeyStream(key, handshake.data(), static_cast<uint32_t>(address), out, static_cast<size_t>(len),
                            fresh);
    OPENSSL_cleanse(handshake.data(), handshake.size());
    return rc;
}

int CTovi2HProtocol::WriteMemory(int address, int len, const uint8_t* data, const uint8_t* key) {
    const bool fresh = newModel_;
    if (!fresh && (address > static_cast<int>(kTovi2OldModelMemory) ||
                   address + static_cast<int64_t>(len) > kTovi2OldModelMemory || !key))
        return kT2NotSupported;
    if (address < 0 || len <= 0 || address + static_cast<int64_t>(len) > 0x10000) return kT2InvalidParameter;
    keyed_ = key ? 1 : 0;
    std::vector<uint8_t> copy(data, data + len);
    if (key) {
        Tovi2Block handshake;
        if (!haveSettings(handshake)) return kT2NotReady;
        Tovi2ApplyKeyStream(key, handshake.data(), static_cast<uint32_t>(address), copy.data(), copy.size(), fresh);
        OPENSSL_cleanse(handshake.data(), handshake.size());
    }
    const uint8_t command = !fresh ? kT2OldCmdWrite : key ? kT2CmdWriteKeyed : kT2CmdWritePlain;
    const int answerKey = (fresh && !key) ? 3 : 2;
    Link l = link();
    int rc = forEachRow(static_cast<uint32_t>(address), static_cast<uint32_t>(len),
                        [&](uint32_t row, uint32_t off, uint32_t take, uint32_t pos, bool) {
                            auto at = static_cast<uint16_t>(row + off);
                            auto n = static_cast<uint8_t>(take);
                            int r = writeBlock(l, command, answerKey, at, n, copy.data() + pos);
                            if (r) {
                                l = link();
                                r = writeBlock(l, command, answerKey, at, n, copy.data() + pos);
                            }
                            return r;
                        });
    OPENSSL_cleanse(copy.data(), copy.size());
    return rc;
}

int CTovi2HProtocol::ReadMemory45(int, int, uint8_t*) { return kT2NotSupported; }
int CTovi2HProtocol::WriteMemory44(int, int, const uint8_t*, const uint8_t*) { return kT2NotSupported; }

// ---- PINs -----------------------------------------------------------------------

int CTovi2HProtocol::pinCommand(uint8_t command, const uint8_t pinKey[16], uint8_t flag, uint8_t answer[16]) {
    Link l = link();
    if (int rc = sendHeader(l, command, 0, 0, flag)) return rc;
    if (int rc = writeReports(l, pinKey, 16)) return rc;
    if (int rc = readReports(l, answer, 16)) return rc;
    return isMarker(answer) ? kT2FileNotFound : kT2Ok;
}

int CTovi2HProtocol::verifyPin(bool master, uint8_t len, const uint8_t* pin) {
    if (len > 128) return kT2InvalidParameter;
    if (!newModel_) return kT2NotSupported;
    Tovi2Block handshake;
    if (!haveSettings(handshake)) return kT2NotReady;
    purge(link());
    Tovi2Block p = Tovi2PinKey(pin, len, handshake.data());
    OPENSSL_cleanse(handshake.data(), handshake.size());
    Wiped wipeP(p.data(), p.size());
    uint8_t answer[16];
    Wiped wipeA(answer, sizeof answer);
    // A refused PIN key still yields keys, which the closing check rejects.
    int rc = pinCommand(master ? kT2CmdMasterPin : kT2CmdUserPin, p.data(), master ? 0 : 0x80, answer);
    if (rc && rc != kT2FileNotFound) return rc;
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        Tovi2AesDecrypt(p.data(), answer, keys_.sk[0]);
        if (!master) std::memset(keys_.sk[3], 0, 16);
    }
    const uint16_t first = master ? kT2RegMasterSk1 : kT2RegUserSk1;
    const int rows = master ? 3 : 2;
    for (int i = 1; i <= rows; ++i) {
        uint8_t row[16];
        Wiped wipeR(row, sizeof row);
        if (int r = readRegister(static_cast<uint16_t>(first + 16 * i), 16, row)) return r;
        std::lock_guard<std::mutex> g(keyMutex_);
        Tovi2AesDecrypt(p.data(), row, keys_.sk[i]);
    }
    return authenticate(kT2CmdCheck, 1) ? kT2LogonFailure : kT2Ok;
}

int CTovi2HProtocol::setPin(bool master, uint8_t len, const uint8_t* pin) {
    if (len > 128) return kT2InvalidParameter;
    if (!newModel_) return kT2NotSupported;
    Tovi2Block handshake;
    if (!haveSettings(handshake)) return kT2NotReady;
    purge(link());
    if (int rc = master ? authenticate(kT2CmdWritePlain, 3) : authenticate(kT2CmdWriteKeyed, 2)) return rc;
    Tovi2Block p = Tovi2PinKey(pin, len, handshake.data());
    OPENSSL_cleanse(handshake.data(), handshake.size());
    Wiped wipeP(p.data(), p.size());
    Keys keys;
    copyKeys(keys);
    const uint16_t first = master ? kT2RegMasterSk1 : kT2RegUserSk1;
    const int rows = master ? 4 : 3;
    for (int i = 0; i < rows; ++i) {
        uint8_t row[16];
        Wiped wipeR(row, sizeof row);
        Tovi2AesEncrypt(p.data(), keys.sk[i], row);
        if (int rc = writeRegister(static_cast<uint16_t>(first + 16 * i), 16, row)) return rc;
    }
    return kT2Ok;
}

int CTovi2HProtocol::VerifyMasterPIN(uint8_t len, const uint8_t* pin) { return verifyPin(true, len, pin); }
int CTovi2HProtocol::VerifyUserPIN(uint8_t len, const uint8_t* pin) { return verifyPin(false, len, pin); }
int CTovi2HProtocol::SetMasterPIN(uint8_t len, const uint8_t* pin) { return setPin(true, len, pin); }
int CTovi2HProtocol::SetUserPIN(uint8_t len, const uint8_t* pin) { return setPin(false, len, pin); }

// ---- Information ---------------------------------------------------------------

int CTovi2HProtocol::readInfo(uint8_t record[16]) {
    Link l = link();
    purge(l);
    if (int rc = sendHeader(l, kT2CmdInfo)) return rc;
    return readReports(l, record, 16);
}

int CTovi2HProtocol::GetModuleVersion(uint8_t* version) {
    if (!newModel_) {
        std::lock_guard<std::mutex> g(mutex_);
        *version = releaseNumber_ != 0 ? 0x11 : 0x10;
        return kT2Ok;
    }
    uint8_t r[16];
    if (int rc = readInfo(r)) return rc;
    *version = r[14];
    return kT2Ok;
}

int CTovi2HProtocol::GetMemoryInfo(int* a, int* b, int* c) {
    if (!newModel_) {
        *a = 0;
        *b = 1500;
        *c = 0;
        return kT2Ok;
    }
    uint8_t r[16];
    if (int rc = readInfo(r)) return rc;
    *a = r[4] | r[5] << 8;
    *b = r[8] | r[9] << 8;
    *c = r[12] | r[13] << 8;
    return kT2Ok;
}

int CTovi2HProtocol::GetModuleInfo(uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) {
    if (!newModel_) {
        std::lock_guard<std::mutex> g(mutex_);
        *i1 = *i2 = *i3 = 0;
        *i4 = releaseNumber_ != 0 ? 1 : 0;
        return kT2Ok;
    }
    uint8_t r[16];
    if (int rc = readInfo(r)) return rc;
    *i1 = (r[1] >> 6) & 1;
    *i2 = (r[1] >> 7) & 1;
    *i3 = (r[1] >> 5) & 1;
    *i4 = (r[1] >> 4) & 1;
    return kT2Ok;
}

int CTovi2HProtocol::GetKeySlotCounts(int* kv16Slots, int* kvSlots) {
    if (!newModel_) {
        std::lock_guard<std::mutex> g(mutex_);
        *kv16Slots = 8;
        *kvSlots = releaseNumber_ != 0 ? 8 : 0;
        return kT2Ok;
    }
    uint8_t r[16];
    if (int rc = readInfo(r)) return rc;
    *kv16Slots = ((r[0] >> 4) & 7) * 16;
    *kvSlots = (r[0] & 7) * 16;
    return kT2Ok;
}

int CTovi2HProtocol::RefreshKeySlotCounts() {
    int kv16 = 0, kv = 0;
    int rc = GetKeySlotCounts(&kv16, &kv);
    if (rc == 0) {
        kv16Slots_ = kv16;
        kvSlots_ = kv;
    }
    return rc;
}

int CTovi2HProtocol::GetModuleSerial(uint8_t* out6) {
    Link l = link();
    purge(l);
    const uint8_t command = newModel_ ? kT2CmdReadKeyed : kT2OldCmdRead;
    uint8_t challenge[kTovi2ChallengeSize];
    uint8_t status[8];
    if (int rc = exchangeRaw(l, command, 0, challenge, status)) return rc;
    if (status[0] != command) return kT2InvalidEaName;
    std::memcpy(out6, status + 2, 6);
    return kT2Ok;
}

int CTovi2HProtocol::SetModelFlag(int query) {
    if (query == 1) return newModel_ ? 0 : -1;
    newModel_ = false;
    return 0;
}

// ---- Key values and block operations -----------------------------------------

int CTovi2HProtocol::SetKV(uint8_t selector, uint8_t slot, const uint8_t* value) {
    uint8_t command = selector;
    if (newModel_) {
        if (selector == kT2CmdSetKv && slot >= kvSlots_) return kT2InvalidAccess;
    } else {
        if (slot >= 8) return kT2InvalidAccess;
        if (selector == kT2SelectorKv16Old) slot = static_cast<uint8_t>(slot + 8);
        command = kT2OldCmdSetKv;
    }
    Link l = link();
    purge(l);
    Session s;
    if (int rc = protect(l, command, slot, 2, s)) return rc;
    if (int rc = sendSealed(l, s, value)) return rc;
    uint8_t status[8];
    if (int rc = readReports(l, status, sizeof status)) return rc;
    pause10ms();
    return status[1];
}

int CTovi2HProtocol::SetKV16(uint8_t slot, const uint8_t* key) {
    if (newModel_) {
        if (slot >= kv16Slots_) return kT2InvalidAccess;
        return SetKV(kT2CmdSetKv16, slot, key);
    }
    if (slot > 7) return kT2InvalidAccess;
    return SetKV(kT2SelectorKv16Old, slot, key);
}

int CTovi2HProtocol::blockCommand(uint8_t command, uint8_t slot, uint8_t* block) {
    Link l = link();
    purge(l);
    Session s;
    if (int rc = protect(l, command, slot, 1, s)) return rc;
    if (int rc = sendSealed(l, s, block)) return rc;
    return readReports(l, block, 16);
}

int CTovi2HProtocol::EncryptBlock(uint8_t selector, uint8_t slot, uint8_t* block) {
    uint8_t command = selector;
    if (newModel_) {
        if (selector == kT2CmdEncrypt && slot >= kvSlots_) return kT2InvalidAccess;
    } else {
        if (slot > 7) return kT2NotSupported;
        if (selector == kT2SelectorEncrypt16Old) slot = static_cast<uint8_t>(slot + 8);
        command = kT2OldCmdEncrypt;
    }
    return blockCommand(command, slot, block);
}

int CTovi2HProtocol::EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) {
    uint8_t copy[16];
    std::memcpy(copy, in, 16);
    int rc;
    if (newModel_)
        rc = slot >= kv16Slots_ ? kT2InvalidAccess : EncryptBlock(kT2CmdEncrypt16, slot, copy);
    else
        rc = slot > 7 ? kT2InvalidAccess : EncryptBlock(kT2SelectorEncrypt16Old, slot, copy);
    std::memcpy(out, copy, 16);
    OPENSSL_cleanse(copy, sizeof copy);
    return rc;
}

int CTovi2HProtocol::DecryptBlock(uint8_t slot, uint8_t* block) {
    if (newModel_) {
        if (slot >= kvSlots_) return kT2InvalidAccess;
        return blockCommand(kT2CmdDecrypt, slot, block);
    }
    if (slot > 7) return kT2NotSupported;
    return blockCommand(kT2OldCmdDecrypt, slot, block);
}

int CTovi2HProtocol::blockEx(bool decrypt, const uint8_t* key, uint8_t* block) {
    uint8_t command = newModel_ ? (decrypt ? kT2CmdDecryptEx : kT2CmdCheck)
                                : (decrypt ? kT2OldCmdDecryptEx : kT2OldCmdEncryptEx);
    if (int rc = authenticate(command, 1)) return rc;
    if (decrypt) Tovi2AesDecrypt(key, block, block);
    else Tovi2AesEncrypt(key, block, block);
    return kT2Ok;
}

int CTovi2HProtocol::EncryptBlockEx(const uint8_t* key, uint8_t* block) { return blockEx(false, key, block); }
int CTovi2HProtocol::DecryptBlockEx(const uint8_t* key, uint8_t* block) { return blockEx(true, key, block); }

int CTovi2HProtocol::AesBlock(int decrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) {
    if (decrypt) AesDecryptBlock(key, in, out);
    else AesEncryptBlock(key, in, out);
    return 0;
}

int CTovi2HProtocol::AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    Tovi2AesEncrypt(key, in, out);
    return 1;
}

int CTovi2HProtocol::AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    Tovi2AesDecrypt(key, in, out);
    return 1;
}

// ---- Keys and registers ---------------------------------------------------------

int CTovi2HProtocol::LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                     const uint8_t* sk4) {
    purge(link());
    {
        std::lock_guard<std::mutex> g(keyMutex_);
        std::memcpy(keys_.sk[0], sk1, 16);
        std::memcpy(keys_.sk[1], sk2, 16);
        std::memcpy(keys_.sk[2], sk3, 16);
        if (sk4) std::memcpy(keys_.sk[3], sk4, 16);
    }
    return authenticate(kT2CmdCheck, 1);
}

int CTovi2HProtocol::GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) {
    std::lock_guard<std::mutex> g(keyMutex_);
    std::memcpy(sk1, keys_.sk[0], 16);
    std::memcpy(sk2, keys_.sk[1], 16);
    std::memcpy(sk3, keys_.sk[2], 16);
    std::memcpy(sk4, keys_.sk[3], 16);
    return 0;
}

int CTovi2HProtocol::SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                    const uint8_t* sk4) {
    std::lock_guard<std::mutex> g(keyMutex_);
    std::memcpy(keys_.sk[0], sk1, 16);
    std::memcpy(keys_.sk[1], sk2, 16);
    std::memcpy(keys_.sk[2], sk3, 16);
    std::memcpy(keys_.sk[3], sk4, 16);
    return 0;
}

int CTovi2HProtocol::SetModuleName(const char* name) {
    uint8_t buffer[32] = {};
    size_t n = strnlen(name, 31);
    std::memcpy(buffer, name, n);
    if (int rc = writeRegister(kT2RegModuleName, 16, buffer)) return rc;
    return writeRegister(kT2RegModuleName + 16, 16, buffer + 16);
}

int CTovi2HProtocol::GetModuleName(char* out32) {
    uint8_t buffer[32] = {};
    int rc = readRegister(kT2RegModuleName, 16, buffer);
    if (rc == 0) rc = readRegister(kT2RegModuleName + 16, 16, buffer + 16);
    size_t n = strnlen(reinterpret_cast<const char*>(buffer), 32);
    std::memset(out32, 0, 32);
    std::memcpy(out32, buffer, n);
    return rc;
}

int CTovi2HProtocol::SavePIN(const uint8_t* pin, int len, const uint8_t* key) {
    if (len < 0 || len > 16) return kT2InvalidParameter;
    if (int rc = authenticate(kT2CmdWritePlain, 3)) return rc;
    const uint8_t mark[2] = {kT2SavedPinMark, static_cast<uint8_t>(len)};
    if (int rc = writeRegister(kT2RegSavedPinMark, 2, mark)) return rc;
    uint8_t block[16] = {};
    Wiped wipe(block, sizeof block);
    std::memcpy(block, pin, static_cast<size_t>(len));
    Tovi2AesEncrypt(key, block, block);
    return writeRegister(kT2RegSavedPin, 16, block);
}

int CTovi2HProtocol::VerifySavedPIN(const uint8_t* key) {
    uint8_t mark[2] = {};
    if (int rc = readRegister(kT2RegSavedPinMark, 2, mark)) return rc;
    if (mark[0] != kT2SavedPinMark) return kT2NotSupported;
    // The block holds 16 bytes; a longer length in the mark cannot be a saved PIN.
    if (mark[1] > 16) return kT2InvalidAccess;
    uint8_t block[16];
    Wiped wipe(block, sizeof block);
    if (int rc = readRegister(kT2RegSavedPin, 16, block)) return rc;
    Tovi2AesDecrypt(key, block, block);
    return VerifyUserPIN(mark[1], block) ? kT2InvalidAccess : kT2Ok;
}

int CTovi2HProtocol::ClearSavedPIN() {
    if (int rc = authenticate(kT2CmdWritePlain, 3)) return rc;
    const uint8_t mark[2] = {0, 0};
    return writeRegister(kT2RegSavedPinMark, 2, mark);
}

int CTovi2HProtocol::HasSavedPIN() {
    uint8_t mark[2] = {};
    if (int rc = readRegister(kT2RegSavedPinMark, 2, mark)) return rc;
    return mark[0] == kT2SavedPinMark ? kT2Ok : kT2NotSupported;
}

int CTovi2HProtocol::SetModuleState(uint8_t value) {
    if (!newModel_) return kT2NotSupported;
    purge(link());
    if (authenticate(kT2CmdWritePlain, 3)) return kT2AdapterHardware;
    const uint8_t row[16] = {value};
    return writeRegister(kT2RegModuleState, 16, row);
}

int CTovi2HProtocol::GetModuleState(uint8_t* out) {
    if (!newModel_) return kT2NotSupported;
    uint8_t row[16];
    if (int rc = readRegister(kT2RegModuleState, 16, row)) return rc;
    *out = row[0];
    return kT2Ok;
}

// ---- Administrative commands -----------------------------------------------------

int CTovi2HProtocol::administrative(uint8_t command, const uint8_t* v1, const uint8_t* v2) {
    Tovi2Block handshake;
    if (!haveSettings(handshake)) return kT2NotReady;
    Wiped wipeH(handshake.data(), handshake.size());
    Link l = link();
    purge(l);
    if (int rc = sendHeader(l, command)) return rc;
    uint8_t block[16];
    Wiped wipe(block, sizeof block);
    Tovi2AesEncrypt(v1, handshake.data(), block);
    if (int rc = writeReports(l, block, sizeof block)) return rc;
    uint8_t status[8];
    if (int rc = readReports(l, status, sizeof status)) return rc;
    if (status[0] != command) return kT2BadCommand;
    if (status[1] != 0) return kT2InvalidParameter;
    Tovi2AesEncrypt(v2, handshake.data(), block);
    if (int rc = writeReports(l, block, sizeof block)) return rc;
    if (int rc = readReports(l, status, sizeof status)) return rc;
    return status[1];
}

int CTovi2HProtocol::ModuleCommandA7(const uint8_t* b1, const uint8_t* b2) {
    return administrative(kT2CmdA7, b1, b2);
}
int CTovi2HProtocol::ModuleCommandA8(const uint8_t* b1, const uint8_t* b2) {
    return administrative(kT2CmdA8, b1, b2);
}

int CTovi2HProtocol::ModuleCommandA9(const uint8_t* value) {
    Tovi2Block handshake;
    if (!haveSettings(handshake)) return kT2NotReady;
    Wiped wipeH(handshake.data(), handshake.size());
    const bool fresh = newModel_;
    const uint8_t command = fresh ? kT2CmdA9 : kT2OldCmdA9;
    Link l = link();
    purge(l);
    if (int rc = sendHeader(l, command)) return rc;
    uint8_t block[16];
    Wiped wipe(block, sizeof block);
    Tovi2AesEncrypt(value, handshake.data(), block);
    if (int rc = writeReports(l, block, sizeof block)) return rc;
    uint8_t status[8];
    if (int rc = readReports(l, status, sizeof status)) return rc;
    if (status[0] != command) return kT2BadCommand;
    if (status[1] != 0) return kT2NotReady;
    Keys keys;
    copyKeys(keys);
    for (int i = 0; i < (fresh ? 4 : 3); ++i) {
        if (int rc = writeReports(l, keys.sk[i], 16)) return rc;
        pause10ms();
        if (int rc = readReports(l, status, sizeof status)) return rc;
    }
    pause10ms();
    return status[1];
}

int CTovi2HProtocol::ModuleCommandAA(const uint8_t* key, const uint8_t* record15) {
    if (!newModel_) return kT2NotSupported;
    Tovi2Block handshake;
    if (!haveSettings(handshake)) return kT2NotReady;
    Wiped wipeH(handshake.data(), handshake.size());
    uint8_t record[16] = {};
    std::memcpy(record, record15, 15);
    if (record[14] & 0x7F) record[0] |= 0x08;
    Link l = link();
    purge(l);
    if (int rc = sendHeader(l, kT2CmdAA)) return rc;
    uint8_t block[16];
    Wiped wipe(block, sizeof block);
    Tovi2AesEncrypt(key, handshake.data(), block);
    if (int rc = writeReports(l, block, sizeof block)) return rc;
    uint8_t status[8];
    if (int rc = readReports(l, status, sizeof status)) return rc;
    if (status[0] != kT2CmdAA) return kT2InvalidEaName;
    if (status[1] != 0) return status[1];
    if (int rc = writeReports(l, record, sizeof record)) return rc;
    pause10ms();
    if (int rc = readReports(l, status, sizeof status)) return rc;
    return status[1];
}

// ---- Devices ----------------------------------------------------------------------

int CTovi2HProtocol::countTokens() {
    std::vector<platform::HidDeviceInfo> devices;
    auto bus = platform::processHidBus();
    if (!bus || bus->enumerate(devices) != HidStatus::Ok) return 0;
    int count = 0;
    for (const auto& d : devices) {
        if (d.vendorId != kTovi2VendorId || d.productId != kTovi2ProductId) continue;
        std::unique_ptr<platform::HidDevice> probe;
        if (bus->open(d.path, probe) == HidStatus::Ok) ++count;
    }
    return count;
}

int CTovi2HProtocol::GetModuleCount() { return countTokens(); }

int CTovi2HProtocol::CheckModulePresence() {
    std::vector<platform::HidDeviceInfo> devices;
    auto bus = platform::processHidBus();
    if (!bus || bus->enumerate(devices) != HidStatus::Ok) return 1;
    std::string open;
    {
        std::lock_guard<std::mutex> g(mutex_);
        open = devicePath_;
    }
    for (const auto& d : devices) {
        if (d.vendorId != kTovi2VendorId || d.productId != kTovi2ProductId) continue;
        if (open == kTovi2NoDevicePath || d.path == open) return 0;
    }
    return 1;
}

int CTovi2HProtocol::SelectDevice(int index) {
    platform::HidDeviceInfo chosen;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        device_.reset();
        std::vector<platform::HidDeviceInfo> devices;
        auto bus = platform::processHidBus();
        if (bus && bus->enumerate(devices) == HidStatus::Ok) {
            int number = 0;
            for (const auto& d : devices) {
                if (d.vendorId != kTovi2VendorId || d.productId != kTovi2ProductId) continue;
                std::unique_ptr<platform::HidDevice> dev;
                if (bus->open(d.path, dev) != HidStatus::Ok) continue;
                // An interface whose reports cannot carry a payload is no token of ours.
                if (dev->inputReportLength() < kTovi2MinReportLength ||
                    dev->outputReportLength() < kTovi2MinReportLength)
                    continue;
                if (number++ != index) continue;
                inLen_ = dev->inputReportLength();
                outLen_ = dev->outputReportLength();
                device_ = std::move(dev);
                devicePath_ = d.path;
                releaseNumber_ = d.releaseNumber;
                newModel_ = (d.releaseNumber & 0xFF) != 0;
                chosen = d;
                found = true;
                break;
            }
        }
    }
    if (!found) return kT2BadUnit;
    std::error_code ec;
    std::shared_ptr<platform::NamedLock> lock = platform::NamedLock::openBreakable(Tovi2TokenLockName(chosen), ec);
    std::lock_guard<std::mutex> g(mutex_);
    presence_.resume([this] { presenceLoop(); });
    tokenLock_ = std::move(lock);
    return kT2Ok;
}

int CTovi2HProtocol::CloseDevice() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        device_.reset();
        tokenLock_.reset();
        devicePath_ = kTovi2NoDevicePath;
    }
    std::lock_guard<std::mutex> g(keyMutex_);
    OPENSSL_cleanse(keys_.sk, sizeof keys_.sk);
    return 0;
}

// ---- Presence ----------------------------------------------------------------------

void CTovi2HProtocol::SetNotifyCallback(Tovi2NotifyCallback callback, void* context) {
    std::lock_guard<std::mutex> g(mutex_);
    presence_.setCallback(callback, context, [this] { presenceLoop(); });
}

bool CTovi2HProtocol::takePresenceLock(std::unique_ptr<platform::NamedLock>& lock) {
    while (!presence_.stopping()) {
        if (!lock) {
            // The lock folder is shared: a file someone replaced is opened
            // afresh at the next try.
            std::error_code ec;
            lock = platform::NamedLock::open(kTovi2PresenceLockName, ec);
            if (!lock) {
                presence_.wait(kTovi2PresencePeriodMs);
                continue;
            }
        }
        switch (lock->lock(kTovi2PresenceLockSliceMs)) {
        case platform::LockResult::Acquired:
            return true;
        case platform::LockResult::Timeout:
            break;
        case platform::LockResult::Failed:
            lock.reset();
            presence_.wait(kTovi2PresenceLockSliceMs);
            break;
        }
    }
    return false;
}

void CTovi2HProtocol::presenceLoop() {
    std::unique_ptr<platform::NamedLock> lock;
    int previous = 0;
    while (!presence_.stopping()) {
        if (!takePresenceLock(lock)) return;
        bool watch;
        std::string path;
        bool open;
        {
            std::lock_guard<std::mutex> g(mutex_);
            watch = kindFlag == kT2KindHid && presence_.watching();
            path = devicePath_;
            open = device_ != nullptr;
        }
        if (watch) {
            int count = countTokens();
            if (count > previous) presence_.notify(1);
            previous = count;
            if (open && path != kTovi2NoDevicePath) {
                std::unique_ptr<platform::HidDevice> probe;
                auto bus = platform::processHidBus();
                if (!bus || bus->open(path, probe) != HidStatus::Ok) {
                    {
                        std::lock_guard<std::mutex> g(mutex_);
                        if (devicePath_ == path) device_.reset();
                    }
                    presence_.notify(0);
                }
            }
        }
        lock->unlock();
        presence_.wait(kTovi2PresencePeriodMs);
    }
}

}  // namespace corvan::token
