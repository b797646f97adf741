// The GUI client end to end with the certificate login (authentication
// type 1, as the options dialog writes it) on the simulated Tovi3 card.
// The user's certificate and private key sit in a SoftHSM2 key store named
// after the card's serial, reached through the PKCS#11 module the
// installation's corvan.conf names ([client] pkcs11_module), the store's
// PIN being the configured token pass phrase. The server simulator plays
// the certificate road with a server certificate of the same authority,
// all made by this test with OpenSSL (private keys mode 0600). The user
// types the card's PIN, the session connects, logs out and Exit returns 0;
// no log holds the PIN, the pass phrase, a private key or a session key.
#include "client/gui/tests/gui_e2e_fixture.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "client/core/tests/softhsm_token.h"

namespace corvan::ui::e2e {
namespace {

using client::testing::CertSpec;
using client::testing::makeCertificate;
using client::testing::makeRsaKey;
using client::testing::SoftHsm;

// The key store's PIN, written to the instance's configuration.
std::string& passphrase() {
    static std::string value = [] {
        std::mt19937_64 rng(std::random_device{}());
        return "p" + std::to_string(40000000 + rng() % 59999999);
    }();
    return value;
}

// A PEM file; a private key's mode is 0600 before anything is written.
bool writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = ::fchmod(fileno(f), key ? 0600 : 0644) == 0 && (!cert || PEM_write_X509(f, cert) == 1) &&
                    (!key || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    return std::fclose(f) == 0 && ok;
}

// The private exponent in hexadecimal: no log may hold a piece of it.
std::string privateExponent(EVP_PKEY* key) {
    const auto d = client::testing::bnParam(key, OSSL_PKEY_PARAM_RSA_D);
    return hex(d.data(), d.size());
}

class GuiCertificateEndToEnd : public GuiLoginEndToEnd {
protected:
    static void SetUpTestSuite() {
        const char* module = client::testing::softHsmModulePath();
        startInstance(defaultTovi3Options,
                      {{"pkcs11_module", module ? module : ""}, {"token_passphrase", passphrase()}});
    }
    void TearDown() override {
        if (!in().failure.empty()) return;
        platform::processRegistry().setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey,
                                              "AuthType", "0");
    }

    // The card's serial as the key store's name holds it.
    static std::string cardSerial() {
        token::LoginTypeTovi3 t;
        const auto* pin = reinterpret_cast<const std::uint8_t*>(in().card.userPin.data());
        std::uint8_t serial[6] = {};
        const bool ok = t.OpenDevice(0) == 0 &&
                        t.VerifyUserPIN(pin, static_cast<int>(in().card.userPin.size())) == 0 &&
                        t.GetModuleSerial(serial) == 0;
        t.CloseDevice();
        if (!ok) return std::string();
        std::string text = hex(serial, sizeof serial);
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
};

TEST_F(GuiCertificateEndToEnd, CardAndKeyStoreLogInAndOut) {
    SoftHsm hsm;
    if (!hsm.usable()) GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_TRUE(in().attachCard());
    const std::string serial = cardSerial();
    ASSERT_FALSE(serial.empty());

    auto authorityKey = makeRsaKey(2048), serverKey = makeRsaKey(2048), userKey = makeRsaKey(2048);
    auto authority = makeCertificate(CertSpec{"Corvan Authority", authorityKey.get(), nullptr, nullptr, true, -1, 3650, 1});
    auto server = makeCertificate(CertSpec{"server", serverKey.get(), authority.get(), authorityKey.get(), false, -1, 365, 2});
    auto user = makeCertificate(CertSpec{"user", userKey.get(), authority.get(), authorityKey.get(), false, -1, 365, 3});
    ASSERT_TRUE(hsm.addToken("CV " + serial, passphrase(),
                             {{"b-authority", {0xA1}, authority.get(), authorityKey.get()},
                              {"c-user", {0x01}, user.get(), userKey.get()}}));

    const auto folder = in().root / "certificates";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writePem(folder / "authority.pem", authority.get(), nullptr));
    ASSERT_TRUE(writePem(folder / "server.pem", server.get(), nullptr));
    ASSERT_TRUE(writePem(folder / "server-key.pem", nullptr, serverKey.get()));
    const auto keysFile = in().root / "certificate-session-keys";
    const std::string port = in().startServer(
        "certificate", {"--certificate", (folder / "server.pem").string(), "--certificate-key",
                        (folder / "server-key.pem").string(), "--authority", (folder / "authority.pem").string(),
                        "--policy", "--server-info", "--keepalive", "1000", "--keys-file", keysFile.string()});
    ASSERT_FALSE(port.empty()) << in().serverOutput("certificate");
    corvan::testing::ScopedEnv serverPort("CORVAN_SERVER_PORT", port.c_str());
    platform::processRegistry().setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "AuthType", "1");

    const std::string log = loginAndLogout("e2e-certificate", in().card.userPin, [](GClientDlgLogin& dialog, GClientBase& window) {
        ASSERT_EQ(window.loginType.load()->GetType(), token::kKindTovi3);
        EXPECT_FALSE(dialog.usfMode());
    });
    EXPECT_NE(log.find("Authentication Type: PKI   Login Type: Module Version 3"), std::string::npos) << log;
    const std::string out = in().serverOutput("certificate");
    EXPECT_NE(out.find("client logged in"), std::string::npos) << out;
    EXPECT_EQ(out.find("session failed"), std::string::npos) << out;

    std::string serverKeyPem = readAll(folder / "server-key.pem");
    const auto body = serverKeyPem.find('\n') + 1;
    expectNoSecrets(in().card.userPin, in().zoneKey, keysFile,
                    {passphrase(), serverKeyPem.substr(body, 64), privateExponent(userKey.get()).substr(0, 32),
                     privateExponent(serverKey.get()).substr(0, 32)});
}

}  // namespace
}  // namespace corvan::ui::e2e
