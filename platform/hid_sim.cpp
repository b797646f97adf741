// The simulated HID bus: a client of the token simulator service. Each open
// device and each monitor has a connection of its own; requests on one
// connection are answered in order.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/hid_bus.h"
#include "platform/hid_sim_wire.h"

namespace corvan::platform {

namespace {

using namespace simwire;

// How much longer than the service's own time limit a reply may take before
// the connection is given up.
constexpr int kReplySlackMs = 5000;

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

    // One request and its reply. A connection whose reply did not come is
    // closed: a late reply would otherwise answer the next request.
    HidStatus call(const Writer& request, std::vector<uint8_t>& reply, int timeoutMs) {
        if (fd_ < 0) return HidStatus::Failed;
        if (!sendMessage(fd_, request.data())) return breakOff();
        HidStatus s = receiveMessage(fd_, reply, timeoutMs);
        if (s != HidStatus::Ok) return breakOff();
        return HidStatus::Ok;
    }

private:
    HidStatus breakOff() {
        close(fd_);
        fd_ = -1;
        return HidStatus::Failed;
    }
    int fd_;
};

class SimHidDevice final : public HidDevice {
public:
    SimHidDevice(std::unique_ptr<Connection> conn, uint32_t handle, size_t in, size_t out)
        : conn_(std::move(conn)), handle_(handle), in_(in), out_(out) {}

    size_t inputReportLength() const override { return in_; }
    size_t outputReportLength() const override { return out_; }

    HidStatus write(std::span<const uint8_t> report, int timeoutMs) override {
        if (report.size() != out_) return HidStatus::BadLength;
        Writer w;
        w.u8(kWrite).u32(handle_).bytes(report);
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<uint8_t> reply;
        HidStatus s = conn_->call(w, reply, timeoutMs < 0 ? -1 : timeoutMs + kReplySlackMs);
        if (s != HidStatus::Ok) return s;
        Reader r(reply);
        uint8_t st = r.u8();
        return r.ok() ? toHidStatus(st) : HidStatus::Failed;
    }

    HidStatus read(std::span<uint8_t> buffer, size_t& got, int timeoutMs) override {
        got = 0;
        Writer w;
        w.u8(kRead).u32(handle_).u32(static_cast<uint32_t>(timeoutMs < 0 ? -1 : timeoutMs));
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<uint8_t> reply;
        HidStatus s = conn_->call(w, reply, timeoutMs < 0 ? -1 : timeoutMs + kReplySlackMs);
        if (s != HidStatus::Ok) return s;
        Reader r(reply);
        uint8_t st = r.u8();
        if (!r.ok()) return HidStatus::Failed;
        if (st != kOk) return toHidStatus(st);
        std::vector<uint8_t> report = r.bytes();
        if (!r.ok()) return HidStatus::Failed;
        got = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), got, buffer.begin());
        return HidStatus::Ok;
    }

    HidStatus purge() override {
        Writer w;
        w.u8(kPurge).u32(handle_);
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<uint8_t> reply;
        HidStatus s = conn_->call(w, reply, kReplySlackMs);
        if (s != HidStatus::Ok) return s;
        Reader r(reply);
        uint8_t st = r.u8();
        return r.ok() ? toHidStatus(st) : HidStatus::Failed;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Connection> conn_;
    uint32_t handle_;
    size_t in_;
    size_t out_;
};

class SimHidMonitor final : public HidMonitor {
public:
    SimHidMonitor(std::unique_ptr<Connection> conn, int wake) : conn_(std::move(conn)), wake_(wake) {}
    ~SimHidMonitor() override { close(wake_); }

    HidStatus next(HidEvent& event, int timeoutMs) override {
        pollfd p[2] = {{conn_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
        int r;
        do {
            r = poll(p, 2, timeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return HidStatus::Failed;
        if (r == 0) return HidStatus::Timeout;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            if (::read(wake_, &v, sizeof v) < 0) return HidStatus::Failed;
            return HidStatus::Interrupted;
        }
        std::vector<uint8_t> msg;
        if (receiveMessage(conn_->fd(), msg, 0) != HidStatus::Ok) return HidStatus::Failed;
        Reader rd(msg);
        if (rd.u8() != kEvent) return HidStatus::Failed;
        event.arrival = rd.u8() != 0;
        event.device = rd.device();
        return rd.ok() ? HidStatus::Ok : HidStatus::Failed;
    }

    void interrupt() override {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

private:
    std::unique_ptr<Connection> conn_;
    int wake_;
};

class SimHidBus final : public HidBus {
public:
    explicit SimHidBus(std::string socketPath) : socket_(std::move(socketPath)) {}

    HidStatus enumerate(std::vector<HidDeviceInfo>& devices) override {
        devices.clear();
        std::unique_ptr<Connection> c = connect();
        if (!c) return HidStatus::Failed;
        Writer w;
        w.u8(kEnumerate);
        std::vector<uint8_t> reply;
        if (c->call(w, reply, kReplySlackMs) != HidStatus::Ok) return HidStatus::Failed;
        Reader r(reply);
        uint8_t st = r.u8();
        uint16_t n = r.u16();
        for (uint16_t i = 0; i < n && r.ok(); ++i) devices.push_back(r.device());
        if (!r.ok()) {
            devices.clear();
            return HidStatus::Failed;
        }
        return toHidStatus(st);
    }

    HidStatus open(const std::string& path, std::unique_ptr<HidDevice>& device) override {
        device.reset();
        std::unique_ptr<Connection> c = connect();
        if (!c) return HidStatus::Failed;
        Writer w;
        w.u8(kOpen).str(path);
        std::vector<uint8_t> reply;
        if (c->call(w, reply, kReplySlackMs) != HidStatus::Ok) return HidStatus::Failed;
        Reader r(reply);
        uint8_t st = r.u8();
        uint32_t handle = r.u32();
        uint32_t in = r.u32();
        uint32_t out = r.u32();
        if (!r.ok()) return st == kOk ? HidStatus::Failed : toHidStatus(st);
        if (st != kOk) return toHidStatus(st);
        device = std::make_unique<SimHidDevice>(std::move(c), handle, in, out);
        return HidStatus::Ok;
    }

    HidStatus monitor(std::unique_ptr<HidMonitor>& monitor) override {
        monitor.reset();
        std::unique_ptr<Connection> c = connect();
        if (!c) return HidStatus::Failed;
        Writer w;
        w.u8(kMonitor);
        std::vector<uint8_t> reply;
        if (c->call(w, reply, kReplySlackMs) != HidStatus::Ok) return HidStatus::Failed;
        Reader r(reply);
        if (r.u8() != kOk || !r.ok()) return HidStatus::Failed;
        int wake = eventfd(0, EFD_CLOEXEC);
        if (wake < 0) return HidStatus::Failed;
        monitor = std::make_unique<SimHidMonitor>(std::move(c), wake);
        return HidStatus::Ok;
    }

private:
    std::unique_ptr<Connection> connect() {
        int fd = connectTo(socket_);
        return fd < 0 ? nullptr : std::make_unique<Connection>(fd);
    }
    std::string socket_;
};

}  // namespace

std::shared_ptr<HidBus> makeSimHidBus(const std::string& socketPath) {
    return std::make_shared<SimHidBus>(socketPath);
}

}  // namespace corvan::platform
