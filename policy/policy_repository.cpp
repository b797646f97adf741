#include "policy/policy_repository.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "policy/policy_envelope.h"
#include "policy/policy_settings.h"
#include "policy/token_policy_db.h"

namespace corvan::policy {
namespace {

void setError(char* errorText, const char* text) {
    if (errorText == nullptr) return;
    const std::size_t n = strnlen(text, kErrorTextSize - 1);
    std::memcpy(errorText, text, n);
    errorText[n] = '\0';
}

// UTF-8 of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf8Of(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to size bytes; the count read, or -1.
ssize_t readUpTo(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Creates a new file beside target under an unused name, mode 0600 from
// the start (an export carries sealed policy keys: the user's alone,
// whatever the umask); the descriptor, or -1 with errno set.
int createBeside(const std::filesystem::path& target, std::string& name) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 8; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
        std::string candidate = (folder / ("." + target.filename().string() + "." + suffix)).string();
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

PolicyRepository::PolicyRepository() : row_{}, advanced_{}, service_{}, algorithm_{} {}
PolicyRepository::~PolicyRepository() = default;

int PolicyRepository::savePolicyRow(PolicyRowStruct, char*) {
    return 0;
}
bool PolicyRepository::loadPolicyRows(std::vector<PolicyRowStruct>*, char*) {
    return false;
}
int PolicyRepository::saveService(PolicySrvStruct, char*) {
    return 0;
}
bool PolicyRepository::loadServices(std::vector<PolicySrvStruct>*, char*) {
    return false;
}
int PolicyRepository::saveAlgorithm(PolicyAlgStruct, char*) {
    return 0;
}
bool PolicyRepository::loadAlgorithms(std::vector<PolicyAlgStruct>*, char*) {
    return false;
}
int PolicyRepository::saveAdvanced(PolicyAdvancedStruct, char*) {
    return 0;
}
bool PolicyRepository::loadAdvanced(std::vector<PolicyAdvancedStruct>*, char*) {
    return false;
}
int PolicyRepository::savePolicies(std::vector<PolicyPublicStruct>, char*) {
    return 0;
}
bool PolicyRepository::loadPolicies(std::vector<PolicyPublicStruct>*, char*) {
    return false;
}

Policy_File_Repository::Policy_File_Repository()
    : Policy_File_Repository(policySettings().envelopePassword()) {}

Policy_File_Repository::Policy_File_Repository(std::string_view envelopePassword)
    : password_(envelopePassword) {}

Policy_File_Repository::~Policy_File_Repository() {
    closeFile();
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

bool Policy_File_Repository::setFileName(const char16_t* path) {
    fileName_.fill(u'\0');
    nameTooLong_ = false;
    if (path == nullptr) return true;
    std::size_t length = 0;
    while (length < fileName_.size() && path[length] != u'\0') ++length;
    if (length == fileName_.size()) {
        // No terminator within the field: cutting it could name another file.
        nameTooLong_ = true;
        return false;
    }
    std::copy(path, path + length, fileName_.begin());
    return true;
}

std::filesystem::path Policy_File_Repository::fileName() const {
    return utf8Of(std::u16string_view(fileName_.data()));
}

void Policy_File_Repository::closeFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    if (!exportTemp_.empty()) ::unlink(exportTemp_.c_str());
    exportTemp_.clear();
}

bool Policy_File_Repository::openFile(bool forRead, char* errorText) {
    closeFile();
    forRead_ = forRead;
    const std::filesystem::path target = fileName();
    if (nameTooLong_) {
        file_ = -1;
        errno = ENAMETOOLONG;
    } else if (forRead) {
        file_ = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        file_ = createBeside(target, exportTemp_);
    }
    if (file_ < 0) {
        char text[kErrorTextSize + 16];
        std::snprintf(text, sizeof text, "Error on open file: [%d]", errno);
        setError(errorText, text);
        return false;
    }
    return true;
}

int Policy_File_Repository::savePolicies(std::vector<PolicyPublicStruct> records, char* errorText) {
    return writeExportFile(records, errorText);
}

int Policy_File_Repository::writeExportFile(const std::vector<PolicyPublicStruct>& records, char*) {
    if (file_ < 0 || forRead_ || exportTemp_.empty()) return 1;
    std::vector<std::uint8_t> payload;
    payload.reserve(records.size() * kPolicyRecordSize);
    for (const auto& r : records) {
        PolicyPublicStruct clean = r;
        clean.clearPad();
        payload.insert(payload.end(), clean.bytes().begin(), clean.bytes().end());
    }
    std::vector<std::uint8_t> sealed;
    try {
        sealed = sealEnvelope(payload, password_);
    } catch (const std::exception&) {
        closeFile();
        return 1;
    }
    OPENSSL_cleanse(payload.data(), payload.size());

    const bool written = writeAll(file_, sealed.data(), sealed.size()) && ::fsync(file_) == 0;
    const bool closed = ::close(file_) == 0;
    file_ = -1;
    if (!written || !closed || ::rename(exportTemp_.c_str(), fileName().c_str()) != 0) {
        closeFile();  // removes the temporary file; the target is as it was
        return 1;
    }
    exportTemp_.clear();
    return 0;
}

bool Policy_File_Repository::loadPolicies(std::vector<PolicyPublicStruct>* out, char* errorText) {
    auto fail = [&](const char* text) {
        setError(errorText, text);
        closeFile();
        return false;
    };
    if (file_ < 0 || !forRead_) {
        char text[kErrorTextSize + 16];
        std::snprintf(text, sizeof text, "Error on open file: [%d]", EBADF);
        return fail(text);
    }

    refused_.clear();
    struct stat st {};
    if (::fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kImportNotValid);  // a folder, say
    std::uint8_t head[kEnvelopeProbeSize] = {};
    const ssize_t got = readUpTo(file_, head, sizeof head);
    if (got < 0) return fail(kImportNotValid);  // not read is not empty
    if (got == 0) {  // an empty file holds no policies
        closeFile();
        return true;
    }
    // A file shorter than the probe reads with the rest of the probe zero.
    const EnvelopeProbe probe = probeEnvelope(head);
    if (!probe.hasMagic) return fail(kImportNotValid);
    const std::uint32_t total = probe.total;

    if (::lseek(file_, 0, SEEK_SET) != 0) return fail(kImportCorrupted);
    const off_t size = ::lseek(file_, 0, SEEK_END);
    if (size < 0) return fail(kImportCorrupted);
    if (static_cast<std::uint64_t>(size) < total) return fail(kImportNotValid);
    if (total < kEnvelopeProbeSize) return fail(kImportCorruptedSize);
    if (::lseek(file_, 0, SEEK_SET) != 0) return fail(kImportCorruptedSeek);

    std::vector<std::uint8_t> sealed(total, 0);
    if (readUpTo(file_, sealed.data(), sealed.size()) != static_cast<ssize_t>(sealed.size()))
        return fail(kImportNotValid);  // the file shrank under us

    const OpenedEnvelope opened = openEnvelope(sealed, password_);
    if (!opened.ok()) return fail(kImportDecrypt);
    if (!opened.hasPlainHeader()) return fail(kImportNotValid);  // a container with no envelope inside

    const auto area = opened.payloadArea();
    const std::size_t n =
        std::min<std::size_t>(opened.payloadLength / kPolicyRecordSize, area.size() / kPolicyRecordSize);
    std::string refusedIds;
    for (std::size_t i = 0; i < n; ++i) {
        const PolicyPublicStruct record = PolicyPublicStruct::fromBytes(
            std::span<const std::uint8_t, kPolicyRecordSize>(area.data() + i * kPolicyRecordSize, kPolicyRecordSize));
        // What a token file would not read back is not taken into the list:
        // saved to the token, it would vanish or make the file unreadable.
        const std::string fault = TokenPolicyDb::readBackFault(record);
        if (!fault.empty()) {
            refused_.push_back(TokenPolicyDb::describeRecord(i + 1, record) + ": " + fault);
            refusedIds += ' ' + std::to_string(record.ID);
            continue;
        }
        out->push_back(record);
    }
    if (!refused_.empty()) setError(errorText, (kImportRefusedPrefix + refusedIds).c_str());
    std::stable_sort(out->begin(), out->end(), [](const PolicyPublicStruct& a, const PolicyPublicStruct& b) {
        return a.PolicyOrder < b.PolicyOrder;
    });
    closeFile();
    return true;
}

}  // namespace corvan::policy
