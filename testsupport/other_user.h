// Code run as another local account, for tests of what an outsider can and
// cannot do to the objects a root process makes: a forked child drops every
// group and takes the uid and gid of "nobody" (65534), runs the body and
// exits with its result. Given a group, the child keeps that one as its only
// supplementary group: a desktop user who is a member of the lock group.
// Only root can switch; tests skip otherwise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace corvan::testing {

constexpr uid_t kOutsiderUid = 65534;
constexpr gid_t kOutsiderGid = 65534;

// True when this process may run code as the outsider (it is root).
bool canRunAsOutsider();

// The body's result (0..255) from a child running as the outsider; -1 when
// the child could not switch or did not end normally within 30 s. Keep the
// body to system calls and the project's own code: the child of a process
// that may run threads must not wait for locks those threads held.
int runAsOutsider(const std::function<int()>& body, std::optional<gid_t> memberOf = std::nullopt);

}  // namespace corvan::testing
