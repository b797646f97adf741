#include "platform/hid_sim_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvan::platform::simwire {

HidStatus toHidStatus(uint8_t status) {
    switch (status) {
        case kOk: return HidStatus::Ok;
        case kNotFound: return HidStatus::NotFound;
        case kTimeout: return HidStatus::Timeout;
        case kGone: return HidStatus::Gone;
        case kBadLength: return HidStatus::BadLength;
        default: return HidStatus::Failed;
    }
}

Writer& Writer::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}
Writer& Writer::u16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}
Writer& Writer::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
Writer& Writer::bytes(std::span<const uint8_t> b) {
    u16(static_cast<uint16_t>(b.size()));
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
}
Writer& Writer::str(const std::string& s) {
    return bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
Writer& Writer::device(const HidDeviceInfo& d) {
    return str(d.path).u16(d.vendorId).u16(d.productId).u16(d.releaseNumber).str(d.stableId);
}

bool Reader::take(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}
uint8_t Reader::u8() {
    if (!take(1)) return 0;
    return data_[pos_++];
}
uint16_t Reader::u16() {
    if (!take(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}
uint32_t Reader::u32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
}
std::vector<uint8_t> Reader::bytes() {
    uint16_t n = u16();
    if (!take(n)) return {};
    std::vector<uint8_t> out(data_.begin() + static_cast<ptrdiff_t>(pos_),
                             data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}
std::string Reader::str() {
    std::vector<uint8_t> b = bytes();
    return std::string(b.begin(), b.end());
}
HidDeviceInfo Reader::device() {
    HidDeviceInfo d;
    d.path = str();
    d.vendorId = u16();
    d.productId = u16();
    d.releaseNumber = u16();
    d.stableId = str();
    return d;
}

int connectTo(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendMessage(int fd, const std::vector<uint8_t>& message) {
    if (message.size() > kMaxMessage) return false;
    for (;;) {
        ssize_t n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(message.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

HidStatus receiveMessage(int fd, std::vector<uint8_t>& message, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return HidStatus::Failed;
        if (r == 0) return HidStatus::Timeout;
        break;
    }
    message.resize(kMaxMessage);
    for (;;) {
        ssize_t n = recv(fd, message.data(), message.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || static_cast<size_t>(n) > kMaxMessage) return HidStatus::Failed;
        message.resize(static_cast<size_t>(n));
        return HidStatus::Ok;
    }
}

}  // namespace corvan::platform::simwire
