// CryptoLibrary: the process-wide algorithm registry with its flat interface
// over opaque handles. Every operation returns 1 for success, otherwise one
// of the result codes below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvan::crypto {

// Result codes (numbers not listed are never returned).
enum CrlibResult : int32_t {
    CRLIB_NOT_PERFORMED = 0,
    CRLIB_OK = 1,
    CRLIB_NOT_APPLICABLE = 4,
    CRLIB_NO_MEMORY = 6,
    CRLIB_INVALID_ARGUMENT = 7,
    CRLIB_NOT_INITIALISED = 10,
    CRLIB_NO_HANDLE = 13,
    CRLIB_DESTROY_FAILED = 17,
    CRLIB_SET_FAILED = 19,
    CRLIB_BAD_IV_LENGTH = 21,
    CRLIB_IV_NOT_SET_CATEGORY = 22,
    CRLIB_IV_MISSING = 24,
    CRLIB_CALLBACK_FAILED = 32,
    CRLIB_KEYSTORE_TOO_SMALL = 34,
    CRLIB_BAD_LFSR_SEED = 35,
    CRLIB_COMPRESSION_FAILED = 37,
    CRLIB_ADD_STATIC_FAILED = 38,
};

enum AlgorithmCategory : int32_t {
    BlockCipher = 1,
    StreamCipher = 2,
    PublicKey = 3,
    Compression = 4,
    Digest = 5,
    Random = 6,
};

// Block-cipher modes of operation.
enum CipherMode : int32_t {
    MODE_ECB = 1,
    MODE_CBC = 2,
    MODE_CFB8 = 3,
    MODE_OFB = 4,
    MODE_KEYSTORE_OFB = 5,
    MODE_INCREMENT_FEEDBACK = 6,
};

enum CipherOperation : int32_t {
    OP_ENCRYPT = 1,
    OP_DECRYPT = 2,
    OP_COMPRESS = 5,
    OP_DECOMPRESS = 6,
    OP_HASH = 7,
    OP_MAC = 8,
};

enum ControlDirection : int32_t { CTRL_GET = 1, CTRL_SET = 2 };

enum ControlKind : int32_t {
    CTRL_KEY_LENGTH = 1,
    CTRL_BLOCK_LENGTH = 2,
    CTRL_MODE = 3,
    CTRL_IV = 4,
    CTRL_KEY = 5,
    CTRL_OPERATION = 6,
    CTRL_NONE = 7,
    CTRL_STREAM_FEEDBACK = 8,
    CTRL_DIGEST_LENGTH = 9,
    CTRL_KEYSTORE = 10,
    CTRL_KEYSTORE_SIZE = 11,
    CTRL_LFSR = 12,
    CTRL_CONTEXT_ALL = 13,
    CTRL_CONTEXT_FIRST4 = 14,
    CTRL_CONTEXT_FIRST6 = 15,
    CTRL_CONTEXT_FIRST2 = 16,
};

enum ListSource : int32_t { LIST_REGISTERED = 1, LIST_REGISTRY = 2 };

// The settings and buffers of one handle; every algorithm callback receives
// a pointer to it. Field order matters: control kinds 13 to 16 copy the
// leading fields by position.
struct AlgorithmContext {
    int32_t keyLength;    // block/stream: key length; digest: HMAC key length; compression: direction
    int32_t blockLength;  // block: block length; digest: HMAC block length; stream: last input length
    int32_t mode;         // block: mode 1..6; digest: digest length fed to the outer HMAC hash; stream: feedback
    int32_t operation;    // block: 1, 2, 7, 8; digest: 7, 8
    void* ivBuffer;       // block: IV/feedback buffer owned by the handle; digest: the module's state
    union {
        int32_t position;   // block: unused keystream bytes at the end of ivBuffer (modes 4..6)
        uint8_t* hmacKey;   // digest: the HMAC key block owned by the handle
    };
    void* state;           // block/stream/compression: the module's state
    uint32_t lfsr[4];      // 128-bit LFSR, least significant word first
    const uint8_t* keystore;  // caller-owned byte table (mode 5)
    int32_t keystoreSize;
};

// Callback signatures; which one a slot holds depends on the category.
using StateFn = int32_t (*)(AlgorithmContext*);
using BlockSetKeyFn = int32_t (*)(AlgorithmContext*, const uint8_t* key, int32_t length);
using BlockCryptFn = int32_t (*)(AlgorithmContext*, const uint8_t* in, uint8_t* out);
using DigestUpdateFn = int32_t (*)(AlgorithmContext*, const uint8_t* data, int32_t length);
using DigestFinalFn = int32_t (*)(AlgorithmContext*, uint8_t* out);
using StreamTransformFn = int32_t (*)(AlgorithmContext*, const uint8_t* in, uint8_t* out);
using CompressFn = int32_t (*)(AlgorithmContext*, const uint8_t* in, int32_t length, uint8_t** out,
                               int32_t* outLength);
using FreeBufferFn = int32_t (*)(uint8_t* buffer);

// Slot 1: block/stream set key, digest init, compressor compress.
union SetKeySlot {
    BlockSetKeyFn setKey;
    StateFn init;
    CompressFn compress;
};
// Slot 2: block encrypt, digest update, stream transform, compressor decompress.
union EncryptSlot {
    BlockCryptFn encrypt;
    DigestUpdateFn update;
    StreamTransformFn transform;
    CompressFn decompress;
};
// Slot 3: block decrypt, digest final, stream create state, compressor free buffer.
union DecryptSlot {
    BlockCryptFn decrypt;
    DigestFinalFn final;
    StateFn createState;
    FreeBufferFn freeBuffer;
};

// One registered algorithm.
struct AlgorithmDescriptor {
    int32_t category;
    char name[32];
    int32_t id;
    int32_t blockSize;
    int32_t keySize;
    int32_t ivOrDigestSize;
    AlgorithmDescriptor* next;  // registered before this one
    AlgorithmDescriptor* prev;  // registered after this one
    SetKeySlot setKey;
    EncryptSlot encrypt;
    DecryptSlot decrypt;
    StateFn create;   // stream ciphers: destroy state
    StateFn destroy;  // stream ciphers: unused
};

// One open handle.
struct CryptoHandle {
    CryptoHandle* next;  // opened before this one
    CryptoHandle* prev;  // opened after this one
    AlgorithmDescriptor* descriptor;
    AlgorithmContext context;
    // Bookkeeping of the library: the sizes of the buffers the handle owns,
    // so that settings from outside can never point past them.
    int32_t ivCapacity;
    int32_t hmacKeyCapacity;
    // Digests: the built-in module's states after the inner and the outer
    // HMAC pad of the current key, made on first use (owned by the library).
    void* hmacPads;
};

// Threads: creating and removing handles, the look-ups and the listings may
// run on any thread, also while another initialises or finalises the
// library: they find it either whole or gone, never half built or half
// taken down. A handle is used by one thread at a time and is gone with the
// finalisation that follows it. Opening and removing a handle cost the same
// however many handles are open.
int32_t crlib_init();
int32_t crlib_finalize();
// True between a crlib_init and the next crlib_finalize.
bool crlib_initialised();
int32_t crlib_create_handle(CryptoHandle** handle, const char* name);
int32_t crlib_remove_handle(CryptoHandle* handle);
// How many handles are open (0 when the library is not initialised).
size_t crlib_open_handles();
int32_t crlib_transform(CryptoHandle* handle, const uint8_t* input, int32_t length, uint8_t** out,
                        int32_t* outLength);
int32_t crlib_control(CryptoHandle* handle, int32_t direction, int32_t kind, void* value, int32_t* length);
// A block cipher's encryption or decryption written over its input, as
// crlib_transform would return it, without the library's buffer: for
// callers that run it per packet. In the ECB and CBC modes the length must
// be a whole number of blocks (crlib_transform would pad it). Anything but a
// block cipher, and a block cipher set to hash or MAC (their output is not
// the input's size), is refused with CRLIB_INVALID_ARGUMENT.
int32_t crlib_transform_in_place(CryptoHandle* handle, uint8_t* data, int32_t length);

// Writes the comma-joined names into `out`, which must hold them all
// (the built-ins need 44 bytes). Prefer the sized or std::string forms.
int32_t crlib_list_algorithms(int32_t source, int32_t category, char* out);
// Sized form: fails with CRLIB_INVALID_ARGUMENT (writing an empty text when
// size > 0) when the text and its terminator do not fit in `size` bytes.
int32_t crlib_list_algorithms(int32_t source, int32_t category, char* out, size_t size);
int32_t crlib_list_algorithms(int32_t source, int32_t category, std::string& out);

// `name` must hold at least 32 characters.
int32_t crlib_algorithm_name(int32_t id, char* name);
int32_t crlib_algorithm_id(const char* name, int32_t* id);
int32_t crlib_register_algorithm(AlgorithmDescriptor* descriptor);
int32_t crlib_add_static_algorithms();

}  // namespace corvan::crypto
