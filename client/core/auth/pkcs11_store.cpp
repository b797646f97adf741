#include "client/core/auth/pkcs11_store.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <p11-kit/pkcs11.h>

namespace corvan::client::pkcs11 {

struct Module::Impl {
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    bool initialised = false;  // by us: finalised when we go
    // One session per slot whose keys were used, open while the module is:
    // a token forgets its login when its last session closes, and the PIN
    // is asked for once per login.
    std::vector<std::pair<CK_SLOT_ID, CK_SESSION_HANDLE>> keySessions;

    CK_SESSION_HANDLE keySession(CK_SLOT_ID slot) {
        for (auto& [s, h] : keySessions)
            if (s == slot) return h;
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return CK_INVALID_HANDLE;
        keySessions.emplace_back(slot, h);
        return h;
    }

    ~Impl() {
        for (auto& [slot, h] : keySessions) f->C_CloseSession(h);
        if (f && initialised) f->C_Finalize(nullptr);
        if (library) ::dlclose(library);
    }
};

namespace {

std::string trimmed(const unsigned char* text, std::size_t size) {
    std::string s(reinterpret_cast<const char*>(text), size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool containsNoCase(const std::string& haystack, const std::string& needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// A read-only session on one slot, closed when it goes.
class Session {
public:
    Session(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) : f_(f) {
        if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h_) != CKR_OK) h_ = CK_INVALID_HANDLE;
    }
    ~Session() {
        if (h_ != CK_INVALID_HANDLE) f_->C_CloseSession(h_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return h_ != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE get() const { return h_; }

private:
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl,
                                          CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(s, tmpl, count) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (f->C_FindObjects(s, batch, 32, &n) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
    f->C_FindObjectsFinal(s);
    return found;
}

bool readAttribute(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                   std::vector<std::uint8_t>& out) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    return f->C_GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

bool hasObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, std::vector<std::uint8_t>& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    return !findObjects(f, s, t, 2).empty();
}

// Logs the user in on the slot unless already logged in; the PIN comes
// from pins and is wiped once the module has it.
bool loginUser(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const KeyStore& store, PinSource& pins) {
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(s, &info) == CKR_OK &&
        (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS))
        return true;
    platform::SecretString pin;
    if (!pins.providePin(store.name, pin)) return false;
    const CK_RV rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                pin.size());
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

CK_OBJECT_HANDLE privateKey(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const std::vector<std::uint8_t>& keyId) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<std::uint8_t> id = keyId;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    auto found = findObjects(f, s, t, 2);
    return found.empty() ? CK_INVALID_HANDLE : found.front();
}

// Logs in on the session and finds the private key.
bool findKey(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const KeyStore& store,
             const std::vector<std::uint8_t>& keyId, PinSource& pins, CK_OBJECT_HANDLE& key) {
    if (s == CK_INVALID_HANDLE || !loginUser(f, s, store, pins)) return false;
    key = privateKey(f, s, keyId);
    return key != CK_INVALID_HANDLE;
}

}  // namespace

Module::Module(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Module::~Module() = default;

std::unique_ptr<Module> Module::load(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "no PKCS#11 module is configured";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!impl->library) {
        const char* e = ::dlerror();
        error = e ? e : "cannot load " + path;
        return nullptr;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(impl->library, "C_GetFunctionList"));
    if (!getList || getList(&impl->f) != CKR_OK || !impl->f) {
        error = path + " is no PKCS#11 module";
        return nullptr;
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = impl->f->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        error = "the PKCS#11 module failed to initialise (" + std::to_string(rv) + ")";
        return nullptr;
    }
    impl->initialised = rv == CKR_OK;
    return std::unique_ptr<Module>(new Module(std::move(impl)));
}

std::vector<KeyStore> Module::keyStores() {
    std::vector<KeyStore> stores;
    CK_ULONG count = 0;
    if (impl_->f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return stores;
    std::vector<CK_SLOT_ID> slots(count);
    if (impl_->f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return stores;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (impl_->f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        // A token that is not set up yet holds nothing to log in with.
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
        KeyStore s;
        s.slot = slot;
        s.name = trimmed(info.label, sizeof info.label);
        s.id = "pkcs11:" + trimmed(info.manufacturerID, sizeof info.manufacturerID) + "/" +
               trimmed(info.model, sizeof info.model) + "/" + trimmed(info.serialNumber, sizeof info.serialNumber) +
               "/" + s.name;
        stores.push_back(std::move(s));
    }
    return stores;
}

bool Module::entries(const KeyStore& store, std::vector<Entry>& out) {
    out.clear();
    CK_FUNCTION_LIST_PTR f = impl_->f;
    Session session(f, store.slot);
    if (!session.ok()) return false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    for (CK_OBJECT_HANDLE o : findObjects(f, session.get(), t, 2)) {
        Entry e;
        std::vector<std::uint8_t> label;
        if (readAttribute(f, session.get(), o, CKA_LABEL, label)) e.label.assign(label.begin(), label.end());
        if (!readAttribute(f, session.get(), o, CKA_VALUE, e.certificate) || e.certificate.empty()) continue;
        readAttribute(f, session.get(), o, CKA_ID, e.keyId);
        e.hasKey = !e.keyId.empty() && (hasObject(f, session.get(), CKO_PRIVATE_KEY, e.keyId) ||
                                        hasObject(f, session.get(), CKO_PUBLIC_KEY, e.keyId));
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.label != b.label ? a.label < b.label : a.keyId < b.keyId;
    });
    return true;
}

std::vector<std::uint8_t> Module::signRaw(const KeyStore& store, const std::vector<std::uint8_t>& keyId,
                                          const std::uint8_t* data, std::size_t length, PinSource& pins) {
    CK_FUNCTION_LIST_PTR f = impl_->f;
    const CK_SESSION_HANDLE session = impl_->keySession(store.slot);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!findKey(f, session, store, keyId, pins, key)) return {};
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (f->C_SignInit(session, &mech, key) != CKR_OK) return {};
    std::vector<std::uint8_t> input(data, data + length);
    CK_ULONG size = 0;
    if (f->C_Sign(session, input.data(), input.size(), nullptr, &size) != CKR_OK) return {};
    std::vector<std::uint8_t> signature(size);
    if (f->C_Sign(session, input.data(), input.size(), signature.data(), &size) != CKR_OK) return {};
    signature.resize(size);
    return signature;
}

bool Module::decrypt(const KeyStore& store, const std::vector<std::uint8_t>& keyId, const std::uint8_t* data,
                     std::size_t length, platform::SecureBytes& out, PinSource& pins) {
    out.clear();
    CK_FUNCTION_LIST_PTR f = impl_->f;
    const CK_SESSION_HANDLE session = impl_->keySession(store.slot);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!findKey(f, session, store, keyId, pins, key)) return false;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (f->C_DecryptInit(session, &mech, key) != CKR_OK) return false;
    std::vector<std::uint8_t> input(data, data + length);
    // The plain text is never longer than the key's modulus, which is the
    // cipher text's length.
    platform::SecureBytes plain(length);
    CK_ULONG size = plain.size();
    if (f->C_Decrypt(session, input.data(), input.size(), plain.data(), &size) != CKR_OK || size > length)
        return false;
    plain.resize(size);
    out = std::move(plain);
    return true;
}

std::string shortStoreName(const std::string& id) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(id.data(), id.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text.substr(text.size() - 4);
}

std::string lookupStore(const std::vector<KeyStore>& stores, const std::string& name) {
    for (const auto& s : stores)
        if (shortStoreName(s.id) == name) return s.id;
    for (const auto& s : stores)
        if (containsNoCase(shortStoreName(s.id), name)) return s.id;
    for (const auto& s : stores)
        if (containsNoCase(s.name, name)) return s.id;
    return {};
}

}  // namespace corvan::client::pkcs11
