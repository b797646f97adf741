// A client's side of the service mailbox for tests, on the shipped mailbox
// client (client/core/net/service_mailbox.h): requests out, replies in, large
// buffers as a transfer (announce, chunks, closing command), under the same
// exchange lock, stale-reply rule and section checks as the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace corvan::sim {

class MailboxPeer {
public:
    struct Reply {
        std::int32_t command = 0;
        std::vector<std::uint8_t> payload;
        std::string text() const;  // the payload up to its first zero
    };

    // Opens the service's request, reply and port sections; null (with `ec`
    // set) while they are missing or refused.
    static std::unique_ptr<MailboxPeer> open(std::error_code& ec);

    // The poll interval is the process's mailbox poll interval.
    void setPoll(std::chrono::milliseconds poll, int tries);

    // False when the request could not be placed within the tries.
    bool send(std::int32_t command, std::span<const std::uint8_t> payload = {});
    bool sendU32(std::int32_t command, std::uint32_t value);
    bool sendText(std::int32_t command, const std::string& text);  // with its zero
    // Announces `buffer`, sends it in chunks of at most `chunk` bytes, then `closing`.
    bool sendTransfer(std::int32_t closing, std::span<const std::uint8_t> buffer, std::size_t chunk = 102400);
    std::optional<Reply> receive(int tries = -1);
    // Sends and waits for the reply.
    std::optional<Reply> exchange(std::int32_t command, std::span<const std::uint8_t> payload = {});

    std::uint32_t port() const;

private:
    MailboxPeer() = default;
    int tries_ = 50;
};

}  // namespace corvan::sim
