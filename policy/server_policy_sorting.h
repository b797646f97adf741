// Sorts the policy records the server sends by when they apply:
//   ApplyTime 3 (online)       handed to the online callback, per call;
//   ApplyTime 0 (system)       kept for the service (getSystemPolicies);
//   ApplyTime 1 and 2 (module) stored on a hardware token as its server
//                              module policies (list 0).
// Every record is also kept in receivedPolicies. Neither kept list is ever
// emptied, so each token save writes the module records of every call so
// far, and getSystemPolicies returns the system records of every call.
//
// The session core owns one processor and calls it on its own thread; the
// callback runs on that thread. No lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "policy/policy_public_struct.h"
#include "token/login_type.h"

namespace corvan::policy {

class ClientWizardPolicyProcessor {
public:
    // Receives the ApplyTime-3 records of one call (possibly none).
    using OnlinePoliciesCallback = std::function<void(const std::vector<PolicyPublicStruct>& onlineWizPols)>;

    ClientWizardPolicyProcessor() = default;
    explicit ClientWizardPolicyProcessor(OnlinePoliciesCallback callback) : callback_(std::move(callback)) {}

    // Connects the receiver of the online records (replacing any before).
    void setOnlinePoliciesCallback(OnlinePoliciesCallback callback) { callback_ = std::move(callback); }

    // Sorts the records of buffer (whole 272-byte records; a shorter rest is
    // ignored). On a User Security File nothing is stored and the result is
    // true; otherwise the result is that of saving the module records.
    bool processServerPolicies(token::LoginType* login, const std::uint8_t* buffer, std::uint32_t length);

    std::vector<PolicyPublicStruct> getSystemPolicies() const { return systemPolicies_; }
    const std::vector<PolicyPublicStruct>& receivedPolicies() const { return receivedPolicies_; }

    // Inner steps.
    void splitPolicies(const std::uint8_t* buffer, std::uint32_t length);
    // Rewrites the token's two server-policy files from every ApplyTime-1
    // and ApplyTime-2 record received so far.
    bool saveModulePolicies(token::LoginType* login);

private:
    OnlinePoliciesCallback callback_;
    std::vector<PolicyPublicStruct> receivedPolicies_;
    std::vector<PolicyPublicStruct> systemPolicies_;
};

}  // namespace corvan::policy
