// The built-in algorithm table and its registration.
#include <cstring>

#include "crypto/crlib.h"
#include "crypto/modules.h"

namespace corvan::crypto {

namespace {

struct BlockRow {
    const char* name;
    int32_t id, blockSize, keySize, ivOrDigestSize;
    BlockSetKeyFn setKey;
    BlockCryptFn encrypt, decrypt;
    StateFn create, destroy;
};

struct DigestRow {
    const char* name;
    int32_t id, blockSize, keySize, digestSize;
    StateFn init;
    DigestUpdateFn update;
    DigestFinalFn final;
    StateFn create, destroy;
};

// Static descriptors, filled afresh at every initialisation.
AlgorithmDescriptor g_des3, g_des, g_vesk, g_aes, g_aes256, g_vesk2, g_vesk2fast, g_md5, g_sha1, g_sha256;

int32_t registerRow(AlgorithmDescriptor& d, const BlockRow& row) {
    std::memset(&d, 0, sizeof d);
    d.category = BlockCipher;
    std::strncpy(d.name, row.name, sizeof d.name - 1);
    d.id = row.id;
    d.blockSize = row.blockSize;
    d.keySize = row.keySize;
    d.ivOrDigestSize = row.ivOrDigestSize;
    d.setKey.setKey = row.setKey;
    d.encrypt.encrypt = row.encrypt;
    d.decrypt.decrypt = row.decrypt;
    d.create = row.create;
    d.destroy = row.destroy;
    return crlib_register_algorithm(&d);
}

int32_t registerRow(AlgorithmDescriptor& d, const DigestRow& row) {
    std::memset(&d, 0, sizeof d);
    d.category = Digest;
    std::strncpy(d.name, row.name, sizeof d.name - 1);
    d.id = row.id;
    d.blockSize = row.blockSize;
    d.keySize = row.keySize;
    d.ivOrDigestSize = row.digestSize;
    d.setKey.init = row.init;
    d.encrypt.update = row.update;
    d.decrypt.final = row.final;
    d.create = row.create;
    d.destroy = row.destroy;
    return crlib_register_algorithm(&d);
}

}  // namespace

// Registration order fixes the list order (newest first): the head of the
// list ends as sha256, sha1, md5, vesk2fast, vesk2, aes256, aes, vesk, des,
// 3des.
int32_t crlib_add_static_algorithms() {
    int32_t r = 0;
    r = registerRow(g_des3, BlockRow{"3des", 0x1003, 8, 24, 8, tdes_module_set_key, tdes_module_encrypt,
                                     tdes_module_decrypt, tdes_module_create, tdes_module_destroy});
    r = registerRow(g_des, BlockRow{"des", 0x1002, 8, 8, 8, des_module_set_key, des_module_encrypt,
                                    des_module_decrypt, des_module_create, des_module_destroy});
    r = registerRow(g_vesk, BlockRow{"vesk", 0x1108, 16, 16, 16, vesk_module_set_key, vesk_module_encrypt,
                                     vesk_module_decrypt, vesk_module_create, vesk_module_destroy});
    r = registerRow(g_aes, BlockRow{"aes", 0x1004, 16, 16, 16, aes_module_set_key, aes_module_encrypt,
                                    aes_module_decrypt, aes_module_create, aes_module_destroy});
    r = registerRow(g_aes256, BlockRow{"aes256", 0x1006, 16, 32, 16, aes_module_set_key, aes_module_encrypt,
                                       aes_module_decrypt, aes_module_create, aes_module_destroy});
    r = registerRow(g_vesk2, BlockRow{"vesk2", 0x1105, 16, 32, 16, vesk2_module_set_key, vesk2_module_encrypt,
                                      vesk2_module_decrypt, vesk2_module_create, vesk2_module_destroy});
    r = registerRow(g_vesk2fast, BlockRow{"vesk2fast", 0x1119, 16, 32, 16, vesk2fast_module_set_key,
                                          vesk2fast_module_encrypt, vesk2fast_module_decrypt,
                                          vesk2fast_module_create, vesk2fast_module_destroy});
    r = registerRow(g_md5, DigestRow{"md5", 0x5004, 64, 16, 16, md5_module_init, md5_module_update,
                                     md5_module_final, md5_module_create, md5_module_destroy});
    r = registerRow(g_sha1, DigestRow{"sha1", 0x5005, 64, 16, 20, sha1_module_init, sha1_module_update,
                                      sha1_module_final, sha1_module_create, sha1_module_destroy});
    r = registerRow(g_sha256,
                    DigestRow{"sha256", 0x500D, 64, 32, 32, sha256_module_init, sha256_module_update,
                              sha256_module_final, sha256_module_create, sha256_module_destroy});
    return r;
}

}  // namespace corvan::crypto
