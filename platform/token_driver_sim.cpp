// The simulated token driver: a client of the token simulator service.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/hid_sim_wire.h"
#include "platform/token_driver.h"

namespace corvan::platform {

namespace {

using namespace simwire;

constexpr int kReplyMs = 10000;

bool call(int fd, const Writer& request, std::vector<uint8_t>& reply) {
    return sendMessage(fd, request.data()) && receiveMessage(fd, reply, kReplyMs) == HidStatus::Ok;
}

// One connection carries every call of the process's driver; the
// simulator's handles belong to it, so when it breaks they all go.
class SimTokenDriver final : public TokenDriver {
public:
    explicit SimTokenDriver(std::string socketPath) : socket_(std::move(socketPath)) {}
    ~SimTokenDriver() override {
        if (fd_ >= 0) ::close(fd_);
    }

    uint32_t open(const std::string& name, DriverHandle& handle) override {
        handle = kNoDriverHandle;
        Writer w;
        w.u8(kDriverOpen).str(name);
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<uint8_t> reply;
        if (!exchange(w, reply, true)) return kDrvFileNotFound;
        Reader r(reply);
        uint8_t st = r.u8();
        uint32_t id = r.u32();
        if (!r.ok() || st != kOk) return kDrvFileNotFound;
        handle = nextHandle_++;
        open_[handle] = Open{id, generation_};
        return kDrvOk;
    }

    uint32_t control(DriverHandle handle, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                     size_t& returned) override {
        returned = 0;
        std::lock_guard<std::mutex> g(mutex_);
        auto it = open_.find(handle);
        if (it == open_.end() || it->second.generation != generation_) return kDrvInvalidHandle;
        Writer w;
        w.u8(kDriverControl).u32(it->second.id).u32(code).bytes(in).u32(static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> reply;
        if (!exchange(w, reply, false)) return kDrvGenFailure;
        Reader r(reply);
        uint8_t st = r.u8();
        uint32_t error = r.u32();
        std::vector<uint8_t> data = r.bytes();
        if (!r.ok() || st != kOk) return kDrvGenFailure;
        // The driver never gives more than the room it was offered.
        if (data.size() > out.size()) return kDrvInsufficientBuffer;
        std::copy(data.begin(), data.end(), out.begin());
        returned = data.size();
        return error;
    }

    void close(DriverHandle handle) override {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = open_.find(handle);
        if (it == open_.end()) return;
        Open o = it->second;
        open_.erase(it);
        if (o.generation != generation_) return;
        Writer w;
        w.u8(kDriverClose).u32(o.id);
        std::vector<uint8_t> reply;
        exchange(w, reply, false);
    }

private:
    struct Open {
        uint32_t id;
        uint32_t generation;
    };

    // One request and its reply on the connection; a broken connection is
    // dropped (and with it every handle), and `connect` makes a new one.
    bool exchange(const Writer& w, std::vector<uint8_t>& reply, bool connect) {
        if (fd_ < 0) {
            if (!connect) return false;
            fd_ = connectTo(socket_);
            if (fd_ < 0) return false;
            ++generation_;
        }
        if (call(fd_, w, reply)) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    std::string socket_;
    std::mutex mutex_;
    int fd_ = -1;
    uint32_t generation_ = 0;
    std::map<DriverHandle, Open> open_;
    DriverHandle nextHandle_ = 1;
};

}  // namespace

std::shared_ptr<TokenDriver> makeSimTokenDriver(const std::string& socketPath) {
    return std::make_shared<SimTokenDriver>(socketPath);
}

}  // namespace corvan::platform
