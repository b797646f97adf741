#include "client/policy_editor/editors/policy_editors.h"

namespace corvan::policy_editor {

// No editor is built into this tree yet: the list's Edit action does nothing.
QDialog* makeTunnelPolicyEditor(DlgModernPolicy*, int, const QString&, unsigned int) { return nullptr; }
QDialog* makeFirewallPolicyEditor(int, const QString&, DlgModernPolicy*) { return nullptr; }

}  // namespace corvan::policy_editor
