#include "sim/server/server_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

#include "crypto/vesk2_core.h"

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

ScriptStep ScriptStep::loggedIn(KeepAliveOptions options) {
    ScriptStep s;
    s.kind = Kind::LoggedIn;
    s.keepAlive = std::move(options);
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
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0 || wakeFd_ < 0) {
        error = std::strerror(errno);
        ::close(fd);
        if (stopFd_ >= 0) ::close(stopFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        stopFd_ = wakeFd_ = -1;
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
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = stopFd_ = wakeFd_ = -1;
}

void ServerSimulator::wake() {
    std::lock_guard g(lock_);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

void ServerSimulator::setKeepAliveInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard g(lock_);
        interval_ = std::max(interval, std::chrono::milliseconds{1});
        intervalSet_ = true;
    }
    wake();
}

void ServerSimulator::setSilent(bool silent) {
    {
        std::lock_guard g(lock_);
        silent_ = silent;
        silentSet_ = true;
    }
    wake();
}

void ServerSimulator::sendAdminMessage(const std::u16string& text) {
    Bytes payload;
    for (char16_t c : text) {
        payload.push_back(static_cast<uint8_t>(c & 0xFF));
        payload.push_back(static_cast<uint8_t>(c >> 8));
    }
    payload.push_back(0);
    payload.push_back(0);
    sendRaw(frame(wire::kAdminMessage, payload));
}

void ServerSimulator::sendFault(const std::string& text) { sendRaw(frame(wire::kFault, textPayload(text, false))); }

void ServerSimulator::sendRaw(Bytes bytes) {
    {
        std::lock_guard g(lock_);
        requests_.push_back({Request::Kind::Send, std::move(bytes)});
    }
    wake();
}

void ServerSimulator::closeSession() {
    {
        std::lock_guard g(lock_);
        requests_.push_back({Request::Kind::Close, {}});
    }
    wake();
}

size_t ServerSimulator::keepAlivesSent() const {
    std::lock_guard g(lock_);
    return keepAlivesSent_;
}

size_t ServerSimulator::keepAliveAnswers() const {
    std::lock_guard g(lock_);
    return keepAliveAnswers_;
}

bool ServerSimulator::waitForKeepAliveAnswers(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] { return keepAliveAnswers_ >= count; });
}

bool ServerSimulator::loggedIn() const {
    std::lock_guard g(lock_);
    return loggedIn_;
}

bool ServerSimulator::waitForLoggedIn(std::chrono::milliseconds timeout) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] { return loggedIn_; });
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
    if (!readMessage(fd, m, "type " + std::to_string(type))) return false;
    if (m.type != type) {
        fail("expected type " + std::to_string(type) + ", got " + std::to_string(m.type));
        return false;
    }
    return true;
}

bool ServerSimulator::readMessage(int fd, WireMessage& m, const std::string& waitingFor) {
    uint8_t head[8];
    if (!readExact(fd, head, 8)) {
        if (!waitingFor.empty()) fail("connection ended while waiting for " + waitingFor);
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
                // A refusal the client is told of goes out before the
                // session ends, and the client reads it to the end.
                fail(error);
                if (!out.empty() && writeAll(fd, out.data(), out.size())) closeOrderly(fd);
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
        case ScriptStep::Kind::LoggedIn: keepSession(fd, step.keepAlive); return;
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

// A server that ends a session closes it the orderly way: the client reads
// the end of the stream. Closing a socket with a keepalive answer still
// unread would reset the connection instead, so what the client still sends
// is read and dropped until it closes too (or a bounded wait runs out).
void ServerSimulator::closeOrderly(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint8_t sink[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || (fds[1].revents & POLLIN)) return;
        ssize_t r = ::recv(fd, sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EINTR)) return;
    }
}

void ServerSimulator::keepSession(int fd, const KeepAliveOptions& options) {
    using Clock = std::chrono::steady_clock;
    std::array<uint8_t, 32> key{};
    if (options.key) key = options.key();
    crypto::Vesk2Schedule* schedule = nullptr;
    if (crypto::vesk2_alloc(&schedule) != 0 || crypto::vesk2_set_key(schedule, key.data(), 32) != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        if (schedule) crypto::vesk2_free(schedule);
        fail("keepalive key not usable");
        return;
    }
    OPENSSL_cleanse(key.data(), key.size());
    {
        std::lock_guard g(lock_);
        if (!intervalSet_) interval_ = std::max(options.interval, std::chrono::milliseconds{1});
        if (!silentSet_) silent_ = options.silent;
        loggedIn_ = true;
    }
    changed_.notify_all();

    std::deque<std::array<uint8_t, 16>> expected;  // answers owed, oldest first
    auto next = Clock::now();
    {
        std::lock_guard g(lock_);
        next += interval_;
    }
    bool orderly = false;  // the test asked for the close
    for (bool going = true; going;) {
        // Requests first, in the order they were made.
        std::deque<Request> requests;
        bool silent = false;
        std::chrono::milliseconds interval{};
        {
            std::lock_guard g(lock_);
            silent = silent_;
            interval = interval_;
            if (!silent) {
                requests.swap(requests_);
            } else {
                // A silent server sends nothing: messages wait, a close does not.
                for (auto it = requests_.begin(); it != requests_.end(); ++it)
                    if (it->kind == Request::Kind::Close) {
                        requests.push_back(*it);
                        requests_.erase(it);
                        break;
                    }
            }
        }
        uint64_t drained = 0;
        [[maybe_unused]] auto n = ::read(wakeFd_, &drained, sizeof drained);
        for (const auto& r : requests) {
            if (r.kind == Request::Kind::Close) {
                going = false;
                orderly = true;
                break;
            }
            if (!writeAll(fd, r.bytes.data(), r.bytes.size())) {
                fail("send failed");
                going = false;
                break;
            }
        }
        if (!going) break;

        auto now = Clock::now();
        if (next > now + interval) next = now + interval;  // the interval was shortened
        if (now >= next) {
            next = now + interval;
            if (!silent) {
                std::array<uint8_t, 16> challenge{};
                if (RAND_bytes(challenge.data(), 16) != 1) {
                    fail("no random bytes for a keepalive");
                    break;
                }
                std::array<uint8_t, 16> answer{};
                crypto::vesk2_encrypt_block(schedule, challenge.data(), answer.data());
                const Bytes message = frame(wire::kKeepAlive, challenge);
                if (!writeAll(fd, message.data(), message.size())) {
                    fail("send failed");
                    break;
                }
                expected.push_back(answer);
                std::lock_guard g(lock_);
                ++keepAlivesSent_;
            }
        }

        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        pollfd fds[3] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int rc = ::poll(fds, 3, static_cast<int>(std::max<long long>(wait, 0)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        WireMessage m;
        // A client that leaves without a good-bye is no fault of the session.
        if (!readMessage(fd, m, {})) break;
        if (m.type == wire::kCloseConnection) break;
        if (m.type != wire::kKeepAliveResponse) continue;
        if (expected.empty()) {
            fail("keepalive answer without a challenge");
            continue;
        }
        const bool right = m.payload.size() == 16 && std::memcmp(m.payload.data(), expected.front().data(), 16) == 0;
        expected.pop_front();
        if (!right) {
            fail("keepalive answer does not match its challenge");
            continue;
        }
        {
            std::lock_guard g(lock_);
            ++keepAliveAnswers_;
        }
        changed_.notify_all();
    }
    crypto::vesk2_free(schedule);
    if (orderly) closeOrderly(fd);
    {
        std::lock_guard g(lock_);
        loggedIn_ = false;
    }
    changed_.notify_all();
}

}  // namespace corvan::sim
