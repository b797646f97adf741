#include "policy/module_policy_manager.h"

#include <algorithm>

#include "common/common_tools.h"
#include "policy/policy_copy_names.h"
#include "policy/token_policy_db.h"

namespace corvan::policy {

namespace {

// The records of a list that its ApplyTime file holds: those of that
// ApplyTime whose UserServerType is the list number, in list order.
std::vector<PolicyPublicStruct> selectRecords(const std::vector<PolicyPublicStruct>& source,
                                              std::uint16_t applyTime, std::uint16_t list) {
    std::vector<PolicyPublicStruct> selected;
    for (const auto& r : source) {
        if (r.UserServerType == list && r.ApplyTime == applyTime) selected.push_back(r);
    }
    return selected;
}

std::vector<PolicyPublicStruct> mergeLists(const std::vector<PolicyPublicStruct>& first,
                                           const std::vector<PolicyPublicStruct>& second) {
    std::vector<PolicyPublicStruct> merged = first;
    merged.insert(merged.end(), second.begin(), second.end());
    return merged;
}

// A clean copy: every text up to its terminator, the rest and the pad zero.
PolicyPublicStruct copyRecordOut(const PolicyPublicStruct& record) {
    PolicyPublicStruct out = record;
    setText(out.Name, textOf(record.Name));
    setText(out.EncryptionKey, textOf(record.EncryptionKey));
    setText(out.integrityKey, textOf(record.integrityKey));
    setText(out.sourceTunnelValue, textOf(record.sourceTunnelValue));
    setText(out.DestinationTunnelValue, textOf(record.DestinationTunnelValue));
    setText(out.SourcePrt, textOf(record.SourcePrt));
    setText(out.DestinationPrt, textOf(record.DestinationPrt));
    out.clearPad();
    return out;
}

// The TunnelID step after the largest one for a new tunnel of a kind.
std::uint32_t tunnelIdStep(std::uint16_t policyType) {
    switch (policyType) {
        case kPolicyHostToHost:
            return 2;
        case kPolicySubnetToSubnet:
            return 4;
        default:
            return 0;
    }
}

std::uint32_t countWithApplyTime(const std::vector<PolicyPublicStruct>& records, std::uint16_t applyTime) {
    return static_cast<std::uint32_t>(
        std::count_if(records.begin(), records.end(),
                      [&](const PolicyPublicStruct& r) { return r.ApplyTime == applyTime; }));
}

}  // namespace

ModulePolicyManager::ModulePolicyManager(token::LoginType* login)
    : db_(std::make_unique<TokenPolicyDb>(login)), text_() {}

ModulePolicyManager::ModulePolicyManager(token::LoginType* login, std::string_view codePage)
    : db_(std::make_unique<TokenPolicyDb>(login)), text_(codePage) {}

ModulePolicyManager::~ModulePolicyManager() = default;

std::vector<PolicyPublicStruct>* ModulePolicyManager::listFor(std::uint16_t list) {
    if (list == kUserList) return &userPolicies_;
    if (list == kServerList) return &serverPolicies_;
    return nullptr;
}

const std::vector<PolicyPublicStruct>* ModulePolicyManager::listFor(std::uint16_t list) const {
    return const_cast<ModulePolicyManager*>(this)->listFor(list);
}

std::vector<PolicyPublicStruct>::iterator ModulePolicyManager::findUser(std::uint32_t id) {
    return std::find_if(userPolicies_.begin(), userPolicies_.end(),
                        [id](const PolicyPublicStruct& r) { return r.ID == id; });
}

std::vector<PolicyPublicStruct>::const_iterator ModulePolicyManager::findUser(std::uint32_t id) const {
    return std::find_if(userPolicies_.begin(), userPolicies_.end(),
                        [id](const PolicyPublicStruct& r) { return r.ID == id; });
}

ModulePolicyManager::LoadState ModulePolicyManager::loadState(std::uint16_t list) const {
    if (list == kUserList) return userState_;
    if (list == kServerList) return serverState_;
    return LoadState::kNotLoaded;
}

bool ModulePolicyManager::loadList(std::uint16_t list) {
    auto* target = listFor(list);
    if (target == nullptr) return false;
    target->clear();
    std::vector<PolicyPublicStruct> authenticated;
    std::vector<PolicyPublicStruct> attached;
    const bool readAuthenticated = db_->readPolicies(list, 2, &authenticated);
    const bool readAttached = db_->readPolicies(list, 1, &attached);
    *target = mergeLists(authenticated, attached);
    const bool complete = readAuthenticated && readAttached;
    (list == kUserList ? userState_ : serverState_) = complete ? LoadState::kComplete : LoadState::kFailed;
    return complete;
}

bool ModulePolicyManager::saveList(std::uint16_t list, SaveMode mode) {
    lastError_.clear();
    const auto* source = listFor(list);
    if (source == nullptr) {
        lastError_ = "no list " + std::to_string(list);
        return false;
    }
    LoadState& state = list == kUserList ? userState_ : serverState_;
    if (state == LoadState::kFailed && mode != SaveMode::kReplaceUnreadable) {
        // Saving would replace stored policies that were never read.
        lastError_ = "the stored list could not be read; it is kept";
        return false;
    }
    const bool wroteAttached = db_->writePolicies(list, 1, selectRecords(*source, 1, list));
    if (!wroteAttached) lastError_ = "ApplyTime 1: " + db_->lastError();
    const bool wroteAuthenticated = db_->writePolicies(list, 2, selectRecords(*source, 2, list));
    if (!wroteAuthenticated) {
        if (!lastError_.empty()) lastError_ += "; ";
        lastError_ += "ApplyTime 2: " + db_->lastError();
    }
    const bool ok = wroteAttached && wroteAuthenticated;
    // The module now holds exactly this list, which the next save may replace.
    if (ok) state = LoadState::kComplete;
    return ok;
}

bool ModulePolicyManager::replacePolicy(std::uint32_t id, const PolicyPublicStruct& record) {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    *at = record;
    return true;
}

bool ModulePolicyManager::getPolicy(std::uint32_t id, PolicyPublicStruct* out) const {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    if (out != nullptr) *out = copyRecordOut(*at);
    return true;
}

bool ModulePolicyManager::getPolicyService(std::uint32_t id, PolicySrvStruct* out) const {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    if (out == nullptr) return true;

    const std::string protocol = common::g_commonTools.protocolName(at->ProtocolType);
    const std::string_view port = textOf(at->DestinationPrt);
    std::string name = protocol;
    if (!port.empty() && port != "0") {
        name += ':';
        name.append(port);
    }
    const std::u16string wideName = text_.toWideChars(name);
    const std::string protocolField = protocol.substr(0, 10);
    const std::string sourcePort(textOf(at->SourcePrt));
    const std::string destinationPort(port);
    out->set(static_cast<std::int32_t>(at->ID), wideName.c_str(), protocolField.c_str(), sourcePort.c_str(),
             destinationPort.c_str(), out->flag);
    return true;
}

bool ModulePolicyManager::getPolicyAdvanced(std::uint32_t id, PolicyAdvancedStruct* out) const {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    if (out != nullptr) *out = PolicyAdvancedStruct::fromRecord(*at);
    return true;
}

bool ModulePolicyManager::deletePolicy(std::uint32_t id) {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    userPolicies_.erase(at);
    return true;
}

bool ModulePolicyManager::togglePolicyEnabled(std::uint32_t id) {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    at->Enablity = at->Enablity == 0 ? 1 : 0;
    return true;
}

bool ModulePolicyManager::swapPolicyOrder(std::uint32_t idA, std::uint32_t idB) {
    const auto a = findUser(idA);
    const auto b = findUser(idB);
    if (a == userPolicies_.end() || b == userPolicies_.end()) return false;
    std::swap(a->PolicyOrder, b->PolicyOrder);
    std::iter_swap(a, b);
    return true;
}

bool ModulePolicyManager::copyPolicy(std::uint32_t id) {
    if (!categoryOfPolicyHasRoom(id)) return false;

    const PolicyCopyAPolicy copier;
    PolicyPublicStruct copy;
    std::string baseName;
    int count = 0;
    if (!copier.copyPolicy(userPolicies_, id, &copy, &baseName, &count)) return false;
    const std::string name = copier.uniqueName(userPolicies_, baseName, count);
    if (name.empty()) return false;

    copy.ID = maxPolicyId() + 1;
    copy.PolicyOrder = static_cast<std::uint16_t>(maxPolicyOrder() + 1);
    const std::uint32_t step = tunnelIdStep(copy.PolicyType);
    copy.TunnelID = step == 0 ? 0 : maxTunnelId() + step;
    if (copy.PolicyType != kPolicyFirewall && (copy.TunnelID < kFirstTunnelId || copy.TunnelID > kLastTunnelId))
        return false;
    setText(copy.Name, name);
    userPolicies_.push_back(copy);
    return true;
}

bool ModulePolicyManager::categoryOfPolicyHasRoom(std::uint32_t id) const {
    const auto at = findUser(id);
    if (at == userPolicies_.end()) return false;
    return categoryHasRoom(at->ApplyTime);
}

bool ModulePolicyManager::categoryHasRoom(std::uint16_t applyTime) const {
    return countWithApplyTime(userPolicies_, applyTime) < kMaxPerApplyTime;
}

std::uint32_t ModulePolicyManager::maxPolicyId() const {
    std::uint32_t best = 0;
    for (const auto& r : userPolicies_) best = std::max(best, r.ID);
    return best;
}

std::uint16_t ModulePolicyManager::maxPolicyOrder() const {
    std::uint16_t best = 0;
    for (const auto& r : userPolicies_) best = std::max(best, r.PolicyOrder);
    return best;
}

std::uint32_t ModulePolicyManager::maxTunnelId() const {
    std::uint32_t best = 0;
    for (const auto& r : userPolicies_) best = std::max(best, r.TunnelID);
    return best;
}

std::uint32_t ModulePolicyManager::nextTunnelId(std::uint16_t policyType) {
    std::uint32_t base = maxTunnelId();
    if (base == 0) base = kFirstTunnelId;
    const std::uint32_t step = tunnelIdStep(policyType);
    // Other kinds never ask; they get twice the base, as they always did.
    tunnelIdCounter_ = step != 0 ? base + step : base + base;
    return tunnelIdCounter_;
}

}  // namespace corvan::policy
