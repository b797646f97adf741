#include "client/core/net/my_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/core/net/socket_errors.h"

namespace corvan::client {

void myException::response() { std::fflush(stdout); }

// ---- host lookup ----

myHostResolver::myHostResolver() {
    char buf[65] = {};
    if (::gethostname(buf, 64) != 0) {
        int code = wsaErrorFromErrno(errno);
        throw myException(code, "gethostname: " + socketErrorText(code));
    }
    lookupByName(buf);
}

myHostResolver::myHostResolver(const std::string& host, int kind) {
    if (kind == kHostName) {
        lookupByName(host);
        return;
    }
    if (kind != kHostDottedAddress) {
        throw myException(0, "unknown host type: host name/address has to be given ");
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) throw myException(0, "Error calling inet_addr()");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    char name[NI_MAXHOST] = {};
    int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0, 0);
    if (rc != 0) {
        int code = wsaErrorFromLookup(rc);
        throw myException(code, "Error calling gethostbyaddr(): " + socketErrorText(code));
    }
    name_ = name;
    addresses_.push_back(addr.s_addr);
}

void myHostResolver::lookupByName(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        int code = wsaErrorFromLookup(rc);
        throw myException(code, "Error calling gethostbyname(): " + socketErrorText(code));
    }
    name_ = (list && list->ai_canonname) ? list->ai_canonname : name;
    for (addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            addresses_.push_back(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(list);
    // A name that resolves to no IPv4 address is a failed lookup, never a
    // connect to a missing address.
    if (addresses_.empty()) {
        throw myException(kWsaHostNotFound, "Error calling gethostbyname(): " + socketErrorText(kWsaHostNotFound));
    }
}

// ---- mySocket ----

mySocket::~mySocket() { closeHandle(); }

int mySocket::createHandle(int port) {
    closeHandle();
    cancelled_.store(false, std::memory_order_release);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return wsaErrorFromErrno(errno);
    handle_.store(fd, std::memory_order_release);
    port_ = port;
    blocking_ = 1;
    address_ = sockaddr_in{};
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(port));
    address_.sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
}

void mySocket::cancel() {
    std::lock_guard lock(closeLock_);
    cancelled_.store(true, std::memory_order_release);
    int fd = handle_.load(std::memory_order_acquire);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void mySocket::closeHandle() {
    std::lock_guard lock(closeLock_);
    int fd = handle_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

// ---- myTcpSocket ----

myTcpSocket::~myTcpSocket() = default;

int myTcpSocket::createSocket(int port) { return createHandle(port); }

int myTcpSocket::setLingerOn(bool on) {
    if (isCancelled()) return kWsaNotSocket;
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = lingerSeconds_;
    if (::setsockopt(socketHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return wsaErrorFromErrno(errno);
    return 0;
}

int myTcpSocket::setLinger(int seconds) {
    if (isCancelled()) return kWsaNotSocket;
    linger l{};
    l.l_onoff = seconds > 0 ? 1 : 0;
    l.l_linger = seconds > 0 ? seconds : 0;
    if (::setsockopt(socketHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return wsaErrorFromErrno(errno);
    lingerSeconds_ = l.l_linger;
    return 0;
}

int myTcpSocket::setReceiveTimeout(int milliseconds) {
    if (isCancelled()) return kWsaNotSocket;
    timeval tv{};
    if (milliseconds > 0) {
        tv.tv_sec = milliseconds / 1000;
        tv.tv_usec = (milliseconds % 1000) * 1000;
    }
    if (::setsockopt(socketHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return wsaErrorFromErrno(errno);
    return 0;
}

int myTcpSocket::connect(const std::string& host, int kind) {
    if (isCancelled()) return kWsaNotSocket;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port_));
    if (kind == kHostDottedAddress) {
        if (::inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) return kWsaAddressNotAvailable;
    } else {
        try {
            myHostResolver resolver(host, kind);
            peer.sin_addr.s_addr = resolver.addresses().front();
        } catch (const myException& e) {
            return e.code() != 0 ? e.code() : kWsaHostNotFound;
        }
    }
    int fd = socketHandle();
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (rc != 0 && errno == EINTR && !isCancelled());
    if (isCancelled()) return kWsaNotSocket;
    return rc == 0 ? 0 : wsaErrorFromErrno(errno);
}

void myTcpSocket::close() { closeHandle(); }

int myTcpSocket::sendData(const void* data, int length, int& error) {
    error = -1;
    int fd = socketHandle();
    if (fd == -1) return 0;
    if (isCancelled()) {
        error = kWsaNotSocket;
        return -1;
    }
    ssize_t n = ::send(fd, data, length > 0 ? static_cast<size_t>(length) : 0, MSG_NOSIGNAL);
    if (n < 0) {
        error = isCancelled() ? kWsaNotSocket : wsaErrorFromErrno(errno);
        return -1;
    }
    return static_cast<int>(n);
}

int myTcpSocket::receiveData(void* buffer, int capacity, int required, int& error) {
    error = -1;
    if (required > capacity) throw myException(0, "Error : nRequired > nBufLen");
    if (required <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int got = 0;
    while (got < required) {
        if (isCancelled()) {
            error = kWsaNotSocket;
            return -1;
        }
        ssize_t n = ::recv(socketHandle(), out + got, static_cast<size_t>(required - got), 0);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (isCancelled()) {
            error = kWsaNotSocket;
        } else if (n == 0) {
            error = 0;  // the peer closed the connection
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            error = kWsaTimedOut;  // the receive time-out ran out
        } else {
            error = wsaErrorFromErrno(errno);
        }
        return -1;
    }
    return required;
}

}  // namespace corvan::client
