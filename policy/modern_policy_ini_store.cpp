#include "policy/modern_policy_ini_store.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <list>
#include <system_error>

#include "platform/paths.h"
#include "policy/decimal_text.h"
#include "policy/file_replace.h"
#include "policy/policy_envelope.h"
#include "policy/policy_settings.h"
#include "common/simple_ini.h"

namespace corvan::policy {
namespace {

// How a field is written and read back.
enum class Form {
    kUnsigned32,  // written unsigned, read as unsigned 32-bit decimal
    kSigned32,    // u32 written unsigned, read as signed 32-bit decimal
    kSigned16,    // u16 written unsigned, read as signed 32-bit decimal, low 16 bits kept
    kFlag,        // "True" / "False"
    kText,        // fixed-width text
};

struct IniKey {
    const char* name;
    Form form;
    std::size_t offset;
    std::size_t width;
};

#define CORVAN_FIELD(f) offsetof(PolicyPublicStruct, f), sizeof(PolicyPublicStruct::f)

// The keys in the order they are written.
constexpr IniKey kKeys[] = {
    {"ID", Form::kUnsigned32, CORVAN_FIELD(ID)},
    {"Name", Form::kText, CORVAN_FIELD(Name)},
    {"AllowNat", Form::kFlag, CORVAN_FIELD(AllowNat)},
    {"AllowPackets", Form::kFlag, CORVAN_FIELD(AllowPackets)},
    {"ApplyTime", Form::kSigned16, CORVAN_FIELD(ApplyTime)},
    {"Compression", Form::kFlag, CORVAN_FIELD(Compression)},
    {"DestinationPrt", Form::kText, CORVAN_FIELD(DestinationPrt)},
    {"DestinationTunnelType", Form::kSigned16, CORVAN_FIELD(DestinationTunnelType)},
    {"DestinationTunnelValue", Form::kText, CORVAN_FIELD(DestinationTunnelValue)},
    {"detDestinationTunnelType", Form::kSigned16, CORVAN_FIELD(detDestinationTunnelType)},
    {"detDestinationTunnelValue", Form::kUnsigned32, CORVAN_FIELD(detDestinationTunnelValue)},
    {"detSourceTunnelType", Form::kSigned16, CORVAN_FIELD(detSourceTunnelType)},
    {"detSourceTunnelValue", Form::kUnsigned32, CORVAN_FIELD(detSourceTunnelValue)},
    {"DirectionType", Form::kSigned16, CORVAN_FIELD(DirectionType)},
    {"Enablity", Form::kFlag, CORVAN_FIELD(Enablity)},
    {"EncryptionAlgorithm", Form::kSigned32, CORVAN_FIELD(EncryptionAlgorithm)},
    {"EncryptionKey", Form::kText, CORVAN_FIELD(EncryptionKey)},
    {"integrityAlgorithm", Form::kSigned32, CORVAN_FIELD(integrityAlgorithm)},
    {"integrityKey", Form::kText, CORVAN_FIELD(integrityKey)},
    {"NatIP", Form::kUnsigned32, CORVAN_FIELD(NatIP)},
    {"PolicyOrder", Form::kSigned16, CORVAN_FIELD(PolicyOrder)},
    {"PolicyType", Form::kSigned16, CORVAN_FIELD(PolicyType)},
    {"ProtocolType", Form::kSigned16, CORVAN_FIELD(ProtocolType)},
    {"SourcePrt", Form::kText, CORVAN_FIELD(SourcePrt)},
    {"sourceTunnelType", Form::kSigned16, CORVAN_FIELD(sourceTunnelType)},
    {"sourceTunnelValue", Form::kText, CORVAN_FIELD(sourceTunnelValue)},
    {"TunnelID", Form::kUnsigned32, CORVAN_FIELD(TunnelID)},
    {"UserServerType", Form::kSigned16, CORVAN_FIELD(UserServerType)},
    {"VirtualIPType", Form::kSigned16, CORVAN_FIELD(VirtualIPType)},
    {"VirtualIPValue", Form::kUnsigned32, CORVAN_FIELD(VirtualIPValue)},
};
static_assert(std::size(kKeys) == 30);

#undef CORVAN_FIELD

const std::uint8_t* fieldOf(const PolicyPublicStruct& r, const IniKey& k) {
    return reinterpret_cast<const std::uint8_t*>(&r) + k.offset;
}
std::uint8_t* fieldOf(PolicyPublicStruct& r, const IniKey& k) {
    return reinterpret_cast<std::uint8_t*>(&r) + k.offset;
}

std::string valueText(const PolicyPublicStruct& record, const IniKey& key) {
    const std::uint8_t* field = fieldOf(record, key);
    switch (key.form) {
        case Form::kUnsigned32:
        case Form::kSigned32: {
            std::uint32_t v;
            std::memcpy(&v, field, sizeof v);
            return decimalText(v);
        }
        case Form::kSigned16: {
            std::uint16_t v;
            std::memcpy(&v, field, sizeof v);
            return decimalText(v);
        }
        case Form::kFlag:
            return *field != 0 ? "True" : "False";
        case Form::kText: {
            const char* text = reinterpret_cast<const char*>(field);
            return std::string(text, strnlen(text, key.width));
        }
    }
    return {};
}

// Converts one value into its field; false when a number does not read.
bool setField(PolicyPublicStruct& record, const IniKey& key, std::string_view value) {
    std::uint8_t* field = fieldOf(record, key);
    switch (key.form) {
        case Form::kUnsigned32: {
            const auto v = parseDecimalU32(value);
            if (!v) return false;
            std::memcpy(field, &*v, sizeof *v);
            return true;
        }
        case Form::kSigned32: {
            const auto v = parseDecimalI32(value);
            if (!v) return false;
            const auto u = static_cast<std::uint32_t>(*v);
            std::memcpy(field, &u, sizeof u);
            return true;
        }
        case Form::kSigned16: {
            const auto v = parseDecimalI32(value);
            if (!v) return false;
            const auto u = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*v));
            std::memcpy(field, &u, sizeof u);
            return true;
        }
        case Form::kFlag:
            *field = value == "True" ? 1 : 0;
            return true;
        case Form::kText:
            // A value longer than the field is cut to its width.
            setFixedText(reinterpret_cast<char*>(field), key.width, value);
            return true;
    }
    return false;
}

// SimpleIni ends lines with LF on this platform; the file format wants CR LF.
// Values never hold a line break (writePolicy refuses them, the parser cuts
// at them), so every LF written is a line end.
class CrLfWriter : public CSimpleIniA::OutputWriter {
public:
    explicit CrLfWriter(std::string& out) : out_(out) {}
    void Write(const char* text) override {
        for (; *text != '\0'; ++text) {
            if (*text == '\n') out_ += '\r';
            out_ += *text;
        }
    }

private:
    std::string& out_;
};

void configure(CSimpleIniA& ini) {
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetSpaces(true);
    ini.SetQuotes(false);
    ini.SetAllowKeyOnly(false);
}

// Section names in the order they were first loaded or set.
std::list<std::string> sectionsInOrder(const CSimpleIniA& ini) {
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    std::list<std::string> names;
    for (const auto& s : sections) names.emplace_back(s.pItem);
    return names;
}

std::optional<PolicyPublicStruct> readSection(const CSimpleIniA& ini, std::uint32_t id) {
    const std::string section = decimalText(id);
    PolicyPublicStruct record;
    for (const IniKey& key : kKeys) {
        const char* value = ini.GetValue(section.c_str(), key.name, nullptr);
        if (value == nullptr) continue;  // a missing key leaves the field zero
        if (!setField(record, key, value)) return std::nullopt;
    }
    return record;
}

bool parseDocument(const CSimpleIniA& ini, std::vector<PolicyPublicStruct>& out) {
    out.clear();
    for (const std::string& name : sectionsInOrder(ini)) {
        const auto id = parseDecimalU32(name);
        auto record = id ? readSection(ini, *id) : std::nullopt;
        if (!record) {
            out.clear();
            return false;
        }
        out.push_back(*record);
    }
    return true;
}

bool hasLineBreak(const PolicyPublicStruct& record) {
    for (const IniKey& key : kKeys) {
        if (key.form != Form::kText) continue;
        const std::string text = valueText(record, key);
        if (text.find_first_of("\r\n") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

struct ModernPolicyIniStore::Document {
    CSimpleIniA ini;
    Document() { configure(ini); }
};

ModernPolicyIniStore::ModernPolicyIniStore()
    : ModernPolicyIniStore(stateFolder(), policySettings().envelopePassword()) {}

ModernPolicyIniStore::ModernPolicyIniStore(const std::filesystem::path& folder,
                                           std::string_view envelopePassword)
    : path_(folder / kModernPolicyFileName),
      password_(envelopePassword),
      doc_(std::make_unique<Document>()) {}

ModernPolicyIniStore::~ModernPolicyIniStore() {
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

std::filesystem::path ModernPolicyIniStore::stateFolder() { return platform::Paths::dataDir(); }

std::string ModernPolicyIniStore::moveFromProgramFolder(const std::filesystem::path& programFolder,
                                                        const std::filesystem::path& stateFolder) {
    const std::filesystem::path from = programFolder / kModernPolicyFileName;
    const std::filesystem::path to = stateFolder / kModernPolicyFileName;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return {};
    if (std::error_code ec; std::filesystem::equivalent(programFolder, stateFolder, ec)) return {};
    if (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0))
        return from.string() + " is not a file of this account or root: left where it is, not read";
    if (struct stat existing {}; ::lstat(to.c_str(), &existing) == 0)
        return from.string() + " left where it is: " + to.string() + " is the one in use";
    // Read without following a link put there meanwhile, within a bound no
    // policy file reaches.
    constexpr off_t kLargest = 16 << 20;
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return from.string() + " could not be opened: " + std::strerror(errno);
    std::string bytes;
    struct stat opened {};
    bool whole = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= kLargest;
    if (whole) {
        bytes.resize(static_cast<std::size_t>(opened.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        whole = done == bytes.size();
    }
    ::close(fd);
    std::error_code ec;
    std::filesystem::create_directories(stateFolder, ec);
    int error = 0;
    const bool moved =
        whole && replaceFile(to, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                               bytes.size()),
                             &error);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!moved)
        return from.string() + " could not be moved to " + to.string() + (error ? std::string(": ") + std::strerror(error) : "");
    ::unlink(from.c_str());
    return "ModernPolicy.ini moved from " + programFolder.string() + " to " + stateFolder.string();
}

std::vector<PolicyPublicStruct> ModernPolicyIniStore::readAll() {
    std::vector<PolicyPublicStruct> records;
    std::string file;
    if (!readWholeFile(path_, file) || file.size() < kEnvelopeProbeSize) return records;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                              file.size());
    const EnvelopeProbe probe = probeEnvelope(bytes);
    if (!probe.hasMagic || probe.total <= kEnvelopeProbeSize || probe.total > bytes.size()) return records;

    const OpenedEnvelope opened = openEnvelope(bytes.first(probe.total), password_);
    if (!opened.ok()) return records;
    const auto text = opened.payloadArea();
    parseText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), records);
    return records;
}

bool ModernPolicyIniStore::parseText(std::string_view text, std::vector<PolicyPublicStruct>& out) {
    Document doc;
    out.clear();
    if (text.empty()) return true;
    if (doc.ini.LoadData(text.data(), text.size()) < 0) return false;
    return parseDocument(doc.ini, out);
}

std::optional<PolicyPublicStruct> ModernPolicyIniStore::readPolicy(std::uint32_t id) const {
    return readSection(doc_->ini, id);
}

void ModernPolicyIniStore::reset() {
    // Only the document: the file stays until the new one replaces it, so a
    // failed write keeps the old policies and a reader never finds none.
    doc_->ini.Reset();
}

bool ModernPolicyIniStore::writePolicy(const PolicyPublicStruct& record) {
    if (hasLineBreak(record)) return false;
    const std::string section = decimalText(record.ID);
    for (const IniKey& key : kKeys) {
        if (doc_->ini.SetValue(section.c_str(), key.name, valueText(record, key).c_str()) < 0) return false;
    }
    return true;
}

std::string ModernPolicyIniStore::documentText() const {
    std::string text;
    CrLfWriter writer(text);
    doc_->ini.Save(writer, true);
    return text;
}

bool ModernPolicyIniStore::encryptToProgramFolder() {
    std::string text = documentText();
    if (text.size() <= kEnvelopeProbeSize) {
        // An empty document: no system policy is left, and neither is the
        // file. Nothing was sealed, so the answer stays false.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        return false;
    }
    const auto sealed = sealEnvelope(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        password_);
    OPENSSL_cleanse(text.data(), text.size());
    return replaceFile(path_, sealed);
}

}  // namespace corvan::policy
