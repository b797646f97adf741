// The central server's simulator: a TCP listener that plays a script for
// every client that connects, one client at a time.
//
// Session flow: accept → for each step of the script: expect a message (read
// its frame with the simulator's own reader, record it, check its type),
// send bytes, pause, close, or hold the connection until the client goes
// away → close. A step that fails (wrong type, unreadable frame, peer gone)
// is recorded in failures() and ends that session.
//
// Faults on demand are plain steps: raw bytes (a header announcing any
// length), a partial frame followed by a close, a silent hold.
//
// The logged-in phase (ScriptStep::loggedIn, normally the last step behind
// the configuration) plays a server that keeps a session: a keepalive
// challenge (type 1033, 16 random bytes) at an interval, each answer (type
// 1034) checked against the Vesk2 block of the challenge under the third
// session key; the client's good-bye (type 2) or its close ends the phase.
// While it runs, other threads may change the interval, make the server
// silent (no keepalives, nothing sent: messages asked for wait until it
// speaks again; what the client sends is still read),
// send administrator messages, faults or any bytes, or close the connection
// (requests made before the phase starts wait for it).
//
// Runs on a thread of its own; stop() (or the destructor) ends it from any
// thread. Not copyable.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/server_wire.h"

namespace corvan::sim {

struct KeepAliveOptions {
    std::chrono::milliseconds interval{10000};
    bool silent = false;  // start silent
    // The third session key, asked for when the phase starts (the keys are
    // agreed during the login).
    std::function<std::array<uint8_t, 32>()> key;
};

struct ScriptStep {
    // Reply: expect a message, then send what `answer` makes of it; an
    // answer that sets its error text fails the session instead (what it
    // made besides, a refusal for the client, is sent first).
    using Answer = std::function<Bytes(const WireMessage& received, std::string& error)>;
    enum class Kind { Expect, Send, Pause, Close, Hold, Reply, LoggedIn };
    Kind kind = Kind::Close;
    int32_t type = 0;  // Expect, Reply: the type the client must send
    Bytes bytes;       // Send: written as they are
    std::chrono::milliseconds pause{0};
    Answer answer;
    std::function<Bytes()> make;  // Send: when set, makes the bytes as the step runs
    KeepAliveOptions keepAlive;   // LoggedIn

    static ScriptStep expect(int32_t type);
    static ScriptStep send(Bytes bytes);
    // Sends what `make` returns at that point of the session (for messages
    // that depend on values agreed earlier, such as session keys).
    static ScriptStep sendMade(std::function<Bytes()> make);
    static ScriptStep sendFrame(int32_t type, std::span<const uint8_t> payload);
    static ScriptStep wait(std::chrono::milliseconds ms);
    static ScriptStep close();
    static ScriptStep hold();
    static ScriptStep reply(int32_t type, Answer answer);
    static ScriptStep loggedIn(KeepAliveOptions options);
};

// The opening of a login as far as the server's side is scripted today:
// version → hello (4.7.2.build), authentication request → the given fault text.
std::vector<ScriptStep> helloScript(uint16_t build, const std::string& faultText);

class ServerSimulator {
public:
    ServerSimulator();
    ~ServerSimulator();
    ServerSimulator(const ServerSimulator&) = delete;
    ServerSimulator& operator=(const ServerSimulator&) = delete;

    // Listens on an IPv4 address; port 0 picks a free one (see port()).
    // Starts the session thread. False with `error` set on failure.
    bool listen(const std::string& address, uint16_t port, std::string& error);
    uint16_t port() const { return port_; }

    // The script for the sessions that start after this call.
    void setScript(std::vector<ScriptStep> steps);
    // Ends the session thread and closes the listener; idempotent.
    void stop();

    std::vector<WireMessage> received() const;
    std::vector<std::string> failures() const;
    size_t sessionsDone() const;
    // Waits until `count` sessions have ended; false on time-out.
    bool waitForSessions(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `count` messages have been received; false on time-out.
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout) const;

    // ---- the logged-in phase (thread-safe) ----
    void setKeepAliveInterval(std::chrono::milliseconds interval);
    void setSilent(bool silent);
    // An administrator message: the text as UTF-16LE with a closing zero.
    void sendAdminMessage(const std::u16string& text);
    // A fault message: the 8-bit text, no closing zero.
    void sendFault(const std::string& text);
    void sendRaw(Bytes bytes);
    // Closes the connection without a word, as a server that went away.
    void closeSession();

    size_t keepAlivesSent() const;
    // Answers that matched their challenge (a wrong one is a failure).
    size_t keepAliveAnswers() const;
    bool waitForKeepAliveAnswers(size_t count, std::chrono::milliseconds timeout) const;
    // True while a logged-in phase runs.
    bool loggedIn() const;
    bool waitForLoggedIn(std::chrono::milliseconds timeout) const;

    // Frames bigger than this are refused by the simulator's reader.
    static constexpr int32_t kMaxFrame = 1 << 20;

private:
    void run();
    void session(int fd);
    bool readExact(int fd, uint8_t* out, size_t n);
    // Reads one client message, records it and checks its type.
    bool receive(int fd, int32_t type, WireMessage& out);
    // Reads and records one client message of any type; a connection that
    // ends before the header is a failure unless `waitingFor` is empty.
    bool readMessage(int fd, WireMessage& out, const std::string& waitingFor);
    // The logged-in phase; returns when the session is over.
    void keepSession(int fd, const KeepAliveOptions& options);
    void closeOrderly(int fd);
    void wake();
    bool writeAll(int fd, const uint8_t* data, size_t n);
    bool waitReadable(int fd, int timeoutMs);  // false when stopping
    void fail(const std::string& what);

    int listenFd_ = -1;
    int stopFd_ = -1;  // eventfd: readable once stop() was called
    int wakeFd_ = -1;  // eventfd: a request for the logged-in phase is waiting
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ScriptStep> script_;
    std::vector<WireMessage> received_;
    std::vector<std::string> failures_;
    size_t sessionsDone_ = 0;

    // Requests for the logged-in phase, guarded by lock_.
    struct Request {
        enum class Kind { Send, Close } kind = Kind::Send;
        Bytes bytes;
    };
    std::deque<Request> requests_;
    std::chrono::milliseconds interval_{10000};
    bool intervalSet_ = false;  // setKeepAliveInterval overrides the step's value
    bool silent_ = false;
    bool silentSet_ = false;
    bool loggedIn_ = false;
    size_t keepAlivesSent_ = 0;
    size_t keepAliveAnswers_ = 0;
};

}  // namespace corvan::sim
