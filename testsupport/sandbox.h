// The private instance every test program, fuzz target and test tool of the
// project runs in, whatever its environment names.
//
// Before the first static object of the program is made, the sandbox makes
// a folder of its own (mkdtemp under $TMPDIR, else /tmp, mode 0755 as
// /run and /var/lib are; the home and user-run/ 0700) and
// points at folders inside it everything that would otherwise lead to the
// machine's own instance or the user's home:
//
//   CORVAN_RUNTIME_DIR  run/        (else /run/<instance>: the live service's locks)
//   CORVAN_DATA_DIR     data/       (else /var/lib/<instance>)
//   CORVAN_LOG_DIR      log/        (else /var/log/<instance>)
//   HOME                home/       and XDG_CONFIG_HOME, XDG_STATE_HOME,
//                                   XDG_DATA_HOME, XDG_CACHE_HOME below it
//                                   (the user registry, crash reports, autostart)
//   XDG_RUNTIME_DIR     user-run/   (0700; else /tmp/<instance>-<uid>)
//   CORVAN_UNIT_DIR     units/      (else /etc/systemd/system)
//   CORVAN_SYSTEMD_RUN_DIR          a name that does not exist: no systemd,
//                                   so nothing calls the machine's systemctl
//   CORVAN_HOSTS_FILE, CORVAN_RESOLV_CONF
//                                   copies of /etc/hosts and /etc/resolv.conf
//
// and unsets CORVAN_MACHINE_REGISTRY, CORVAN_USER_REGISTRY and
// CORVAN_HID_SIM_SOCKET, which would lead to another instance's registry or
// token simulator. The configuration (CORVAN_CONF), the instance name and
// TMPDIR are left as they are: read-only, or names only.
//
// CORVAN_TEST_SANDBOX names the folder. A program started by a test (the
// test program itself run again as a child, a death test) finds it there and
// keeps the environment its parent gave it (a folder named so, owned by its
// account or root, that no one else may write). The process that made the folder
// removes it, with everything in it, when it exits normally.
//
// In a GoogleTest program, what a test changes of these variables is put
// back when the test ends (sandbox_listener.cpp), so that a test that
// "restores" one by unsetting it leaves the next test of the same run in
// the sandbox too.
//
// The sandbox comes with the GoogleTest library (see the top CMakeLists.txt):
// a test program has it without asking. corvan-test-sandbox runs any command
// (a script test) in one.
#pragma once

#include <filesystem>

namespace corvan::testing {

// The variables the sandbox sets or unsets.
inline constexpr const char* kSandboxVariables[] = {"CORVAN_TEST_SANDBOX",
                                                    "CORVAN_RUNTIME_DIR",
                                                    "CORVAN_DATA_DIR",
                                                    "CORVAN_LOG_DIR",
                                                    "HOME",
                                                    "XDG_CONFIG_HOME",
                                                    "XDG_STATE_HOME",
                                                    "XDG_DATA_HOME",
                                                    "XDG_CACHE_HOME",
                                                    "XDG_RUNTIME_DIR",
                                                    "CORVAN_UNIT_DIR",
                                                    "CORVAN_SYSTEMD_RUN_DIR",
                                                    "CORVAN_HOSTS_FILE",
                                                    "CORVAN_RESOLV_CONF",
                                                    "CORVAN_MACHINE_REGISTRY",
                                                    "CORVAN_USER_REGISTRY",
                                                    "CORVAN_HID_SIM_SOCKET"};

// The folder of this process's sandbox.
std::filesystem::path sandboxRoot();

}  // namespace corvan::testing
