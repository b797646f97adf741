#include "client/policy_editor/resources.h"

#include <QtGlobal>

static void initPolicyEditorResources() {
    Q_INIT_RESOURCE(policy_editor);
}

namespace corvan::policy_editor {
void initResources() {
    static const bool registered = (initPolicyEditorResources(), true);
    (void)registered;
}
}  // namespace corvan::policy_editor
