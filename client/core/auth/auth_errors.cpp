#include "client/core/auth/auth_errors.h"

#include <algorithm>
#include <cstring>

namespace corvan::client {

namespace {

struct ErrorText {
    int code;
    const char* text;
};

// The spellings are the ones operators and server logs know; keep them.
constexpr ErrorText kTexts[] = {
    {0, "NO ERROR"},
    {1, "IDC_IS_ZERO"},
    {2, "IDS_IS_ZERO"},
    {3, "IDC_NOT_MATCH"},
    {4, "NC_NOTMATCH"},
    {5, "PAD_IS_NOT_ZERO"},
    {6, "SRV_IP_IS_ZERO"},
    {7, "IDS_MISMATCH"},
    {8, "IDS_WRONG"},
    {9, "NS_MISMATCH"},
    {10, "NUMBER_OF_ERRORS"},
    {11, "UKNKOWN_HMAC_ALG"},
    {12, "HMAC_ALG_FUNC"},
    {14, "KNOWN"},
    {15, "UKNKOWN_AUTH_ALG"},
    {16, "Z_ERR_OTP_NOT_MATCH"},
    {1000, "Connection with PKCS11 fail"},
    {1001, "Serial of Module"},
    {1002, "CERT STORE IS INVALID"},
    {1003, "CERT NOT FOUND"},
    {1004, "CERT IS INVALID"},
    {1005, "CERT SUPPORT"},
    {1006, "SRV PRV KEY LOAD"},
    {1007, "SRV_PUB_KEY_LOAD"},
    {1008, "CLN_PRV_KEY_LOAD"},
    {1009, "CLN_PUB_KEY_LOAD"},
    {1010, "VERIFY_FAIL"},
    {1011, "SIGN_FAIL"},
    {1012, "ENCRYPT FAIL"},
    {1013, "DECRYPT FAIL"},
    {1014, "HASH SUPPORT"},
    {1015, "UNSUPPORTED FILED"},
    {1016, "CERT TIME EXPIERD"},
    {1017, "CERT FIELD MATCH FAIL"},
    {1018, "CA LOAD FAIL"},
    {1363, "CHAIN CHECK FAIL"},
    {1364, "VALIDITY_GOOD"},
    {1365, "CERT REJECTED"},
    {1366, "CA UNTRUSTED"},
    {1367, "SIGNATURE FAILED"},
    {1368, "INVALID CA"},
    {1369, "CERT INVALID PURPOSE"},
    {1370, "CERT SELFSIGNED"},
    {1371, "CERT REVOKED"},
    {1372, "PATH LEN GTHEXCEEDED"},
    {1373, "CERT EXPIRED"},
    {1374, "EXPIRED CA"},
    {1375, "VALIDITY UNKNOWN"},
};

}  // namespace

std::string authErrorText(int code) {
    for (const auto& e : kTexts)
        if (e.code == code) return e.text;
    return "UNKNOWN ERROR";
}

void authErrorText(int code, char* buffer) {
    if (!buffer) return;
    std::memset(buffer, 0, kAuthErrorTextCapacity);
    const std::string text = authErrorText(code);
    std::memcpy(buffer, text.data(), std::min(text.size(), kAuthErrorTextCapacity - 1));
}

}  // namespace corvan::client
