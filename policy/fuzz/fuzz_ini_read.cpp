// Reads arbitrary bytes as the ini text inside ModernPolicy.ini.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "policy/modern_policy_ini_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<corvan::policy::PolicyPublicStruct> records;
    (void)corvan::policy::ModernPolicyIniStore::parseText(
        std::string_view(reinterpret_cast<const char*>(data), size), records);
    return 0;
}
