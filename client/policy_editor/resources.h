// The policy editor's compiled-in documents (the pop-up's QML under
// ":/Images/"). The library is static, so they are registered on first use;
// calling this more than once does no harm.
#pragma once

namespace corvan::policy_editor {
void initResources();
}
