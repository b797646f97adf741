#include "token/usf/login_type_usf.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/crc32.h"
#include "crypto/crlib.h"
#include "crypto/sha1_le.h"
#include "platform/byte_order.h"
#include "platform/ms_rand.h"
#include "token/memory_map.h"
#include "token/usf/usf_support.h"

namespace corvan::token {

namespace {

constexpr char kMagic[8] = {'U', 'S', 'F', 'g', 'F', 'i', 'l', 'e'};
constexpr char kVersion[4] = {'1', '1', 0, 0};
constexpr char kNoErrorText[14] = {'N', 'o', ' ', 'e', 'r', 'r', 'o', 'r', ' ', 't', 'e', 'x', 't', '.'};
constexpr std::uint8_t kReadFill = 5;

// The run-time generator state that new files draw their filler and seed
// from (the scrambling stream of each transfer has its own generator).
std::mutex g_runtimeRandLock;
platform::MsRand g_runtimeRand;

bool fullRead(int fd, std::uint8_t* out, std::size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool fullWrite(int fd, const std::uint8_t* data, std::size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// A transfer must stay inside the file, so that the file keeps its size.
bool inFile(int offset, int len) {
    return offset >= 0 && len >= 0 && offset <= LoginTypeUSF::kFileSize &&
           len <= LoginTypeUSF::kFileSize - offset;
}

}  // namespace

LoginTypeUSF::LoginTypeUSF() {
    if (crypto::crlib_create_handle(&cipher_, "vesk2fast") == crypto::CRLIB_OK) {
        std::int32_t mode = crypto::MODE_ECB;
        std::int32_t length = sizeof mode;
        crypto::crlib_control(cipher_, crypto::CTRL_SET, crypto::CTRL_MODE, &mode, &length);
    } else {
        cipher_ = nullptr;
    }
}

LoginTypeUSF::~LoginTypeUSF() {
    CloseDevice();
    if (cipher_) crypto::crlib_remove_handle(cipher_);
    wipeSecrets();
}

void LoginTypeUSF::wipeSecrets() {
    OPENSSL_cleanse(pin_, sizeof pin_);
    OPENSSL_cleanse(fileKey_, sizeof fileKey_);
}

// ---- File access ----

bool LoginTypeUSF::readAt(int offset, std::uint8_t* out, int len) const {
    std::lock_guard g(fdLock_);
    if (fd_ < 0 || !inFile(offset, len) || (len > 0 && !out)) return false;
    return fullRead(fd_, out, static_cast<std::size_t>(len), offset);
}

bool LoginTypeUSF::writeAt(int offset, const std::uint8_t* data, int len) const {
    std::lock_guard g(fdLock_);
    if (fd_ < 0 || !inFile(offset, len) || (len > 0 && !data)) return false;
    return fullWrite(fd_, data, static_cast<std::size_t>(len), offset);
}

bool LoginTypeUSF::readScrambled(int offset, std::uint8_t* out, int len) const {
    if (!readAt(offset, out, len)) return false;
    usfScramble(seed_, out, static_cast<std::size_t>(len));
    return true;
}

bool LoginTypeUSF::writeScrambled(int offset, const std::uint8_t* data, int len) const {
    if (len < 0 || (len > 0 && !data)) return false;
    std::vector<std::uint8_t> copy(data, data + len);
    usfScramble(seed_, copy.data(), copy.size());
    const bool ok = writeAt(offset, copy.data(), len);
    OPENSSL_cleanse(copy.data(), copy.size());
    return ok;
}

void LoginTypeUSF::SetFileName(const char* path) {
    if (!path) return;
    std::string next(path, strnlen(path, kMaxPathLength));
    if (next != path_) path_ = std::move(next);
}

int LoginTypeUSF::CreateFile() {
    if (path_.empty()) return 1;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    // Filler for the reserved bytes from the generator's current state;
    // every field is written over it later. The seed that follows is stored
    // in clear and only chooses the scrambling stream.
    std::uint8_t filler[kFileSize];
    std::uint16_t seed;
    {
        std::lock_guard lock(g_runtimeRandLock);
        for (auto& b : filler) b = static_cast<std::uint8_t>(g_runtimeRand.rand() % 255);
        const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        g_runtimeRand.srand(static_cast<std::uint32_t>(ticks));
        const auto low = static_cast<std::uint16_t>(g_runtimeRand.rand() % 255);
        const auto high = static_cast<std::uint16_t>(g_runtimeRand.rand() % 255);
        seed = static_cast<std::uint16_t>(low | (high << 8));
    }
    bool ok = fullWrite(fd, filler, sizeof filler, 0);
    ok = (::close(fd) == 0) && ok;
    if (!ok) return 1;
    seed_ = seed;
    return 0;
}

int LoginTypeUSF::OpenDevice(int mode) {
    opened_ = false;
    {
        std::lock_guard g(fdLock_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return errno != 0 ? errno : 1;
    }
    if (mode == kOpenUnchecked) {
        opened_ = true;
        return 0;
    }
    struct stat st {};
    bool sized = false;
    {
        std::lock_guard g(fdLock_);
        sized = fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == kFileSize;
    }
    if (!sized || CheckHeader()) {
        CloseDevice();
        return 1;
    }
    opened_ = true;
    return 0;
}

int LoginTypeUSF::CloseDevice() {
    {
        std::lock_guard g(fdLock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    opened_ = false;
    wipeSecrets();
    // The handle's key schedule would keep the file key until the handle
    // goes: it is keyed with the wiped (all-zero) key instead.
    if (cipher_) {
        std::int32_t keyLength = cipher_->descriptor->keySize;
        if (keyLength <= kFileKeySize) {
            crypto::crlib_control(cipher_, crypto::CTRL_SET, crypto::CTRL_KEY, fileKey_, &keyLength);
        }
    }
    return 0;
}

bool LoginTypeUSF::WriteHeader() {
    std::uint8_t header[kHeaderSize] = {};
    header[0] = static_cast<std::uint8_t>(seed_);
    header[1] = static_cast<std::uint8_t>(seed_ >> 8);
    std::memcpy(header + 2, kMagic, sizeof kMagic);
    std::memcpy(header + 10, kVersion, sizeof kVersion);
    const std::uint32_t a = crypto::crc32(header, 28);

    std::uint8_t body[kBodySize];
    if (!readAt(kHeaderSize, body, kBodySize)) return true;
    const std::uint32_t b = crypto::crc32(body, kBodySize);
    const std::uint32_t check = a & b;
    for (int i = 0; i < 4; ++i) header[28 + i] = static_cast<std::uint8_t>(check >> (8 * i));

    usfScramble(seed_, header + 2, kHeaderSize - 2);
    return !writeAt(0, header, kHeaderSize);
}

bool LoginTypeUSF::CheckHeader() {
    std::uint8_t header[kHeaderSize];
    if (!readAt(0, header, kHeaderSize)) return true;
    const auto seed = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
    usfScramble(seed, header + 2, kHeaderSize - 2);
    if (std::memcmp(header + 2, kMagic, sizeof kMagic) != 0 ||
        std::memcmp(header + 10, kVersion, sizeof kVersion) != 0) {
        return true;
    }
    const std::uint32_t a = crypto::crc32(header, 28);
    std::uint8_t body[kBodySize];
    if (!readAt(kHeaderSize, body, kBodySize)) return true;
    const std::uint32_t b = crypto::crc32(body, kBodySize);
    if ((a & b) != platform::loadLe32(header + 28)) return true;
    seed_ = seed;
    return false;
}

// ---- PIN and key ----

int LoginTypeUSF::VerifyUserPIN(const std::uint8_t* pin, int len) {
    // Refuse what a byte length cannot describe before narrowing it.
    if (len < 0 || len > 255 || (len > 0 && !pin)) return kNotSupported;
    OPENSSL_cleanse(pin_, sizeof pin_);
    const int n = std::min(len, kPinBufferSize);
    if (n > 0) std::memcpy(pin_, pin, static_cast<std::size_t>(n));
    // The file holds no PIN verifier: a wrong PIN derives a wrong key, which
    // shows only when decrypted values are compared.
    return deriveKey() ? 0 : kNotSupported;
}

bool LoginTypeUSF::deriveKey() {
    std::uint8_t salt[kSaltSize];
    if (ReadSalt(salt, kSaltSize) != kSaltSize) {
        OPENSSL_cleanse(fileKey_, sizeof fileKey_);
        return false;
    }
    crypto::pbkdf2_hmac_sha1(pin_, kPinKeyBytes, salt, kSaltSize, kKdfIterations, fileKey_, kFileKeySize);
    OPENSSL_cleanse(salt, sizeof salt);
    return true;
}

void LoginTypeUSF::DeriveKey() {
    deriveKey();
}

int LoginTypeUSF::ReadSalt(std::uint8_t* out, int len) {
    return readScrambled(kSaltOffset, out, len) ? len : kNotSupported;
}

int LoginTypeUSF::WriteSalt(const std::uint8_t* salt, int len) {
    if (len < 0 || len > kSaltSize) return kNotSupported;
    return writeScrambled(kSaltOffset, salt, len) ? 0 : kNotSupported;
}

bool LoginTypeUSF::crypt(int operation, std::uint8_t* buffer, int len) {
    if (!cipher_ || len < 0 || len % kFieldSize != 0 || (len > 0 && !buffer)) return false;
    std::int32_t op = operation;
    std::int32_t opLength = sizeof op;
    if (crypto::crlib_control(cipher_, crypto::CTRL_SET, crypto::CTRL_OPERATION, &op, &opLength) !=
        crypto::CRLIB_OK) {
        return false;
    }
    std::int32_t keyLength = cipher_->descriptor->keySize;
    if (keyLength > kFileKeySize) return false;
    if (crypto::crlib_control(cipher_, crypto::CTRL_SET, crypto::CTRL_KEY, fileKey_, &keyLength) !=
        crypto::CRLIB_OK) {
        return false;
    }
    std::uint8_t* out = nullptr;
    std::int32_t outLength = 0;
    if (crypto::crlib_transform(cipher_, buffer, len, &out, &outLength) != crypto::CRLIB_OK) {
        std::free(out);
        return false;
    }
    const bool sameLength = outLength == len;
    if (sameLength && len > 0) std::memcpy(buffer, out, static_cast<std::size_t>(len));
    if (out) {
        OPENSSL_cleanse(out, static_cast<std::size_t>(std::max(outLength, 0)));
        std::free(out);
    }
    return sameLength;
}

bool LoginTypeUSF::EncryptField(std::uint8_t* buffer, int len) {
    return crypt(crypto::OP_ENCRYPT, buffer, len);
}

bool LoginTypeUSF::DecryptField(std::uint8_t* buffer, int len) {
    return crypt(crypto::OP_DECRYPT, buffer, len);
}

int LoginTypeUSF::SetKV(int slot, const std::uint8_t* keyValue) {
    if (!keyValue) return kNotSupported;
    std::uint8_t field[kFieldSize];
    std::memcpy(field, keyValue, kFieldSize);
    const int offset = (slot & 0xFF) == 3 ? kKeyValue3Offset : kKeyValue2Offset;
    const bool ok = EncryptField(field, kFieldSize) && writeAt(offset, field, kFieldSize);
    OPENSSL_cleanse(field, sizeof field);
    return ok ? 0 : kNotSupported;
}

int LoginTypeUSF::GetKV(int slot, std::uint8_t* out) {
    if (!out) return 1;
    const int offset = (slot & 0xFF) == 3 ? kKeyValue3Offset : kKeyValue2Offset;
    if (!readAt(offset, out, kFieldSize)) return 1;
    return DecryptField(out, kFieldSize) ? 0 : 1;
}

int LoginTypeUSF::GetModuleSerial(std::uint8_t* out) {
    if (!out) return 1;
    std::uint8_t field[kFieldSize] = {};
    const bool ok = readAt(kSerialOffset, field, kFieldSize) && DecryptField(field, kFieldSize);
    out[0] = 'M';
    out[1] = 'L';
    std::memcpy(out + 2, field + 12, 4);
    OPENSSL_cleanse(field, sizeof field);
    return ok ? 0 : 1;
}

int LoginTypeUSF::SetModuleSerial(std::uint8_t* field) {
    if (!field || !EncryptField(field, kFieldSize)) return kNotSupported;
    return writeAt(kSerialOffset, field, kFieldSize) ? 0 : kNotSupported;
}

// ---- Memory ----

int LoginTypeUSF::ReadFreeMemory(TokenMemoryId id, int len, std::uint8_t* out) {
    const auto place = lookupMemory(kKindUSF, MemoryOp::ReadFree, id);
    if (!place) return kNotSupported;
    return readScrambled(place->offset, out, len) ? 0 : kNotSupported;
}

int LoginTypeUSF::WriteFreeMemory(TokenMemoryId id, int len, const std::uint8_t* data) {
    const auto place = lookupMemory(kKindUSF, MemoryOp::WriteFree, id);
    if (!place) return kNotSupported;
    return writeScrambled(place->offset, data, len) ? 0 : kNotSupported;
}

int LoginTypeUSF::ReadMemory(TokenMemoryId id, int len, std::uint8_t* out) {
    if (out && len > 0) std::memset(out, kReadFill, static_cast<std::size_t>(len));
    const auto place = lookupMemory(kKindUSF, MemoryOp::Read, id);
    if (!place) return kNotSupported;
    return readScrambled(place->offset, out, len) ? 0 : kNotSupported;
}

int LoginTypeUSF::WriteMemory(TokenMemoryId id, int len, const std::uint8_t* data) {
    const auto place = lookupMemory(kKindUSF, MemoryOp::Write, id);
    if (!place) return kNotSupported;
    return writeScrambled(place->offset, data, len) ? 0 : kNotSupported;
}

// ---- Name, PIN policy, texts ----

int LoginTypeUSF::SetModuleName(const char* name) {
    if (!name) return kNotSupported;
    const std::u16string wide = cutUtf16(ansiToUtf16(name), 16);
    std::uint8_t field[kNameSize] = {};
    for (std::size_t i = 0; i < wide.size() && 2 * i + 1 < sizeof field; ++i) {
        field[2 * i] = static_cast<std::uint8_t>(wide[i]);
        field[2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
    }
    return writeScrambled(kNameOffset, field, kNameSize) ? 0 : kNotSupported;
}

int LoginTypeUSF::GetModuleName(char* out) {
    if (!out) return kNotSupported;
    std::uint8_t field[kNameSize];
    if (!readScrambled(kNameOffset, field, kNameSize)) return kNotSupported;
    std::u16string wide;
    for (int i = 0; i < kNameSize / 2; ++i) {
        const auto unit = static_cast<char16_t>(field[2 * i] | (field[2 * i + 1] << 8));
        if (unit == 0) break;
        wide.push_back(unit);
    }
    const std::string text = utf16ToAnsiWhole(wide, 8);
    std::memcpy(out, text.data(), text.size());
    return 0;
}

int LoginTypeUSF::SetPINPolicy(const std::uint8_t* policy) {
    if (!policy) return kNotSupported;
    return writeScrambled(kPinPolicyOffset, policy, kPinPolicySize) ? 0 : kNotSupported;
}

int LoginTypeUSF::GetPINPolicy(std::uint8_t* out) {
    if (!out) return kNotSupported;
    return readScrambled(kPinPolicyOffset, out, kPinPolicySize) ? 0 : kNotSupported;
}

void LoginTypeUSF::GetErrorText(int, char* out) {
    if (out) std::memcpy(out, kNoErrorText, sizeof kNoErrorText);
}

}  // namespace corvan::token
