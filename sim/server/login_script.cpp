#include "sim/server/login_script.h"

#include <cstring>

namespace corvan::sim {

namespace {

// The held connection, or the logged-in phase keyed with the third session key.
template <typename Server>
ScriptStep lastStep(const std::shared_ptr<Server>& server, const LoginScriptOptions& options) {
    if (!options.keepAlive) return ScriptStep::hold();
    KeepAliveOptions k = *options.keepAlive;
    k.key = [server] {
        std::array<uint8_t, 32> key{};
        std::memcpy(key.data(), server->sessionKeys().data() + 64, 32);
        return key;
    };
    return ScriptStep::loggedIn(std::move(k));
}

}  // namespace

std::vector<ScriptStep> presharedLoginScript(std::shared_ptr<PresharedServerAuth> server,
                                             const LoginScriptOptions& options) {
    std::vector<ScriptStep> steps;
    steps.push_back(ScriptStep::expect(wire::kClientVersion));
    steps.push_back(ScriptStep::sendFrame(wire::kHello, helloPayload(4, 7, 2, options.build)));
    steps.push_back(ScriptStep::reply(wire::kAuthRequest, [server, x = options.sessionValue](
                                                              const WireMessage& m, std::string& error) {
        if (!server->readRequest(m.payload.data(), m.payload.size(), error)) return Bytes{};
        return frame(wire::kAuthMessage, server->buildAuthMessage(x));
    }));
    steps.push_back(ScriptStep::reply(
        wire::kAuthResponse, [server, options](const WireMessage& m, std::string& error) {
            const uint8_t* otp = options.otpField ? options.otpField->data() : nullptr;
            if (!server->checkResponse(m.payload.data(), m.payload.size(), otp, error)) {
                if (error == PresharedServerAuth::kOtpMismatch && !options.otpRefusal.empty())
                    return frame(wire::kFault, textPayload(options.otpRefusal, false));
                return Bytes{};
            }
            if (!options.faultInsteadOfResult.empty())
                return frame(wire::kFault, textPayload(options.faultInsteadOfResult, false));
            return frame(wire::kAuthResult, textPayload(options.resultText, true));
        }));
    if (!options.faultInsteadOfResult.empty()) {
        steps.push_back(ScriptStep::hold());
        return steps;
    }
    steps.push_back(ScriptStep::expect(wire::kClientIp));
    steps.insert(steps.end(), options.afterLogin.begin(), options.afterLogin.end());
    steps.push_back(lastStep(server, options));
    return steps;
}

std::vector<ScriptStep> certificateLoginScript(std::shared_ptr<CertificateServerAuth> server,
                                               const LoginScriptOptions& options) {
    std::vector<ScriptStep> steps;
    steps.push_back(ScriptStep::reply(wire::kClientVersion, [server, build = options.build](const WireMessage&,
                                                                                           std::string&) {
        const auto data = server->helloData();
        return frame(wire::kHello, helloPayload(4, 7, 2, build, data));
    }));
    steps.push_back(ScriptStep::reply(wire::kAuthRequest, [server, x = options.sessionValue](
                                                              const WireMessage& m, std::string& error) {
        if (!server->readRequest(m.payload.data(), m.payload.size(), error)) return Bytes{};
        return frame(wire::kAuthMessage, server->buildAuthMessage(x));
    }));
    steps.push_back(ScriptStep::reply(wire::kAuthResponse, [options](const WireMessage& m, std::string& error) {
        if (!m.payload.empty()) {
            error = "acknowledgement: a certificate login sends no response block";
            return Bytes{};
        }
        if (!options.faultInsteadOfResult.empty())
            return frame(wire::kFault, textPayload(options.faultInsteadOfResult, false));
        return frame(wire::kAuthResult, textPayload(options.resultText, true));
    }));
    if (!options.faultInsteadOfResult.empty()) {
        steps.push_back(ScriptStep::hold());
        return steps;
    }
    steps.push_back(ScriptStep::expect(wire::kClientIp));
    steps.insert(steps.end(), options.afterLogin.begin(), options.afterLogin.end());
    steps.push_back(lastStep(server, options));
    return steps;
}

}  // namespace corvan::sim
