// ModernPolicy.ini: the system policies (ApplyTime 0) as one sealed policy
// envelope whose payload is an ini text, one section per record named by
// its ID and one key per record field:
//
//   EF BB BF "[<ID>]" CRLF, then the 30 keys in a fixed order, each
//   "<key> = <value>" CRLF; every section after the first is preceded by
//   two empty lines. Numbers as unsigned decimals, flags as "True"/"False",
//   texts up to their NUL and at most the field's width.
//
// The ini text exists only in memory (SimpleIni); only the sealed envelope
// is written to disk, replacing the file atomically. The service resets the
// store, writes every enabled record and seals; client and service read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_public_struct.h"

namespace corvan::policy {

inline constexpr const char* kModernPolicyFileName = "ModernPolicy.ini";

class ModernPolicyIniStore {
public:
    // The file in stateFolder(), sealed under the configured password.
    ModernPolicyIniStore();
    // The file in the given folder, sealed under the given password.
    ModernPolicyIniStore(const std::filesystem::path& folder, std::string_view envelopePassword);
    ~ModernPolicyIniStore();
    ModernPolicyIniStore(const ModernPolicyIniStore&) = delete;
    ModernPolicyIniStore& operator=(const ModernPolicyIniStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The records of the file in the order of their sections; an empty list
    // when there is no usable file (missing, short, not an envelope, not
    // opening, or a section name or number that does not read).
    std::vector<PolicyPublicStruct> readAll();

    // The record from the section named by id in the current document; keys
    // that are missing leave their fields zero. nullopt when a numeric value
    // does not read as a decimal in its range.
    std::optional<PolicyPublicStruct> readPolicy(std::uint32_t id) const;

    // Empties the document; the file stays until encryptToProgramFolder
    // replaces it.
    void reset();

    // Sets the 30 keys of the record's section. Refuses (false, document
    // unchanged) a record whose texts hold CR or LF, which would add lines.
    bool writePolicy(const PolicyPublicStruct& record);

    // Seals the document into a new file beside the old one and renames it
    // over the old one: true when it is in place. False, and the file
    // unchanged, when it cannot be written. An empty document (a text of 16
    // bytes or less) seals nothing and removes the file: false.
    bool encryptToProgramFolder();

    // The document as ini text, UTF-8 signature and CR LF line ends.
    std::string documentText() const;

    // The records of an ini text, as readAll reads the opened file. False
    // (and out emptied) when a section name or number does not read.
    static bool parseText(std::string_view text, std::vector<PolicyPublicStruct>& out);

    // The folder the store's file lives in: the instance's data folder
    // (platform::Paths::dataDir), never the folder of the programs.
    static std::filesystem::path stateFolder();

    // Moves a ModernPolicy.ini an earlier version kept in `programFolder` to
    // `stateFolder`, once: only a regular file (no link) of this user or
    // root, and only while `stateFolder` holds none. Returns the line to log
    // about it; empty when there was nothing to move.
    static std::string moveFromProgramFolder(const std::filesystem::path& programFolder,
                                             const std::filesystem::path& stateFolder);

private:
    struct Document;

    std::filesystem::path path_;
    std::string password_;
    std::unique_ptr<Document> doc_;
};

}  // namespace corvan::policy
