#include "sim/mailbox_peer.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "service/mailbox/ipc_block.h"

namespace corvan::sim {

namespace mb = corvan::service::mailbox;

std::string MailboxPeer::Reply::text() const {
    auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    return std::string(payload.begin(), end);
}

std::unique_ptr<MailboxPeer> MailboxPeer::open(std::error_code& ec) {
    auto p = std::unique_ptr<MailboxPeer>(new MailboxPeer());
    p->request_ = platform::SharedSection::open(mb::kRequestSection, sizeof(mb::IpcBlock), ec);
    if (!p->request_) return nullptr;
    p->reply_ = platform::SharedSection::open(mb::kReplySection, sizeof(mb::IpcBlock), ec);
    if (!p->reply_) return nullptr;
    p->port_ = platform::SharedSection::open(mb::kPortSection, mb::kPortSectionSize, ec);
    if (!p->port_) return nullptr;
    return p;
}

bool MailboxPeer::send(std::int32_t command, std::span<const std::uint8_t> payload) {
    if (payload.size() > mb::kPayloadSize) return false;
    for (int i = 0; request_->load(mb::kFullOffset) != 0; ++i) {
        if (i >= tries_) return false;
        std::this_thread::sleep_for(poll_);
    }
    if (!payload.empty()) std::memcpy(request_->data(), payload.data(), payload.size());
    request_->store(mb::kLengthOffset, static_cast<std::uint32_t>(payload.size()));
    request_->store(mb::kCommandOffset, static_cast<std::uint32_t>(command));
    request_->store(mb::kFullOffset, 1);
    return true;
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
    if (!sendU32(mb::IpcPolicyBegin, static_cast<std::uint32_t>(buffer.size()))) return false;
    for (std::size_t at = 0; at < buffer.size(); at += chunk) {
        if (!send(mb::IpcPolicyChunk, buffer.subspan(at, std::min(chunk, buffer.size() - at)))) return false;
    }
    return send(closing);
}

std::optional<MailboxPeer::Reply> MailboxPeer::receive(int tries) {
    if (tries < 0) tries = tries_;
    for (int i = 0; reply_->load(mb::kFullOffset) != 1; ++i) {
        if (i >= tries) return std::nullopt;
        std::this_thread::sleep_for(poll_);
    }
    Reply r;
    r.command = static_cast<std::int32_t>(reply_->load(mb::kCommandOffset));
    std::size_t n = std::min<std::size_t>(reply_->load(mb::kLengthOffset), mb::kPayloadSize);
    r.payload.assign(reply_->data(), reply_->data() + n);
    reply_->store(mb::kFullOffset, 0);
    return r;
}

std::optional<MailboxPeer::Reply> MailboxPeer::exchange(std::int32_t command, std::span<const std::uint8_t> payload) {
    if (!send(command, payload)) return std::nullopt;
    return receive();
}

std::uint32_t MailboxPeer::port() const { return port_->load(0); }

}  // namespace corvan::sim
