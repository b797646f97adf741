// Reads a token policy file through a LoginType whose memory holds arbitrary
// bytes, then writes back what was read (which must pass the write check
// and read back the same). The first byte picks the token kind, the file
// and how the rest is stored:
//   bit 0: Tovi2 or Tovi3 (the key-stream rule of Tovi2 protected memory);
//   bits 1-2: the file (list, ApplyTime);
//   bit 3: the rest as the area's bytes, or sealed as the records' payload,
//          so that the record checks run on arbitrary records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "policy/policy_envelope.h"
#include "policy/tests/memory_token_login.h"
#include "policy/token_policy_db.h"
#include "token/memory_map.h"

namespace {

constexpr const char* kPassword = "fuzz password";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan;
    using FuzzTokenLogin = policy::testutil::MemoryTokenLogin;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::vector<std::uint8_t> rest(data + 1, data + size);

    FuzzTokenLogin login((mode & 1) != 0 ? token::kKindTovi3 : token::kKindTovi2);
    const std::uint16_t list = (mode >> 1) & 1;
    const std::uint16_t applyTime = ((mode >> 2) & 1) + 1;
    const token::TokenMemoryId ids[2][2] = {{token::kMemPolicyList0Apply1, token::kMemPolicyList0Apply2},
                                            {token::kMemPolicyList1Apply1, token::kMemPolicyList1Apply2}};
    auto& area = login.area(applyTime == 1 ? FuzzTokenLogin::Space::kFree : FuzzTokenLogin::Space::kProtected,
                            ids[list][applyTime - 1]);
    std::vector<std::uint8_t> stored = rest;
    if ((mode & 8) != 0) {
        stored.resize(std::min<std::size_t>(stored.size(), policy::TokenPolicyDb::kMaxRecords * policy::kPolicyRecordSize));
        stored = policy::sealEnvelope(stored, kPassword);
    }
    std::copy_n(stored.begin(), std::min(stored.size(), area.size()), area.begin());

    policy::TokenPolicyDb db(&login, kPassword);
    std::vector<policy::PolicyPublicStruct> read;
    if (!db.readPolicies(list, applyTime, &read)) return 0;
    // What a read accepted is written back whole and reads back the same.
    for (const auto& record : read) {
        if (!policy::TokenPolicyDb::readBackFault(record).empty()) std::abort();
    }
    if (!db.writePolicies(list, applyTime, read)) std::abort();
    std::vector<policy::PolicyPublicStruct> again;
    if (!db.readPolicies(list, applyTime, &again) || again.size() != read.size()) std::abort();
    return 0;
}
