#include "sim/tovi2_device.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/token_simulator.h"

namespace corvan::sim {

namespace {

constexpr uint8_t kMark = 0x3B;

bool isHeader(const uint8_t* p) { return p[0] == kMark && p[2] == (p[1] ^ kMark) && p[3] == 0xFF; }

constexpr size_t kRow = 16;
constexpr uint8_t kUserPinFlag = 0x80;

bool zeroFrom(const uint8_t* p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

// A transfer of `length` bytes at `address` stays inside one row.
bool withinRow(size_t address, size_t length) { return length <= kRow && address % kRow + length <= kRow; }

std::array<uint8_t, 16> marker() {
    std::array<uint8_t, 16> m{};
    m[0] = 0x13;
    return m;
}

// One AES-128 block through OpenSSL.
std::array<uint8_t, 16> aesBlock(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& in, bool encrypt) {
    std::array<uint8_t, 16> out{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16) != 1)
        std::abort();
    return out;
}

}  // namespace

std::vector<uint8_t> Tovi2Identity::encode() const {
    std::vector<uint8_t> b(serial.begin(), serial.end());
    b.insert(b.end(), handshake.begin(), handshake.end());
    for (const auto& k : sk) b.insert(b.end(), k.begin(), k.end());
    b.push_back(static_cast<uint8_t>(userPin.size()));
    b.insert(b.end(), userPin.begin(), userPin.end());
    b.push_back(static_cast<uint8_t>(masterPin.size()));
    b.insert(b.end(), masterPin.begin(), masterPin.end());
    return b;
}

Tovi2Identity Tovi2Identity::decode(std::span<const uint8_t> bytes) {
    Tovi2Identity id;
    size_t pos = 0;
    auto take = [&](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = pos < bytes.size() ? bytes[pos++] : 0;
    };
    auto text = [&](std::string& s) {
        uint8_t n = 0;
        take(&n, 1);
        s.resize(n);
        take(reinterpret_cast<uint8_t*>(s.data()), n);
    };
    take(id.serial.data(), 6);
    take(id.handshake.data(), 16);
    for (auto& k : id.sk) take(k.data(), 16);
    text(id.userPin);
    text(id.masterPin);
    return id;
}

Tovi2SimDevice::Tovi2SimDevice(size_t inputLength, size_t outputLength, bool newModel, const Tovi2Identity& id)
    : in_(inputLength),
      out_(outputLength),
      newModel_(newModel),
      serial_(id.serial),
      hc_(id.handshake),
      sk_(id.sk),
      keyed_(newModel ? kNewMemory : kOldMemory, 0),
      plain_(newModel ? kNewMemory : 0, 0),
      free_(newModel ? kNewMemory : 0, 0),
      registers_(kRegisters, 0) {
    const Block pu = pinKey(id.userPin);
    const Block pm = pinKey(id.masterPin);
    for (size_t i = 0; i < 3; ++i) {
        Block r = enc(pu, sk_[i]);
        std::copy(r.begin(), r.end(), registers_.begin() + static_cast<ptrdiff_t>(128 + 16 * i));
    }
    for (size_t i = 0; i < 4; ++i) {
        Block r = enc(pm, sk_[i]);
        std::copy(r.begin(), r.end(), registers_.begin() + static_cast<ptrdiff_t>(16 * i));
    }
}

Tovi2SimDevice::~Tovi2SimDevice() {
    OPENSSL_cleanse(sk_.data(), sizeof sk_);
    OPENSSL_cleanse(x_.data(), x_.size());
}

Tovi2SimDevice::Block Tovi2SimDevice::enc(const Block& key, const Block& in) const { return aesBlock(key, in, true); }
Tovi2SimDevice::Block Tovi2SimDevice::dec(const Block& key, const Block& in) const { return aesBlock(key, in, false); }

Tovi2SimDevice::Block Tovi2SimDevice::pinKey(const std::string& pin) const {
    Block p{};
    for (size_t off = 0; off < pin.size(); off += 16) {
        Block part{};
        std::memcpy(part.data(), pin.data() + off, std::min<size_t>(16, pin.size() - off));
        Block e = enc(part, hc_);
        for (size_t i = 0; i < 16; ++i) p[i] ^= e[i];
    }
    return p;
}

bool Tovi2SimDevice::plainRowRequest() {
    // Plain reads move one whole row: the length byte says 16 and the
    // address starts a row.
    if (headerValue_ == kRow && headerAddress_ % kRow == 0) return true;
    ++counters_[kT2SimLayoutErrors];
    return false;
}

Tovi2SimDevice::Block Tovi2SimDevice::reg(size_t address) const {
    Block r{};
    std::copy_n(registers_.begin() + static_cast<ptrdiff_t>(address), 16, r.begin());
    return r;
}

int Tovi2SimDevice::answerKey(uint8_t c) const {
    if (newModel_) {
        switch (c) {
            case 0x31: case 0x33: case 0x41: case 0x51: case 0x71: case 0x21: case 0x73: return 1;
            case 0x40: case 0x58: case 0x70: case 0x20: return 2;
            case 0x50: return 3;
            default: return -1;
        }
    }
    switch (c) {
        case 0x31: case 0x13: case 0x17: case 0x19: case 0x21: case 0x23: return 1;
        case 0x14: case 0x16: case 0x58: return 2;
        case 0x50: return 3;
        default: return -1;
    }
}

bool Tovi2SimDevice::continuesAfterProof(uint8_t c) const {
    if (c == 0x31) return false;
    return newModel_ ? c != 0x33 : (c != 0x21 && c != 0x23 && c != 0x50);
}

std::vector<uint8_t>* Tovi2SimDevice::space(uint8_t c) {
    if (c == 0x58) return &registers_;
    if (newModel_) {
        if (c == 0x40 || c == 0x41) return &keyed_;
        if (c == 0x50 || c == 0x51) return &plain_;
        return nullptr;
    }
    return (c == 0x13 || c == 0x14) ? &keyed_ : nullptr;
}

void Tovi2SimDevice::sendStatus(uint8_t status, std::vector<std::vector<uint8_t>>& inputs, const uint8_t* data6) {
    std::vector<uint8_t> r(in_, 0);
    r[1] = command_;
    r[2] = status;
    if (data6) std::memcpy(r.data() + 3, data6, 6);
    inputs.push_back(std::move(r));
}

void Tovi2SimDevice::sendBlock(const Block& b, std::vector<std::vector<uint8_t>>& inputs) {
    for (size_t half = 0; half < 2; ++half) {
        std::vector<uint8_t> r(in_, 0);
        std::memcpy(r.data() + 1, b.data() + 8 * half, 8);
        inputs.push_back(std::move(r));
    }
}

void Tovi2SimDevice::onOutputReport(std::span<const uint8_t> report, std::vector<std::vector<uint8_t>>& inputs) {
    if (report.size() < 9) {
        ++counters_[kT2SimFramingErrors];
        return;
    }
    const uint8_t* p = report.data() + 1;
    if (stage_ == Stage::Idle) {
        if (isHeader(p)) startCommand(p, inputs);
        else ++counters_[kT2SimFramingErrors];
        return;
    }
    if (isHeader(p)) {
        // A new command: the host may leave a dialogue after any answer, but
        // never in the middle of a block.
        if (!pending_.empty()) ++counters_[kT2SimFramingErrors];
        pending_.clear();
        startCommand(p, inputs);
        return;
    }
    if (pending_.empty()) {
        pending_.assign(p, p + 8);
        return;
    }
    Block b;
    std::copy(pending_.begin(), pending_.end(), b.begin());
    std::copy(p, p + 8, b.begin() + 8);
    pending_.clear();
    onBlock(b, inputs);
}

void Tovi2SimDevice::startCommand(const uint8_t h[8], std::vector<std::vector<uint8_t>>& inputs) {
    command_ = h[1];
    headerAddress_ = static_cast<uint16_t>(h[4] | h[5] << 8);
    headerValue_ = h[6];
    lastCommand_.assign(h, h + 8);
    stage_ = Stage::Idle;
    // Only the plain row commands take an address and a length, only the
    // user PIN command a flag.
    const bool takesAddress = command_ == 0x59 || command_ == 0x55 || command_ == 0x54;
    const uint8_t flag = command_ == 0x5B ? kUserPinFlag : 0;
    if ((!takesAddress && !zeroFrom(h, 4, 7)) || h[7] != flag) {
        ++counters_[kT2SimLayoutErrors];
        sendStatus(0xFF, inputs);
        return;
    }
    if (answerKey(command_) >= 0) {
        stage_ = Stage::Challenge;
        return;
    }
    switch (command_) {
        case 0x59:
            if (!plainRowRequest()) {
                sendBlock(marker(), inputs);
            } else {
                sendBlock(headerAddress_ + 16u <= registers_.size() ? reg(headerAddress_) : marker(), inputs);
            }
            finish();
            return;
        case 0x55:
            if (!newModel_) break;
            if (!plainRowRequest()) {
                sendBlock(marker(), inputs);
            } else if (headerAddress_ + 16u <= free_.size()) {
                Block r;
                std::copy_n(free_.begin() + headerAddress_, 16, r.begin());
                sendBlock(r, inputs);
            } else {
                sendBlock(marker(), inputs);
            }
            finish();
            return;
        case 0x54:
            if (!newModel_) break;
            stage_ = Stage::FreeData;
            return;
        case 0x5B:
        case 0x5C:
            if (!newModel_) break;
            stage_ = Stage::Pin;
            return;
        case 0xAB: {
            if (!newModel_) break;
            Block r{};
            r[0] = 0x11;
            r[1] = 0xA0;
            r[4] = static_cast<uint8_t>(free_.size());
            r[5] = static_cast<uint8_t>(free_.size() >> 8);
            r[8] = static_cast<uint8_t>(keyed_.size());
            r[9] = static_cast<uint8_t>(keyed_.size() >> 8);
            r[12] = static_cast<uint8_t>(plain_.size());
            r[13] = static_cast<uint8_t>(plain_.size() >> 8);
            r[14] = 0x21;
            sendBlock(r, inputs);
            finish();
            return;
        }
        case 0xA7:
        case 0xA8:
            stage_ = Stage::Admin1;
            return;
        case 0xAA:
            if (!newModel_) break;
            stage_ = Stage::Admin1;
            return;
        case 0xA9:
        case 0x11:
            if ((command_ == 0xA9) != newModel_) break;
            adminKeys_ = 0;
            stage_ = Stage::AdminKey;
            return;
        default: break;
    }
    sendStatus(0xFF, inputs);  // not a command of this model
}

void Tovi2SimDevice::onBlock(const Block& b, std::vector<std::vector<uint8_t>>& inputs) {
    switch (stage_) {
        case Stage::Challenge: {
            if (!zeroFrom(b.data(), 7, 16)) {
                ++counters_[kT2SimLayoutErrors];
                sendStatus(1, inputs, serial_.data());
                stage_ = Stage::Idle;
                return;
            }
            std::copy_n(b.begin(), 6, challenge_.begin());
            value_ = b[6];
            lastCommand_.push_back(value_);
            sendStatus(challengeStatus_, inputs, serial_.data());
            stage_ = challengeStatus_ ? Stage::Idle : Stage::Proof;
            return;
        }
        case Stage::Proof: {
            Block s = enc(sk_[0], hc_);
            for (size_t i = 0; i < 6; ++i) s[i] ^= challenge_[i];
            if (b != enc(s, sk_[0])) {
                ++counters_[kT2SimProofFailures];
                sendBlock(Block{}, inputs);
                stage_ = Stage::Idle;
                return;
            }
            ++counters_[kT2SimProofs];
            x_ = sk_[static_cast<size_t>(answerKey(command_))];
            for (size_t i = 0; i < 6; ++i) x_[i] ^= challenge_[i];
            ++echo_;
            Block a{};
            std::copy(challenge_.begin(), challenge_.end(), a.begin());
            a[6] = static_cast<uint8_t>(echo_);
            a[7] = static_cast<uint8_t>(echo_ >> 8);
            sendBlock(enc(x_, a), inputs);
            if (!continuesAfterProof(command_)) {
                finish();
                return;
            }
            const bool keyCommand = command_ == 0x70 || command_ == 0x20 || command_ == 0x16 || command_ == 0x71 ||
                                    command_ == 0x21 || command_ == 0x73 || command_ == 0x17 || command_ == 0x19;
            stage_ = keyCommand ? Stage::Data : Stage::Address;
            return;
        }
        case Stage::Address: {
            Block a = dec(x_, b);
            const bool read = command_ == 0x41 || command_ == 0x51 || command_ == 0x13;
            std::vector<uint8_t>* mem = space(command_);
            address_ = static_cast<uint16_t>(a[0] | a[1] << 8);
            length_ = a[2];
            const bool echoOk = a[3] == static_cast<uint8_t>(echo_) && a[4] == static_cast<uint8_t>(echo_ >> 8);
            if (!echoOk) ++counters_[kT2SimEchoErrors];
            const bool layoutOk = zeroFrom(a.data(), 5, 16) && withinRow(address_, length_);
            if (!layoutOk) ++counters_[kT2SimLayoutErrors];
            if (read) {
                Block row = marker();
                if (echoOk && layoutOk && mem && address_ + 16u <= mem->size()) {
                    row.fill(0);
                    std::copy_n(mem->begin() + address_, length_, row.begin());
                    ++counters_[kT2SimRowReads];
                }
                sendBlock(enc(x_, row), inputs);
                finish();
                return;
            }
            if (!echoOk || !layoutOk || !mem || address_ + static_cast<size_t>(length_) > mem->size()) {
                sendStatus(1, inputs);
                stage_ = Stage::Idle;
                return;
            }
            sendStatus(0, inputs);
            stage_ = Stage::Data;
            return;
        }
        case Stage::Data: {
            Block d = dec(x_, b);
            switch (command_) {
                case 0x70:
                case 0x20:
                case 0x16: {
                    auto& table = command_ == 0x20 ? kv16_ : kv_;
                    if (value_ >= kSlots) {
                        sendStatus(1, inputs);
                        break;
                    }
                    table[value_] = d;
                    sendStatus(0, inputs);
                    break;
                }
                case 0x71:
                case 0x21:
                case 0x73:
                case 0x17:
                case 0x19: {
                    if (value_ >= kSlots) {
                        sendBlock(marker(), inputs);
                        break;
                    }
                    const Block& key = command_ == 0x21 ? kv16_[value_] : kv_[value_];
                    const bool decrypt = command_ == 0x73 || command_ == 0x19;
                    sendBlock(decrypt ? dec(key, d) : enc(key, d), inputs);
                    break;
                }
                default: {
                    if (!zeroFrom(d.data(), length_, 16)) {
                        ++counters_[kT2SimLayoutErrors];
                        sendStatus(1, inputs);
                        break;
                    }
                    std::vector<uint8_t>& mem = *space(command_);
                    std::copy_n(d.begin(), length_, mem.begin() + address_);
                    if (command_ != 0x58) ++counters_[kT2SimRowWrites];
                    sendStatus(0, inputs);
                    break;
                }
            }
            finish();
            return;
        }
        case Stage::FreeData: {
            if (!withinRow(headerAddress_, headerValue_) || !zeroFrom(b.data(), headerValue_, 16)) {
                ++counters_[kT2SimLayoutErrors];
                sendStatus(1, inputs);
            } else if (headerAddress_ + static_cast<size_t>(headerValue_) > free_.size()) {
                sendStatus(1, inputs);
            } else {
                std::copy_n(b.begin(), headerValue_, free_.begin() + headerAddress_);
                sendStatus(0, inputs);
            }
            finish();
            return;
        }
        case Stage::Pin: {
            const Block row = reg(command_ == 0x5B ? 128 : 0);
            if (dec(b, row) == sk_[0]) {
                sendBlock(row, inputs);
            } else {
                ++counters_[kT2SimPinRejects];
                sendBlock(marker(), inputs);
            }
            finish();
            return;
        }
        case Stage::Admin1:
            sendStatus(0, inputs);
            stage_ = Stage::Admin2;
            return;
        case Stage::Admin2:
            sendStatus(0, inputs);
            finish();
            return;
        case Stage::AdminKey: {
            if (adminKeys_ > 0) sk_[static_cast<size_t>(adminKeys_ - 1)] = b;
            sendStatus(0, inputs);
            if (++adminKeys_ > (newModel_ ? 4 : 3)) finish();
            return;
        }
        case Stage::Idle:
        case Stage::Record: break;
    }
    ++counters_[kT2SimFramingErrors];
    stage_ = Stage::Idle;
}

bool Tovi2SimDevice::control(uint8_t option, uint32_t value) {
    switch (option) {
        case kT2SimOptPeek: peek_ = value; return true;
        case kT2SimOptChallengeStatus: challengeStatus_ = static_cast<uint8_t>(value); return true;
        default: return false;
    }
}

std::vector<uint32_t> Tovi2SimDevice::counters() const {
    std::vector<uint32_t> c(counters_.begin(), counters_.end());
    const uint32_t which = peek_ >> 16;
    const size_t address = peek_ & 0xFFFF;
    Block row{};
    auto fromSpace = [&](const std::vector<uint8_t>& mem) {
        if (address + 16 <= mem.size()) std::copy_n(mem.begin() + static_cast<ptrdiff_t>(address), 16, row.begin());
    };
    switch (which) {
        case 0: fromSpace(keyed_); break;
        case 1: fromSpace(plain_); break;
        case 2: fromSpace(free_); break;
        case 3: fromSpace(registers_); break;
        case 4: if (address < kSlots) row = kv_[address]; break;
        case 5: if (address < kSlots) row = newModel_ ? kv16_[address] : kv_[(address + 8) % kSlots]; break;
        default: break;
    }
    c.insert(c.end(), row.begin(), row.end());
    return c;
}

std::unique_ptr<SimDevice> makeTovi2DeviceModel(const DeviceSpec& spec) {
    if (spec.model != "tovi2" || spec.inputLength < 9 || spec.outputLength < 9) return nullptr;
    const bool newModel = (spec.releaseNumber & 0xFF) != 0;
    return std::make_unique<Tovi2SimDevice>(spec.inputLength, spec.outputLength, newModel,
                                            Tovi2Identity::decode(spec.serial));
}

}  // namespace corvan::sim
