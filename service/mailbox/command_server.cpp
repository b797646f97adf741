#include "service/mailbox/command_server.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/instance.h"

namespace corvan::service::mailbox {
namespace {

std::uint32_t readU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

// Sleeps `d` unless a stop is asked for first; false when stopped.
bool pause(std::stop_token st, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!st.stop_requested()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(10)));
    }
    return false;
}

}  // namespace

std::string PolicyListText(const std::vector<std::string>& lines, std::size_t limit) {
    if (limit == 0) return {};
    // prefix[k]: the length of the first k lines joined.
    std::vector<std::size_t> prefix(lines.size() + 1, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) prefix[i + 1] = prefix[i] + (i ? 1 : 0) + lines[i].size();
    std::size_t keep = lines.size();
    std::string tail;
    if (prefix[keep] + 1 > limit) {
        // The most lines that leave room for the count of the others.
        for (keep = lines.size(); keep-- > 0;) {
            tail = "... " + std::to_string(lines.size() - keep) + " more";
            if (prefix[keep] + (keep ? 1 : 0) + tail.size() + 1 <= limit) break;
        }
        if (keep == static_cast<std::size_t>(-1)) return {};
    }
    std::string text;
    text.reserve(prefix[keep] + tail.size() + 1);
    for (std::size_t i = 0; i < keep; ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    if (!tail.empty()) text += (keep ? "\n" : "") + tail;
    return text;
}

namespace {

// The sections in the order they are made.
struct SectionSpec {
    std::unique_ptr<platform::SharedSection> MailboxSections::*member;
    const char* name;
    std::size_t size;
};
constexpr SectionSpec kSections[] = {
    {&MailboxSections::request, kRequestSection, sizeof(IpcBlock)},
    {&MailboxSections::reply, kReplySection, sizeof(IpcBlock)},
    {&MailboxSections::port, kPortSection, kPortSectionSize},
    {&MailboxSections::updater, kUpdaterSection, kUpdaterSectionSize},
};

}  // namespace

std::optional<MailboxSections> MailboxSections::open(std::error_code& ec, std::vector<std::string>* replaced,
                                                     std::string* failure) {
    MailboxSections s;
    for (const SectionSpec& spec : kSections) {
        std::string note;
        auto& section = s.*spec.member;
        section = platform::SharedSection::create(spec.name, spec.size, ec, note);
        if (!section) {
            if (failure) *failure = note;
            return std::nullopt;
        }
        if (!note.empty() && replaced) replaced->push_back(note);
    }
    return s;
}

std::vector<std::string> MailboxSections::mend() {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
        const SectionSpec& spec = kSections[i];
        auto& section = this->*spec.member;
        const std::string problem = section->problem();
        if (problem.empty()) {
            failed_[i].clear();
            continue;
        }
        std::error_code ec;
        std::string note;
        auto fresh = platform::SharedSection::create(spec.name, spec.size, ec, note);
        if (!fresh) {
            // Said once, tried again at every look until it works.
            if (failed_[i] != note) lines.push_back(problem + ": cannot make it anew: " + note);
            failed_[i] = note;
            continue;
        }
        failed_[i].clear();
        lines.push_back(problem + ": made anew" + (note.empty() ? "" : " (" + note + ")"));
        section = std::move(fresh);
    }
    return lines;
}

void MailboxSections::unlinkAll() {
    std::error_code ec;
    for (const char* n : {kRequestSection, kReplySection, kPortSection, kUpdaterSection})
        platform::SharedSection::unlink(n, ec);
}

CommandServer::CommandServer(MailboxSections& sections, MailboxHooks hooks)
    : sections_(sections), hooks_(std::move(hooks)) {}

CommandServer::~CommandServer() {
    stop();
    dropTransfer();
    explicit_bzero(&session_, sizeof(session_));
}

void CommandServer::start() {
    publishPort();
    if (hooks_.resetStatus) hooks_.resetStatus();
    transfer_.reset();
    watching_ = false;
    // A request left from before this start (whole or half placed) is
    // dropped, and so is a reply nobody took: the first reply of this start
    // must not wait behind it.
    for (const auto* block : {sections_.request.get(), sections_.reply.get()}) {
        block->store(kFullOffset, 0);
        block->store(kCommandOffset, 0);
        block->store(kLengthOffset, 0);
    }
    // The stop source is set before the thread starts and never replaced
    // while it runs, so stopRequested() may read it from the handlers.
    stop_ = std::stop_source();
    thread_ = std::jthread([this, st = stop_.get_token()](std::stop_token) { run(st); });
}

void CommandServer::stop() {
    if (thread_.joinable()) {
        stop_.request_stop();
        thread_.join();
    }
}

void CommandServer::publishPort() {
    if (hooks_.port) sections_.port->store(0, hooks_.port());
}

void CommandServer::checkSections() {
    const auto now = std::chrono::steady_clock::now();
    const bool damaged = std::any_of(std::begin(kSections), std::end(kSections),
                                     [this](const SectionSpec& spec) { return (sections_.*spec.member)->damaged(); });
    if (!damaged && now - lastSectionCheck_ < sectionCheck_) return;
    lastSectionCheck_ = now;
    const std::vector<std::string> lines = sections_.mend();
    if (lines.empty()) return;
    for (const std::string& line : lines) {
        if (hooks_.notice) {
            hooks_.notice(line);
        } else if (hooks_.log) {
            hooks_.log("\nMailbox: " + line);
        }
    }
    publishPort();
}

void CommandServer::run(std::stop_token st) {
    std::vector<std::uint8_t> payload;
    payload.reserve(kPayloadSize);
    while (!st.stop_requested()) {
        checkSections();
        publishPort();
        if (sections_.request->load(kFullOffset) != 1) {
            checkSession();
            pause(st, poll_);
            continue;
        }
        publishPort();
        const auto& req = *sections_.request;
        std::int32_t command = static_cast<std::int32_t>(req.load(kCommandOffset));
        std::int32_t length = static_cast<std::int32_t>(req.load(kLengthOffset));
        std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, kPayloadSize));
        payload.assign(req.data(), req.data() + n);
        // Chunks may carry key material: it stays in the section no longer than needed.
        if (command == IpcPolicyChunk || command == IpcSessionInfo) explicit_bzero(req.data(), n);
        try {
            if (hooks_.received) hooks_.received(command, length);
            handle(command, payload, st);
        } catch (const std::exception& e) {
            if (hooks_.log) hooks_.log(std::string("\nMailbox command ") + std::to_string(command) + ": " + e.what());
        }
        wipe(payload);
        req.store(kFullOffset, 0);
    }
}

void CommandServer::watchSession() {
    watching_ = false;
    if (!sessionLock_) {
        std::error_code ec;
        sessionLock_ = platform::NamedLock::open(kSessionLockName, ec, platform::machineLockDir());
        if (!sessionLock_) return;
    }
    // Free: the client holds no session lock, so its going cannot be seen.
    if (sessionLock_->lock(0) == platform::LockResult::Acquired) {
        sessionLock_->unlock();
        return;
    }
    watching_ = true;
    lastSessionCheck_ = std::chrono::steady_clock::now();
}

void CommandServer::checkSession() {
    if (!watching_ || !sessionLock_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSessionCheck_ < sessionCheck_) return;
    lastSessionCheck_ = now;
    if (sessionLock_->lock(0) != platform::LockResult::Acquired) return;
    sessionLock_->unlock();
    watching_ = false;
    std::uint32_t owner;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        owner = session_.ownerId;
    }
    if (hooks_.log)
        hooks_.log("\nClient of user " + std::to_string(owner) + " gone without logout: its policies deleted");
    if (hooks_.restoreHostsFile) hooks_.restoreHostsFile();
    if (hooks_.requestRestart) hooks_.requestRestart();
}

bool CommandServer::reply(std::int32_t command, std::span<const std::uint8_t> payload, std::stop_token st) {
    publishPort();
    const auto& out = *sections_.reply;
    // Anyone of the lock group can set the flag and never take the reply:
    // past the limit the reply still there is dropped, so one write holds
    // the others up no longer than that.
    const auto until = std::chrono::steady_clock::now() + replyWait_;
    while (out.load(kFullOffset) == 1) {
        if (std::chrono::steady_clock::now() >= until) {
            if (hooks_.log)
                hooks_.log("\nMailbox: reply " + std::to_string(static_cast<std::int32_t>(out.load(kCommandOffset))) +
                           " not taken within " + std::to_string(replyWait_.count()) + " ms: dropped");
            break;
        }
        if (!pause(st, poll_)) return false;
    }
    std::size_t n = std::min(payload.size(), kPayloadSize);
    if (n) std::memcpy(out.data(), payload.data(), n);
    out.store(kLengthOffset, static_cast<std::uint32_t>(n));
    out.store(kCommandOffset, static_cast<std::uint32_t>(command));
    out.store(kFullOffset, 1);
    return true;
}

bool CommandServer::replyText(std::int32_t command, const std::string& text, std::stop_token st) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.c_str());
    return reply(command, std::span<const std::uint8_t>(p, text.size() + 1), st);
}

void CommandServer::dropTransfer() {
    if (transfer_) wipe(*transfer_);
    transfer_.reset();
    cursor_ = 0;
    total_ = 0;
}

void CommandServer::closeTransfer(std::int32_t ok, std::int32_t fail,
                                  const std::function<std::string(std::span<const std::uint8_t>)>& body,
                                  std::stop_token st) {
    std::string error;
    if (!transfer_) {
        error = "Z_ERR polPtr is Null";
    } else if (cursor_ != total_) {
        error = "Z_ERR incomplete transfer";
    } else {
        try {
            error = body(std::span<const std::uint8_t>(transfer_->data(), total_));
        } catch (const std::runtime_error& e) {
            error = e.what();
        } catch (...) {
            error = "...";
        }
    }
    dropTransfer();
    if (error.empty()) {
        reply(ok, {}, st);
    } else {
        replyText(fail, error, st);
    }
}

void CommandServer::closeBuffer(std::int32_t ok, std::int32_t fail, std::size_t recordSize,
                                const char* lengthName,
                                const std::function<void(std::span<const std::uint8_t>)>& handler,
                                std::stop_token st) {
    closeTransfer(ok, fail, [&](std::span<const std::uint8_t> all) -> std::string {
        std::uint32_t len = all.size() >= 4 ? readU32(all.data()) : 0;
        if (len < 4 || (len - 4) % recordSize != 0 || len > all.size()) {
            char text[128];
            std::snprintf(text, sizeof text, "\nZ_ERR BAD %s = %d , %d ", lengthName, static_cast<int>(len),
                          static_cast<int>(recordSize));
            if (hooks_.log) hooks_.log(text);
            return text;
        }
        if (!handler) return "Z_ERR policy database not available";
        handler(all.subspan(4, len - 4));
        return {};
    }, st);
}

void CommandServer::handle(std::int32_t command, std::span<const std::uint8_t> payload, std::stop_token st) {
    auto log = [this](const std::string& line) {
        if (hooks_.log) hooks_.log(line);
    };
    switch (command) {
    case IpcPing:
        reply(IpcPingReply, {}, st);
        return;
    case IpcPolicyBegin: {
        if (payload.size() < 4) return;
        std::uint32_t total = readU32(payload.data());
        dropTransfer();
        if (total == 0xFFFFFFFFu) {
            if (hooks_.clearSystemPolicies) hooks_.clearSystemPolicies();
        } else if (total > kMaxTransfer) {
            log("\nMailbox: transfer of " + std::to_string(total) + " bytes refused");
        } else {
            transfer_.emplace(total);
            total_ = total;
        }
        return;
    }
    case IpcPolicyChunk:
    case IpcSessionInfo: {
        if (!transfer_) {
            if (command == IpcSessionInfo) replyText(IpcPoliciesFailed, "Z_ERR polPtr is Null", st);
            return;
        }
        if (payload.size() > total_ - cursor_) {
            log("\nMailbox: chunk beyond the announced transfer refused");
            dropTransfer();
            return;
        }
        if (!payload.empty()) std::memcpy(transfer_->data() + cursor_, payload.data(), payload.size());
        cursor_ += payload.size();
        if (command == IpcPolicyChunk) return;
        if (cursor_ >= kSessionHeadSize) {
            std::uint32_t aliasBytes = readU32(transfer_->data() + 12);
            if (aliasBytes <= kAliasAreaSize && kSessionHeadSize + aliasBytes <= cursor_) {
                SessionInfo s;
                s.localAddress = readU32(transfer_->data());
                s.serverAddress = readU32(transfer_->data() + 4);
                s.ownerId = readU32(transfer_->data() + 8);
                s.aliasBytes = aliasBytes;
                std::memcpy(s.aliases, transfer_->data() + kSessionHeadSize, aliasBytes);
                {
                    std::lock_guard<std::mutex> g(stateMutex_);
                    session_ = s;
                }
                watchSession();
            } else {
                log("\nMailbox: session info with a bad alias length refused");
            }
        } else {
            log("\nMailbox: short session info refused");
        }
        dropTransfer();
        return;
    }
    case IpcPolicyBufferFull:
        closeBuffer(IpcPoliciesAdded, IpcPoliciesFailed, 296, "PoliciesBufLen", hooks_.addPolicies, st);
        return;
    case IpcApplySimplePolicies: {
        std::function<void(std::span<const std::uint8_t>)> h;
        if (hooks_.addSimplePolicies) h = [this](std::span<const std::uint8_t> r) { hooks_.addSimplePolicies(r, session_); };
        closeBuffer(IpcPoliciesAdded, IpcPoliciesFailed, 288, "SimplePoliciesBufLen", h, st);
        return;
    }
    case IpcWizardPolicies:
        closeBuffer(IpcWizardPoliciesAdded, IpcWizardPoliciesFailed, 272, "WizardPoliciesBufLen",
                    hooks_.addWizardPolicies, st);
        return;
    case IpcSystemPolicies:
        closeBuffer(IpcSystemPoliciesStored, IpcSystemPoliciesFailed, 272, "SystemPoliciesBufLen",
                    hooks_.storeSystemPolicies, st);
        return;
    case IpcAdvancedPolicies:
        closeTransfer(IpcAdvancedPoliciesAdded, IpcAdvancedPoliciesFailed,
                      [&](std::span<const std::uint8_t> all) -> std::string {
                          std::size_t count = all.size() / 212;
                          log("\nNumber of advance policy [" + std::to_string(count) + "]");
                          if (!hooks_.applyAdvancedPolicies) return "Z_ERR policy database not available";
                          hooks_.applyAdvancedPolicies(all.first(count * 212), count);
                          return {};
                      },
                      st);
        return;
    case IpcUserLogout:
        watching_ = false;
        if (hooks_.restoreHostsFile) hooks_.restoreHostsFile();
        if (hooks_.requestRestart) hooks_.requestRestart();
        reply(IpcUserLogoutReply, {}, st);
        return;
    case IpcDnsHosts: {
        auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
        std::string path(payload.begin(), end);
        if (hooks_.restoreHostsFile) hooks_.restoreHostsFile();
        bool ok = end != payload.end() && !path.empty() && hooks_.updateHosts && hooks_.updateHosts(path);
        reply(ok ? IpcDnsHostsUpdated : IpcDnsHostsNotUpdated, {}, st);
        return;
    }
    case IpcDeleteOwnerPolicies: {
        if (payload.size() < 4) return;
        std::uint32_t owner = readU32(payload.data());
        if (hooks_.restoreHostsFile) hooks_.restoreHostsFile();
        log("\nDelete Policies for " + std::to_string(static_cast<int>(owner)));
        if (hooks_.deleteOwnerPolicies) hooks_.deleteOwnerPolicies(owner);
        reply(IpcOwnerPoliciesDeleted, {}, st);
        return;
    }
    case IpcStatusQuery: {
        EngineStatus status{};
        if (hooks_.status) status = hooks_.status();
        reply(IpcStatusReply, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&status), sizeof status), st);
        return;
    }
    case IpcPolicyListQuery: {
        const std::string text = PolicyListText(hooks_.listPolicies ? hooks_.listPolicies() : std::vector<std::string>{});
        reply(IpcPolicyListReply,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1), st);
        return;
    }
    case IpcSetUdpPort: {
        if (payload.size() < 2) return;
        std::uint16_t port;
        std::memcpy(&port, payload.data(), 2);
        if (hooks_.setClientPort) hooks_.setClientPort(port);
        sections_.port->store(0, port);
        if (hooks_.requestRestart) hooks_.requestRestart();
        return;
    }
    case IpcEngineReady: {
        if (hooks_.restoreHostsFile) hooks_.restoreHostsFile();
        if (!hooks_.requestRestart || !hooks_.restartPending) {
            log("\nEngine ready: no engine to restart");
            return;
        }
        hooks_.requestRestart();
        auto until = std::chrono::steady_clock::now() + engineWait_;
        while (hooks_.restartPending()) {
            if (std::chrono::steady_clock::now() >= until) {
                log("\nEngine ready: the engine did not restart in time");
                return;
            }
            if (!pause(st, std::chrono::milliseconds(30))) return;
        }
        reply(IpcEngineReadyReply, {}, st);
        return;
    }
    case IpcSetDnsServers: {
        auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
        std::string text(payload.begin(), end);
        bool ok = false;
        if (end != payload.end() && !text.empty() && text.size() < 260) {
            auto comma = text.find(',');
            std::string address = text.substr(0, comma);
            std::string servers = comma == std::string::npos ? std::string() : text.substr(comma + 1);
            in_addr a{};
            if (inet_pton(AF_INET, address.c_str(), &a) == 1) {
                {
                    std::lock_guard<std::mutex> g(stateMutex_);
                    dnsAddress_ = address;
                }
                ok = hooks_.setDnsServers && hooks_.setDnsServers(servers, address, true);
            }
        }
        reply(ok ? IpcDnsServersSet : IpcDnsServersNotSet, {}, st);
        return;
    }
    case IpcResetDnsServers: {
        bool ok = hooks_.setDnsServers && hooks_.setDnsServers("0", dnsAddress_, false);
        reply(ok ? IpcDnsServersReset : IpcDnsServersNotReset, {}, st);
        return;
    }
    default:
        return;
    }
}

}  // namespace corvan::service::mailbox
