// Server message codecs, checked against the server simulator's own reader
// (written apart from the client's codecs) and against the layout tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "client/core/net/socket_errors.h"
#include "client/core/session/messages.h"
#include "client/core/session/spy_info.h"
#include "sim/server/server_wire.h"

namespace corvan::client {
namespace {

int32_t le32At(const Bytes& b, size_t at) {
    int32_t v;
    std::memcpy(&v, &b[at], 4);  // little-endian machine
    return v;
}

TEST(Messages, AuthRequestIsSentAs510BytesWithHeaderLength94) {
    std::array<uint8_t, 16> nonce{};
    std::array<uint8_t, 64> block{};
    for (size_t i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(i);
    Bytes request = encodePresharedRequest(0x01020304, nonce, block);
    ASSERT_EQ(request.size(), 86u);
    std::array<uint8_t, kSpyInfoSize> spy{};
    spy[0] = 'X';
    spy[415] = 0x5A;
    Bytes msg = encodeAuthRequest(request, spy);
    ASSERT_EQ(msg.size(), 510u);
    EXPECT_EQ(le32At(msg, 0), MsgAuthRequest);
    EXPECT_EQ(le32At(msg, 4), 94);
    EXPECT_EQ(msg[94], 'X');
    EXPECT_EQ(msg[509], 0x5A);

    auto view = sim::parsePresharedRequest(std::span(msg).subspan(8, 86));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->userId, 0x01020304u);
    EXPECT_EQ(view->clientNonce, nonce);
    EXPECT_EQ(view->encrypted, Bytes(block.begin(), block.end()));
}

TEST(Messages, ClientVersionLayout) {
    ClientVersion v;
    v.loginKind = kLoginTovi3;
    Bytes psk = encodeClientVersion(v);
    ASSERT_EQ(psk.size(), 20u);
    EXPECT_EQ(le32At(psk, 0), MsgClientVersion);
    EXPECT_EQ(le32At(psk, 4), 20);
    auto view = sim::parseClientVersion(std::span(psk).subspan(8));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->version, (std::array<uint16_t, 4>{4, 7, 2, 3473}));
    EXPECT_EQ(view->loginKind, 3);
    EXPECT_EQ(view->authType, kAuthPreshared);
    EXPECT_TRUE(view->identity.empty());

    const uint8_t keyId[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    v.authType = kAuthCertificate;
    v.identity = encodeCertificateIdentity(keyId);
    Bytes cert = encodeClientVersion(v);
    ASSERT_EQ(cert.size(), 20u + 2 + 5);
    EXPECT_EQ(le32At(cert, 4), 27);
    EXPECT_EQ(cert[20], 5);
    EXPECT_EQ(cert[21], 0);
    EXPECT_EQ(cert[22], 0xDE);
    EXPECT_TRUE(encodeCertificateIdentity({}).empty());  // no authority certificate: n = 0
}

TEST(Messages, EncodedSizesAndTypes) {
    std::array<uint8_t, 32> enc{};
    std::array<uint8_t, 8> otp{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<uint8_t, 16> answer{};
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t type;
        size_t size;
    } cases[] = {
        {"close connection", encodeBare(MsgCloseConnection), MsgCloseConnection, 8},
        {"success ack", encodeBare(MsgSuccessAck), MsgSuccessAck, 8},
        {"PIN change ack", encodeBare(MsgChangePinAck), 4004, 8},
        {"PIN change ack, failed", encodeBare(MsgChangePinAckFailed), 4005, 8},
        {"certificate response ack", encodeBare(MsgAuthResponse), MsgAuthResponse, 8},
        {"pre-shared response", encodePresharedResponse(7, enc, nullptr), MsgAuthResponse, 44},
        {"pre-shared response with OTP", encodePresharedResponse(7, enc, &otp), MsgAuthResponse, 52},
        {"client IP", encodeClientIp(0x0100007F), MsgClientIp, 12},
        {"keep-alive answer", encodeKeepAliveResponse(answer), MsgKeepAliveResponse, 24},
        {"admin message", encodeAdminMessage("hello"), MsgAdminMessage, 13},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.bytes.size(), c.size) << c.what;
        EXPECT_EQ(le32At(c.bytes, 0), c.type) << c.what;
        EXPECT_EQ(le32At(c.bytes, 4), static_cast<int32_t>(c.size)) << c.what;
    }
    Bytes ip = encodeClientIp(0x0100007F);  // 127.0.0.1 as s_addr on this machine
    EXPECT_EQ(Bytes(ip.begin() + 8, ip.end()), (Bytes{127, 0, 0, 1}));
    Bytes withOtp = encodePresharedResponse(7, enc, &otp);
    EXPECT_EQ(withOtp[8 + 36], 1);
    EXPECT_EQ(withOtp[8 + 43], 8);
}

TEST(Messages, HeaderReadYieldsPayloadLength) {
    uint8_t h[8];
    setHeader(h, MsgHello, 20);
    auto hdr = readHeader(h);
    EXPECT_EQ(hdr.type, MsgHello);
    EXPECT_EQ(payloadLength(hdr), 12);
    setHeader(h, MsgFault, 7);
    EXPECT_LT(payloadLength(readHeader(h)), 0);  // unreadable
    setHeader(h, MsgFault, INT32_MIN);
    EXPECT_LT(payloadLength(readHeader(h)), 0);
    Bytes simHeader = sim::header(-5, -1);
    hdr = readHeader(simHeader.data());
    EXPECT_EQ(hdr.type, -5);
    EXPECT_EQ(hdr.totalLength, -1);
}

TEST(Messages, DecodersRefuseShortPayloads) {
    Bytes p(600, 0x11);
    struct Case {
        const char* what;
        size_t minimum;
        bool (*decodes)(std::span<const uint8_t>);
    } cases[] = {
        {"hello", 8, [](std::span<const uint8_t> s) { return decodeHello(s).has_value(); }},
        {"pre-shared auth message", 84,
         [](std::span<const uint8_t> s) { return decodePresharedAuthMessage(s).has_value(); }},
        {"certificate auth message", 128,
         [](std::span<const uint8_t> s) { return decodeCertificateAuthMessage(s).has_value(); }},
        {"reject on keep-alive", 1, [](std::span<const uint8_t> s) { return decodeRejectOnKeepAlive(s).has_value(); }},
        {"user management", 13, [](std::span<const uint8_t> s) { return decodeUserManagement(s).has_value(); }},
        {"client update", 552, [](std::span<const uint8_t> s) { return decodeClientUpdate(s).has_value(); }},
        {"keep-alive", 16, [](std::span<const uint8_t> s) { return decodeKeepAlive(s).has_value(); }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.decodes(std::span(p).first(c.minimum - 1))) << c.what;
        EXPECT_TRUE(c.decodes(std::span(p).first(c.minimum))) << c.what;
    }
}

TEST(Messages, HelloFromTheSimulator) {
    const uint8_t data[] = {9, 8, 7};
    Bytes payload = sim::helloPayload(4, 7, 2, 1015, data);
    auto hello = decodeHello(payload);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, (std::array<uint16_t, 4>{4, 7, 2, 1015}));
    EXPECT_EQ(hello->helloData, (Bytes{9, 8, 7}));
}

TEST(Messages, CertificateHelloFields) {
    Bytes d = {3, 0, 0xC1, 0xC2, 0xC3, 2, 0, 0xD1, 0xD2};
    for (uint8_t i = 0; i < 16; ++i) d.push_back(i);
    auto h = decodeCertificateHello(d);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->serverCertificate, (Bytes{0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(h->serverData, (Bytes{0xD1, 0xD2}));
    EXPECT_EQ(h->serverNonce[15], 15);
    d.pop_back();
    EXPECT_FALSE(decodeCertificateHello(d));  // nonce one byte short
    EXPECT_FALSE(decodeCertificateHello(Bytes{0xFF, 0xFF, 1, 2}));  // length past the end
}

TEST(Messages, AuthResultTextEndsAtZeroOrPayloadEnd) {
    EXPECT_EQ(decodeAuthResult(sim::textPayload("Welcome", false)), "Welcome");
    EXPECT_EQ(decodeAuthResult(sim::textPayload("Welcome", true)), "Welcome");
    Bytes inner = {'a', 'b', 0, 'c'};
    EXPECT_EQ(decodeAuthResult(inner), "ab");
    EXPECT_EQ(decodeAuthResult({}), "");
    EXPECT_EQ(decodeText(inner), std::string("ab\0c", 4));
}

TEST(Messages, ServerAdminMessageIsUtf16) {
    Bytes p = {'H', 0, 'i', 0, 0x3A, 0x04, 'x'};  // odd trailing byte dropped
    EXPECT_EQ(decodeServerAdminMessage(p), u"Hi\u043A");
}

TEST(Messages, UserManagementFlagsAndText) {
    // 10.0.0.1 as a little-endian u32 whose most significant byte is the first octet.
    Bytes p = {0x2B, 0x10, 0x00, 0x00, 0x00, 1, 0, 0, 10, 0, 0, 0, 0};
    // 0x2B = bit 0, bit 1, mode (0x2B >> 2) & 7 = 2, bit 5.
    std::string text(2000, 'm');
    p.insert(p.end(), text.begin(), text.end());
    auto u = decodeUserManagement(p);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->pinChangeForced);
    EXPECT_TRUE(u->managementFlag);
    EXPECT_EQ(u->authMode, kAuthModeKeep);
    EXPECT_TRUE(u->mayViewAccessRules);
    EXPECT_EQ(u->pinPolicy, 16u);
    EXPECT_EQ(u->primaryDns, 0x0A000001u);
    EXPECT_EQ(u->secondaryDns, 0u);
    EXPECT_EQ(u->text.size(), kUserManagementTextMax);

    auto none = decodeUserManagement(Bytes{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->pinChangeForced);
    EXPECT_EQ(none->authMode, 1);
    EXPECT_EQ(none->text, "");
}

// The text behind the head is zero-terminated: it ends at its first zero
// byte, and at 1,023 bytes when none comes before.
TEST(Messages, UserManagementTextEndsAtItsFirstZeroByte) {
    const std::string full(kUserManagementTextMax, 'f');
    const struct {
        const char* what;
        std::string sent;  // the bytes behind the 13-byte head
        std::string text;
    } cases[] = {
        {"no zero byte", "Change your PIN.", "Change your PIN."},
        {"terminated", std::string("Change your PIN.\0", 17), "Change your PIN."},
        {"zero in the middle", std::string("first\0second", 12), "first"},
        {"padded", "PIN policy" + std::string(200, '\0'), "PIN policy"},
        {"zero first", std::string("\0text", 5), ""},
        {"full 1,023", full, full},
        {"full 1,023 and more", full + "tail", full},
        {"full 1,023 and its terminator", full + std::string(1, '\0'), full},
        {"zero as the 1,023rd byte", full.substr(1) + std::string("\0z", 2), full.substr(1)},
    };
    for (const auto& c : cases) {
        Bytes p(13 + c.sent.size(), 0);
        std::copy(c.sent.begin(), c.sent.end(), p.begin() + 13);
        const auto u = decodeUserManagement(p);
        ASSERT_TRUE(u) << c.what;
        EXPECT_EQ(u->text, c.text) << c.what;
    }
}

TEST(Messages, RejectOnKeepAliveAndClientUpdate) {
    EXPECT_EQ(decodeRejectOnKeepAlive(Bytes{0}), false);
    EXPECT_EQ(decodeRejectOnKeepAlive(Bytes{2, 0}), true);
    Bytes up(560);
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i);
    auto u = decodeClientUpdate(up);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->first[511], static_cast<uint8_t>(511));
    EXPECT_EQ(u->second[0], static_cast<uint8_t>(512));
    EXPECT_EQ(u->second[39], static_cast<uint8_t>(551));
}

TEST(Messages, SessionInfoClearWipesKeys) {
    SessionInfo s;
    s.serverVersion = {4, 7, 2, 1100};
    s.cipherKey.fill(1);
    s.macKey.fill(2);
    s.keepAliveKey.fill(3);
    s.clear();
    EXPECT_EQ(s.serverVersion, (std::array<uint16_t, 4>{}));
    for (const auto* k : {&s.cipherKey, &s.macKey, &s.keepAliveKey}) EXPECT_EQ(*k, (std::array<uint8_t, 32>{}));
}

TEST(SpyInfo, FieldsReadBackBySimulator) {
    SpyInfoFields f;
    f.computerName = std::string(40, 'C');  // cut at 32
    f.userName = "alice";
    f.userDomain = "";
    f.moduleSerial = {1, 2, 3, 4, 5, 6};
    f.clientAddress = 0x0A00A8C0;  // 192.168.0.10 as s_addr
    f.serverAddress = 0x0100007F;
    f.macText = "00-1A-2B-3C-4D-5E";
    f.osRecord[0] = 156;
    f.is64Bit = true;
    auto block = buildSpyInfo(f);
    EXPECT_EQ(block[31], 'C');
    EXPECT_EQ(block[32], 'a');  // no terminator after a full-width name
    auto v = sim::parseMachineBlock(block);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->userName, "alice");
    EXPECT_EQ(v->userDomain, "");
    EXPECT_EQ(v->moduleSerial, f.moduleSerial);
    EXPECT_EQ(v->clientAddress, (std::array<uint8_t, 4>{192, 168, 0, 10}));
    EXPECT_EQ(v->serverAddress, (std::array<uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(v->macText, "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(v->osRecordSize, 156u);
    EXPECT_TRUE(v->is64Bit);
    EXPECT_EQ(v->tail, "0");
    EXPECT_EQ(block[415], 0);
    EXPECT_TRUE(v->reservedZero);
    f.macText.clear();  // no interface: the field stays zero
    f.is64Bit = false;
    block = buildSpyInfo(f);
    EXPECT_TRUE(std::all_of(&block[112], &block[129], [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(block[413], 0);
}

TEST(SocketErrors, TextTable) {
    struct Case {
        int error;
        const char* text;
    } cases[] = {
        {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
        {10035, "The socket is marked as nonblocking and the connection\n cannot be completed immediately."},
        {10038, "Client cancel login."},
        {10039, "Unknown problem."},
        {0, "Unknown problem."},
        {-1, "Unknown problem."},
        {10048, "The socket's local address is already in use and the socket\n"},
        {10053, "The virtual circuit was terminated due to a time-out or \n other failure."},
        {10054, "An existing connection was forcibly closed by the remote server."},
        {10060, "Attempt to connect timed out without establishing a connection."},
        {10061, "The attempt to connect was forcefully rejected."},
        {10093, "Successful WSAStartup must occur before using this function."},
        {11001, "Unknown problem."},
    };
    for (const auto& c : cases) EXPECT_EQ(socketErrorText(c.error), c.text) << c.error;
}

TEST(SocketErrors, ErrnoMapping) {
    struct Case {
        int err;
        int wsa;
    } cases[] = {
        {EINTR, 10004},       {EACCES, 10013},       {EBADF, 10038},      {ENOTSOCK, 10038},
        {EAGAIN, 10035},      {EADDRINUSE, 10048},   {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
        {ECONNRESET, 10054},  {EPIPE, 10054},        {ENOTCONN, 10057},   {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {EMFILE, 10024},     {EINVAL, 10022},
    };
    for (const auto& c : cases) EXPECT_EQ(wsaErrorFromErrno(c.err), c.wsa) << c.err;
}

}  // namespace
}  // namespace corvan::client
