// The module policies of one hardware token, held in memory as two lists:
// list 0, the server module policies the server sent (UserServerType 0),
// and list 1, the user module policies made in the policy editor
// (UserServerType 1). Each list is loaded from and saved to the token's two
// policy files of that list (ApplyTime 1 and ApplyTime 2).
//
// Every change the policy editor makes goes to list 1: add, replace,
// delete, enable or disable, reorder and copy. Lookups by ID work on list 1
// and take the first record with that ID; IDs, PolicyOrder values and
// TunnelIDs are allocated from list 1.
//
// The lists themselves take any number of records; a token file holds at
// most five per ApplyTime, so the editor asks categoryHasRoom before it adds
// and saveList fails for a file with more.
//
// Stored policies are never saved over unread: the manager remembers, per
// list, whether its last load was complete, and saveList of a list whose
// load failed writes nothing unless the caller asks for the stored files to
// be replaced (the editor asks the user first). A list that was never loaded
// (the server-policy processor builds list 0 from what the server sent) is
// saved as it is.
//
// A manager belongs to the one thread that made it and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/policy_public_struct.h"
#include "policy/policy_text.h"
#include "token/login_type.h"

namespace corvan::policy {

class TokenPolicyDb;

class ModulePolicyManager {
public:
    static constexpr std::uint16_t kServerList = 0;
    static constexpr std::uint16_t kUserList = 1;
    static constexpr std::uint32_t kMaxPerApplyTime = 5;
    static constexpr std::uint32_t kFirstTunnelId = 950;
    static constexpr std::uint32_t kLastTunnelId = 998;

    // What saveList may write over.
    enum class SaveMode {
        kKeepUnread,         // refuse a list whose last load failed
        kReplaceUnreadable,  // the caller chose to replace what could not be read
    };
    // How the last load of a list went.
    enum class LoadState { kNotLoaded, kComplete, kFailed };

    // login is not owned and may be null (loads and saves then fail).
    // The system's ANSI code page (for service names) is the configured
    // one, or the one named.
    explicit ModulePolicyManager(token::LoginType* login);
    ModulePolicyManager(token::LoginType* login, std::string_view codePage);
    ~ModulePolicyManager();
    ModulePolicyManager(const ModulePolicyManager&) = delete;
    ModulePolicyManager& operator=(const ModulePolicyManager&) = delete;

    // Replaces list 0 or 1 with the token's ApplyTime-2 file followed by its
    // ApplyTime-1 file. True only when both reads succeed; after a failed
    // read the list holds what the reads delivered and is marked as not
    // completely read. Another list: false, nothing changes.
    bool loadList(std::uint16_t list);
    // Writes the list's records whose UserServerType is the list number to
    // the ApplyTime-1 and ApplyTime-2 files (an empty selection writes an
    // empty file). Both writes are attempted; true only when both succeed.
    // A list whose last load failed is not written (false, the module
    // untouched) unless mode is kReplaceUnreadable. A record the reader
    // would not read back makes its file's write fail; lastError names it.
    bool saveList(std::uint16_t list, SaveMode mode = SaveMode::kKeepUnread);

    LoadState loadState(std::uint16_t list) const;
    // Why the last saveList failed; empty after a success.
    const std::string& lastError() const { return lastError_; }

    std::vector<PolicyPublicStruct> getUserPolicies() const { return userPolicies_; }
    std::vector<PolicyPublicStruct> getServerPolicies() const { return serverPolicies_; }
    void addUserPolicy(const PolicyPublicStruct& record) { userPolicies_.push_back(record); }
    void addServerPolicy(const PolicyPublicStruct& record) { serverPolicies_.push_back(record); }
    // Replaces list 1 with the given records, in their order (the policy
    // list hands back the user records it shows). The load state is kept:
    // a list that could not be read stays protected from an unasked save.
    void setUserPolicies(std::vector<PolicyPublicStruct> records) { userPolicies_ = std::move(records); }

    // Puts the record in the place of the list-1 record with that ID. False,
    // and nothing changes, when there is none.
    bool replacePolicy(std::uint32_t id, const PolicyPublicStruct& record);

    // A clean copy of the record (texts up to their terminator, the rest
    // zero); false, out untouched, when there is none.
    bool getPolicy(std::uint32_t id, PolicyPublicStruct* out) const;
    // The service view: the protocol's name, or "name:port" when the
    // destination port is neither empty nor "0". Sets id, name, protocol and
    // the two ports; false, out untouched, when there is no such record.
    bool getPolicyService(std::uint32_t id, PolicySrvStruct* out) const;
    // The advanced view; false, out untouched, when there is none.
    bool getPolicyAdvanced(std::uint32_t id, PolicyAdvancedStruct* out) const;

    bool deletePolicy(std::uint32_t id);
    // Enablity becomes 1 when it was 0, else 0.
    bool togglePolicyEnabled(std::uint32_t id);
    // Exchanges the PolicyOrder values of the two records and then their
    // places in the list. False, nothing changes, when either is absent.
    bool swapPolicyOrder(std::uint32_t idA, std::uint32_t idB);
    // The editor's form, which also passes the two orders; they are not used.
    bool swapPolicyOrder(std::uint32_t idA, int /*orderA*/, std::uint32_t idB, int /*orderB*/) {
        return swapPolicyOrder(idA, idB);
    }
    // Appends a copy under a new unique name, ID, order and TunnelID. False,
    // nothing added, when the ID is absent or its name empty, its ApplyTime
    // is full, no name is found, or a tunnel copy's TunnelID would leave
    // 950..998.
    bool copyPolicy(std::uint32_t id);

    // Fewer than five list-1 records with the ApplyTime (of that policy).
    bool categoryOfPolicyHasRoom(std::uint32_t id) const;
    bool categoryHasRoom(std::uint16_t applyTime) const;

    // Largest values in list 1, 0 when empty.
    std::uint32_t maxPolicyId() const;
    std::uint16_t maxPolicyOrder() const;
    std::uint32_t maxTunnelId() const;

    // The editor's TunnelID counter. nextTunnelId starts it: the base is the
    // largest list-1 TunnelID, or 950 when that is 0; the counter becomes
    // base + 2 for a host-to-host tunnel, base + 4 for a subnet-to-subnet
    // tunnel, and base + base for any other type. Loading does not reset it.
    std::uint32_t nextTunnelId(std::uint16_t policyType);
    std::uint32_t currentTunnelId() const { return tunnelIdCounter_; }
    void advanceTunnelId(std::uint16_t step) { tunnelIdCounter_ += step; }

private:
    std::vector<PolicyPublicStruct>* listFor(std::uint16_t list);
    const std::vector<PolicyPublicStruct>* listFor(std::uint16_t list) const;
    std::vector<PolicyPublicStruct>::iterator findUser(std::uint32_t id);
    std::vector<PolicyPublicStruct>::const_iterator findUser(std::uint32_t id) const;

    std::unique_ptr<TokenPolicyDb> db_;
    std::uint32_t tunnelIdCounter_ = 0;
    std::vector<PolicyPublicStruct> userPolicies_;
    std::vector<PolicyPublicStruct> serverPolicies_;
    LoadState userState_ = LoadState::kNotLoaded;
    LoadState serverState_ = LoadState::kNotLoaded;
    std::string lastError_;
    PolicyWizardCommon text_;
};

}  // namespace corvan::policy
