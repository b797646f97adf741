// corvan-serversim: the central server's simulator as a program, for the
// demo and for tests that run the client as a separate process. It serves
// until SIGTERM or SIGINT.
//
//   corvan-serversim --listen ADDRESS:PORT [--build N] [--fault TEXT]
//                    [--login KEYHEX [--keepalives N] [--interval-ms MS] [--keys-file FILE]]
//
// Port 0 picks a free port; the line "listening on ADDRESS:PORT" tells which.
// Each client gets the scripted opening: its version is answered with a
// hello of server build N (default 1100), its authentication request with
// a fault carrying TEXT.
//
// With --login the client logs in instead: a pre-shared login under the
// 32-byte key (64 hex digits: the outer and middle triple-AES keys, a User
// Security File's key values 2 and 3), a configuration of one specific
// policy and a script record, then N keepalives (default 3) MS apart (default 1000), then the
// connection is held until the client logs out. The login and each
// answered keepalive are reported on standard output. --keys-file writes the
// session's three keys there (hex, mode 0600) once they are agreed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/server/config_messages.h"
#include "sim/server/login_script.h"
#include "sim/server/preshared_auth.h"
#include "sim/server/server_simulator.h"

namespace {

constexpr int32_t kMsgKeepAlive = 1033;
constexpr int32_t kMsgKeepAliveResponse = 1034;

bool parseKey(const std::string& hex, std::array<uint8_t, 32>& key) {
    if (hex.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        key[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The whole login with its configuration and keepalives.
std::vector<corvan::sim::ScriptStep> loginScript(const std::array<uint8_t, 32>& key, uint16_t build, int keepalives,
                                                 int intervalMs, const std::string& keysFile) {
    using corvan::sim::ScriptStep;
    auto server = std::make_shared<corvan::sim::PresharedServerAuth>(key);
    corvan::sim::ScriptedConfiguration config;
    config.build = build;
    // The length word (itself included), then one 288-byte record.
    config.specificPolicies = corvan::sim::Bytes(4 + 288, 0);
    config.specificPolicies[0] = static_cast<uint8_t>((4 + 288) & 0xFF);
    config.specificPolicies[1] = static_cast<uint8_t>((4 + 288) >> 8);
    // The scripts message ends the configuration: one record, "logon"
    // running "true".
    config.scripts = corvan::sim::Bytes(520, 0);
    std::memcpy(config.scripts->data(), "logon", 5);
    std::memcpy(config.scripts->data() + 20, "true", 4);
    corvan::sim::LoginScriptOptions o;
    o.build = build;
    const auto keys = [server] {
        corvan::sim::ConfigKeys k;
        std::memcpy(k.cipher.data(), server->sessionKeys().data(), 32);
        std::memcpy(k.mac.data(), server->sessionKeys().data() + 32, 32);
        return k;
    };
    o.afterLogin.push_back(ScriptStep::sendMade([] {
        std::printf("client logged in, sending the configuration\n");
        std::fflush(stdout);
        return corvan::sim::Bytes();
    }));
    if (!keysFile.empty()) {
        // The session keys in hex, mode 0600, for a script that checks the
        // logs do not hold them; nothing is sent by this step.
        o.afterLogin.push_back(ScriptStep::sendMade([server, keysFile] {
            std::string hex;
            char two[3];
            for (uint8_t b : server->sessionKeys()) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            const int fd = ::open(keysFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                hex += "\n";
                [[maybe_unused]] ssize_t n = ::write(fd, hex.data(), hex.size());
                ::close(fd);
            }
            return corvan::sim::Bytes();
        }));
    }
    const size_t count = corvan::sim::configurationMessages(corvan::sim::ConfigKeys{}, config).size();
    for (size_t i = 0; i < count; ++i) {
        o.afterLogin.push_back(
            ScriptStep::sendMade([keys, config, i] { return corvan::sim::configurationMessages(keys(), config).at(i); }));
        // Each message is acknowledged from build 1530 on.
        if (build >= 1530) o.afterLogin.push_back(ScriptStep::expect(5501));
    }
    const std::array<uint8_t, 16> challenge = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    for (int k = 0; k < keepalives; ++k) {
        o.afterLogin.push_back(ScriptStep::wait(std::chrono::milliseconds(intervalMs)));
        o.afterLogin.push_back(ScriptStep::sendFrame(kMsgKeepAlive, challenge));
        o.afterLogin.push_back(ScriptStep::expect(kMsgKeepAliveResponse));
        // Progress for whoever watches the output; nothing is sent.
        o.afterLogin.push_back(ScriptStep::sendMade([k] {
            std::printf("keepalive %d answered\n", k + 1);
            std::fflush(stdout);
            return corvan::sim::Bytes();
        }));
    }
    o.afterLogin.push_back(ScriptStep::hold());
    return corvan::sim::presharedLoginScript(server, o);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen;
    unsigned long build = 1100;
    std::string faultText = "Authentication is not available on this server.";
    std::string loginKey;
    long keepalives = 3, intervalMs = 1000;
    std::string keysFile;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listen = argv[++i];
        } else if (std::strcmp(argv[i], "--build") == 0 && i + 1 < argc) {
            build = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
            faultText = argv[++i];
        } else if (std::strcmp(argv[i], "--login") == 0 && i + 1 < argc) {
            loginKey = argv[++i];
        } else if (std::strcmp(argv[i], "--keys-file") == 0 && i + 1 < argc) {
            keysFile = argv[++i];
        } else if (std::strcmp(argv[i], "--keepalives") == 0 && i + 1 < argc) {
            keepalives = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc) {
            intervalMs = std::strtol(argv[++i], nullptr, 10);
        } else {
            listen.clear();
            break;
        }
    }
    auto colon = listen.rfind(':');
    char* end = nullptr;
    unsigned long port = colon == std::string::npos ? 70000 : std::strtoul(listen.c_str() + colon + 1, &end, 10);
    bool portIsNumber = end && end != listen.c_str() + colon + 1 && *end == '\0';
    std::array<uint8_t, 32> key{};
    const bool keyOk = loginKey.empty() || parseKey(loginKey, key);
    if (colon == std::string::npos || port > 65535 || !portIsNumber || build > 65535 || !keyOk || keepalives < 0 ||
        keepalives > 1000 || intervalMs < 0 || intervalMs > 600000) {
        std::fprintf(stderr,
                     "usage: %s --listen ADDRESS:PORT [--build N] [--fault TEXT]\n"
                     "       [--login KEYHEX [--keepalives N] [--interval-ms MS] [--keys-file FILE]]\n",
                     argv[0]);
        return 2;
    }
    std::string address = listen.substr(0, colon);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the session thread inherits the mask

    corvan::sim::ServerSimulator simulator;
    if (loginKey.empty()) {
        simulator.setScript(corvan::sim::helloScript(static_cast<uint16_t>(build), faultText));
    } else {
        simulator.setScript(loginScript(key, static_cast<uint16_t>(build), static_cast<int>(keepalives),
                                        static_cast<int>(intervalMs), keysFile));
    }
    std::string error;
    if (!simulator.listen(address, static_cast<uint16_t>(port), error)) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", listen.c_str(), error.c_str());
        return 1;
    }
    std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(simulator.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    simulator.stop();
    return 0;
}
