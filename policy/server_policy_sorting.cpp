#include "policy/server_policy_sorting.h"

#include <span>

#include "policy/module_policy_manager.h"

namespace corvan::policy {

bool ClientWizardPolicyProcessor::processServerPolicies(token::LoginType* login, const std::uint8_t* buffer,
                                                        std::uint32_t length) {
    splitPolicies(buffer, length);
    if (login != nullptr && login->GetType() == token::kKindUSF) return true;
    return saveModulePolicies(login);
}

void ClientWizardPolicyProcessor::splitPolicies(const std::uint8_t* buffer, std::uint32_t length) {
    std::vector<PolicyPublicStruct> online;
    const std::uint32_t n = buffer == nullptr ? 0 : length / kPolicyRecordSize;
    for (std::uint32_t i = 0; i < n; ++i) {
        const PolicyPublicStruct record =
            PolicyPublicStruct::fromBytes(std::span<const std::uint8_t, kPolicyRecordSize>(
                buffer + std::size_t(i) * kPolicyRecordSize, kPolicyRecordSize));
        if (record.ApplyTime == 3) online.push_back(record);
        if (record.ApplyTime == 0) systemPolicies_.push_back(record);
        receivedPolicies_.push_back(record);
    }
    if (callback_) callback_(online);
}

bool ClientWizardPolicyProcessor::saveModulePolicies(token::LoginType* login) {
    ModulePolicyManager manager(login);
    for (const auto& record : receivedPolicies_) {
        if (record.ApplyTime == 1 || record.ApplyTime == 2) manager.addServerPolicy(record);
    }
    return manager.saveList(ModulePolicyManager::kServerList);
}

}  // namespace corvan::policy
