// The service's side of the mailbox: one thread that reads the client's
// requests from the request block, runs them in order and writes at most one
// reply per request to the reply block.
//
// The engine and the policy database are reached through hooks. A hook left
// empty makes its command answer its failure reply (or change nothing where
// the command has no failure reply). Hooks of the policy commands raise
// std::runtime_error with a "Z_ERR ..." text on failure; the text becomes the
// failure reply.
//
// A start drops what an earlier run left in the blocks (a request, whole or
// half placed, and a reply nobody took); later, a reply nobody takes within
// kReplyWait is dropped when the next one is written (one log line). A client that sends its session
// information while holding the instance's session lock is watched: when
// the lock comes free without a logout (the client died), its policies go
// as at a logout (hosts file restored, engine restarted) and one line is
// logged.
//
// The sections are files every member may write: the thread looks at them
// every quarter second and at once when a fault inside one was caught
// (platform::SharedSection), and makes anew one that somebody cut, grew,
// removed or replaced, with one line saying what it found (hooks.notice).
// The others' requests go on being served.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/named_lock.h"
#include "platform/shared_section.h"
#include "service/mailbox/ipc_block.h"

namespace corvan::service::mailbox {

// The sections of the mailbox (request, reply, port and the client-updater
// block), made by the service in that order so that nobody else can have made
// them (platform::SharedSection::create). `replaced` gets one line for each
// object found under a name and replaced; on failure `failure` names the
// object and why.
struct MailboxSections {
    std::unique_ptr<platform::SharedSection> request;
    std::unique_ptr<platform::SharedSection> reply;
    std::unique_ptr<platform::SharedSection> port;
    std::unique_ptr<platform::SharedSection> updater;

    static std::optional<MailboxSections> open(std::error_code& ec, std::vector<std::string>* replaced = nullptr,
                                               std::string* failure = nullptr);
    // Removes the names (a clean stop; mappings stay valid until dropped).
    static void unlinkAll();

    // Makes anew each section whose file somebody else cut, grew, removed
    // or replaced (platform::SharedSection::problem), dropping the old
    // mapping: only while nothing else uses the sections. One line for
    // each found (what it found, and "made anew" or why it could not be); a
    // section that cannot be made is tried again at the next call and not
    // said again while the reason stays the same.
    std::vector<std::string> mend();

private:
    std::array<std::string, 4> failed_;
};

struct MailboxHooks {
    // Engine.
    std::function<std::uint16_t()> port;                 // host order
    std::function<void(std::uint16_t)> setClientPort;    // host order
    std::function<void()> requestRestart;
    std::function<bool()> restartPending;
    std::function<EngineStatus()> status;
    std::function<void()> resetStatus;  // the thread's start zeroes words 8 and 12
    std::function<void(const std::string&)> log;         // engine log line
    // A line for the administrator (the host: its standard error), such as a
    // section made anew; without it the line goes to the engine log.
    std::function<void(const std::string&)> notice;
    // Policy database. Record spans exclude the length head.
    std::function<void(std::span<const std::uint8_t>)> addPolicies;  // 296-byte images
    std::function<void(std::span<const std::uint8_t>, const SessionInfo&)> addSimplePolicies;  // 288
    std::function<void(std::span<const std::uint8_t>, std::size_t count)> applyAdvancedPolicies;  // 212
    std::function<void(std::uint32_t owner)> deleteOwnerPolicies;
    std::function<void(std::span<const std::uint8_t>)> addWizardPolicies;    // 272
    std::function<void(std::span<const std::uint8_t>)> storeSystemPolicies;  // 272
    std::function<void()> clearSystemPolicies;
    std::function<std::vector<std::string>()> listPolicies;  // one line per policy, no keys
    // Host settings.
    std::function<void()> restoreHostsFile;
    std::function<bool(const std::string& path)> updateHosts;
    std::function<bool(const std::string& servers, const std::string& address, bool set)> setDnsServers;
    // Diagnostics: called on the command thread with each request's command
    // code and declared length before it runs. Never given the payload,
    // which may carry keys.
    std::function<void(std::int32_t command, std::int32_t length)> received;
};

// The text of IpcPolicyListReply: the lines joined by "\n" and a closing
// zero, at most `limit` bytes in all. Lines that do not fit are left out
// and counted in a last line "... N more".
std::string PolicyListText(const std::vector<std::string>& lines, std::size_t limit = kPayloadSize);

class CommandServer {
public:
    static constexpr std::uint32_t kMaxTransfer = 16u * 1024 * 1024;
    // A reply nobody took holds the next one up at most this long.
    static constexpr std::chrono::milliseconds kReplyWait{5000};

    CommandServer(MailboxSections& sections, MailboxHooks hooks);
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    void setPollInterval(std::chrono::milliseconds d) { poll_ = d; }
    void setEngineWait(std::chrono::milliseconds d) { engineWait_ = d; }
    // How long a reply waits for the one before it to be taken (then that
    // one is dropped).
    void setReplyWait(std::chrono::milliseconds d) { replyWait_ = d; }
    // How often a logged-in client's session lock is looked at.
    void setSessionCheckInterval(std::chrono::milliseconds d) { sessionCheck_ = d; }
    // How often the sections' files are looked at (a damaged mapping is
    // mended at once).
    void setSectionCheckInterval(std::chrono::milliseconds d) { sectionCheck_ = d; }

    void start();
    void stop();  // ends every wait of the thread and joins it
    // True once stop() was asked for (long handlers end their waits).
    bool stopRequested() const { return stop_.stop_requested(); }

    // Runs one request as the thread does (for the fuzz target and tests).
    void handle(std::int32_t command, std::span<const std::uint8_t> payload, std::stop_token st);

    // Copies, safe to take from any thread while the command thread runs.
    SessionInfo session() const {
        std::lock_guard<std::mutex> g(stateMutex_);
        return session_;
    }
    std::string rememberedAddress() const {
        std::lock_guard<std::mutex> g(stateMutex_);
        return dnsAddress_;
    }
    void publishPort();

    // True while a client that holds the session lock is logged in.
    bool watchingSession() const { return watching_.load(); }

private:
    void run(std::stop_token st);
    // After a session information: watch the client when it holds the
    // session lock (a client that holds none is not watched).
    void watchSession();
    // A watched client whose session lock is free has gone without a
    // logout: its policies go as at a logout.
    void checkSession();
    // Mends the sections somebody else cut, grew, removed or replaced (one
    // log line each).
    void checkSections();
    bool reply(std::int32_t command, std::span<const std::uint8_t> payload, std::stop_token st);
    bool replyText(std::int32_t command, const std::string& text, std::stop_token st);
    void dropTransfer();
    // Ends the open transfer and answers `ok` or `fail`: `body` sees the whole
    // buffer and returns an error text (empty on success); a missing or
    // incomplete transfer and an exception from a hook are failures too.
    void closeTransfer(std::int32_t ok, std::int32_t fail,
                       const std::function<std::string(std::span<const std::uint8_t>)>& body,
                       std::stop_token st);
    void closeBuffer(std::int32_t ok, std::int32_t fail, std::size_t recordSize, const char* lengthName,
                     const std::function<void(std::span<const std::uint8_t>)>& handler,
                     std::stop_token st);

    MailboxSections& sections_;
    MailboxHooks hooks_;
    std::chrono::milliseconds poll_{100};
    std::chrono::milliseconds engineWait_{30000};
    std::chrono::milliseconds replyWait_{kReplyWait};
    std::chrono::milliseconds sessionCheck_{500};
    std::chrono::milliseconds sectionCheck_{250};
    std::chrono::steady_clock::time_point lastSectionCheck_{};
    std::unique_ptr<platform::NamedLock> sessionLock_;
    std::atomic<bool> watching_{false};
    std::chrono::steady_clock::time_point lastSessionCheck_{};
    std::stop_source stop_;
    std::jthread thread_;

    std::optional<std::vector<std::uint8_t>> transfer_;
    std::size_t cursor_ = 0;
    std::uint32_t total_ = 0;
    // Written by the command thread only, under stateMutex_ for readers elsewhere.
    mutable std::mutex stateMutex_;
    SessionInfo session_;
    std::string dnsAddress_;
};

}  // namespace corvan::service::mailbox
