#include "sim/server/server_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvan::sim {

ScriptStep ScriptStep::expect(int32_t type) {
    ScriptStep s;
    s.kind = Kind::Expect;
    s.type = type;
    return s;
}
ScriptStep ScriptStep::send(Bytes bytes) {
    ScriptStep s;
    s.kind = Kind::Send;
    s.bytes = std::move(bytes);
    return s;
}
ScriptStep ScriptStep::sendMade(std::function<Bytes()> make) {
    ScriptStep s;
    s.kind = Kind::Send;
    s.make = std::move(make);
    return s;
}
ScriptStep ScriptStep::sendFrame(int32_t type, std::span<const uint8_t> payload) { return send(frame(type, payload)); }
ScriptStep ScriptStep::wait(std::chrono::milliseconds ms) {
    ScriptStep s;
    s.kind = Kind::Pause;
    s.pause = ms;
    return s;
}
ScriptStep ScriptStep::close() { return ScriptStep{}; }
ScriptStep ScriptStep::hold() {
    ScriptStep s;
    s.kind = Kind::Hold;
    return s;
}
ScriptStep ScriptStep::reply(int32_t type, Answer answer) {
    ScriptStep s;
    s.kind = Kind::Reply;
    s.type = type;
    s.answer = std::move(answer);
    return s;
}

std::vector<ScriptStep> helloScript(uint16_t build, const std::string& faultText) {
    return {ScriptStep::expect(wire::kClientVersion),
            ScriptStep::sendFrame(wire::kHello, helloPayload(4, 7, 2, build)),
            ScriptStep::expect(wire::kAuthRequest),
            ScriptStep::sendFrame(wire::kFault, textPayload(faultText, false)),
            ScriptStep::close()};
}

ServerSimulator::ServerSimulator() = default;

ServerSimulator::~ServerSimulator() { stop(); }

bool ServerSimulator::listen(const std::string& address, uint16_t port, std::string& error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ServerSimulator::setScript(std::vector<ScriptStep> steps) {
    std::lock_guard g(lock_);
    script_ = std::move(steps);
}

void ServerSimulator::stop() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
}

std::vector<WireMessage> ServerSimulator::received() const {
    std::lock_guard g(lock_);
    return received_;
}

std::vector<std::string> ServerSimulator::failures() const {
    std::lock_guard g(lock_);
    return failures_;
}

size_t ServerSimulator::sessionsDone() const {
    std::lock_guard g(lock_);
    return sessionsDone_;
}

bool ServerSimulator::waitForSessions(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] { return sessionsDone_ >= count; });
}

bool ServerSimulator::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] { return received_.size() >= count; });
}

void ServerSimulator::fail(const std::string& what) {
    std::lock_guard g(lock_);
    failures_.push_back(what);
}

bool ServerSimulator::waitReadable(int fd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN)) return false;
        return rc > 0 || timeoutMs >= 0;
    }
}

bool ServerSimulator::readExact(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd, -1)) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool ServerSimulator::writeAll(int fd, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void ServerSimulator::run() {
    for (;;) {
        if (!waitReadable(listenFd_, -1)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        session(fd);
        ::close(fd);
        {
            std::lock_guard g(lock_);
            ++sessionsDone_;
        }
        changed_.notify_all();
    }
}

bool ServerSimulator::receive(int fd, int32_t type, WireMessage& m) {
    uint8_t head[8];
    if (!readExact(fd, head, 8)) {
        fail("connection ended while waiting for type " + std::to_string(type));
        return false;
    }
    m.type = static_cast<int32_t>(head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24);
    m.totalLength = static_cast<int32_t>(head[4] | head[5] << 8 | head[6] << 16 | uint32_t{head[7]} << 24);
    if (m.totalLength < 8 || m.totalLength > kMaxFrame) {
        fail("unreadable frame length " + std::to_string(m.totalLength));
        return false;
    }
    m.payload.resize(static_cast<size_t>(m.totalLength) - 8);
    if (!readExact(fd, m.payload.data(), m.payload.size())) {
        fail("frame of type " + std::to_string(m.type) + " cut short");
        return false;
    }
    if (m.type == wire::kAuthRequest) {
        m.machineBlock.resize(wire::kMachineBlockSize);
        if (!readExact(fd, m.machineBlock.data(), m.machineBlock.size())) {
            fail("machine block cut short");
            return false;
        }
    }
    {
        std::lock_guard g(lock_);
        received_.push_back(m);
    }
    changed_.notify_all();
    if (m.type != type) {
        fail("expected type " + std::to_string(type) + ", got " + std::to_string(m.type));
        return false;
    }
    return true;
}

void ServerSimulator::session(int fd) {
    std::vector<ScriptStep> steps;
    {
        std::lock_guard g(lock_);
        steps = script_;
    }
    for (const auto& step : steps) {
        switch (step.kind) {
        case ScriptStep::Kind::Expect: {
            WireMessage m;
            if (!receive(fd, step.type, m)) return;
            break;
        }
        case ScriptStep::Kind::Reply: {
            WireMessage m;
            if (!receive(fd, step.type, m)) return;
            std::string error;
            Bytes out = step.answer ? step.answer(m, error) : Bytes{};
            if (!error.empty()) {
                fail(error);
                return;
            }
            if (!writeAll(fd, out.data(), out.size())) {
                fail("send failed");
                return;
            }
            break;
        }
        case ScriptStep::Kind::Send: {
            const Bytes made = step.make ? step.make() : Bytes{};
            const Bytes& bytes = step.make ? made : step.bytes;
            if (!writeAll(fd, bytes.data(), bytes.size())) {
                fail("send failed");
                return;
            }
            break;
        }
        case ScriptStep::Kind::Pause:
            if (!waitReadable(-1, static_cast<int>(step.pause.count()))) return;
            break;
        case ScriptStep::Kind::Close: return;
        case ScriptStep::Kind::Hold: {
            // Until the client closes or the simulator stops; what it sends is dropped.
            uint8_t sink[512];
            while (waitReadable(fd, -1)) {
                ssize_t r = ::recv(fd, sink, sizeof sink, 0);
                if (r == 0 || (r < 0 && errno != EINTR)) return;
            }
            return;
        }
        }
    }
}

}  // namespace corvan::sim
