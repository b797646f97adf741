// The token simulator: simulated HID devices that several processes reach
// over a Unix-domain socket (SOCK_SEQPACKET, see platform/hid_sim_wire.h).
// Every process that opens a device gets its own input queue, and each input
// report the device produces goes to every queue, as a HID device's input
// reports reach every open handle. Devices can be attached and detached at
// any time; open handles of a detached device report Gone.
//
// It runs inside a test process on threads of its own, or as the service
// program corvan-tokensim.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/sim_device.h"

namespace corvan::sim {

struct DeviceSpec {
    std::string model = "tovi3";
    uint16_t vendorId = 0xF6B5;
    uint16_t productId = 0xBD60;
    uint16_t releaseNumber = 0x0100;
    uint32_t inputLength = 64;   // including the report id byte
    uint32_t outputLength = 64;  // including the report id byte
    std::vector<uint8_t> serial;  // model-specific identity (8 bytes for tovi3)
    std::string name;             // the device object name of a driver device ("\\.\Tovi3")
};

struct DeviceStats {
    std::vector<uint32_t> counters;
    std::vector<uint8_t> lastCommand;
};

class TokenSimulator {
public:
    TokenSimulator();
    ~TokenSimulator();
    TokenSimulator(const TokenSimulator&) = delete;
    TokenSimulator& operator=(const TokenSimulator&) = delete;

    // Listens on `socketPath` (an existing socket file there is replaced) and
    // serves clients on threads of its own until stop().
    bool listen(const std::string& socketPath, std::error_code& ec);
    void stop();

    // Attaches a device; returns its path, or nullopt for an unknown model or
    // bad report lengths.
    std::optional<std::string> attach(const DeviceSpec& spec);
    bool detach(const std::string& path);
    bool control(const std::string& path, uint8_t option, uint32_t value);
    std::optional<DeviceStats> stats(const std::string& path);
    // Runs `look` on a device's model under the simulator's lock (tests
    // inspecting a simulated token in this process); false for an unknown path.
    bool inspect(const std::string& path, const std::function<void(SimDevice&)>& look);

    // The number of input reports a handle keeps before it drops the oldest.
    static constexpr size_t kQueueLimit = 256;

private:
    struct Device {
        DeviceSpec spec;
        std::string path;
        std::string stableId;
        std::unique_ptr<SimDevice> model;
    };
    struct Handle {
        std::string path;
        uint32_t inputLength = 0;
        std::deque<std::vector<uint8_t>> queue;
        bool gone = false;
    };
    struct Client {
        int fd = -1;
        std::thread thread;
        bool done = false;
        bool monitor = false;
        std::vector<uint32_t> handles;
    };

    void acceptLoop();
    void serve(Client* client);
    std::vector<uint8_t> handle(Client* client, const std::vector<uint8_t>& request);
    void notifyMonitors(bool arrival, const Device& d);
    void reapClients();

    std::mutex mutex_;
    std::condition_variable input_;
    std::map<std::string, Device> devices_;  // by path
    std::map<uint32_t, Handle> handles_;
    std::vector<std::unique_ptr<Client>> clients_;
    uint32_t nextHandle_ = 1;
    uint32_t nextPort_ = 1;
    bool stopping_ = false;

    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string socketPath_;
    std::thread acceptThread_;
};

// Creates the model of a device; null for an unknown model.
std::unique_ptr<SimDevice> makeDeviceModel(const DeviceSpec& spec);

}  // namespace corvan::sim
