// The blocking TCP client socket of the server connection.
//
// The session thread creates, connects, sends, receives and finally closes
// the socket. Other threads (a user's cancel, the keep-alive watchdog) must
// not close it: they call cancel(), which shuts the connection down and marks
// the socket cancelled, so a blocked receive returns at once while the
// descriptor stays owned by the session thread and cannot be reused by
// another file before the owner closes it. Every call on a cancelled socket
// fails with 10038, "Client cancel login.".
//
// Failures are reported as Windows Sockets error numbers (socket_errors.h).
// Sends use MSG_NOSIGNAL, so a closed peer is an error, not a signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvan::client {

// An error number and its text, raised by the host lookup and by a receive
// asked for more than its buffer holds (code 0 there).
class myException : public std::runtime_error {
public:
    explicit myException(int code = 0, const std::string& message = {})
        : std::runtime_error(message), code_(code), message_(message) {}
    virtual void response();  // flushes the standard output
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    int code_;
    std::string message_;
};

// Host kinds of connect() and the resolver.
enum HostKind : int { kHostName = 0, kHostDottedAddress = 1 };

// Looks a host up and keeps what it found. The constructors raise
// myException on failure.
class myHostResolver {
public:
    myHostResolver();                                    // the local host
    myHostResolver(const std::string& host, int kind);  // kind as HostKind
    const std::string& hostName() const { return name_; }
    // IPv4 addresses in network byte order (as in_addr.s_addr); never empty.
    const std::vector<uint32_t>& addresses() const { return addresses_; }

private:
    void lookupByName(const std::string& name);
    std::string name_;
    std::vector<uint32_t> addresses_;
};

class mySocket {
public:
    mySocket() = default;
    mySocket(const mySocket&) = delete;
    mySocket& operator=(const mySocket&) = delete;
    virtual ~mySocket();

    int socketHandle() const { return handle_.load(std::memory_order_acquire); }
    int portNumber() const { return port_; }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // From any thread: shuts the connection down so that blocked calls return,
    // and marks the socket cancelled. Does not close the descriptor.
    void cancel();

protected:
    int createHandle(int port);  // 0 or an error number
    void closeHandle();

    int port_ = 0;
    std::atomic<int> handle_{-1};
    int blocking_ = 0;
    sockaddr_in address_{};
    std::atomic<bool> cancelled_{false};
    std::mutex closeLock_;  // orders cancel()'s shutdown against the owner's close
};

class myTcpSocket : public mySocket {
public:
    myTcpSocket() = default;
    ~myTcpSocket() override;

    // A TCP socket for the given port (its low 16 bits); 0 or an error number.
    int createSocket(int port);
    // SO_LINGER on or off; the seconds stay as the last setLinger left them.
    int setLingerOn(bool on);
    // SO_LINGER on with `seconds` when above 0, else off.
    int setLinger(int seconds);
    // SO_RCVTIMEO; a receive that waits longer fails with 10060.
    int setReceiveTimeout(int milliseconds);
    // Connects to the host (a dotted address for kHostDottedAddress, else a
    // name to look up) at the stored port; 0 or an error number. A name that
    // resolves to nothing fails with 11001.
    virtual int connect(const std::string& host, int kind);
    virtual void close();

    // One send of the whole buffer: bytes sent, 0 when there is no handle,
    // -1 with the error number in `error` on failure (`error` is -1 otherwise).
    int sendData(const void* data, int length, int& error);
    // Receives exactly `required` bytes into `buffer`. Raises myException
    // "Error : nRequired > nBufLen" when required > capacity. Returns
    // `required`, or -1 with the error number in `error` (0 when the peer
    // closed the connection without one; `error` is -1 on success).
    int receiveData(void* buffer, int capacity, int required, int& error);

private:
    int lingerSeconds_ = 0;
};

}  // namespace corvan::client
