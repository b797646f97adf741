// The client's pre-shared login against the server simulator's own
// implementation of the server side (OpenSSL throughout).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/core/auth/auth_preshared.h"
#include "crypto/crlib.h"
#include "sim/server/preshared_auth.h"
#include "token/tests/aes_slot_login.h"

namespace corvan::client {
namespace {

using token::testing::AesSlotLogin;
using Bytes = std::vector<std::uint8_t>;

struct SimCase {
    const char* name;
    int kind;
    bool otp;
    bool spoilUser;
    bool spoilNonce;
    int expected;  // result of the auth message
};

class AgainstServerSim : public ::testing::TestWithParam<SimCase> {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
    void TearDown() override { crypto::crlib_finalize(); }
};

TEST_P(AgainstServerSim, LoginAgreesOnKeysOrFailsOnTheEcho) {
    const auto& c = GetParam();
    std::mt19937 rng(7);
    std::array<std::uint8_t, 32> key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    AesSlotLogin login(c.kind);
    login.setSlotKey(8, key.data());
    login.setSlotKey(9, key.data() + 16);

    AuthPreshared auth;
    if (c.kind == token::kKindUSF) {
        ASSERT_EQ(auth.setPresharedKey(key.data()), kAuthOk);
    }
    ASSERT_EQ(auth.prepare(4242, 0x0A000001, 0x12345678, 8, 9, &login, nullptr, "", false), kAuthOk);

    sim::PresharedServerAuth server(key);
    server.spoilUserIdEcho = c.spoilUser;
    server.spoilNonceEcho = c.spoilNonce;
    Bytes request(86);
    std::size_t length = request.size();
    ASSERT_EQ(auth.buildAuthRequest(request.data(), length), kAuthOk);
    std::string error;
    ASSERT_TRUE(server.readRequest(request.data(), length, error)) << error;
    EXPECT_EQ(server.userId(), 4242u);
    EXPECT_EQ(server.machineId(), 0x12345678u);

    Bytes message = server.buildAuthMessage(0x0BADF00D);
    ASSERT_EQ(auth.processAuthMessage(message.data(), message.size()), c.expected);
    if (c.expected != kAuthOk) return;

    std::uint8_t otp[16] = {'9', '8', '7', '6', '5', '4'};
    Bytes response(responseLength(c.otp));
    ASSERT_EQ(auth.buildAuthResponse(response.data(), c.otp ? otp : nullptr), kAuthOk);
    ASSERT_TRUE(server.checkResponse(response.data(), response.size(), c.otp ? otp : nullptr, error)) << error;
    Bytes keys(96);
    auth.getSessionKey1(keys.data(), 32);
    auth.getSessionKey2(keys.data() + 32, 32);
    auth.getSessionKey3(keys.data() + 64, 32);
    EXPECT_EQ(keys, Bytes(server.sessionKeys().begin(), server.sessionKeys().end()));

    if (c.otp) {
        // Another password than the one the server expects is refused.
        std::uint8_t other[16] = {'0'};
        EXPECT_FALSE(server.checkResponse(response.data(), response.size(), other, error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AgainstServerSim,
    ::testing::Values(SimCase{"Usf", token::kKindUSF, false, false, false, kAuthOk},
                      SimCase{"UsfOtp", token::kKindUSF, true, false, false, kAuthOk},
                      SimCase{"Tovi2", token::kKindTovi2, false, false, false, kAuthOk},
                      SimCase{"Tovi2Otp", token::kKindTovi2, true, false, false, kAuthOk},
                      SimCase{"BadUserEcho", token::kKindTovi2, false, true, false, kAuthUserIdEcho},
                      SimCase{"BadNonceEcho", token::kKindUSF, false, false, true, kAuthNonceEcho},
                      SimCase{"BothBadUserFirst", token::kKindUSF, false, true, true, kAuthUserIdEcho}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvan::client
