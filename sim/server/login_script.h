// The server's side of a whole pre-shared login as a simulator script:
//
//   client version -> hello (4.7.2.build)
//   request        -> auth message (X, Ns, Ks sealed under the zone key)
//   response       -> checked (session keys by OpenSSL's HKDF, the one-time
//                     password's digest when one is expected) -> auth result
//   client address -> whatever the test adds (configuration, faults), then
//                     the connection is held until the client goes, or,
//                     with keepAlive set, the logged-in phase runs with the
//                     third session key agreed here.
//
// The request's user ID, machine identifier and the session keys are kept
// in the PresharedServerAuth the caller hands in, for the test to compare.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/server/certificate_auth.h"
#include "sim/server/preshared_auth.h"
#include "sim/server/server_simulator.h"

namespace corvan::sim {

struct LoginScriptOptions {
    uint16_t build = 1100;
    uint32_t sessionValue = 0x0BADF00D;
    // The 16-byte one-time-password field the response must carry, if any.
    std::optional<std::array<uint8_t, 16>> otpField;
    // A response whose password does not match is answered with a fault
    // carrying this text before the session ends (empty: nothing is sent).
    std::string otpRefusal = "The one-time password is not correct.";
    std::string resultText = "Welcome to the Corvan network.";
    // Sent in place of the auth result when not empty (a server that
    // refuses the response).
    std::string faultInsteadOfResult;
    std::vector<ScriptStep> afterLogin;  // behind the client's address
    // The logged-in phase behind afterLogin (its key is filled in here).
    std::optional<KeepAliveOptions> keepAlive;
};

std::vector<ScriptStep> presharedLoginScript(std::shared_ptr<PresharedServerAuth> server,
                                             const LoginScriptOptions& options);

// The certificate login: the hello carries the server certificate and Ns,
// the request is checked and answered with the auth message, and the
// client's bare acknowledgement is answered with the auth result (the
// one-time-password field of the options is not used).
std::vector<ScriptStep> certificateLoginScript(std::shared_ptr<CertificateServerAuth> server,
                                               const LoginScriptOptions& options);

}  // namespace corvan::sim
