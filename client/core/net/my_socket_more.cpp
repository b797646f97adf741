// The parts of the socket classes beside the session's own calls: the
// constructor with a port, option setters and getters, the settings summary,
// bind/listen/accept, connectOrThrow and the length-prefixed messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/core/net/my_socket.h"
#include "client/core/net/socket_errors.h"

namespace corvan::client {
namespace {

constexpr int kLengthDigits = 6;
constexpr std::size_t kLargestCounted = 999999;

// The phrase for an error number: the client's text where it has one (the
// descriptor's own for 10038, which the session shows as a cancel), else the
// call family's catch-all.
std::string phrase(int code, bool optionCall) {
    if (code == kWsaNotSocket) return "The descriptor is not a socket.";
    std::string text = socketErrorText(code);
    if (text == "Unknown problem.") text = optionCall ? "unknown problem!" : "unknown problems!";
    return text;
}

const char* flag(int value) { return value > 0 ? "true" : "false"; }

}  // namespace

mySocket::mySocket(int port) {
    if (createHandle(port) != 0) throw myException(0, "Creating TCP socket failed.");
}

void mySocket::report(int code, const std::string& prefix, bool optionCall) {
    myException problem(code, prefix + phrase(code, optionCall));
    problem.response();
    lastProblem_ = problem;
}

int mySocket::usableHandle(const std::string& prefix, bool optionCall) {
    const int fd = socketHandle();
    if (fd < 0 || isCancelled()) {
        report(kWsaNotSocket, prefix, optionCall);
        return -1;
    }
    return fd;
}

bool mySocket::setOption(int level, int name, int value, const char* prefix) {
    const int fd = usableHandle(prefix, true);
    if (fd < 0) return false;
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        report(wsaErrorFromErrno(errno), prefix, true);
        return false;
    }
    return true;
}

int mySocket::getOption(int level, int name, const char* prefix) {
    const int fd = usableHandle(prefix, true);
    if (fd < 0) return -1;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) {
        report(wsaErrorFromErrno(errno), prefix, true);
        return -1;
    }
    return value;
}

bool mySocket::setDebug(int on) { return setOption(SOL_SOCKET, SO_DEBUG, on, "DEBUG option:"); }
bool mySocket::setReuseAddr(int on) { return setOption(SOL_SOCKET, SO_REUSEADDR, on, "REUSEADDR option:"); }
bool mySocket::setKeepAlive(int on) { return setOption(SOL_SOCKET, SO_KEEPALIVE, on, "ALIVE option:"); }
bool mySocket::setNoDelay(int on) { return setOption(IPPROTO_TCP, TCP_NODELAY, on, "TCP NODELAY option:"); }
bool mySocket::setSendBufSize(int bytes) { return setOption(SOL_SOCKET, SO_SNDBUF, bytes, "SENDBUFSIZE option:"); }
bool mySocket::setReceiveBufSize(int bytes) { return setOption(SOL_SOCKET, SO_RCVBUF, bytes, "RCVBUF option:"); }

bool mySocket::setSocketBlocking(int blocking) {
    const bool wantBlocking = blocking != 0;
    if (wantBlocking == (blocking_ != 0)) return true;
    const char* prefix = "Blocking option: ";
    const int fd = usableHandle(prefix, true);
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, wantBlocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
        report(wsaErrorFromErrno(errno), prefix, true);
        return false;
    }
    blocking_ = wantBlocking ? 1 : 0;
    return true;
}

int mySocket::getDebug() { return getOption(SOL_SOCKET, SO_DEBUG, "get DEBUG option: "); }
int mySocket::getReuseAddr() { return getOption(SOL_SOCKET, SO_REUSEADDR, "get REUSEADDR option: "); }
int mySocket::getKeepAlive() { return getOption(SOL_SOCKET, SO_KEEPALIVE, "get KEEPALIVE option: "); }
int mySocket::getSendBufSize() { return getOption(SOL_SOCKET, SO_SNDBUF, "get SNDBUF option: "); }
int mySocket::getReceiveBufSize() { return getOption(SOL_SOCKET, SO_RCVBUF, "get RCVBUF option: "); }

bool mySocket::getLinger(int& on, int& seconds) {
    const char* prefix = "get LINER option: ";
    const int fd = usableHandle(prefix, true);
    if (fd < 0) return false;
    linger l{};
    socklen_t length = sizeof l;
    if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &length) != 0) {
        report(wsaErrorFromErrno(errno), prefix, true);
        return false;
    }
    on = l.l_onoff;
    seconds = l.l_linger;
    return true;
}

void mySocket::printSocketSummary(std::ostream& out) {
    int lingerOn = 0, lingerSeconds = 0;
    getLinger(lingerOn, lingerSeconds);
    out << "--------------- Summary of socket settings -------------------\n";
    out << "   Socket Id:     " << socketHandle() << "\n";
    out << "   port #:        " << port_ << "\n";
    out << "   debug:         " << flag(getDebug()) << "\n";
    out << "   reuse addr:    " << flag(getReuseAddr()) << "\n";
    out << "   keep alive:    " << flag(getKeepAlive()) << "\n";
    out << "   send buf size: " << getSendBufSize() << "\n";
    out << "   recv bug size: " << getReceiveBufSize() << "\n";
    out << "   blocking:      " << flag(blocking_) << "\n";
    out << "   linger on:     " << flag(lingerOn) << "\n";
    out << "   linger seconds: " << lingerSeconds << "\n";
    out << "----------- End of Summary of socket settings ----------------\n";
    out.flush();
}

bool mySocket::bindSocket() {
    const char* prefix = "error calling bind(): \n";
    const int fd = usableHandle(prefix, false);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        report(wsaErrorFromErrno(errno), prefix, false);
        return false;
    }
    return true;
}

bool mySocket::listenToClient(int backlog) {
    const char* prefix = "Listen Error :\n";
    const int fd = usableHandle(prefix, false);
    if (fd < 0) return false;
    if (::listen(fd, backlog) != 0) {
        report(wsaErrorFromErrno(errno), prefix, false);
        return false;
    }
    return true;
}

std::unique_ptr<myTcpSocket> mySocket::acceptClient(std::string& peer) {
    const char* prefix = "Accept Error: ";
    peer.clear();
    const int fd = usableHandle(prefix, false);
    if (fd < 0) return nullptr;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int client;
    do {
        client = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR && !isCancelled());
    if (client < 0) {
        report(isCancelled() ? kWsaNotSocket : wsaErrorFromErrno(errno), prefix, false);
        return nullptr;
    }
    auto accepted = std::make_unique<myTcpSocket>();
    accepted->handle_.store(client, std::memory_order_release);
    accepted->port_ = port_;
    accepted->blocking_ = 1;
    accepted->address_ = from;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    peer = text;
    return accepted;
}

void myTcpSocket::connectOrThrow(const std::string& host, int kind) {
    if (kind != kHostDottedAddress) {
        try {
            myHostResolver check(host, kind);
        } catch (myException& e) {
            e.response();
            lastProblem_ = e;
            return;
        }
    }
    const int code = connect(host, kind);
    if (code != 0) report(code, "error calling connect():\n", false);
}

int myTcpSocket::sendMessage(const std::string& message) {
    const char* prefix = "Send Error :\n";
    const int fd = usableHandle(prefix, false);
    if (fd < 0) return -1;
    // Six digits count at most 999,999 bytes: a longer message would go out
    // under a cut length that the peer reads as another one.
    if (message.size() > kLargestCounted) {
        report(kWsaMessageSize, prefix, false);
        return -1;
    }
    char length[kLengthDigits + 1];
    std::snprintf(length, sizeof length, "%6d", static_cast<int>(message.size()));
    std::string framed(length, kLengthDigits);
    framed += message;
    std::size_t sent = 0;
    while (sent < framed.size()) {
        const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            report(isCancelled() ? kWsaNotSocket : wsaErrorFromErrno(errno), prefix, false);
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<int>(sent);
}

std::optional<std::string> myTcpSocket::receiveMessage() { return receiveLengthPrefixed("error calling recv():\n"); }

std::optional<std::string> myTcpSocket::receiveUnixMessage() {
    return receiveLengthPrefixed("unix: error calling recv()");
}

std::optional<std::string> myTcpSocket::receiveLengthPrefixed(const char* prefix) {
    const int fd = usableHandle(prefix, false);
    if (fd < 0) return std::nullopt;
    // One byte at a time: the length first, then the message.
    auto readByte = [&](char& c) {
        for (;;) {
            const ssize_t n = ::recv(fd, &c, 1, 0);
            if (n == 1) return true;
            if (n < 0 && errno == EINTR) continue;
            // A peer that closed gives no error number.
            report(n == 0 ? 0 : (isCancelled() ? kWsaNotSocket : wsaErrorFromErrno(errno)), prefix, false);
            return false;
        }
    };
    char digits[kLengthDigits + 1] = {};
    for (int i = 0; i < kLengthDigits; ++i)
        if (!readByte(digits[i])) return std::nullopt;
    // "%6d" pads with spaces on the left; anything else is no length. A
    // length the buffer cannot hold is refused before a byte of it is read.
    int length = 0;
    bool digitSeen = false;
    for (int i = 0; i < kLengthDigits; ++i) {
        const char c = digits[i];
        if (c == ' ' && !digitSeen) continue;
        if (c < '0' || c > '9') {
            report(kWsaInvalid, prefix, false);
            return std::nullopt;
        }
        digitSeen = true;
        length = length * 10 + (c - '0');
    }
    if (!digitSeen || length >= kMessageBufferSize) {
        report(kWsaMessageSize, prefix, false);
        return std::nullopt;
    }
    std::string message(static_cast<std::size_t>(length), '\0');
    for (int i = 0; i < length; ++i)
        if (!readByte(message[static_cast<std::size_t>(i)])) return std::nullopt;
    return message;
}

int myTcpSocket::receiveBuffer(void* buffer, int capacity) {
    const char* prefix = "recieveBuffer Error: ";
    const int fd = usableHandle(prefix, false);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = ::recv(fd, buffer, capacity > 0 ? static_cast<std::size_t>(capacity) : 0, 0);
    } while (n < 0 && errno == EINTR && !isCancelled());
    if (n > 0 || capacity <= 0) return static_cast<int>(n < 0 ? 0 : n);
    const int code = n == 0 ? 0 : (isCancelled() ? kWsaNotSocket : wsaErrorFromErrno(errno));
    const std::string text = code == 0                      ? "recieveBuffer Error: The connection may be closed."
                             : code == kWsaConnectionReset ? "WSAECONNRESET"
                                                           : prefix + phrase(code, false);
    myException problem(code, text);
    problem.response();
    lastProblem_ = problem;
    return -1;
}

}  // namespace corvan::client
