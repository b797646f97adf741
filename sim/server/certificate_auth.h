// The server's side of the certificate login, for the server simulator. It
// shares no code with the client: RSA, X.509, SHA-256 and HKDF come from
// OpenSSL.
//
//   hello data     u16 L, the server certificate's DER, u16 B, B bytes of
//                  server data, Ns (16)
//   request        tag 470, user ID, N2, u16 D, the user certificate's DER,
//                  the user's raw PKCS#1 v1.5 signature of SHA-256(Ns | N2),
//                  the key block (user ID, Kc, Nc, machine identifier, 8
//                  random bytes) encrypted to the server's key
//   auth message   X, then X | Ks | Nc encrypted to the user's key
//
// The session keys: HKDF-SHA-256 with salt = info = Nc | Ns and input keying
// material Kc | Ks.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvan::sim {

class CertificateServerAuth {
public:
    // serverCert, serverKey: the server's certificate and private key;
    // authority: when given, the user's certificate must be issued by it.
    // The objects are referenced (their counts raised), not copied.
    CertificateServerAuth(X509* serverCert, EVP_PKEY* serverKey, X509* authority);
    ~CertificateServerAuth();
    CertificateServerAuth(const CertificateServerAuth&) = delete;
    CertificateServerAuth& operator=(const CertificateServerAuth&) = delete;

    // The hello data behind the version fields.
    std::vector<std::uint8_t> helloData(const std::vector<std::uint8_t>& serverData = {});
    // Reads and checks the request. False with a reason when it is malformed,
    // the certificate is foreign or the signature or key block is wrong.
    bool readRequest(const std::uint8_t* payload, std::size_t length, std::string& error);
    // The auth message carrying X, Ks and Nc; derives the session keys.
    std::vector<std::uint8_t> buildAuthMessage(std::uint32_t x);

    std::uint32_t userId() const { return userId_; }
    std::uint32_t machineId() const { return machineId_; }
    const std::array<std::uint8_t, 96>& sessionKeys() const { return keys_; }

private:
    X509* serverCert_;
    EVP_PKEY* serverKey_;
    X509* authority_;
    X509* userCert_ = nullptr;
    std::uint32_t userId_ = 0, machineId_ = 0;
    std::array<std::uint8_t, 16> nc_{}, ns_{};
    std::array<std::uint8_t, 32> kc_{}, ks_{};
    std::array<std::uint8_t, 96> keys_{};
};

}  // namespace corvan::sim
