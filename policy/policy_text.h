// Conversions between the fields of a policy record and the texts the
// policy editor shows and edits: end points ("Any User", dotted addresses,
// ranges, subnets), the policy type, the enabled state, service names,
// subnet masks and checks, and fixed-width text fields as display strings
// and wide-character names.
//
// Display strings are UTF-8 std::string; wide-character names are
// std::u16string. Nothing here touches a store.
//
// Addresses in end texts are the decimal of the 32-bit address with the
// first octet most significant ("3232235777" is 192.168.1.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/code_page_setting.h"
#include "common/common_tools.h"

namespace corvan::policy {

// The system's ANSI code page when no setting names another
// (configuredAnsiCodePage, common/code_page_setting.h).
using common::kDefaultAnsiCodePage;

// A single-byte code page by its iconv name. Characters the code page lacks
// encode as "?", the way the system's own conversion replaces them.
class AnsiCodePage {
public:
    // The configured code page. Throws std::invalid_argument, naming it,
    // when iconv knows no such code page.
    AnsiCodePage();
    explicit AnsiCodePage(std::string_view name);

    const std::string& name() const { return name_; }

    // UTF-8 text into the code page's bytes. A malformed UTF-8 byte counts
    // as a character the code page lacks.
    std::string encode(std::string_view utf8) const;
    // The code page's bytes as UTF-16. A byte the code page leaves
    // undefined comes back as U+FFFD.
    std::u16string decodeToUtf16(std::string_view bytes) const;

private:
    std::string name_;
};

// A pair of end kinds: source first, then destination.
struct EndTypePair {
    std::uint16_t sourceTunnelType = 0;
    std::uint16_t DestinationTunnelType = 0;

    friend bool operator==(const EndTypePair&, const EndTypePair&) = default;
};

class PolicyWizardCommon {
public:
    // The configured ANSI code page, or the one named; an unknown name
    // throws std::invalid_argument.
    PolicyWizardCommon();
    explicit PolicyWizardCommon(std::string_view codePage);
    virtual ~PolicyWizardCommon();

    PolicyWizardCommon(const PolicyWizardCommon&) = default;
    PolicyWizardCommon& operator=(const PolicyWizardCommon&) = default;

    // The text shown for a stored end of the given kind.
    std::string endPointDisplayText(std::string_view text, std::uint16_t kind) const;
    // The text stored in the end field for an edited end of the given kind.
    std::string endPointValueText(std::string_view text, std::uint16_t kind) const;

    // "Firewall" for 3, "Tunnel" for anything else.
    std::string policyTypeText(std::uint16_t policyType) const;
    // "Enable" for 1, "Disable" for anything else.
    std::string statusText(std::uint8_t enablity) const;

    // The text passed through the ANSI code page and back into wide
    // characters: characters the code page lacks come back as "?".
    std::u16string toWideChars(std::string_view text) const;

    // Appends the nine permitted pairs of user, host and subnet ends to
    // allowed and, when anyNetwork is given, the seven pairs that involve
    // the any-network end to it.
    void fillEndTypePairs(std::vector<EndTypePair>& allowed,
                          std::vector<EndTypePair>* anyNetwork = nullptr) const;

    // The display name of a service given as protocol and port joined by
    // ":" ("TCP:443" is "HTTPS"); a service without a name of its own comes
    // back unchanged.
    std::string serviceDisplayName(std::string_view service) const;

    // Whether a dotted address and a prefix length (1 to 31) form a subnet:
    // the address has no bit outside the prefix's mask.
    bool isValidSubnet(std::string_view address, std::string_view prefix) const;

    // The dotted mask of a prefix length from 0 to 31; any other text,
    // "32" included, gives "255.255.255.255". The prefix is read as a
    // decimal, so "08" and "8" give the same mask.
    std::string prefixToMask(std::string_view prefix) const;

private:
    AnsiCodePage codePage_;
};

// A decimal integer as the editor reads one: blanks around it and one sign
// allowed, digits only, within 32 signed bits; nullopt otherwise.
std::optional<std::int32_t> readDecimalInt(std::string_view text);

// A fixed-width text field as a display string: its bytes up to the first
// NUL, at most maxLength of them, decoded as UTF-8 (a malformed byte shows
// as U+FFFD). No byte past maxLength is read.
std::string charsToQString(const char* text, int maxLength);

template <std::size_t N>
std::string charsToQString(const char (&field)[N]) {
    return charsToQString(field, static_cast<int>(N));
}

}  // namespace corvan::policy
