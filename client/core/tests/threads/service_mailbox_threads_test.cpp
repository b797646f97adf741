// The client's mailbox exchanges and the policy transfer, against the
// service's command thread running in this process and against a small
// recording stand-in that plays the service where a test needs replies the
// real one never writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "client/core/session/module_policy_worker.h"
#include "platform/sqlite_registry.h"
#include "policy/policy_public_struct.h"
#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"
#include "service/mailbox/engine_hooks.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

namespace mb = common::mailbox;
namespace smb = service::mailbox;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRecord = sizeof(policy::PolicyPublicStruct);

// A u32 total (the buffer's own length) and `count` records of varied bytes.
Bytes recordBuffer(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<policy::PolicyPublicStruct> records(count);
    for (auto& r : records) {
        auto* p = reinterpret_cast<std::uint8_t*>(&r);
        for (std::size_t i = 0; i < kRecord; ++i) p[i] = static_cast<std::uint8_t>(rng());
    }
    std::uint32_t total = static_cast<std::uint32_t>(4 + kRecord * count);
    Bytes buffer(total);
    std::memcpy(buffer.data(), &total, 4);
    ModulePolicyWorker::copyRecords(records, buffer, 4);
    return buffer;
}

Bytes patternBuffer(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

ModulePolicyWorker quietWorker() {
    return ModulePolicyWorker([] { return nullptr; }, [](const std::string&) {});
}

class MailboxThreads : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<testing::PrivateInstance>("corvan-mbth");
        setServicePollInterval(1ms);
        std::error_code ec;
        auto sections = smb::MailboxSections::open(ec);
        ASSERT_TRUE(sections) << ec.message();
        sections_ = std::make_unique<smb::MailboxSections>(std::move(*sections));
    }
    void TearDown() override {
        server_.reset();
        setServicePollInterval(100ms);
        sections_.reset();
        smb::MailboxSections::unlinkAll();
        std::error_code ec;
        platform::SharedSection::unlink(kUpdaterSection, ec);
        instance_.reset();
    }

    // The service's command thread with the given hooks.
    void startServer(smb::MailboxHooks hooks) {
        server_ = std::make_unique<smb::CommandServer>(*sections_, std::move(hooks));
        server_->setPollInterval(1ms);
        server_->start();
    }

    std::unique_ptr<testing::PrivateInstance> instance_;
    std::unique_ptr<smb::MailboxSections> sections_;
    std::unique_ptr<smb::CommandServer> server_;
};

// Plays the service: takes requests in order and records them; `answer`
// gives the replies to write for a request (each written once the client
// has taken the one before). Stops taking requests after `takeAtMost`.
class RecordingService {
public:
    struct Request {
        std::int32_t command;
        Bytes payload;
    };
    using Answer = std::function<std::vector<std::int32_t>(std::int32_t command)>;

    RecordingService(smb::MailboxSections& s, Answer answer, std::size_t takeAtMost = SIZE_MAX)
        : s_(s), answer_(std::move(answer)), takeAtMost_(takeAtMost) {
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~RecordingService() { thread_.request_stop(); }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

private:
    void run(std::stop_token st) {
        auto& in = *s_.request;
        auto& out = *s_.reply;
        std::size_t taken = 0;
        while (!st.stop_requested()) {
            if (taken >= takeAtMost_ || in.load(mb::kFullOffset) != 1) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            Request r;
            r.command = static_cast<std::int32_t>(in.load(mb::kCommandOffset));
            std::uint32_t n = in.load(mb::kLengthOffset);
            r.payload.assign(in.data(), in.data() + n);
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(r);
            }
            ++taken;
            std::vector<std::int32_t> replies = answer_ ? answer_(r.command) : std::vector<std::int32_t>{};
            in.store(mb::kFullOffset, 0);
            for (std::int32_t code : replies) {
                while (out.load(mb::kFullOffset) == 1) {
                    if (st.stop_requested()) return;
                    std::this_thread::sleep_for(200us);
                }
                out.store(mb::kLengthOffset, 0);
                out.store(mb::kCommandOffset, static_cast<std::uint32_t>(code));
                out.store(mb::kFullOffset, 1);
            }
        }
    }

    smb::MailboxSections& s_;
    Answer answer_;
    std::size_t takeAtMost_;
    std::mutex m_;
    std::vector<Request> requests_;
    std::jthread thread_;
};

TEST_F(MailboxThreads, TransferIsSplitIntoChunksOfAtMost102400Bytes) {
    struct Case {
        const char* what;
        std::size_t total;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {"empty", 0, {}},
        {"one byte", 1, {1}},
        {"one full chunk", 102400, {102400}},
        {"one byte more", 102401, {102400, 1}},
        {"376 records", 4 + 272 * 376, {102276}},
        {"377 records", 4 + 272 * 377, {102400, 148}},
        {"three and a bit", 3 * 102400 + 7, {102400, 102400, 102400, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingService service(*sections_, [](std::int32_t command) {
            return command == mb::IpcWizardPolicies ? std::vector<std::int32_t>{mb::IpcWizardPoliciesAdded}
                                                    : std::vector<std::int32_t>{};
        });
        Bytes buffer = patternBuffer(c.total);
        auto worker = quietWorker();
        ASSERT_NO_THROW(worker.sendPolicies(static_cast<std::uint32_t>(c.total), buffer, mb::IpcWizardPolicies,
                                            mb::IpcWizardPoliciesFailed));
        auto requests = service.requests();
        ASSERT_EQ(requests.size(), c.chunks.size() + 2);
        EXPECT_EQ(requests.front().command, mb::IpcPolicyBegin);
        std::uint32_t announced = 0;
        ASSERT_EQ(requests.front().payload.size(), 4u);
        std::memcpy(&announced, requests.front().payload.data(), 4);
        EXPECT_EQ(announced, c.total);
        Bytes assembled;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(requests[i + 1].command, mb::IpcPolicyChunk);
            EXPECT_EQ(requests[i + 1].payload.size(), c.chunks[i]);
            assembled.insert(assembled.end(), requests[i + 1].payload.begin(), requests[i + 1].payload.end());
        }
        EXPECT_TRUE(assembled == buffer);
        EXPECT_EQ(requests.back().command, mb::IpcWizardPolicies);
        EXPECT_TRUE(requests.back().payload.empty());
    }
}

TEST_F(MailboxThreads, ServiceAssemblesTheSameRecords) {
    std::mutex m;
    Bytes wizard, system;
    smb::MailboxHooks hooks;
    hooks.addWizardPolicies = [&](std::span<const std::uint8_t> r) {
        std::lock_guard<std::mutex> g(m);
        wizard.assign(r.begin(), r.end());
    };
    hooks.storeSystemPolicies = [&](std::span<const std::uint8_t> r) {
        std::lock_guard<std::mutex> g(m);
        system.assign(r.begin(), r.end());
    };
    startServer(hooks);
    auto worker = quietWorker();
    struct Case {
        std::size_t records;
        std::int32_t closing, failure;
        Bytes* seen;
    } cases[] = {
        {376, mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, &wizard},
        {377, mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, &wizard},
        {1, mb::IpcSystemPolicies, mb::IpcSystemPoliciesFailed, &system},
        {800, mb::IpcSystemPolicies, mb::IpcSystemPoliciesFailed, &system},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records closed by " + std::to_string(c.closing));
        Bytes buffer = recordBuffer(c.records, static_cast<unsigned>(c.records));
        ASSERT_NO_THROW(worker.sendPolicies(static_cast<std::uint32_t>(buffer.size()), buffer, c.closing, c.failure));
        std::lock_guard<std::mutex> g(m);
        // The hook gets the records behind the length head, byte for byte.
        EXPECT_TRUE(*c.seen == Bytes(buffer.begin() + 4, buffer.end()));
        EXPECT_EQ(ReplyBlock.command, successReplyOf(c.closing));
    }
}

TEST_F(MailboxThreads, RefusedTransfersRaiseServiceNotResponding) {
    smb::MailboxHooks hooks;
    hooks.addWizardPolicies = [](std::span<const std::uint8_t>) { throw std::runtime_error("Z_ERR refused"); };
    startServer(hooks);
    auto worker = quietWorker();
    struct Case {
        const char* what;
        Bytes buffer;
    } cases[] = {
        // The handler raises: the service answers 1013.
        {"refused records", recordBuffer(3, 1)},
        // Begin with 0, no chunk, the closing command: a bad length, 1013.
        {"total of 0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            worker.sendPolicies(static_cast<std::uint32_t>(c.buffer.size()), c.buffer, mb::IpcWizardPolicies,
                                mb::IpcWizardPoliciesFailed);
            ADD_FAILURE() << "no error raised";
        } catch (const ServiceNotResponding& e) {
            EXPECT_STREQ(e.what(), "Service not responding.");
        }
        // The service did answer, with its failure reply.
        EXPECT_EQ(ReplyBlock.command, mb::IpcWizardPoliciesFailed);
    }
    // The mailbox is in step afterwards.
    auto pong = exchangeWithService(mb::IpcPing);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->command, mb::IpcPingReply);
}

TEST_F(MailboxThreads, OnlyTheClosingCommandsOwnSuccessReplyCounts) {
    struct Case {
        std::int32_t closing, failure;
        std::vector<std::int32_t> replies;  // to the closing command
        bool success;
    } cases[] = {
        {mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, {mb::IpcWizardPoliciesAdded}, true},
        {mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, {mb::IpcWizardPoliciesFailed}, false},
        {mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, {mb::IpcEngineReadyReply}, false},
        {mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, {mb::IpcSystemPoliciesStored}, false},
        {mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed, {}, false},
        {mb::IpcSystemPolicies, mb::IpcSystemPoliciesFailed, {mb::IpcSystemPoliciesStored}, true},
        {mb::IpcSystemPolicies, mb::IpcSystemPoliciesFailed, {mb::IpcWizardPoliciesAdded}, false},
        {mb::IpcAdvancedPolicies, mb::IpcAdvancedPoliciesFailed, {mb::IpcAdvancedPoliciesAdded}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.closing) + " answered " +
                     (c.replies.empty() ? std::string("nothing") : std::to_string(c.replies[0])));
        RecordingService service(*sections_, [&c](std::int32_t command) {
            return command == c.closing ? c.replies : std::vector<std::int32_t>{};
        });
        auto worker = quietWorker();
        worker.setTries(c.replies.empty() ? 200 : 5000);
        Bytes buffer = recordBuffer(2, 3);
        bool ok = true;
        try {
            worker.sendPolicies(static_cast<std::uint32_t>(buffer.size()), buffer, c.closing, c.failure);
        } catch (const ServiceNotResponding& e) {
            ok = false;
            EXPECT_STREQ(e.what(), "Service not responding.");
        }
        EXPECT_EQ(ok, c.success);
        EXPECT_EQ(service.requests().size(), 3u);
    }
}

TEST_F(MailboxThreads, RequestThatCannotBePlacedStopsTheTransferAtOnce) {
    // The stand-in takes the begin command and then no more.
    RecordingService service(*sections_, nullptr, 1);
    auto worker = quietWorker();
    worker.setTries(20);
    Bytes buffer = patternBuffer(102400 * 3);
    EXPECT_THROW(worker.sendPolicies(static_cast<std::uint32_t>(buffer.size()), buffer, mb::IpcWizardPolicies,
                                     mb::IpcWizardPoliciesFailed),
                 ServiceNotResponding);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, mb::IpcPolicyBegin);
    // The first chunk still waits, unread; nothing after it was written.
    EXPECT_EQ(sections_->request->load(mb::kCommandOffset), static_cast<std::uint32_t>(mb::IpcPolicyChunk));
    EXPECT_EQ(sections_->request->load(mb::kLengthOffset), 102400u);
}

TEST_F(MailboxThreads, EngineReadyCountsFiveReplies) {
    struct Case {
        int otherRepliesFirst;
        bool ready;
    } cases[] = {{0, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.otherRepliesFirst);
        RecordingService service(*sections_, [&c](std::int32_t command) {
            std::vector<std::int32_t> replies;
            if (command != mb::IpcEngineReady) return replies;
            // Replies that are not the ready reply, each taken as a failed attempt.
            for (int i = 0; i < c.otherRepliesFirst; ++i) replies.push_back(mb::IpcPingReply);
            replies.push_back(mb::IpcEngineReadyReply);
            return replies;
        });
        auto worker = quietWorker();
        worker.setTries(2000);
        if (c.ready) {
            EXPECT_NO_THROW(worker.waitServiceReady());
        } else {
            try {
                worker.waitServiceReady();
                ADD_FAILURE() << "no error raised";
            } catch (const ServiceNotResponding& e) {
                EXPECT_STREQ(e.what(), "Service not responding");
            }
        }
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests()[0].command, mb::IpcEngineReady);
        // Drop what the stand-in may still hold before the next case.
        sections_->reply->store(mb::kFullOffset, 0);
    }
}

TEST_F(MailboxThreads, EngineReadyAgainstARealEngine) {
    testing::TempFolder dir("corvan-mbth-engine");
    platform::MemoryRegistry registry;
    service::EngineTimings timings;
    timings.logSettle = 0ms;
    timings.readyPoll = 1ms;
    timings.drainAfterUnhook = 5ms;
    timings.pauseAfterClear = 5ms;
    timings.tick = 20ms;
    timings.logPoll = 50ms;
    service::Engine engine(registry, dir.path(), {}, timings);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    smb::MailboxHooks hooks;
    smb::bindEngine(hooks, engine);
    startServer(hooks);

    auto worker = quietWorker();
    worker.setTries(10000);
    std::uint64_t generation = engine.generation();
    EXPECT_NO_THROW(worker.waitServiceReady());
    // Answered only once a fresh engine runs.
    EXPECT_GT(engine.generation(), generation);
    EXPECT_FALSE(engine.restartPending());

    server_.reset();
    EXPECT_TRUE(engine.stop(10s));
}

// The engine restart is held until the test lets it go.
struct HeldRestart {
    std::atomic<bool> requested{false};
    std::atomic<bool> released{false};
    void bind(smb::MailboxHooks& hooks) {
        hooks.requestRestart = [this] { requested = true; };
        hooks.restartPending = [this] { return !released.load(); };
    }
};

TEST_F(MailboxThreads, ReadyReplyAfterSeveralFailedAttemptsStillCounts) {
    HeldRestart restart;
    smb::MailboxHooks hooks;
    restart.bind(hooks);
    startServer(hooks);
    auto worker = quietWorker();
    worker.setTries(100);  // about 100 ms an attempt
    std::jthread releaser([&restart] {
        while (!restart.requested) std::this_thread::sleep_for(1ms);
        // Past the first attempts, well before the fifth ends.
        std::this_thread::sleep_for(150ms);
        restart.released = true;
    });
    EXPECT_NO_THROW(worker.waitServiceReady());
}

TEST_F(MailboxThreads, LateReplyIsNeverTakenAsTheNextAnswer) {
    HeldRestart restart;
    std::atomic<int> wizardCalls{0};
    smb::MailboxHooks hooks;
    restart.bind(hooks);
    hooks.addWizardPolicies = [&wizardCalls](std::span<const std::uint8_t>) {
        ++wizardCalls;
        throw std::runtime_error("Z_ERR refused");
    };
    startServer(hooks);

    auto worker = quietWorker();
    worker.setTries(3);
    EXPECT_THROW(worker.waitServiceReady(), ServiceNotResponding);
    // The service answers 1003 only now, after the client gave up.
    restart.released = true;

    // The next exchange waits for the service to finish and must not take the
    // late 1003: the service refuses these records with 1013.
    worker.setTries(5000);
    Bytes buffer = recordBuffer(2, 7);
    EXPECT_THROW(worker.sendPolicies(static_cast<std::uint32_t>(buffer.size()), buffer, mb::IpcWizardPolicies,
                                     mb::IpcWizardPoliciesFailed),
                 ServiceNotResponding);
    EXPECT_EQ(wizardCalls, 1);
    EXPECT_EQ(ReplyBlock.command, mb::IpcWizardPoliciesFailed);

    // A plain exchange gets its own reply too.
    restart.released = false;
    worker.setTries(3);
    EXPECT_THROW(worker.waitServiceReady(), ServiceNotResponding);
    restart.released = true;
    auto pong = exchangeWithService(mb::IpcPing, {}, 5000);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->command, mb::IpcPingReply);
}

TEST_F(MailboxThreads, ConcurrentExchangesNeverTakeEachOthersReplies) {
    std::mutex m;
    std::vector<Bytes> delivered;
    smb::MailboxHooks hooks;
    hooks.status = [] {
        mb::EngineStatus s{};
        s.tunnelInBytes = 0x11223344;
        return s;
    };
    hooks.addWizardPolicies = [&](std::span<const std::uint8_t> r) {
        std::lock_guard<std::mutex> g(m);
        delivered.emplace_back(r.begin(), r.end());
    };
    startServer(hooks);

    constexpr int kRounds = 60;
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto r = exchangeWithService(mb::IpcPing, {}, 5000);
            if (!r || r->command != mb::IpcPingReply || !r->payload.empty()) ++wrong;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            ServiceExchange hold;
            if (!sendToService(mb::IpcStatusQuery, {}, 5000) || !receiveFromService(ReplyBlock, 5000) ||
                ReplyBlock.command != mb::IpcStatusReply || ReplyBlock.length != 56) {
                ++wrong;
                continue;
            }
            std::uint32_t in = 0;
            std::memcpy(&in, ReplyBlock.payload + 12, 4);
            if (in != 0x11223344) ++wrong;
        }
    });
    threads.emplace_back([&] {
        auto worker = quietWorker();
        worker.setTries(5000);
        for (int i = 0; i < kRounds / 4; ++i) {
            Bytes buffer = recordBuffer(static_cast<std::size_t>(370 + i), static_cast<unsigned>(i));
            try {
                worker.sendPolicies(static_cast<std::uint32_t>(buffer.size()), buffer, mb::IpcWizardPolicies,
                                    mb::IpcWizardPoliciesFailed);
            } catch (const ServiceNotResponding&) {
                ++wrong;
            }
        }
    });
    threads.clear();
    EXPECT_EQ(wrong, 0);
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kRounds / 4));
    for (int i = 0; i < kRounds / 4; ++i) {
        Bytes buffer = recordBuffer(static_cast<std::size_t>(370 + i), static_cast<unsigned>(i));
        EXPECT_TRUE(delivered[static_cast<std::size_t>(i)] == Bytes(buffer.begin() + 4, buffer.end())) << i;
    }
}

}  // namespace
}  // namespace corvan::client
