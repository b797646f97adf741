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
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <ostream>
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

class myTcpSocket;

// The operations below that report through lastProblem() never raise: a
// failure builds a myException of the error number and a text (the
// operation's prefix and the phrase for that number), hands it to
// myException::response and keeps it as the last problem; the caller sees
// only the result.
class mySocket {
public:
    mySocket() = default;
    // A TCP socket for the port, as myTcpSocket::createSocket makes it;
    // raises myException "Creating TCP socket failed." when that fails.
    explicit mySocket(int port);
    mySocket(const mySocket&) = delete;
    mySocket& operator=(const mySocket&) = delete;
    virtual ~mySocket();

    int socketHandle() const { return handle_.load(std::memory_order_acquire); }
    int portNumber() const { return port_; }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // From any thread: shuts the connection down so that blocked calls return,
    // and marks the socket cancelled. Does not close the descriptor.
    void cancel();

    // Option setters (0 or 1 for the flags, bytes for the buffers); true
    // when the option was set.
    bool setDebug(int on);             // SO_DEBUG, "DEBUG option:"
    bool setReuseAddr(int on);         // SO_REUSEADDR, "REUSEADDR option:"
    bool setKeepAlive(int on);         // SO_KEEPALIVE, "ALIVE option:"
    bool setNoDelay(int on);           // TCP_NODELAY, "TCP NODELAY option:"
    bool setSendBufSize(int bytes);    // SO_SNDBUF, "SENDBUFSIZE option:"
    bool setReceiveBufSize(int bytes); // SO_RCVBUF, "RCVBUF option:"
    // 1 blocking, 0 non-blocking; the mode changes only when it differs
    // from the stored flag ("Blocking option: ").
    bool setSocketBlocking(int blocking);
    int blockingFlag() const { return blocking_; }

    // Option getters; -1 when the option could not be read.
    int getDebug();          // "get DEBUG option: "
    int getReuseAddr();      // "get REUSEADDR option: "
    int getKeepAlive();      // "get KEEPALIVE option: "
    int getSendBufSize();    // "get SNDBUF option: "
    int getReceiveBufSize(); // "get RCVBUF option: "
    // Linger on (0 or 1) and its seconds; false when it could not be read
    // ("get LINER option: ").
    bool getLinger(int& on, int& seconds);

    // The settings, one per line, between a heading and a closing line.
    void printSocketSummary(std::ostream& out);

    // Server side: bind to the stored port on every address
    // ("error calling bind(): \n"), listen ("Listen Error :\n") and accept
    // ("Accept Error: "). acceptClient gives the connected socket, with the
    // peer's dotted address in `peer`, or nullptr.
    bool bindSocket();
    bool listenToClient(int backlog);
    std::unique_ptr<myTcpSocket> acceptClient(std::string& peer);

    // The last failure of the operations above; code 0 and no text before one.
    const myException& lastProblem() const { return lastProblem_; }

protected:
    int createHandle(int port);  // 0 or an error number
    void closeHandle();
    // Builds the failure's exception, lets it respond and keeps it.
    void report(int code, const std::string& prefix, bool optionCall);
    // The handle for a call, or -1 with 10038 reported under `prefix`.
    int usableHandle(const std::string& prefix, bool optionCall);
    bool setOption(int level, int name, int value, const char* prefix);
    int getOption(int level, int name, const char* prefix);
    myException lastProblem_;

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

    // Connects like connect(); a failure is reported through lastProblem()
    // with the host lookup's text or "error calling connect():\n".
    void connectOrThrow(const std::string& host, int kind);

    // Length-prefixed messages: the length as six decimal characters
    // ("%6d"), then the message. sendMessage gives the bytes sent or -1
    // ("Send Error :\n"); a message longer than six digits count (999,999
    // bytes) is refused with 10040 and nothing sent.
    int sendMessage(const std::string& message);
    // Read the six-character length, then that many bytes one at a time,
    // into a buffer of kMessageBufferSize bytes; the message, or nothing
    // when the connection failed, closed or announced a length that is not
    // a number or does not fit the buffer ("error calling recv():\n",
    // "unix: error calling recv()").
    std::optional<std::string> receiveMessage();
    std::optional<std::string> receiveUnixMessage();
    // One receive of at most `capacity` bytes: the count, or -1 with
    // "WSAECONNRESET" for a reset connection and "recieveBuffer Error: The
    // connection may be closed." for a closed one.
    int receiveBuffer(void* buffer, int capacity);

    static constexpr int kMessageBufferSize = 8096;

private:
    std::optional<std::string> receiveLengthPrefixed(const char* prefix);
    int lingerSeconds_ = 0;
};

}  // namespace corvan::client
