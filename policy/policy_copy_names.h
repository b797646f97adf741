// Names for copies of a policy: a name no record of the user list carries
// that still fits the record's 10-byte Name field.
//
// A record's name is its Name field up to the first NUL, at most 10 bytes.
// Names are compared as exact, case-sensitive byte strings, and lengths are
// counted in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_public_struct.h"

namespace corvan::policy {

class PolicyCopyAPolicy {
public:
    PolicyCopyAPolicy() = default;
    virtual ~PolicyCopyAPolicy();

    // Finds the first record with the ID and copies it into out; baseName
    // receives its name and count the number of records whose name begins
    // with that name (the record itself included). False, with nothing set,
    // when no record has the ID or its name is empty.
    bool copyPolicy(const std::vector<PolicyPublicStruct>& records, std::uint32_t id, PolicyPublicStruct* out,
                    std::string* baseName, int* count) const;

    // "<base>_<counter>" when that is shorter than 10 bytes and no record
    // carries it. Otherwise the candidate is shortened (by 2 bytes when it
    // is carried, by 4 when it is 10 bytes or longer), the counter goes up
    // by one, and the search goes on. The result is at most 9 bytes.
    //
    // The search is bounded: when it finds no name within the bound (it
    // can cycle for counters of three digits or more) the result is empty,
    // which callers take as "no name".
    std::string uniqueName(const std::vector<PolicyPublicStruct>& records, std::string base,
                           int counter) const;
};

}  // namespace corvan::policy
