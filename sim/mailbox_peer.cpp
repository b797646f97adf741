#include "sim/mailbox_peer.h"

#include <algorithm>
#include <cstring>

#include "client/core/net/service_mailbox.h"

namespace corvan::sim {

namespace mb = corvan::common::mailbox;
namespace cl = corvan::client;

std::string MailboxPeer::Reply::text() const {
    auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    return std::string(payload.begin(), end);
}

std::unique_ptr<MailboxPeer> MailboxPeer::open(std::error_code& ec) {
    ec.clear();
    if (!cl::mailboxReachable()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    return std::unique_ptr<MailboxPeer>(new MailboxPeer());
}

void MailboxPeer::setPoll(std::chrono::milliseconds poll, int tries) {
    cl::setServicePollInterval(poll);
    tries_ = tries;
}

bool MailboxPeer::send(std::int32_t command, std::span<const std::uint8_t> payload) {
    return cl::sendToService(command, payload, tries_);
}

bool MailboxPeer::sendU32(std::int32_t command, std::uint32_t value) {
    std::uint8_t b[4];
    std::memcpy(b, &value, 4);
    return send(command, b);
}

bool MailboxPeer::sendText(std::int32_t command, const std::string& text) {
    return send(command, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1));
}

bool MailboxPeer::sendTransfer(std::int32_t closing, std::span<const std::uint8_t> buffer, std::size_t chunk) {
    cl::ServiceExchange hold;
    if (!sendU32(mb::IpcPolicyBegin, static_cast<std::uint32_t>(buffer.size()))) return false;
    for (std::size_t at = 0; at < buffer.size(); at += chunk) {
        if (!send(mb::IpcPolicyChunk, buffer.subspan(at, std::min(chunk, buffer.size() - at)))) return false;
    }
    return send(closing);
}

std::optional<MailboxPeer::Reply> MailboxPeer::receive(int tries) {
    if (tries < 0) tries = tries_;
    cl::ServiceExchange hold;
    if (!cl::receiveFromService(cl::ReplyBlock, tries)) return std::nullopt;
    Reply r;
    r.command = cl::ReplyBlock.command;
    r.payload.assign(cl::ReplyBlock.payload, cl::ReplyBlock.payload + cl::ReplyBlock.length);
    return r;
}

std::optional<MailboxPeer::Reply> MailboxPeer::exchange(std::int32_t command, std::span<const std::uint8_t> payload) {
    cl::ServiceExchange hold;
    if (!send(command, payload)) return std::nullopt;
    return receive();
}

std::uint32_t MailboxPeer::port() const { return cl::publishedEnginePort(); }

}  // namespace corvan::sim
