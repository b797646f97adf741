// The simulated driver token on its own: requests written out by hand with
// OpenSSL's AES, so that what the simulator accepts and refuses does not
// rest on the host library.
#include "sim/tovi2_driver_device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "sim/token_simulator.h"

namespace corvan::sim {
namespace {

using Blk = std::array<uint8_t, 16>;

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
Blk x(const Blk& a, const Blk& b) {
    Blk r{};
    for (size_t i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return r;
}
Blk fill(uint8_t v) {
    Blk b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v + i);
    return b;
}
void put(std::vector<uint8_t>& v, size_t off, const Blk& b) {
    std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(off));
}

class DriverToken : public ::testing::Test {
protected:
    DriverToken() {
        id_.serial = {1, 2, 3, 4, 5, 6};
        id_.driverKey = fill(0xB0);
        for (size_t i = 0; i < 4; ++i) id_.sk[i] = fill(static_cast<uint8_t>(0x10 * (i + 1)));
        id_.userPin = "1234";
        id_.masterPin = "admin";
        DeviceSpec spec;
        spec.model = "tovi2drv";
        spec.serial = id_.encode();
        model_ = makeTovi2DriverModel(spec);
    }
    // A protected request with nonce n and authentication key index `auth`;
    // `ck` gets the command key.
    std::vector<uint8_t> protectedRequest(uint8_t cmd, size_t size, const Blk& n, int auth, Blk& ck) {
        std::vector<uint8_t> r(size, 0);
        r[0] = cmd;
        put(r, 1, aes(x(id_.driverKey, id_.sk[0]), n));
        ck = x(n, id_.sk[0]);
        put(r, 17, aes(ck, id_.sk[static_cast<size_t>(auth)]));
        return r;
    }
    uint32_t send(const std::vector<uint8_t>& req, std::vector<uint8_t>& out, size_t room = 64,
                  uint32_t code = 4) {
        return model_->ioControl(code, req, out, room);
    }
    uint32_t counter(Tovi2DriverCounter c) { return model_->counters()[c]; }

    Tovi2DriverIdentity id_;
    std::unique_ptr<SimDevice> model_;
};

TEST_F(DriverToken, AnswersABlockOperationUnderTheCommandKey) {
    // Slot 2 gets a value in clear, then a protected encryption uses it.
    std::vector<uint8_t> setKv(50, 0), out;
    setKv[0] = 0x10;
    put(setKv, 1, id_.sk[0]);
    put(setKv, 17, id_.sk[2]);
    setKv[33] = 2;
    put(setKv, 34, fill(0x77));
    ASSERT_EQ(send(setKv, out), 0u);
    Blk ck;
    std::vector<uint8_t> req = protectedRequest(0x11, 50, fill(0x01), 1, ck);
    req[33] = 2;
    put(req, 34, aes(ck, fill(0x55)));
    ASSERT_EQ(send(req, out), 0u);
    ASSERT_EQ(out.size(), 16u);
    Blk answer{};
    std::copy(out.begin(), out.end(), answer.begin());
    EXPECT_EQ(aes(ck, answer, false), aes(fill(0x77), fill(0x55)));
}

TEST_F(DriverToken, RefusesMalformedAndWronglyProtectedRequests) {
    Blk ck;
    std::vector<uint8_t> good = protectedRequest(0x51, 65, fill(0x30), 1, ck);
    put(good, 49, aes(ck, Blk{}));
    good[37] = 16;  // length 16 at address 0
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        uint32_t code;
        uint32_t expect;
        Tovi2DriverCounter counter;
    };
    const Case cases[] = {
        {"one byte short", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); }, 4, 87,
         kT2DrvLayoutErrors},
        {"filler not zero",
         [&] {
             auto r = good;
             r[45] = 1;
             return r;
         },
         4, 87, kT2DrvLayoutErrors},
        {"length above 1024",
         [&] {
             auto r = good;
             r[37] = 1;
             r[38] = 4;
             return r;
         },
         4, 87, kT2DrvLayoutErrors},
        {"control code 5", [&] { return good; }, 5, 1, kT2DrvCounterCount},
        {"command token under another SK1",
         [&] {
             auto r = good;
             put(r, 1, aes(x(id_.driverKey, fill(0xEE)), fill(0x31)));
             return r;
         },
         4, 5, kT2DrvAuthFailures},
        {"authentication block SK3 instead of SK2",
         [&] {
             Blk k;
             auto r = protectedRequest(0x51, 65, fill(0x32), 2, k);
             put(r, 49, aes(k, Blk{}));
             return r;
         },
         4, 5, kT2DrvAuthFailures},
        {"unknown command", [&] { return std::vector<uint8_t>{0x99}; }, 4, 1, kT2DrvCounterCount},
    };
    for (const Case& c : cases) {
        const uint32_t before = c.counter < kT2DrvCounterCount ? counter(c.counter) : 0;
        std::vector<uint8_t> out;
        EXPECT_EQ(send(c.make(), out, 64, c.code), c.expect) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        if (c.counter < kT2DrvCounterCount) {
            EXPECT_EQ(counter(c.counter), before + 1) << c.name;
        }
    }
    // The good request goes through once; sent again its nonce is refused.
    std::vector<uint8_t> out;
    EXPECT_EQ(send(good, out), 0u);
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(send(good, out), 5u);
    EXPECT_EQ(counter(kT2DrvReplays), 1u);
    // Too little room for the answer.
    auto fresh = protectedRequest(0x51, 65, fill(0x40), 1, ck);
    put(fresh, 49, aes(ck, Blk{}));
    fresh[37] = 32;
    EXPECT_EQ(send(fresh, out, 16), 122u);
}

TEST_F(DriverToken, AnswersAGoodPinWithItsKeys) {
    const Blk n = fill(0x90);
    const Blk k = x(n, id_.driverKey);
    std::vector<uint8_t> req(34, 0), out;
    req[0] = 0xAD;
    req[1] = 5;
    put(req, 2, aes(id_.driverKey, n));
    Blk pin{};
    std::copy_n("admin", 5, pin.begin());
    put(req, 18, aes(k, pin));
    ASSERT_EQ(send(req, out), 0u);
    ASSERT_EQ(out.size(), 64u);
    for (size_t i = 0; i < 4; ++i) {
        Blk b{};
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(16 * i), 16, b.begin());
        EXPECT_EQ(aes(k, b, false), id_.sk[i]) << i;
    }
    // The user PIN "1234" is not the master PIN.
    req[1] = 4;
    put(req, 2, aes(id_.driverKey, fill(0x91)));
    Blk user{};
    std::copy_n("1234", 4, user.begin());
    put(req, 18, aes(x(fill(0x91), id_.driverKey), user));
    EXPECT_EQ(send(req, out), 86u);
    EXPECT_EQ(counter(kT2DrvPinRejects), 1u);
}

}  // namespace
}  // namespace corvan::sim
