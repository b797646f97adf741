#include "sim/token_simulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/hid_sim_wire.h"
#include "sim/tovi2_device.h"
#include "sim/tovi2_driver_device.h"

namespace corvan::sim {

using namespace corvan::platform::simwire;
using corvan::platform::HidDeviceInfo;
using corvan::platform::HidStatus;

TokenSimulator::TokenSimulator() = default;

TokenSimulator::~TokenSimulator() { stop(); }

bool TokenSimulator::listen(const std::string& socketPath, std::error_code& ec) {
    ec.clear();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path || listenFd_ >= 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    struct stat st {};
    if (lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socketPath.c_str());
    // Only this user and its group reach the simulated tokens.
    mode_t old = umask(007);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || ::listen(fd, 64) != 0) {
        ec = std::error_code(errno, std::generic_category());
        close(fd);
        return false;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        ec = std::error_code(errno, std::generic_category());
        close(fd);
        unlink(socketPath.c_str());
        return false;
    }
    listenFd_ = fd;
    socketPath_ = socketPath;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = false;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TokenSimulator::stop() {
    if (listenFd_ < 0) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        for (auto& c : clients_) shutdown(c->fd, SHUT_RDWR);
    }
    input_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
    std::vector<std::unique_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> g(mutex_);
        clients.swap(clients_);
    }
    for (auto& c : clients) {
        if (c->thread.joinable()) c->thread.join();
        close(c->fd);
    }
    close(listenFd_);
    close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    unlink(socketPath_.c_str());
    std::lock_guard<std::mutex> g(mutex_);
    handles_.clear();
}

void TokenSimulator::reapClients() {
    std::vector<std::unique_ptr<Client>> finished;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        c->thread.join();
        close(c->fd);
    }
}

void TokenSimulator::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reapClients();
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        Client* raw = c.get();
        clients_.push_back(std::move(c));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

void TokenSimulator::serve(Client* client) {
    std::vector<uint8_t> request;
    while (receiveMessage(client->fd, request, -1) == HidStatus::Ok) {
        std::vector<uint8_t> reply = handle(client, request);
        if (!reply.empty() && !sendMessage(client->fd, reply)) break;
    }
    std::lock_guard<std::mutex> g(mutex_);
    for (uint32_t h : client->handles) handles_.erase(h);
    client->handles.clear();
    client->monitor = false;
    client->done = true;
}

namespace {

// What the simulated driver answers for a handle it does not know, or whose
// device was removed.
constexpr uint32_t kDriverInvalidHandle = 6;

std::vector<uint8_t> statusOnly(uint8_t status) {
    Writer w;
    w.u8(status);
    return w.data();
}

}  // namespace

std::vector<uint8_t> TokenSimulator::handle(Client* client, const std::vector<uint8_t>& request) {
    Reader r(request);
    const uint8_t op = r.u8();
    switch (op) {
        case kEnumerate: {
            std::lock_guard<std::mutex> g(mutex_);
            Writer w;
            uint16_t n = 0;
            for (const auto& [path, d] : devices_) n += d.model->isDriverDevice() ? 0 : 1;
            w.u8(kOk).u16(n);
            for (const auto& [path, d] : devices_) {
                if (d.model->isDriverDevice()) continue;
                w.device({d.path, d.spec.vendorId, d.spec.productId, d.spec.releaseNumber, d.stableId});
            }
            return w.data();
        }
        case kOpen: {
            std::string path = r.str();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::lock_guard<std::mutex> g(mutex_);
            auto it = devices_.find(path);
            if (it == devices_.end() || it->second.model->isDriverDevice()) return statusOnly(kNotFound);
            uint32_t id = nextHandle_++;
            handles_[id] = Handle{path, it->second.spec.inputLength, {}, false};
            client->handles.push_back(id);
            Writer w;
            w.u8(kOk).u32(id).u32(it->second.spec.inputLength).u32(it->second.spec.outputLength);
            return w.data();
        }
        case kWrite: {
            uint32_t id = r.u32();
            std::vector<uint8_t> report = r.bytes();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::unique_lock<std::mutex> g(mutex_);
            auto h = handles_.find(id);
            if (h == handles_.end()) return statusOnly(kNotFound);
            if (h->second.gone) return statusOnly(kGone);
            auto d = devices_.find(h->second.path);
            if (d == devices_.end()) return statusOnly(kGone);
            if (d->second.model->isDriverDevice()) return statusOnly(kBadRequest);
            if (report.size() != d->second.spec.outputLength) return statusOnly(kBadLength);
            std::vector<std::vector<uint8_t>> inputs;
            d->second.model->onOutputReport(report, inputs);
            const std::string path = h->second.path;
            if (const int delay = d->second.model->takeAnswerDelayMs(); delay > 0) {
                // A slow token: the answer comes later, while others may
                // talk to the device meanwhile.
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                g.lock();
            }
            for (auto& [hid, other] : handles_) {
                if (other.path != path || other.gone) continue;
                for (const auto& in : inputs) {
                    if (other.queue.size() >= kQueueLimit) other.queue.pop_front();
                    other.queue.push_back(in);
                }
            }
            if (!inputs.empty()) input_.notify_all();
            return statusOnly(kOk);
        }
        case kRead: {
            uint32_t id = r.u32();
            int32_t timeoutMs = static_cast<int32_t>(r.u32());
            if (!r.ok()) return statusOnly(kBadRequest);
            std::unique_lock<std::mutex> g(mutex_);
            auto ready = [&] {
                auto h = handles_.find(id);
                return stopping_ || h == handles_.end() || h->second.gone || !h->second.queue.empty();
            };
            if (timeoutMs < 0) {
                input_.wait(g, ready);
            } else if (!input_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) {
                return statusOnly(kTimeout);
            }
            auto h = handles_.find(id);
            if (h == handles_.end()) return statusOnly(kNotFound);
            if (!h->second.queue.empty()) {
                Writer w;
                w.u8(kOk).bytes(h->second.queue.front());
                h->second.queue.pop_front();
                return w.data();
            }
            return statusOnly(h->second.gone ? kGone : kFailed);
        }
        case kPurge: {
            uint32_t id = r.u32();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::lock_guard<std::mutex> g(mutex_);
            auto h = handles_.find(id);
            if (h == handles_.end()) return statusOnly(kNotFound);
            if (h->second.gone) return statusOnly(kGone);
            h->second.queue.clear();
            return statusOnly(kOk);
        }
        case kMonitor: {
            // Replied to here, under the lock, so that no event overtakes the reply.
            std::lock_guard<std::mutex> g(mutex_);
            if (!sendMessage(client->fd, statusOnly(kOk))) return {};
            client->monitor = true;
            return {};
        }
        case kAttach: {
            DeviceSpec spec;
            spec.model = r.str();
            HidDeviceInfo info = r.device();
            spec.name = info.path;
            spec.vendorId = info.vendorId;
            spec.productId = info.productId;
            spec.releaseNumber = info.releaseNumber;
            spec.inputLength = r.u32();
            spec.outputLength = r.u32();
            spec.serial = r.bytes();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::optional<std::string> path = attach(spec);
            if (!path) return statusOnly(kBadRequest);
            Writer w;
            w.u8(kOk).str(*path);
            return w.data();
        }
        case kDetach: {
            std::string path = r.str();
            if (!r.ok()) return statusOnly(kBadRequest);
            return statusOnly(detach(path) ? kOk : kNotFound);
        }
        case kControl: {
            std::string path = r.str();
            uint8_t option = r.u8();
            uint32_t value = r.u32();
            if (!r.ok()) return statusOnly(kBadRequest);
            return statusOnly(control(path, option, value) ? kOk : kNotFound);
        }
        case kStats: {
            std::string path = r.str();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::optional<DeviceStats> s = stats(path);
            if (!s) return statusOnly(kNotFound);
            Writer w;
            w.u8(kOk).u16(static_cast<uint16_t>(s->counters.size()));
            for (uint32_t c : s->counters) w.u32(c);
            w.bytes(s->lastCommand);
            return w.data();
        }
        case kDriverOpen: {
            std::string name = r.str();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::lock_guard<std::mutex> g(mutex_);
            auto it = devices_.find(name);
            if (it == devices_.end() || !it->second.model->isDriverDevice()) return statusOnly(kNotFound);
            uint32_t id = nextHandle_++;
            handles_[id] = Handle{name, 0, {}, false};
            client->handles.push_back(id);
            Writer w;
            w.u8(kOk).u32(id);
            return w.data();
        }
        case kDriverControl: {
            uint32_t id = r.u32();
            uint32_t code = r.u32();
            std::vector<uint8_t> in = r.bytes();
            uint32_t room = r.u32();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::lock_guard<std::mutex> g(mutex_);
            std::vector<uint8_t> out;
            uint32_t error = kDriverInvalidHandle;
            auto h = handles_.find(id);
            if (h != handles_.end() && !h->second.gone) {
                auto d = devices_.find(h->second.path);
                if (d != devices_.end() && d->second.model->isDriverDevice()) {
                    error = d->second.model->ioControl(code, in, out, room);
                    if (out.size() > room) out.resize(room);
                }
            }
            Writer w;
            w.u8(kOk).u32(error).bytes(out);
            return w.data();
        }
        case kDriverClose: {
            uint32_t id = r.u32();
            if (!r.ok()) return statusOnly(kBadRequest);
            std::lock_guard<std::mutex> g(mutex_);
            return statusOnly(handles_.erase(id) ? kOk : kNotFound);
        }
        default: return statusOnly(kBadRequest);
    }
}

void TokenSimulator::notifyMonitors(bool arrival, const Device& d) {
    Writer w;
    w.u8(kEvent).u8(arrival ? 1 : 0).device({d.path, d.spec.vendorId, d.spec.productId, d.spec.releaseNumber, d.stableId});
    for (auto& c : clients_) {
        if (!c->monitor) continue;
        if (send(c->fd, w.data().data(), w.data().size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // A monitor that cannot keep up is cut off rather than silently missing events.
            shutdown(c->fd, SHUT_RDWR);
            c->monitor = false;
        }
    }
}

std::optional<std::string> TokenSimulator::attach(const DeviceSpec& spec) {
    // Reports must hold a report id and some payload, and fit a message.
    if (spec.inputLength < 2 || spec.outputLength < 2 || spec.inputLength > 4096 || spec.outputLength > 4096) {
        return std::nullopt;
    }
    std::unique_ptr<SimDevice> model = spec.model == "tovi2"      ? makeTovi2DeviceModel(spec)
                                       : spec.model == "tovi2drv" ? makeTovi2DriverModel(spec)
                                                                  : makeDeviceModel(spec);
    if (!model) return std::nullopt;
    std::lock_guard<std::mutex> g(mutex_);
    if (model->isDriverDevice()) {
        // A driver device is known by the name it was given, once.
        if (spec.name.empty() || devices_.count(spec.name)) return std::nullopt;
        Device d{spec, spec.name, "sim-driver", std::move(model)};
        return devices_.emplace(d.path, std::move(d)).first->first;
    }
    uint32_t port = nextPort_++;
    char path[128];
    std::snprintf(path, sizeof path, "sim:hid#vid_%04x&pid_%04x#7&%x&0&0000", spec.vendorId, spec.productId, port);
    Device d{spec, path, "sim-port-" + std::to_string(port), std::move(model)};
    auto [it, inserted] = devices_.emplace(d.path, std::move(d));
    notifyMonitors(true, it->second);
    return it->first;
}

bool TokenSimulator::detach(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return false;
    for (auto& [id, h] : handles_) {
        if (h.path == path) {
            h.gone = true;
            h.queue.clear();
        }
    }
    if (!it->second.model->isDriverDevice()) notifyMonitors(false, it->second);
    devices_.erase(it);
    input_.notify_all();
    return true;
}

bool TokenSimulator::control(const std::string& path, uint8_t option, uint32_t value) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = devices_.find(path);
    return it != devices_.end() && it->second.model->control(option, value);
}

std::optional<DeviceStats> TokenSimulator::stats(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return std::nullopt;
    return DeviceStats{it->second.model->counters(), it->second.model->lastCommand()};
}

bool TokenSimulator::inspect(const std::string& path, const std::function<void(SimDevice&)>& look) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return false;
    look(*it->second.model);
    return true;
}

}  // namespace corvan::sim
