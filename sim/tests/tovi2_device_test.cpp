// The simulated Tovi2 HID token on its own: reports written out by hand with
// OpenSSL's AES, so that what the simulator accepts and refuses does not
// rest on the host library.
#include "sim/tovi2_device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "sim/token_simulator.h"

namespace corvan::sim {
namespace {

using Blk = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

Blk aes(const Blk& key, const Blk& in, bool encrypt = true) {
    Blk out{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0;
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16);
    return out;
}
Blk fill(uint8_t v) {
    Blk b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v + i);
    return b;
}
Blk marker() {
    Blk m{};
    m[0] = 0x13;
    return m;
}

constexpr uint8_t kMemoryPlainWrite = 0x50;  // answer key SK4
constexpr uint8_t kMemoryPlainRead = 0x51;   // answer key SK2
constexpr uint8_t kRegisterRead = 0x59;
constexpr uint8_t kFreeRead = 0x55;
constexpr uint8_t kFreeWrite = 0x54;
constexpr uint8_t kUserPin = 0x5B;
constexpr uint8_t kInfo = 0xAB;

class HidToken : public ::testing::Test {
protected:
    void attach(uint16_t release) {
        id_.serial = {'T', '2', 0, 0, 0x42, 7};
        id_.handshake = fill(0xA0);
        for (size_t i = 0; i < 4; ++i) id_.sk[i] = fill(static_cast<uint8_t>(0x10 * (i + 1)));
        id_.userPin = "1234";
        id_.masterPin = "admin";
        DeviceSpec spec;
        spec.model = "tovi2";
        spec.releaseNumber = release;
        spec.inputLength = 9;
        spec.outputLength = 9;
        spec.serial = id_.encode();
        model_ = makeTovi2DeviceModel(spec);
        ASSERT_TRUE(model_);
    }
    void SetUp() override { attach(0x0101); }

    // Sends 8-byte payloads; returns the payloads of the answer, end to end.
    Bytes send(const Bytes& payload) {
        Bytes answer;
        for (size_t off = 0; off < payload.size(); off += 8) {
            Bytes report(9, 0);
            std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(off), 8, report.begin() + 1);
            std::vector<Bytes> inputs;
            model_->onOutputReport(report, inputs);
            for (const Bytes& in : inputs) answer.insert(answer.end(), in.begin() + 1, in.begin() + 9);
        }
        return answer;
    }
    Bytes send(const Blk& b) { return send(Bytes(b.begin(), b.end())); }
    static Bytes header(uint8_t cmd, uint16_t address = 0, uint8_t value = 0, uint8_t flag = 0) {
        return {0x3B, cmd, static_cast<uint8_t>(cmd ^ 0x3B), 0xFF, static_cast<uint8_t>(address),
                static_cast<uint8_t>(address >> 8), value, flag};
    }
    static Blk block(const Bytes& b) {
        Blk r{};
        EXPECT_EQ(b.size(), 16u);
        std::copy_n(b.begin(), std::min<size_t>(16, b.size()), r.begin());
        return r;
    }

    // Header, challenge exchange, proof and answer check of a protected
    // command; gives the answer key X and the echo value.
    bool open(uint8_t cmd, size_t answerKey, Blk& x, uint8_t echo[2]) {
        const uint8_t r[6] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
        Blk challenge{};
        std::copy_n(r, 6, challenge.begin());
        send(header(cmd));
        Bytes status = send(challenge);
        if (status.size() != 8 || status[0] != cmd || status[1] != 0) return false;
        Blk s = aes(id_.sk[0], id_.handshake);
        x = id_.sk[answerKey];
        for (size_t i = 0; i < 6; ++i) {
            s[i] ^= r[i];
            x[i] ^= r[i];
        }
        Blk a = aes(x, block(send(aes(s, id_.sk[0]))), false);
        if (!std::equal(r, r + 6, a.begin())) return false;
        echo[0] = a[6];
        echo[1] = a[7];
        return true;
    }
    // The address block of a protected transfer; `extra` lands in byte 9.
    static Blk addressBlock(uint16_t address, uint8_t len, const uint8_t echo[2], uint8_t extra = 0) {
        Blk a{};
        a[0] = static_cast<uint8_t>(address);
        a[1] = static_cast<uint8_t>(address >> 8);
        a[2] = len;
        a[3] = echo[0];
        a[4] = echo[1];
        a[9] = extra;
        return a;
    }
    uint32_t layoutErrors() const { return model_->counters()[kT2SimLayoutErrors]; }
    Blk peek(uint32_t space, uint32_t address) {
        model_->control(kT2SimOptPeek, space << 16 | address);
        std::vector<uint32_t> c = model_->counters();
        Blk b{};
        for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(c[kT2SimCounterCount + i]);
        return b;
    }

    Tovi2Identity id_;
    std::unique_ptr<SimDevice> model_;
};

TEST_F(HidToken, ProtectedWritesOfOneRowAreTakenAndAllElseRefused) {
    struct Case {
        const char* what;
        uint16_t address;
        uint8_t len;
        uint8_t addressExtra;  // byte 9 of the address block
        uint8_t dataExtra;     // the byte after the data
        bool taken;
    };
    const Case cases[] = {
        {"a whole row", 32, 16, 0, 0, true},
        {"the end of a row", 52, 12, 0, 0, true},
        {"one byte into the next row", 68, 13, 0, 0, false},
        {"longer than a row", 96, 17, 0, 0, false},
        {"address block filler not zero", 128, 4, 1, 0, false},
        {"data block filler not zero", 160, 4, 0, 0x5A, false},
    };
    for (const Case& c : cases) {
        const uint32_t before = layoutErrors();
        Blk x;
        uint8_t echo[2];
        ASSERT_TRUE(open(kMemoryPlainWrite, 3, x, echo)) << c.what;
        Bytes status = send(aes(x, addressBlock(c.address, c.len, echo, c.addressExtra)));
        ASSERT_EQ(status.size(), 8u) << c.what;
        if (status[1] == 0) {
            Blk data{};
            for (size_t i = 0; i < c.len && i < 16; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
            if (c.len < 16) data[c.len] = c.dataExtra;
            status = send(aes(x, data));
            ASSERT_EQ(status.size(), 8u) << c.what;
        }
        EXPECT_EQ(status[1] == 0, c.taken) << c.what;
        EXPECT_EQ(layoutErrors(), before + (c.taken ? 0 : 1)) << c.what;
        const uint16_t row = static_cast<uint16_t>(c.address - c.address % 16);
        if (!c.taken) {
            EXPECT_EQ(peek(1, row), Blk{}) << c.what << ": a refused write changed the row";
            EXPECT_EQ(peek(1, row + 16), Blk{}) << c.what << ": a refused write changed the next row";
        } else {
            EXPECT_EQ(peek(1, row)[c.address % 16], 0xC0) << c.what;
        }
    }
}

TEST_F(HidToken, ProtectedReadsOutsideOneRowAnswerTheMarker) {
    const struct {
        const char* what;
        uint16_t address;
        uint8_t len;
        uint8_t extra;
        bool taken;
    } cases[] = {
        {"a whole row", 16, 16, 0, true},
        {"a row and a byte", 16, 17, 0, false},
        {"across a row border", 24, 16, 0, false},
        {"address block filler not zero", 16, 16, 1, false},
    };
    for (const auto& c : cases) {
        Blk x;
        uint8_t echo[2];
        ASSERT_TRUE(open(kMemoryPlainRead, 1, x, echo)) << c.what;
        Blk row = aes(x, block(send(aes(x, addressBlock(c.address, c.len, echo, c.extra)))), false);
        EXPECT_EQ(row == marker(), !c.taken) << c.what;
    }
}

TEST_F(HidToken, PlainTransfersAndHeadersMustFitTheCommand) {
    struct Case {
        const char* what;
        std::function<Bytes()> exchange;
        Bytes expect;  // the answer's first bytes
        bool layout;   // refused for its layout
    };
    auto status = [](uint8_t cmd, uint8_t st) { return Bytes{cmd, st}; };
    const Bytes row176 = {0, 0};  // the empty module name
    const Blk markerBlock = marker();
    const Bytes mark(markerBlock.begin(), markerBlock.end());
    auto freeWrite = [&](uint16_t address, uint8_t len, uint8_t after) {
        return [=, this] {
            send(header(kFreeWrite, address, len));
            Blk data{};
            for (size_t i = 0; i < len && i < 16; ++i) data[i] = 0x33;
            if (len < 16) data[len] = after;
            return send(data);
        };
    };
    const Case cases[] = {
        {"register row", [&] { return send(header(kRegisterRead, 176, 16)); }, row176, false},
        {"register read of 8 bytes", [&] { return send(header(kRegisterRead, 176, 8)); }, mark, true},
        {"register read off a row", [&] { return send(header(kRegisterRead, 168, 16)); }, mark, true},
        {"free read off a row", [&] { return send(header(kFreeRead, 4, 16)); }, mark, true},
        {"free write to a row's end", freeWrite(20, 12, 0), status(kFreeWrite, 0), false},
        {"free write across a row border", freeWrite(20, 13, 0), status(kFreeWrite, 1), true},
        {"free write with filler", freeWrite(40, 3, 9), status(kFreeWrite, 1), true},
        {"information record", [&] { return send(header(kInfo)); }, Bytes{0x11, 0xA0}, false},
        {"information record with an address", [&] { return send(header(kInfo, 16)); }, status(kInfo, 0xFF),
         true},
        {"user PIN without its flag", [&] { return send(header(kUserPin)); }, status(kUserPin, 0xFF), true},
        {"old model's read on a new token", [&] { return send(header(0x13)); }, status(0x13, 0xFF), false},
        {"challenge with filler",
         [&] {
             send(header(kMemoryPlainRead));
             Blk challenge = fill(0x61);
             challenge.fill(0);
             challenge[0] = 0x61;
             challenge[7] = 1;
             return send(challenge);
         },
         status(kMemoryPlainRead, 1), true},
    };
    for (const Case& c : cases) {
        const uint32_t before = layoutErrors();
        Bytes got = c.exchange();
        ASSERT_GE(got.size(), c.expect.size()) << c.what;
        EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), got.begin())) << c.what;
        EXPECT_EQ(layoutErrors(), before + (c.layout ? 1 : 0)) << c.what;
    }
    // The user PIN command with its flag is answered with the keys' row.
    send(header(kUserPin, 0, 0, 0x80));
    Blk pin{};
    std::copy_n("1234", 4, pin.begin());
    EXPECT_NE(block(send(aes(pin, id_.handshake))), marker());
}

TEST(HidOldToken, RefusesTheNewModelsCommands) {
    Tovi2Identity id;
    DeviceSpec spec;
    spec.model = "tovi2";
    spec.releaseNumber = 0x0100;
    spec.inputLength = 9;
    spec.outputLength = 9;
    spec.serial = id.encode();
    std::unique_ptr<SimDevice> model = makeTovi2DeviceModel(spec);
    ASSERT_TRUE(model);
    for (uint8_t cmd : {uint8_t{0xAB}, uint8_t{0x41}, uint8_t{0x51}, uint8_t{0x54}, uint8_t{0x55}, uint8_t{0x70}}) {
        std::vector<Bytes> inputs;
        Bytes report = {0, 0x3B, cmd, static_cast<uint8_t>(cmd ^ 0x3B), 0xFF, 0, 0, 0, 0};
        model->onOutputReport(report, inputs);
        ASSERT_EQ(inputs.size(), 1u) << int(cmd);
        EXPECT_EQ(inputs[0][1], cmd);
        EXPECT_EQ(inputs[0][2], 0xFF) << int(cmd);
    }
}

}  // namespace
}  // namespace corvan::sim
