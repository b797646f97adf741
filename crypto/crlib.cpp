// Registry, handles, control settings and listings of the algorithm library.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "crypto/crlib.h"
#include "crypto/crlib_internal.h"
#include "platform/byte_order.h"
#include "platform/registry.h"

namespace corvan::crypto {

namespace {

struct Library {
    int32_t version = 3;
    char name[64] = "CryptoLibrary";
    AlgorithmDescriptor* algorithms = nullptr;
};

// Process-wide state: the library object, the handle list with an index of
// its members, and the lock that guards all three. The lock is held for the
// whole of an initialisation, a finalisation and a handle's creation, so no
// thread builds a handle on a library another thread is taking down. It is
// recursive because initialisation registers the built-ins through
// crlib_register_algorithm.
Library* g_library = nullptr;
CryptoHandle* g_handles = nullptr;
std::unordered_set<const CryptoHandle*> g_open;
std::recursive_mutex g_lock;
using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kRegistryRoot = "SOFTWARE\\Telmoris\\CryptoLibrary\\";

// The longest key any built-in block cipher uses ("aes256", "vesk2").
constexpr int32_t kLongestBlockKey = 32;

// Descriptor names are 32-byte fields; a name of 32 characters has no NUL.
bool nameEquals(const AlgorithmDescriptor& d, const char* name) {
    size_t len = strnlen(d.name, sizeof d.name);
    return std::strlen(name) == len && std::memcmp(d.name, name, len) == 0;
}

AlgorithmDescriptor* findByName(const char* name) {
    for (AlgorithmDescriptor* d = g_library ? g_library->algorithms : nullptr; d; d = d->next)
        if (nameEquals(*d, name)) return d;
    return nullptr;
}

// Constant time: tearing down n handles costs n, not n squared.
bool handleIsOpen(const CryptoHandle* h) { return g_open.count(h) != 0; }

void unlinkHandle(CryptoHandle* h) {
    if (h->prev)
        h->prev->next = h->next;
    else
        g_handles = h->next;
    if (h->next) h->next->prev = h->prev;
    h->next = h->prev = nullptr;
    g_open.erase(h);
}

// Frees what the handle owns and destroys its module state; the handle must
// already be unlinked.
int32_t destroyHandle(CryptoHandle* h) {
    AlgorithmDescriptor* d = h->descriptor;
    AlgorithmContext& c = h->context;
    int32_t destroyed = 1;
    switch (d->category) {
        case BlockCipher:
            if (c.ivBuffer) OPENSSL_cleanse(c.ivBuffer, static_cast<size_t>(h->ivCapacity));
            std::free(c.ivBuffer);
            c.ivBuffer = nullptr;
            destroyed = d->destroy ? d->destroy(&c) : 0;
            break;
        case Digest:
            if (c.hmacKey) OPENSSL_cleanse(c.hmacKey, static_cast<size_t>(h->hmacKeyCapacity));
            std::free(c.hmacKey);
            c.hmacKey = nullptr;
            detail::releaseHmacPads(*h);
            destroyed = d->destroy ? d->destroy(&c) : 0;
            break;
        case StreamCipher:
            // The stream module's destroy-state callback sits in the create slot.
            destroyed = d->create ? d->create(&c) : 0;
            break;
        case Compression:
            destroyed = d->destroy ? d->destroy(&c) : 0;
            break;
        default:
            break;
    }
    OPENSSL_cleanse(h, sizeof *h);
    std::free(h);
    return destroyed == 1 ? CRLIB_OK : CRLIB_DESTROY_FAILED;
}

// Fills a fresh handle's context for its category and creates the module
// state; false when the module refuses.
bool buildHandle(CryptoHandle* h) {
    AlgorithmDescriptor* d = h->descriptor;
    AlgorithmContext& c = h->context;
    switch (d->category) {
        case BlockCipher: {
            c.keyLength = d->keySize;
            c.blockLength = d->blockSize;
            c.operation = OP_ENCRYPT;
            c.mode = MODE_ECB;
            if (d->blockSize <= 0 || !d->create) return false;
            c.ivBuffer = std::calloc(static_cast<size_t>(d->blockSize), 1);
            if (!c.ivBuffer) return false;
            h->ivCapacity = d->blockSize;
            c.position = 0;
            c.keystoreSize = 4096;
            if (d->create(&c) == 1) return true;
            std::free(c.ivBuffer);
            c.ivBuffer = nullptr;
            return false;
        }
        case StreamCipher:
            c.mode = 8;
            return d->decrypt.createState && d->decrypt.createState(&c) == 1;
        case Compression:
            c.keyLength = OP_COMPRESS;
            c.blockLength = 0;
            return d->create && d->create(&c) == 1;
        case Digest: {
            c.operation = OP_HASH;
            c.blockLength = d->blockSize;
            c.mode = d->ivOrDigestSize;
            c.keyLength = d->keySize;
            if (!d->create || !d->setKey.init) return false;
            int32_t created = d->create(&c);
            int32_t initialised = d->setKey.init(&c);
            if (created == 1 && initialised == 1) return true;
            // Do not leak what the module made before it failed.
            if (created == 1 && d->destroy) d->destroy(&c);
            return false;
        }
        default:
            return true;
    }
}

void appendName(std::string& out, const char* name, size_t max) {
    out.append(name, strnlen(name, max));
    out.push_back(',');
}

const char* categoryKeyName(int32_t category) {
    switch (category) {
        case BlockCipher: return "BlockCipher";
        case StreamCipher: return "StreamCipher";
        case PublicKey: return "PublicKey";
        case Compression: return "Compression";
        case Digest: return "Digest";
        case Random: return "Random";
        default: return nullptr;
    }
}

int32_t listInto(int32_t source, int32_t category, std::string& out) {
    out.clear();
    Guard lock(g_lock);  // the list goes with a finalisation on another thread
    if (!g_library) return CRLIB_NOT_INITIALISED;
    if (source == LIST_REGISTERED) {
        for (AlgorithmDescriptor* d = g_library->algorithms; d; d = d->next)
            if (d->category == category) appendName(out, d->name, sizeof d->name);
    } else if (source == LIST_REGISTRY) {
        const char* sub = categoryKeyName(category);
        if (!sub) return CRLIB_OK;
        auto values = platform::processRegistry().values(platform::RegistryRoot::LocalMachine,
                                                         std::string(kRegistryRoot) + sub);
        if (!values) return CRLIB_OK;
        for (const auto& v : *values) {
            // Names are enumerated into a 64-character buffer: longer ones
            // fail to enumerate and are skipped, as are signatures and the
            // key's unnamed value.
            if (v.name.empty() || v.name.size() >= 64 || v.name.find("_sign") != std::string::npos) continue;
            appendName(out, v.name.c_str(), v.name.size());
        }
    }
    if (!out.empty()) out.pop_back();
    return CRLIB_OK;
}

int32_t* asInt(void* value) { return static_cast<int32_t*>(value); }

// Checks a whole-context set (kinds 13 to 16) against what the handle owns:
// the buffers and module state stay the handle's own, and no size may claim
// more than the buffers hold. Contents are copied, never foreign pointers.
bool contextAcceptable(const CryptoHandle& h, const AlgorithmContext& next) {
    const AlgorithmContext& cur = h.context;
    const AlgorithmDescriptor& d = *h.descriptor;
    if (next.ivBuffer != cur.ivBuffer || next.state != cur.state) return false;
    if (next.blockLength != cur.blockLength && !detail::blockLengthAcceptable(h, next.blockLength)) return false;
    switch (d.category) {
        case BlockCipher:
            if (next.mode < MODE_ECB || next.mode > MODE_INCREMENT_FEEDBACK) return false;
            if (next.position < 0 || next.position > next.blockLength) return false;
            if (next.keystoreSize < next.blockLength) return false;
            break;
        case Digest:
            if (next.hmacKey != cur.hmacKey) return false;
            if (next.mode < 0 || next.mode > std::max(d.ivOrDigestSize, int32_t{64})) return false;
            break;
        default:  // the remaining fields are unused by the other categories
            break;
    }
    return true;
}

int32_t controlContext(CryptoHandle& h, int32_t direction, int32_t kind, void* value) {
    AlgorithmContext& c = h.context;
    size_t bytes = 0;
    switch (kind) {
        case CTRL_CONTEXT_ALL: bytes = sizeof(AlgorithmContext); break;
        case CTRL_CONTEXT_FIRST4: bytes = offsetof(AlgorithmContext, ivBuffer); break;
        case CTRL_CONTEXT_FIRST6: bytes = offsetof(AlgorithmContext, state); break;
        default: bytes = offsetof(AlgorithmContext, mode); break;
    }
    if (direction == CTRL_GET) {
        std::memcpy(value, &c, bytes);
        return CRLIB_OK;
    }
    AlgorithmContext next = c;
    std::memcpy(&next, value, bytes);
    if (!contextAcceptable(h, next)) return CRLIB_SET_FAILED;
    c = next;
    return CRLIB_OK;
}

}  // namespace

namespace detail {

bool blockLengthAcceptable(const CryptoHandle& h, int32_t value) {
    const AlgorithmDescriptor& d = *h.descriptor;
    switch (d.category) {
        case BlockCipher:
            // The module works on blocks of its own size, and the IV buffer
            // holds exactly that many bytes.
            return value == d.blockSize && value <= h.ivCapacity;
        case Digest:
            // The HMAC pads are cut from the key block of blockSize bytes.
            return value > 0 && value <= d.blockSize;
        default:
            return true;
    }
}

int32_t digestScratchSize(const CryptoHandle& h) {
    return std::max({h.descriptor->ivOrDigestSize, h.context.mode, int32_t{64}});
}

}  // namespace detail

int32_t crlib_init() {
    // Other threads see either no library or one with every built-in.
    Guard lock(g_lock);
    crlib_finalize();
    g_library = new Library();
    return crlib_add_static_algorithms() == 1 ? CRLIB_OK : CRLIB_ADD_STATIC_FAILED;
}

int32_t crlib_finalize() {
    Guard lock(g_lock);
    if (!g_library) return CRLIB_NOT_INITIALISED;
    while (g_handles) {
        CryptoHandle* h = g_handles;
        unlinkHandle(h);
        destroyHandle(h);
    }
    g_open = {};  // gives its buckets back too
    delete g_library;
    g_library = nullptr;
    return CRLIB_OK;
}

bool crlib_initialised() {
    Guard lock(g_lock);
    return g_library != nullptr;
}

int32_t crlib_create_handle(CryptoHandle** handle, const char* name) {
    // Checked, looked up, built and linked under one lock: a finalisation
    // on another thread comes wholly before or wholly after.
    Guard lock(g_lock);
    if (!g_library) return CRLIB_NOT_INITIALISED;
    if (!name || !handle) return CRLIB_INVALID_ARGUMENT;
    AlgorithmDescriptor* d = findByName(name);
    if (!d) return CRLIB_NO_HANDLE;
    auto* h = static_cast<CryptoHandle*>(std::calloc(1, sizeof(CryptoHandle)));
    if (!h) return CRLIB_NO_HANDLE;
    h->descriptor = d;
    if (!buildHandle(h)) {
        std::free(h);
        return CRLIB_NO_HANDLE;
    }
    try {
        g_open.insert(h);
    } catch (const std::bad_alloc&) {
        destroyHandle(h);
        return CRLIB_NO_HANDLE;
    }
    h->next = g_handles;
    h->prev = nullptr;
    if (g_handles) g_handles->prev = h;
    g_handles = h;
    *handle = h;
    return CRLIB_OK;
}

size_t crlib_open_handles() {
    Guard lock(g_lock);
    return g_open.size();
}

int32_t crlib_remove_handle(CryptoHandle* handle) {
    if (!handle) return CRLIB_INVALID_ARGUMENT;
    // Destroyed under the lock as well: the destroy reads the algorithm's
    // descriptor, which a re-initialisation on another thread fills afresh.
    Guard lock(g_lock);
    // A handle that is not in the list (removed already, or gone with a
    // re-initialisation) is refused rather than freed twice.
    if (!handleIsOpen(handle)) return CRLIB_INVALID_ARGUMENT;
    unlinkHandle(handle);
    return destroyHandle(handle);
}

int32_t crlib_transform(CryptoHandle* handle, const uint8_t* input, int32_t length, uint8_t** out,
                        int32_t* outLength) {
    if (!handle || length < 0 || (!input && length != 0)) return CRLIB_INVALID_ARGUMENT;
    switch (handle->descriptor->category) {
        case BlockCipher: return detail::transformBlock(*handle, input, length, out, outLength);
        case Digest: return detail::transformDigest(*handle, input, length, out, outLength);
        case StreamCipher: return detail::transformStream(*handle, input, length, out, outLength);
        case Compression: return detail::transformCompression(*handle, input, length, out, outLength);
        default: return CRLIB_OK;
    }
}

int32_t crlib_transform_in_place(CryptoHandle* handle, uint8_t* data, int32_t length) {
    if (!handle || length < 0 || (!data && length != 0)) return CRLIB_INVALID_ARGUMENT;
    if (handle->descriptor->category != BlockCipher) return CRLIB_INVALID_ARGUMENT;
    return detail::transformBlockInPlace(*handle, data, length);
}

int32_t crlib_control(CryptoHandle* handle, int32_t direction, int32_t kind, void* value, int32_t* length) {
    if (!handle || !value || (direction != CTRL_GET && direction != CTRL_SET)) return CRLIB_INVALID_ARGUMENT;
    CryptoHandle& h = *handle;
    AlgorithmContext& c = h.context;
    AlgorithmDescriptor& d = *h.descriptor;
    const bool block = d.category == BlockCipher;
    const bool digest = d.category == Digest;
    const bool get = direction == CTRL_GET;
    int32_t* v = asInt(value);

    switch (kind) {
        case CTRL_KEY_LENGTH:
            if (!block && !digest) return CRLIB_NOT_APPLICABLE;
            if (get) {
                *v = c.keyLength;
                return CRLIB_OK;
            }
            // The block-cipher hash pads the message to a multiple of this
            // length and keys the cipher with each piece, so a block cipher
            // takes no more than the longest key it can use.
            if (block && (*v < 0 || *v > std::max(d.keySize, kLongestBlockKey))) return CRLIB_SET_FAILED;
            c.keyLength = *v;
            return CRLIB_OK;

        case CTRL_BLOCK_LENGTH:
            if (get) {
                if (!block && !digest) return CRLIB_NOT_APPLICABLE;
                *v = c.blockLength;
                return CRLIB_OK;
            }
            if (block || digest) {
                if (!detail::blockLengthAcceptable(h, *v)) return CRLIB_SET_FAILED;
                c.blockLength = *v;
            }
            return CRLIB_OK;

        case CTRL_MODE:
            if (get) {
                if (!block) return CRLIB_NOT_APPLICABLE;
                *v = c.mode;
                return CRLIB_OK;
            }
            if (!block || *v < MODE_ECB || *v > MODE_INCREMENT_FEEDBACK) return CRLIB_SET_FAILED;
            return detail::selectMode(h, *v);

        case CTRL_IV:
            if (!length) return CRLIB_INVALID_ARGUMENT;
            if (*length != c.blockLength) return CRLIB_BAD_IV_LENGTH;
            if (get) {
                if (!block) return CRLIB_NOT_APPLICABLE;
                if (!c.ivBuffer) {
                    *length = 0;
                    return CRLIB_OK;
                }
                std::memcpy(value, c.ivBuffer, static_cast<size_t>(c.blockLength));
                *length = c.blockLength;
                return CRLIB_OK;
            } else {
                if (!block) return CRLIB_IV_NOT_SET_CATEGORY;
                void* fresh = std::malloc(static_cast<size_t>(c.blockLength));
                if (!fresh) return CRLIB_NO_MEMORY;
                std::memcpy(fresh, value, static_cast<size_t>(c.blockLength));
                std::free(c.ivBuffer);
                c.ivBuffer = fresh;
                h.ivCapacity = c.blockLength;
                return CRLIB_OK;
            }

        case CTRL_KEY:
            if (get) return CRLIB_OK;
            if (!length || *length < 0) return CRLIB_INVALID_ARGUMENT;
            if (block) return detail::setBlockKey(h, static_cast<const uint8_t*>(value), *length);
            if (digest) return detail::setHmacKey(h, static_cast<const uint8_t*>(value), *length);
            if (d.category == StreamCipher) {
                if (!d.setKey.setKey) return CRLIB_SET_FAILED;
                int32_t r = d.setKey.setKey(&c, static_cast<const uint8_t*>(value), *length);
                c.keyLength = *length;
                return r == 1 ? CRLIB_OK : CRLIB_SET_FAILED;
            }
            return CRLIB_SET_FAILED;

        case CTRL_OPERATION:
            if (get) {
                if (block || digest)
                    *v = c.operation;
                else if (d.category == Compression)
                    *v = c.keyLength;
                else
                    return CRLIB_NOT_APPLICABLE;
                return CRLIB_OK;
            }
            if (block && (*v == OP_ENCRYPT || *v == OP_DECRYPT || *v == OP_HASH || *v == OP_MAC)) {
                c.operation = *v;
                if (*v == OP_HASH || *v == OP_MAC) c.mode = MODE_CBC;
                return CRLIB_OK;
            }
            if (digest && (*v == OP_HASH || *v == OP_MAC)) {
                c.operation = *v;
                return CRLIB_OK;
            }
            if (d.category == Compression && (*v == OP_COMPRESS || *v == OP_DECOMPRESS)) {
                c.keyLength = *v;
                return CRLIB_OK;
            }
            return CRLIB_SET_FAILED;

        case CTRL_STREAM_FEEDBACK:
            if (!get) return CRLIB_OK;
            if (d.category != StreamCipher) return CRLIB_NOT_APPLICABLE;
            *v = c.mode;
            return CRLIB_OK;

        case CTRL_DIGEST_LENGTH:
            if (get) {
                if (!block && !digest) return CRLIB_NOT_APPLICABLE;
                *v = d.ivOrDigestSize;
                return CRLIB_OK;
            }
            if (digest) {
                // The final always writes into a scratch buffer of at least
                // the module's own size; a length beyond 64 bytes is refused.
                if (*v <= 0 || *v > 64) return CRLIB_SET_FAILED;
                d.ivOrDigestSize = *v;
                c.mode = *v;
            }
            return CRLIB_OK;

        case CTRL_KEYSTORE:
            if (!get && block) c.keystore = static_cast<const uint8_t*>(value);
            return CRLIB_OK;

        case CTRL_KEYSTORE_SIZE:
            if (get) return CRLIB_OK;
            if (*v < c.blockLength) return CRLIB_KEYSTORE_TOO_SMALL;
            if (block) c.keystoreSize = *v;
            return CRLIB_OK;

        case CTRL_LFSR: {
            if (!length) return CRLIB_INVALID_ARGUMENT;
            auto* bytes = static_cast<uint8_t*>(value);
            if (get) {
                if (!block) return CRLIB_BAD_LFSR_SEED;
                detail::lfsrClock(c.lfsr);
                for (int w = 0; w < 4; ++w) platform::storeLe32(bytes + 4 * w, c.lfsr[w]);
                *length = 16;
                return CRLIB_OK;
            }
            if (*length != 16 || !block) return CRLIB_BAD_LFSR_SEED;
            if (std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; })) return CRLIB_BAD_LFSR_SEED;
            for (int w = 0; w < 4; ++w)
                c.lfsr[w] = platform::loadLe32(bytes + 4 * w);
            for (int i = 0; i < 128; ++i) detail::lfsrClock(c.lfsr);
            return CRLIB_OK;
        }

        case CTRL_CONTEXT_ALL:
        case CTRL_CONTEXT_FIRST4:
        case CTRL_CONTEXT_FIRST6:
        case CTRL_CONTEXT_FIRST2:
            return controlContext(h, direction, kind, value);

        default:  // kind 7 and unknown kinds do nothing
            return CRLIB_OK;
    }
}

int32_t crlib_list_algorithms(int32_t source, int32_t category, std::string& out) {
    return listInto(source, category, out);
}

int32_t crlib_list_algorithms(int32_t source, int32_t category, char* out, size_t size) {
    std::string text;
    int32_t r = listInto(source, category, text);
    if (!out) return CRLIB_INVALID_ARGUMENT;
    if (text.size() + 1 > size) {
        if (size > 0) out[0] = '\0';
        return CRLIB_INVALID_ARGUMENT;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return r;
}

int32_t crlib_list_algorithms(int32_t source, int32_t category, char* out) {
    std::string text;
    int32_t r = listInto(source, category, text);
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return r;
}

int32_t crlib_algorithm_name(int32_t id, char* name) {
    Guard lock(g_lock);
    if (!g_library || !name) return CRLIB_NOT_PERFORMED;
    for (AlgorithmDescriptor* d = g_library->algorithms; d; d = d->next) {
        if (d->id == id) {
            size_t len = strnlen(d->name, sizeof d->name - 1);
            std::memcpy(name, d->name, len);
            name[len] = '\0';
            return CRLIB_OK;
        }
    }
    return CRLIB_NOT_PERFORMED;
}

int32_t crlib_algorithm_id(const char* name, int32_t* id) {
    Guard lock(g_lock);
    if (!g_library || !name || !id) return CRLIB_NOT_PERFORMED;
    for (AlgorithmDescriptor* d = g_library->algorithms; d; d = d->next) {
        if (nameEquals(*d, name)) {
            *id = d->id;
            return CRLIB_OK;
        }
    }
    return CRLIB_NOT_PERFORMED;
}

int32_t crlib_register_algorithm(AlgorithmDescriptor* descriptor) {
    if (!descriptor) return CRLIB_NOT_PERFORMED;
    Guard lock(g_lock);
    if (!g_library) return CRLIB_NOT_INITIALISED;
    descriptor->prev = nullptr;
    descriptor->next = g_library->algorithms;
    if (g_library->algorithms) g_library->algorithms->prev = descriptor;
    g_library->algorithms = descriptor;
    return CRLIB_OK;
}

}  // namespace corvan::crypto
