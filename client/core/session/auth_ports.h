// What a login needs from outside the server connection, each behind a
// small interface so that tests run a whole login in one process:
//
//   ServiceMailbox     the client's side of the service mailbox: the engine
//                      port the service publishes, a command out, a reply
//                      in, the client-updater block;
//   LoginConfigurator  the configuration handlers that read the server's
//                      configuration messages behind a login (DNS table,
//                      policies, server information and list, scripts) and
//                      the machine's DNS servers;
//   LoginClock         the session thread's sleeps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/core/net/my_socket.h"
#include "client/core/net/service_mailbox.h"
#include "client/core/session/messages.h"

namespace corvan::client {

// Mailbox commands of a login.
inline constexpr std::uint32_t kIpcSetUdpPort = 1000;      // u16 port, no reply
inline constexpr std::uint32_t kIpcEngineReady = 1002;     // answered once the engine has restarted
inline constexpr std::uint32_t kIpcEngineReadyReply = 1003;
inline constexpr int kIpcTries = 200;  // polls of 100 ms
inline constexpr int kEngineReadyReplies = 5;

class ServiceMailbox {
public:
    virtual ~ServiceMailbox() = default;
    // The engine UDP port the service publishes; -1 when the block is missing.
    virtual int publishedEnginePort() = 0;
    // True when the request was placed.
    virtual bool sendToService(std::uint32_t command, std::span<const std::uint8_t> payload, int tries) = 0;
    // True when a reply was taken; `command` and `payload` hold it.
    virtual bool receiveFromService(std::uint32_t& command, std::vector<std::uint8_t>& payload, int tries) = 0;
    // The client-updater block (kUpdaterBlockSize bytes), or an empty span
    // when it is not available.
    virtual std::span<std::uint8_t> updaterBlock() = 0;
    // Keeps other threads of the process off the mailbox until released, so
    // that a request and its replies form one exchange.
    virtual std::shared_ptr<void> holdExchange() { return nullptr; }
};

// The process's mailbox (client/core/net/service_mailbox.h).
class ProcessMailbox final : public ServiceMailbox {
public:
    int publishedEnginePort() override;
    bool sendToService(std::uint32_t command, std::span<const std::uint8_t> payload, int tries) override;
    bool receiveFromService(std::uint32_t& command, std::vector<std::uint8_t>& payload, int tries) override;
    std::span<std::uint8_t> updaterBlock() override;
    std::shared_ptr<void> holdExchange() override;
};

// The handlers read their own payloads from the socket, behind the header
// the receive loop has read. A handler clears `goOn` when the connection
// itself broke.
class LoginConfigurator {
public:
    virtual ~LoginConfigurator() = default;
    virtual void readScriptOptions() = 0;
    virtual void runPreconnectScript() = 0;
    virtual bool handleDnsTable(myTcpSocket& socket, const MessageHeader& header, bool& goOn) = 0;
    virtual bool handlePolicies(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session) = 0;
    virtual bool handleServerInfo(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session,
                                  bool& goOn) = 0;
    virtual bool handleServerList(myTcpSocket& socket, const MessageHeader& header, bool& goOn) = 0;
    virtual bool handleModernPolicies(myTcpSocket& socket, SessionInfo& session, int payloadLength) = 0;
    virtual bool handleScripts(myTcpSocket& socket, const MessageHeader& header) = 0;
    // Addresses as numbers whose most significant byte is the first octet;
    // 0 leaves that server unset.
    virtual void setDnsServers(std::uint32_t primary, std::uint32_t secondary) = 0;
    virtual void restoreDns() = 0;
};

// The session thread's time: its sleeps and the steady clock its waits
// set their deadlines on (a wait ends at its deadline, however long each
// sleep took).
class LoginClock {
public:
    virtual ~LoginClock() = default;
    virtual void sleep(std::chrono::milliseconds ms) = 0;
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// Takes a reply as ServiceMailbox::receiveFromService does with `tries`
// polls, in slices of a few polls, and gives up early once `stopped` says
// so: a stop ends the wait within a slice (at most 500 ms).
template <class Stopped>
bool receiveUnlessStopped(ServiceMailbox& mailbox, std::uint32_t& command, std::vector<std::uint8_t>& payload,
                          int tries, Stopped&& stopped) {
    constexpr int kSlice = 5;
    for (int left = tries; left > 0 && !stopped(); left -= kSlice) {
        if (mailbox.receiveFromService(command, payload, std::min(left, kSlice))) return true;
    }
    return false;
}

// The real clock: std::this_thread::sleep_for.
LoginClock& systemLoginClock();

}  // namespace corvan::client
