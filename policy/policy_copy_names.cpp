#include "policy/policy_copy_names.h"

#include <algorithm>
#include <limits>

namespace corvan::policy {

namespace {

constexpr std::size_t kNameWidth = sizeof(PolicyPublicStruct::Name);

std::string_view nameOf(const PolicyPublicStruct& record) {
    return textOf(record.Name);
}

}  // namespace

PolicyCopyAPolicy::~PolicyCopyAPolicy() = default;

bool PolicyCopyAPolicy::copyPolicy(const std::vector<PolicyPublicStruct>& records, std::uint32_t id,
                                   PolicyPublicStruct* out, std::string* baseName, int* count) const {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [id](const PolicyPublicStruct& r) { return r.ID == id; });
    if (found == records.end()) return false;
    const std::string_view name = nameOf(*found);
    if (name.empty()) return false;

    const auto beginning = std::count_if(records.begin(), records.end(), [name](const PolicyPublicStruct& r) {
        return nameOf(r).starts_with(name);
    });
    if (out != nullptr) *out = *found;
    if (baseName != nullptr) *baseName = std::string(name);
    if (count != nullptr) *count = static_cast<int>(beginning);
    return true;
}

std::string PolicyCopyAPolicy::uniqueName(const std::vector<PolicyPublicStruct>& records, std::string base,
                                          int counter) const {
    // Each carried candidate ends in "_<counter>" with a counter that only
    // grows, so every name of the list stops at most one candidate; the
    // shortening steps are few while the counter has at most two digits.
    const std::size_t bound = 2 * records.size() + 2 * kNameWidth + 8;
    for (std::size_t attempt = 0; attempt < bound; ++attempt) {
        const std::string candidate = base + "_" + std::to_string(counter);
        const bool carried = std::any_of(records.begin(), records.end(),
                                         [&](const PolicyPublicStruct& r) { return nameOf(r) == candidate; });
        if (candidate.size() < kNameWidth && !carried) return candidate;
        const std::size_t drop = candidate.size() < kNameWidth ? 2 : 4;
        base = candidate.substr(0, candidate.size() - drop);
        if (counter == std::numeric_limits<int>::max()) break;
        ++counter;
    }
    return std::string();
}

}  // namespace corvan::policy
