// The two editors of a stored policy, as the policy list opens them: the
// tunnel editor for host-to-host and subnet-to-subnet policies, the
// firewall editor for firewall policies. Each returns the dialog built and
// loaded but not shown; the caller runs it. Both dialogs emit
// newpolicyAdded() and policiesChanged() after they stored the edited policy.
#pragma once

#include <QString>

class QDialog;

namespace corvan::policy_editor {

class DlgModernPolicy;

QDialog* makeTunnelPolicyEditor(DlgModernPolicy* owner, int policyId, const QString& policyName,
                                unsigned int policyType);
QDialog* makeFirewallPolicyEditor(int policyId, const QString& policyName, DlgModernPolicy* owner);

}  // namespace corvan::policy_editor
