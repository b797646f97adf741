// The mailbox layout, shared with the client (common/ipc_block.h), under the
// service's mailbox namespace.
#pragma once

#include "common/ipc_block.h"

namespace corvan::service::mailbox {
using namespace corvan::common::mailbox;
}  // namespace corvan::service::mailbox
