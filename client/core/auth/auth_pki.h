// AuthPKI: the certificate login. The user's certificate and private key
// sit on the token and are reached through its PKCS#11 module; the client
// signs with that key, encrypts its key material to the server certificate
// of the hello, and decrypts the server's key material with its private key.
//
// Messages:
//   client identity  u16 length, the authority's subject key identifier
//   server hello     u16 L, L bytes of DER (server certificate),
//                    u16 B, B bytes of server data, Ns (16)
//   request          u16 470, user ID (u32), N2 (16), u16 D, D bytes of DER
//                    (user certificate), signature (user key size),
//                    encrypted block (server key size)
//   auth message     X (u32), the block encrypted to the user's key
//
// The signature is a raw PKCS#1 v1.5 signature (no DigestInfo) of
// SHA-256(Ns | N2). The request's encrypted block is user ID, Kc, Nc,
// machine identifier and 8 random bytes (64); the auth message's block
// carries X (0-3), Ks (4-35) and Nc (36-51). The session keys come from the
// same HKDF as the pre-shared road (salt = info = Nc | Ns, keying material
// Kc | Ks).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/core/auth/auth_type.h"
#include "client/core/auth/pkcs11_store.h"

namespace corvan::client {

inline constexpr std::uint16_t kPkiRequestTag = 470;
inline constexpr std::size_t kPkiHelloMin = 36;
inline constexpr std::size_t kPkiAuthMessageMin = 128;
// The request shares the 6,144-byte message buffer with the header and the
// machine report.
inline constexpr std::size_t kPkiRequestCapacity = 5720;

// Certificate road codes.
inline constexpr int kAuthSessionValueEcho = 7;  // the server's block carries another X
inline constexpr int kAuthPkcs11Store = 1000;
inline constexpr int kAuthModuleSerial = 1001;
inline constexpr int kAuthStoreInvalid = 1002;
inline constexpr int kAuthCertNotFound = 1003;
inline constexpr int kAuthCertInvalid = 1004;
inline constexpr int kAuthSignFail = 1011;
inline constexpr int kAuthEncryptFail = 1012;
inline constexpr int kAuthDecryptFail = 1013;
inline constexpr int kAuthNoAuthority = 1018;

// The result of checking the server certificate against the authority
// alone: 0 when it is valid, else 1365-1375.
int validateServerCertificate(X509* server, X509* authority);

// The token PIN for the certificate login: the first request is answered
// with the passphrase, every later one is refused.
class PassphrasePrompt : public pkcs11::PinSource {
public:
    explicit PassphrasePrompt(platform::SecretString passphrase) : passphrase_(std::move(passphrase)) {}
    bool providePin(const std::string& storeName, platform::SecretString& pin) override;
    bool passphraseUsed() const { return used_; }
    int requests() const { return requests_; }

private:
    platform::SecretString passphrase_;
    bool used_ = false;
    int requests_ = 0;
};

class AuthPKI : public AuthType {
public:
    // modulePath: the shared object of the token's PKCS#11 module.
    explicit AuthPKI(std::string modulePath);
    ~AuthPKI() override;

    int prepare(std::uint32_t userId, std::uint32_t serverAddress, std::uint32_t machineId, int keySlotA,
                int keySlotB, token::LoginType* login, const std::uint8_t* certHash,
                const std::string& passphrase, bool flag) override;
    int writeClientIdentity(std::uint8_t* out, std::size_t& length) override;
    int readServerHello(const std::uint8_t* data, std::size_t length) override;
    int buildAuthRequest(std::uint8_t* out, std::size_t& length) override;
    int processAuthMessage(const std::uint8_t* payload, std::size_t length) override;
    int buildAuthResponse(std::uint8_t* out, const std::uint8_t* otpField) override;
    int getSessionKey1(std::uint8_t* out, std::size_t length) override;
    int getSessionKey2(std::uint8_t* out, std::size_t length) override;
    int getSessionKey3(std::uint8_t* out, std::size_t length) override;
    int setPresharedKey(const std::uint8_t* key) override;

    // For tests and the log: what prepare selected.
    X509* userCertificate() const { return userCert_.get(); }
    X509* authorityCertificate() const { return authority_.get(); }
    const std::vector<std::uint8_t>& serverData() const { return serverData_; }
    const PassphrasePrompt* prompt() const { return prompt_.get(); }

private:
    struct X509Free {
        void operator()(X509* x) const;
    };
    using X509Ptr = std::unique_ptr<X509, X509Free>;

    int copyKey(const std::array<std::uint8_t, kSessionKeySize>& key, std::uint8_t* out, std::size_t length);

    std::string modulePath_;
    std::unique_ptr<pkcs11::Module> module_;
    pkcs11::KeyStore store_;
    X509Ptr userCert_;
    X509Ptr serverCert_;
    X509Ptr authority_;
    std::vector<std::uint8_t> userKeyId_;
    std::vector<std::uint8_t> authorityKeyId_;
    std::vector<std::uint8_t> serverData_;
    platform::SecretString passphrase_;
    std::array<std::uint8_t, kCertHashSize> certHash_{};
    bool haveCertHash_ = false;
    std::array<std::uint8_t, kNonceSize> n2_{};
    std::unique_ptr<PassphrasePrompt> prompt_;
};

}  // namespace corvan::client
