// A stand-in for the client's side of the service mailbox, for tests: it
// writes requests to the request block, reads replies from the reply block
// and sends large buffers as a transfer (announce, chunks, closing command),
// polling with the same hand-over rules as the real client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/shared_section.h"

namespace corvan::sim {

class MailboxPeer {
public:
    struct Reply {
        std::int32_t command = 0;
        std::vector<std::uint8_t> payload;
        std::string text() const;  // the payload up to its first zero
    };

    // Opens (or creates) the request, reply and port sections.
    static std::unique_ptr<MailboxPeer> open(std::error_code& ec);

    void setPoll(std::chrono::milliseconds poll, int tries) {
        poll_ = poll;
        tries_ = tries;
    }

    // False when the request block stayed full for every try.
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
    std::unique_ptr<platform::SharedSection> request_, reply_, port_;
    std::chrono::milliseconds poll_{100};
    int tries_ = 50;
};

}  // namespace corvan::sim
