// Whether this user may use the instance's shared objects at all. The lock
// folder the service makes and the configuration file belong to the lock
// group; a user outside it cannot open them, and would otherwise learn that
// only from a failed lock or registry open. The check names the cause.
#pragma once

#include <string>

namespace corvan::client::entry {

// Empty when the lock folder, the mailbox's sections (or, before the
// service made them, the configuration file) can be used. Otherwise the line that says why not:
// "<user> is not a member of group <group>; ask the administrator to add
// you (then log in again)", or, for a user the group lists but whose login
// began before, that a new login is needed.
std::string groupRefusal();

}  // namespace corvan::client::entry
