// The storage interface of the policy tables and its file implementation,
// which exports a list of policy records to a *.opx file and imports one.
//
// An export file is one policy envelope whose payload is the records back to
// back (272 * n + 48 bytes for n records). Import sorts the records by
// PolicyOrder, and refuses each record that a token policy file would not
// read back (an end its reader drops or cannot read): the import goes on
// without it, and refusedRecords() names it. Failures are reported with a
// text in the caller's buffer of at least kErrorTextSize bytes, which the
// policy editor shows the user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_public_struct.h"

namespace corvan::policy {

inline constexpr std::size_t kErrorTextSize = 50;
inline constexpr std::size_t kExportFileNameSize = 500;

inline constexpr const char* kImportNotValid = "The File is not a valid policy imported file";
inline constexpr const char* kImportCorrupted = "The File is a corrupted policy imported file";
inline constexpr const char* kImportCorruptedSize = "The File is a corrupted policy imported file size";
inline constexpr const char* kImportCorruptedSeek = "The File is corrupted policy imported file";
inline constexpr const char* kImportDecrypt = "Error on decrypt policy imported file";
// Leads the text of an import that refused records, followed by their IDs.
inline constexpr const char* kImportRefusedPrefix = "Policies refused, ID:";

// A row of the policy table. Kept zeroed; nothing gives its fields meaning.
struct PolicyRowStruct {
    std::uint32_t a;
    std::uint16_t b;
    char16_t c[60];
    std::uint8_t d;
    std::uint32_t e[3];
    std::uint8_t f;
    std::uint16_t g;
    char h[20];
    char i[20];
    char16_t j[200];
    std::uint16_t k[2];
    char l[22];
    std::uint16_t m;
    char n[22];
    std::uint16_t o;
    char p[128];
    char q[128];
    std::uint32_t r;
    char16_t s[500];
};

class PolicyRepository {
public:
    PolicyRepository();
    virtual ~PolicyRepository();

    // The table operations; here each one does nothing and says so (0 or false).
    virtual int savePolicyRow(PolicyRowStruct row, char* errorText);
    virtual bool loadPolicyRows(std::vector<PolicyRowStruct>* out, char* errorText);
    virtual int saveService(PolicySrvStruct service, char* errorText);
    virtual bool loadServices(std::vector<PolicySrvStruct>* out, char* errorText);
    virtual int saveAlgorithm(PolicyAlgStruct algorithm, char* errorText);
    virtual bool loadAlgorithms(std::vector<PolicyAlgStruct>* out, char* errorText);
    virtual int saveAdvanced(PolicyAdvancedStruct advanced, char* errorText);
    virtual bool loadAdvanced(std::vector<PolicyAdvancedStruct>* out, char* errorText);
    // Whole policy lists: 0 on success, 1 on failure / true on success.
    virtual int savePolicies(std::vector<PolicyPublicStruct> records, char* errorText);
    virtual bool loadPolicies(std::vector<PolicyPublicStruct>* out, char* errorText);

protected:
    PolicyRowStruct row_;
    PolicyAdvancedStruct advanced_;
    PolicySrvStruct service_;
    PolicyAlgStruct algorithm_;
};

class Policy_File_Repository : public PolicyRepository {
public:
    // The envelope password from the settings.
    Policy_File_Repository();
    explicit Policy_File_Repository(std::string_view envelopePassword);
    ~Policy_File_Repository() override;

    // Takes the path from the caller's buffer, read up to the first NUL,
    // which must come within its 500 characters (499 and the NUL). A longer
    // path is refused, not cut (the cut path may name another file): false,
    // the name is left empty and openFile fails with ENAMETOOLONG.
    bool setFileName(const char16_t* path);
    std::filesystem::path fileName() const;

    // Opens the file for an import (an existing file) or an export. An export
    // goes to a new file beside the target, mode 0600 from its creation
    // whatever the umask (it carries sealed policy keys), that replaces it
    // only once the export is complete, so the target is never emptied on
    // the way and the exported file is 0600 too. On failure writes "Error on open file:
    // [<errno>]" and returns false.
    bool openFile(bool forRead, char* errorText);

    // Export: 0 when the sealed records are in place, 1 otherwise.
    int savePolicies(std::vector<PolicyPublicStruct> records, char* errorText) override;
    // Import: true with the file's records appended to out and out sorted by
    // PolicyOrder; false with the failure's text. A path that is no readable
    // file (a folder, say) is "The File is not a valid policy imported file".
    // Records a token would not read back are left out; then errorText
    // holds kImportRefusedPrefix and their IDs (as many as fit), and
    // refusedRecords() names each one with its fault.
    bool loadPolicies(std::vector<PolicyPublicStruct>* out, char* errorText) override;

    // The records the last import left out, each named with its fault.
    const std::vector<std::string>& refusedRecords() const { return refused_; }

    int writeExportFile(const std::vector<PolicyPublicStruct>& records, char* errorText);

private:
    void closeFile();

    std::array<char16_t, kExportFileNameSize> fileName_{};
    bool nameTooLong_ = false;
    std::vector<std::string> refused_;
    int file_ = -1;
    bool forRead_ = false;
    std::string exportTemp_;  // the export's file until it is renamed
    std::string password_;
};

}  // namespace corvan::policy
