// corvan-tokensim: the token simulator as a service of its own, so that
// several processes (the client, the service, tests) share the same
// simulated tokens. It serves until SIGTERM or SIGINT.
//
//   corvan-tokensim [--socket PATH] [--attach N]
//
// The socket defaults to <runtime directory>/tokensim.sock; --attach puts N
// Tovi3 tokens on the bus at start.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/instance.h"
#include "sim/token_simulator.h"

int main(int argc, char** argv) {
    std::string socketPath;
    int attach = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: %s [--socket PATH] [--attach N]\n", argv[0]);
            return 0;
        }
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (std::strcmp(argv[i], "--attach") == 0 && i + 1 < argc) {
            attach = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--socket PATH] [--attach N]\n", argv[0]);
            return 2;
        }
    }
    std::error_code ec;
    if (socketPath.empty()) {
        std::filesystem::path dir = corvan::platform::runtimeDir();
        if (!corvan::platform::ensurePrivateDir(dir, 0770, std::nullopt, ec)) {
            std::fprintf(stderr, "runtime directory %s: %s\n", dir.c_str(), ec.message().c_str());
            return 1;
        }
        socketPath = (dir / "tokensim.sock").string();
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // threads started below inherit the mask

    corvan::sim::TokenSimulator simulator;
    if (!simulator.listen(socketPath, ec)) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", socketPath.c_str(), ec.message().c_str());
        return 1;
    }
    for (int i = 0; i < attach; ++i) {
        corvan::sim::DeviceSpec spec;
        spec.serial = {0x54, 0x33, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
        if (auto path = simulator.attach(spec)) std::printf("attached %s\n", path->c_str());
    }
    std::printf("serving on %s\n", socketPath.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    simulator.stop();
    return 0;
}
