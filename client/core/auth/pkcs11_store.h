// Pkcs11Module: the token's PKCS#11 module, loaded from a shared object
// named by the [client] pkcs11_module setting.
//
// The certificate login sees the module as a list of key stores (one per
// slot that holds a token) and each store as a list of entries (one per
// certificate object). A certificate whose CKA_ID is shared by a private key
// (or by the public half the token shows before login) forms a key bundle;
// the private key is then reached by that ID. Entries come in the order of
// their labels, then their IDs, so that the first of two user certificates
// is the same on every run whatever order the module lists objects in.
//
// A store's identifier is "pkcs11:" followed by the token's manufacturer,
// model, serial number and label, each with its padding removed, joined by
// '/'; its name is the token's label.
//
// The PIN is asked for only when a private key is used: a PinSource answers
// (or refuses) each request. The PIN is wiped after the login call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/secure_buffer.h"

namespace corvan::client::pkcs11 {

// Answers the module's PIN requests. Returns false to refuse.
class PinSource {
public:
    virtual ~PinSource() = default;
    virtual bool providePin(const std::string& storeName, platform::SecretString& pin) = 0;
};

struct KeyStore {
    unsigned long slot = 0;
    std::string id;
    std::string name;
};

struct Entry {
    std::string label;
    std::vector<std::uint8_t> keyId;
    std::vector<std::uint8_t> certificate;  // DER
    bool hasKey = false;                    // a key bundle: the certificate and its private key
};

class Module {
public:
    // Loads the shared object and initialises it. Null with a reason in
    // error when the object cannot be loaded or is no PKCS#11 module.
    static std::unique_ptr<Module> load(const std::string& path, std::string& error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::vector<KeyStore> keyStores();
    // False when the store is gone or cannot be read.
    bool entries(const KeyStore& store, std::vector<Entry>& out);

    // Raw PKCS#1 v1.5 (CKM_RSA_PKCS) signature of data as given, with the
    // private key of keyId. Empty on failure.
    std::vector<std::uint8_t> signRaw(const KeyStore& store, const std::vector<std::uint8_t>& keyId,
                                      const std::uint8_t* data, std::size_t length, PinSource& pins);
    // PKCS#1 v1.5 decryption with the private key of keyId. False on failure;
    // out then holds nothing.
    bool decrypt(const KeyStore& store, const std::vector<std::uint8_t>& keyId, const std::uint8_t* data,
                 std::size_t length, platform::SecureBytes& out, PinSource& pins);

    struct Impl;

private:
    explicit Module(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The last 4 characters of the hexadecimal MD5 digest of a store
// identifier: the short form that names a store in a lookup.
std::string shortStoreName(const std::string& id);

// The identifier of the store a name designates: the first whose short form
// equals the name, else the first whose short form contains it (ignoring
// case), else the first whose name contains it (ignoring case); else empty.
std::string lookupStore(const std::vector<KeyStore>& stores, const std::string& name);

}  // namespace corvan::client::pkcs11
