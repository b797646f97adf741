#include "client/core/session/auth_ports.h"

namespace corvan::client {

int ProcessMailbox::publishedEnginePort() {
    if (EnginePortBlock().view() == nullptr) return -1;
    return static_cast<int>(::corvan::client::publishedEnginePort());
}

bool ProcessMailbox::sendToService(std::uint32_t command, std::span<const std::uint8_t> payload, int tries) {
    return ::corvan::client::sendToService(static_cast<std::int32_t>(command), payload, tries);
}

bool ProcessMailbox::receiveFromService(std::uint32_t& command, std::vector<std::uint8_t>& payload, int tries) {
    ServiceExchange hold;
    command = 0;
    payload.clear();
    if (!::corvan::client::receiveFromService(ReplyBlock, tries)) return false;
    command = static_cast<std::uint32_t>(ReplyBlock.command);
    const auto length = static_cast<std::size_t>(ReplyBlock.length);
    payload.assign(ReplyBlock.payload, ReplyBlock.payload + std::min(length, sizeof ReplyBlock.payload));
    return true;
}

std::span<std::uint8_t> ProcessMailbox::updaterBlock() {
    SharedMemoryObject& block = UpdaterBlock();
    if (block.view() == nullptr || block.size() < kUpdaterBlockSize) return {};
    return {block.view(), kUpdaterBlockSize};
}

std::shared_ptr<void> ProcessMailbox::holdExchange() { return std::make_shared<ServiceExchange>(); }

}  // namespace corvan::client
