#include "sim/sim_control.h"

#include <unistd.h>

#include "platform/hid_sim_wire.h"

namespace corvan::sim {

using namespace corvan::platform::simwire;
using corvan::platform::HidStatus;

namespace {

constexpr int kReplyMs = 10000;

bool call(const std::string& socket, const Writer& request, std::vector<uint8_t>& reply) {
    int fd = connectTo(socket);
    if (fd < 0) return false;
    bool ok = sendMessage(fd, request.data()) && receiveMessage(fd, reply, kReplyMs) == HidStatus::Ok;
    close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> SimControl::attach(const DeviceSpec& spec) {
    Writer w;
    w.u8(kAttach).str(spec.model).device({spec.name, spec.vendorId, spec.productId, spec.releaseNumber, ""});
    w.u32(spec.inputLength).u32(spec.outputLength).bytes(spec.serial);
    std::vector<uint8_t> reply;
    if (!call(socket_, w, reply)) return std::nullopt;
    Reader r(reply);
    uint8_t st = r.u8();
    std::string path = r.str();
    if (!r.ok() || st != kOk) return std::nullopt;
    return path;
}

bool SimControl::detach(const std::string& path) {
    Writer w;
    w.u8(kDetach).str(path);
    std::vector<uint8_t> reply;
    return call(socket_, w, reply) && !reply.empty() && reply[0] == kOk;
}

bool SimControl::control(const std::string& path, uint8_t option, uint32_t value) {
    Writer w;
    w.u8(kControl).str(path).u8(option).u32(value);
    std::vector<uint8_t> reply;
    return call(socket_, w, reply) && !reply.empty() && reply[0] == kOk;
}

std::optional<DeviceStats> SimControl::stats(const std::string& path) {
    Writer w;
    w.u8(kStats).str(path);
    std::vector<uint8_t> reply;
    if (!call(socket_, w, reply)) return std::nullopt;
    Reader r(reply);
    if (r.u8() != kOk) return std::nullopt;
    DeviceStats s;
    uint16_t n = r.u16();
    for (uint16_t i = 0; i < n && r.ok(); ++i) s.counters.push_back(r.u32());
    s.lastCommand = r.bytes();
    if (!r.ok()) return std::nullopt;
    return s;
}

}  // namespace corvan::sim
