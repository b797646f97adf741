// corvan-serversim: the central server's simulator as a program, for the
// demo and for tests that run the client as a separate process. It serves
// until SIGTERM or SIGINT.
//
//   corvan-serversim --listen ADDRESS:PORT [--build N] [--fault TEXT]
//
// Port 0 picks a free port; the line "listening on ADDRESS:PORT" tells which.
// Each client gets the scripted opening: its version is answered with a
// hello of server build N (default 1100), its authentication request with
// a fault carrying TEXT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/server/server_simulator.h"

int main(int argc, char** argv) {
    std::string listen;
    unsigned long build = 1100;
    std::string faultText = "Authentication is not available on this server.";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listen = argv[++i];
        } else if (std::strcmp(argv[i], "--build") == 0 && i + 1 < argc) {
            build = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
            faultText = argv[++i];
        } else {
            listen.clear();
            break;
        }
    }
    auto colon = listen.rfind(':');
    char* end = nullptr;
    unsigned long port = colon == std::string::npos ? 70000 : std::strtoul(listen.c_str() + colon + 1, &end, 10);
    bool portIsNumber = end && end != listen.c_str() + colon + 1 && *end == '\0';
    if (colon == std::string::npos || port > 65535 || !portIsNumber || build > 65535) {
        std::fprintf(stderr, "usage: %s --listen ADDRESS:PORT [--build N] [--fault TEXT]\n", argv[0]);
        return 2;
    }
    std::string address = listen.substr(0, colon);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the session thread inherits the mask

    corvan::sim::ServerSimulator simulator;
    simulator.setScript(corvan::sim::helloScript(static_cast<uint16_t>(build), faultText));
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
