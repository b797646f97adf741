#include "client/core/auth/auth_errors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvan::client {
namespace {

TEST(AuthErrorText, CodesAndTheirTexts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "NO ERROR"},           {3, "IDC_NOT_MATCH"},         {4, "NC_NOTMATCH"},
        {6, "SRV_IP_IS_ZERO"},     {11, "UKNKOWN_HMAC_ALG"},     {12, "HMAC_ALG_FUNC"},
        {14, "KNOWN"},             {16, "Z_ERR_OTP_NOT_MATCH"},  {1000, "Connection with PKCS11 fail"},
        {1018, "CA LOAD FAIL"},    {1363, "CHAIN CHECK FAIL"},   {1375, "VALIDITY UNKNOWN"},
        // Gaps and neighbours of the ranges.
        {13, "UNKNOWN ERROR"},     {17, "UNKNOWN ERROR"},        {-1, "UNKNOWN ERROR"},
        {999, "UNKNOWN ERROR"},    {1019, "UNKNOWN ERROR"},      {1362, "UNKNOWN ERROR"},
        {1376, "UNKNOWN ERROR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authErrorText(c.code), c.text) << c.code;
        char buffer[kAuthErrorTextCapacity];
        std::memset(buffer, 'x', sizeof buffer);
        authErrorText(c.code, buffer);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[sizeof buffer - 1], '\0');  // the rest is cleared
    }
}

}  // namespace
}  // namespace corvan::client
