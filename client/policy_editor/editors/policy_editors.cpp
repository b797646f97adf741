#include "client/policy_editor/editors/policy_editors.h"

#include "client/policy_editor/editors/firewall_policy_editor.h"
#include "client/policy_editor/editors/tunnel_policy_editor.h"

namespace corvan::policy_editor {

// Both dialogs delete themselves when they close (Qt::WA_DeleteOnClose).
QDialog* makeTunnelPolicyEditor(DlgModernPolicy* owner, int policyId, const QString& policyName,
                                unsigned int policyType) {
    return new DlgEditModernPolicy(owner, policyId, policyName, static_cast<std::uint16_t>(policyType));
}

QDialog* makeFirewallPolicyEditor(int policyId, const QString& policyName, DlgModernPolicy* owner) {
    return new EditmodernFirewallPolicy(policyId, policyName, owner);
}

}  // namespace corvan::policy_editor
