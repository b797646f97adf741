#include "client/core/session/module_policy_worker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "client/core/log/ser_logger.h"
#include "client/core/net/service_mailbox.h"
#include "common/ipc_block.h"
#include "policy/module_policy_manager.h"

namespace corvan::client {
namespace mb = common::mailbox;

namespace {

// Wipes the transfer buffer however the transfer ends.
struct WipeOnExit {
    std::vector<std::uint8_t>& buffer;
    ~WipeOnExit() {
        if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
        buffer.clear();
        buffer.shrink_to_fit();
    }
};

}  // namespace

ModulePolicyWorker::ModulePolicyWorker(LoginSource login, LogLine log)
    : login_(std::move(login)), log_(std::move(log)), tries_(kServiceTries) {
    if (!log_) {
        log_ = [](const std::string& line) { log::writeLog("GClient", line, log::kPolic); };
    }
}

ModulePolicyWorker::~ModulePolicyWorker() = default;

bool ModulePolicyWorker::readList(std::uint16_t list, std::vector<policy::PolicyPublicStruct>& records,
                                  const char* what) {
    policy::ModulePolicyManager manager(login_ ? login_() : nullptr);
    if (!manager.loadList(list)) return false;
    records = list == policy::ModulePolicyManager::kServerList ? manager.getServerPolicies()
                                                                : manager.getUserPolicies();
    log_(std::string("Reading ") + what + " module policies ... Done.[Count:" + std::to_string(records.size()) +
         "]");
    return true;
}

bool ModulePolicyWorker::readServerModulePolicies(std::vector<policy::PolicyPublicStruct>& records) {
    return readList(policy::ModulePolicyManager::kServerList, records, "server");
}

bool ModulePolicyWorker::readUserModulePolicies(std::vector<policy::PolicyPublicStruct>& records) {
    return readList(policy::ModulePolicyManager::kUserList, records, "user");
}

void ModulePolicyWorker::copyRecords(const std::vector<policy::PolicyPublicStruct>& records,
                                     std::vector<std::uint8_t>& buffer, std::size_t offset) {
    constexpr std::size_t kSize = sizeof(policy::PolicyPublicStruct);
    if (offset > buffer.size() || records.size() > (buffer.size() - offset) / kSize)
        throw std::out_of_range("policy records do not fit the transfer buffer");
    for (std::size_t i = 0; i < records.size(); ++i) std::memcpy(buffer.data() + offset + kSize * i, &records[i], kSize);
}

void ModulePolicyWorker::sendPolicies(std::uint32_t total, std::vector<std::uint8_t> buffer, std::int32_t closing,
                                      std::int32_t failure) {
    WipeOnExit wipe{buffer};
    const std::int32_t success = successReplyOf(closing);
    if (total > buffer.size()) throw std::invalid_argument("transfer total beyond its buffer");
    if (success == 0 || success == failure) throw std::invalid_argument("closing command without a success reply");

    ServiceExchange hold;
    if (!sendToService(mb::IpcPolicyBegin, sizeof total, &total, tries_))
        throw ServiceNotResponding(kTransferFailedText);
    for (std::size_t offset = 0; offset < total; offset += kChunkSize) {
        std::size_t n = std::min<std::size_t>(total - offset, kChunkSize);
        if (!sendToService(mb::IpcPolicyChunk, static_cast<std::uint32_t>(n), buffer.data() + offset, tries_))
            throw ServiceNotResponding(kTransferFailedText);
    }
    if (!sendToService(closing, 0, nullptr, tries_)) throw ServiceNotResponding(kTransferFailedText);
    if (!receiveFromService(ReplyBlock, tries_) || ReplyBlock.command != success)
        throw ServiceNotResponding(kTransferFailedText);
}

void ModulePolicyWorker::waitServiceReady() {
    ServiceExchange hold;
    if (!sendToService(mb::IpcEngineReady, 0, nullptr, tries_)) throw ServiceNotResponding(kEngineNotReadyText);
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
        if (receiveFromService(ReplyBlock, tries_) && ReplyBlock.command == mb::IpcEngineReadyReply) return;
    }
    throw ServiceNotResponding(kEngineNotReadyText);
}

}  // namespace corvan::client
