// Fills the engine hooks of the mailbox from a running engine object.
#pragma once

#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"

namespace corvan::service::mailbox {

// Port, client port, restart request, the restart-pending flag, the status
// counters, the policy listing and the engine log of `engine`; the other
// hooks are left as they are.
void bindEngine(MailboxHooks& hooks, Engine& engine);

}  // namespace corvan::service::mailbox
