#include "sim/tovi2_driver_device.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "sim/token_simulator.h"
#include "sim/tovi2_device.h"

namespace corvan::sim {

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kWrongPassword = 86;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kControlCode = 4;
constexpr uint32_t kMaxMemory = 1024;

using Block = std::array<uint8_t, 16>;

Block aes(const Block& key, const Block& in, bool encrypt) {
    Block out{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16) != 1)
        std::abort();
    return out;
}
Block enc(const Block& k, const Block& b) {
    return aes(k, b, true);
}
Block dec(const Block& k, const Block& b) {
    return aes(k, b, false);
}

Block xorOf(const Block& a, const Block& b) {
    Block r{};
    for (size_t i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return r;
}

Block at(std::span<const uint8_t> in, size_t off) {
    Block b{};
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(off), 16, b.begin());
    return b;
}

uint32_t u32At(std::span<const uint8_t> in, size_t off) {
    return static_cast<uint32_t>(in[off]) | static_cast<uint32_t>(in[off + 1]) << 8 |
           static_cast<uint32_t>(in[off + 2]) << 16 | static_cast<uint32_t>(in[off + 3]) << 24;
}

void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    platform::storeLe32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

void append(std::vector<uint8_t>& out, const Block& b) {
    out.insert(out.end(), b.begin(), b.end());
}

bool zeroFrom(std::span<const uint8_t> in, size_t from, size_t to) {
    for (size_t i = from; i < to && i < in.size(); ++i)
        if (in[i] != 0) return false;
    return true;
}

size_t roundUp16(size_t n) {
    return (n + 15) / 16 * 16;
}

}  // namespace

// The same record as the HID token's identity, with the driver key where
// that one has its handshake constant.
std::vector<uint8_t> Tovi2DriverIdentity::encode() const {
    Tovi2Identity same;
    same.serial = serial;
    same.handshake = driverKey;
    same.sk = sk;
    same.userPin = userPin;
    same.masterPin = masterPin;
    return same.encode();
}

Tovi2DriverIdentity Tovi2DriverIdentity::decode(std::span<const uint8_t> bytes) {
    const Tovi2Identity same = Tovi2Identity::decode(bytes);
    Tovi2DriverIdentity id;
    id.serial = same.serial;
    id.driverKey = same.handshake;
    id.sk = same.sk;
    id.userPin = same.userPin;
    id.masterPin = same.masterPin;
    return id;
}

Tovi2DriverSimDevice::Tovi2DriverSimDevice(const Tovi2DriverIdentity& id)
    : serial_(id.serial),
      b_(id.driverKey),
      sk_(id.sk),
      userPin_(id.userPin),
      masterPin_(id.masterPin),
      keyed_(kSpaceSize, 0),
      plain_(kSpaceSize, 0),
      free_(kSpaceSize, 0),
      clearKey_(kSpaceSize, 0) {}

Tovi2DriverSimDevice::~Tovi2DriverSimDevice() {
    OPENSSL_cleanse(b_.data(), b_.size());
    OPENSSL_cleanse(sk_.data(), sizeof sk_);
    OPENSSL_cleanse(kv_.data(), sizeof kv_);
    OPENSSL_cleanse(kv16_.data(), sizeof kv16_);
}

bool Tovi2DriverSimDevice::control(uint8_t option, uint32_t value) {
    if (option != kT2DrvOptPresenceError) return false;
    presenceError_ = value;
    return true;
}

std::vector<uint32_t> Tovi2DriverSimDevice::counters() const {
    return std::vector<uint32_t>(counters_.begin(), counters_.end());
}

bool Tovi2DriverSimDevice::freshNonce(const Block& n) {
    if (std::find(seen_.begin(), seen_.end(), n) != seen_.end()) return false;
    seen_.push_back(n);
    if (seen_.size() > kNonceMemory) seen_.pop_front();
    return true;
}

uint32_t Tovi2DriverSimDevice::openProtected(std::span<const uint8_t> in, int which, Block& ck) {
    // T = E(B ^ SK1, N): the nonce comes back under the key only the token
    // and a host with SK1 share.
    const Block n = dec(xorOf(b_, sk_[0]), at(in, 1));
    ck = xorOf(n, sk_[0]);
    if (dec(ck, at(in, 17)) != sk_[static_cast<size_t>(which)]) {
        ++counters_[kT2DrvAuthFailures];
        return kAccessDenied;
    }
    if (!freshNonce(n)) {
        ++counters_[kT2DrvReplays];
        return kAccessDenied;
    }
    return kOk;
}

void Tovi2DriverSimDevice::keyedStream(const Block& key, uint32_t address, uint8_t* data, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        Block row{};
        for (int k = 0; k < 4; ++k) row[static_cast<size_t>(k)] = static_cast<uint8_t>((a / 16) >> (8 * k));
        data[i] ^= enc(key, row)[a % 16];
    }
}

uint32_t Tovi2DriverSimDevice::verifyPin(std::span<const uint8_t> in, const std::string& pin, int keys,
                                         std::vector<uint8_t>& out, size_t outRoom) {
    const size_t len = in.size() < 2 ? 0 : in[1];
    if (in.size() != 18 + roundUp16(len)) return kInvalidParameter;
    if (outRoom < static_cast<size_t>(16 * keys)) return kInsufficientBuffer;
    const Block n = dec(b_, at(in, 2));
    if (!freshNonce(n)) {
        ++counters_[kT2DrvReplays];
        return kAccessDenied;
    }
    const Block k = xorOf(n, b_);
    std::vector<uint8_t> plain;
    for (size_t off = 18; off < in.size(); off += 16) append(plain, dec(k, at(in, off)));
    bool match = len == pin.size() && std::equal(pin.begin(), pin.end(), plain.begin()) &&
                 std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(len), plain.end(),
                             [](uint8_t c) { return c == 0; });
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!match) {
        ++counters_[kT2DrvPinRejects];
        return kWrongPassword;
    }
    for (int i = 0; i < keys; ++i) append(out, enc(k, sk_[static_cast<size_t>(i)]));
    return kOk;
}

uint32_t Tovi2DriverSimDevice::ioControl(uint32_t code, std::span<const uint8_t> in,
                                         std::vector<uint8_t>& out, size_t outRoom) {
    last_.assign(in.begin(), in.end());
    out.clear();
    if (code != kControlCode || in.empty()) return kInvalidFunction;
    uint32_t rc = command(in, out, outRoom);
    if (rc == kInvalidParameter) ++counters_[kT2DrvLayoutErrors];
    if (rc == kOk)
        ++counters_[kT2DrvCommands];
    else
        out.clear();
    return rc;
}

uint32_t Tovi2DriverSimDevice::command(std::span<const uint8_t> in, std::vector<uint8_t>& out,
                                       size_t outRoom) {
    const uint8_t cmd = in[0];
    const size_t size = in.size();
    auto clearKeys = [&](size_t off, int count) {
        for (int i = 0; i < count; ++i)
            if (at(in, off + 16 * static_cast<size_t>(i)) != sk_[static_cast<size_t>(i)]) return false;
        return true;
    };
    auto clearKeysAt = [&](size_t off, std::initializer_list<int> which) {
        for (int w : which) {
            if (at(in, off) != sk_[static_cast<size_t>(w)]) return false;
            off += 16;
        }
        return true;
    };
    auto refused = [&]() {
        ++counters_[kT2DrvAuthFailures];
        return kAccessDenied;
    };
    // A memory request: address and length at `off`, the range inside the space.
    auto range = [&](size_t off, uint32_t& address, uint32_t& len) {
        address = u32At(in, off);
        len = u32At(in, off + 4);
        return len <= kMaxMemory && address <= kSpaceSize && len <= kSpaceSize - address;
    };

    switch (cmd) {
        case 0x01: {  // load session keys
            if (size != 49) return kInvalidParameter;
            if (dec(b_, at(in, 1)) != Block{} || dec(b_, at(in, 17)) != sk_[0] ||
                dec(b_, at(in, 33)) != sk_[1])
                return refused();
            return kOk;
        }
        case 0x10: {  // SetKV, keys and value in clear
            if (size != 50) return kInvalidParameter;
            if (!clearKeysAt(1, {0, 2})) return refused();
            if (in[33] >= kKvSlots) return kInvalidParameter;
            kv_[in[33]] = at(in, 34);
            return kOk;
        }
        case 0x11:
        case 0x13:
        case 0x21: {  // block operations under a slot
            if (size != 50) return kInvalidParameter;
            if (outRoom < 16) return kInsufficientBuffer;
            Block ck;
            if (uint32_t rc = openProtected(in, 1, ck)) return rc;
            const uint32_t slots = cmd == 0x21 ? kKv16Slots : kKvSlots;
            if (in[33] >= slots) return kInvalidParameter;
            const Block& key = cmd == 0x21 ? kv16_[in[33]] : kv_[in[33]];
            const Block block = dec(ck, at(in, 34));
            append(out, enc(ck, cmd == 0x13 ? dec(key, block) : enc(key, block)));
            return kOk;
        }
        case 0x20: {  // SetKV16
            if (size != 128 || !zeroFrom(in, 82, size)) return kInvalidParameter;
            if (outRoom < 16) return kInsufficientBuffer;
            Block ck;
            if (uint32_t rc = openProtected(in, 1, ck)) return rc;
            if (dec(ck, at(in, 33)) != sk_[2] || dec(ck, at(in, 66)) != Block{}) return refused();
            if (in[49] >= kKv16Slots) return kInvalidParameter;
            kv16_[in[49]] = dec(ck, at(in, 50));
            append(out, enc(ck, Block{}));
            return kOk;
        }
        case 0x25: {  // presence test
            if (size != 32 || !zeroFrom(in, 1, size)) return kInvalidParameter;
            ++counters_[kT2DrvPresenceTests];
            return presenceError_;
        }
        case 0x31:
        case 0x33: {  // block operations under the caller's key
            if (size != 65) return kInvalidParameter;
            if (outRoom < 16) return kInsufficientBuffer;
            Block ck;
            if (uint32_t rc = openProtected(in, 1, ck)) return rc;
            const Block key = dec(ck, at(in, 33));
            const Block block = dec(ck, at(in, 49));
            append(out, enc(ck, cmd == 0x33 ? dec(key, block) : enc(key, block)));
            return kOk;
        }
        case 0x40:
        case 0x50: {  // protected writes, with and without a key
            if (size < 128) return kInvalidParameter;
            uint32_t address, len;
            if (!range(33, address, len)) return kInvalidParameter;
            const size_t data = cmd == 0x40 ? 65 : 49;
            if (size != len + 128 || !zeroFrom(in, 41, cmd == 0x40 ? 49 : 41) ||
                !zeroFrom(in, data + roundUp16(len), size))
                return kInvalidParameter;
            Block ck;
            if (uint32_t rc = openProtected(in, cmd == 0x40 ? 2 : 3, ck)) return rc;
            std::vector<uint8_t> plain;
            for (size_t off = data; off < data + roundUp16(len); off += 16)
                append(plain, dec(ck, at(in, off)));
            if (!std::all_of(plain.begin() + len, plain.end(), [](uint8_t c) { return c == 0; }))
                return kInvalidParameter;
            if (cmd == 0x40) keyedStream(dec(ck, at(in, 49)), address, plain.data(), len);
            std::copy_n(plain.begin(), len, (cmd == 0x40 ? keyed_ : plain_).begin() + address);
            return kOk;
        }
        case 0x41:
        case 0x51: {  // protected reads
            if (size != 65 || !zeroFrom(in, 41, 49)) return kInvalidParameter;
            uint32_t address, len;
            if (!range(33, address, len)) return kInvalidParameter;
            if (outRoom < roundUp16(len)) return kInsufficientBuffer;
            Block ck;
            if (uint32_t rc = openProtected(in, 1, ck)) return rc;
            const Block key = dec(ck, at(in, 49));
            if (cmd == 0x51 && key != Block{}) return refused();
            std::vector<uint8_t> plain((cmd == 0x41 ? keyed_ : plain_).begin() + address,
                                       (cmd == 0x41 ? keyed_ : plain_).begin() + address + len);
            if (cmd == 0x41) keyedStream(key, address, plain.data(), len);
            plain.resize(roundUp16(len), 0);
            for (size_t off = 0; off < plain.size(); off += 16) append(out, enc(ck, at(plain, off)));
            return kOk;
        }
        case 0x44: {  // write with the key in clear
            if (size < 48) return kInvalidParameter;
            uint32_t address, len;
            if (!range(1, address, len) || size != len + 48 || !zeroFrom(in, 9, 17) ||
                !zeroFrom(in, 33 + len, size))
                return kInvalidParameter;
            std::copy_n(in.begin() + 33, len, clearKey_.begin() + address);
            return kOk;
        }
        case 0x45: {
            if (size != 16 || !zeroFrom(in, 9, 16)) return kInvalidParameter;
            uint32_t address, len;
            if (!range(1, address, len)) return kInvalidParameter;
            const size_t n = std::min<size_t>(len, outRoom);
            out.assign(clearKey_.begin() + address, clearKey_.begin() + address + n);
            return kOk;
        }
        case 0x54: {  // free memory
            if (size < 32) return kInvalidParameter;
            uint32_t address, len;
            if (!range(1, address, len) || size != len + 32 || !zeroFrom(in, 9, 17) ||
                !zeroFrom(in, 17 + len, size))
                return kInvalidParameter;
            std::copy_n(in.begin() + 17, len, free_.begin() + address);
            return kOk;
        }
        case 0x55: {
            if (size != 32 || !zeroFrom(in, 9, 32)) return kInvalidParameter;
            uint32_t address, len;
            if (!range(1, address, len)) return kInvalidParameter;
            if (outRoom < len) return kInsufficientBuffer;
            out.assign(free_.begin() + address, free_.begin() + address + len);
            return kOk;
        }
        case 0x5B:
            return verifyPin(in, userPin_, 3, out, outRoom);
        case 0xAD:
            return verifyPin(in, masterPin_, 4, out, outRoom);
        case 0x60: {
            if (size != 66) return kInvalidParameter;
            if (!clearKeys(1, 4)) return refused();
            state_ = in[65];
            return kOk;
        }
        case 0x61:
            if (size != 1) return kInvalidParameter;
            if (outRoom < 1) return kInsufficientBuffer;
            out.push_back(state_);
            return kOk;
        case 0xA7:
            return size == 33 ? kOk : kInvalidParameter;
        case 0xA8:
            return size == 48 && zeroFrom(in, 33, 48) ? kOk : kInvalidParameter;
        case 0xA9:
            if (size != 81) return kInvalidParameter;
            return clearKeys(17, 4) ? kOk : refused();
        case 0xAA:
            return size == 48 && zeroFrom(in, 32, 48) ? kOk : kInvalidParameter;
        case 0xAB:
            if (size != 2 || in[1] != 0) return kInvalidParameter;
            if (outRoom < 2) return kInsufficientBuffer;
            out = {0x21, 0x00};
            return kOk;
        case 0xAC:
        case 0xAE: {  // set a PIN, the keys in clear
            const size_t keys = cmd == 0xAC ? 3 : 4;
            const size_t lenAt = 1 + 16 * keys;
            if (size < lenAt + 1 || size != in[lenAt] + lenAt + 1) return kInvalidParameter;
            if (!clearKeys(1, static_cast<int>(keys))) return refused();
            std::string pin(in.begin() + static_cast<std::ptrdiff_t>(lenAt + 1), in.end());
            (cmd == 0xAC ? userPin_ : masterPin_) = pin;
            return kOk;
        }
        case 0xB0:
        case 0xB1:
        case 0xB2:
        case 0xB3: {
            if (size != 1) return kInvalidParameter;
            std::vector<uint8_t> reply;
            if (cmd == 0xB0) {
                appendLe32(reply, kSpaceSize);
                appendLe32(reply, kSpaceSize);
                appendLe32(reply, kSpaceSize);
            } else if (cmd == 0xB1) {
                reply = {0x21, 0x01, 0x02, 0x03};
            } else if (cmd == 0xB2) {
                // The token marks both counts in bit 7 of their first byte.
                appendLe32(reply, kKv16Slots | 0x80);
                appendLe32(reply, kKvSlots | 0x80);
            } else {
                reply.assign(serial_.begin(), serial_.end());
            }
            if (outRoom < reply.size()) return kInsufficientBuffer;
            out = std::move(reply);
            return kOk;
        }
        default:
            return kInvalidFunction;
    }
}

std::unique_ptr<SimDevice> makeTovi2DriverModel(const DeviceSpec& spec) {
    if (spec.model != "tovi2drv") return nullptr;
    return std::make_unique<Tovi2DriverSimDevice>(Tovi2DriverIdentity::decode(spec.serial));
}

}  // namespace corvan::sim
