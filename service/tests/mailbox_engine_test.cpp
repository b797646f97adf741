// The mailbox bound to a real engine: the port command and the ready handshake.
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sqlite_registry.h"
#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"
#include "service/mailbox/engine_hooks.h"
#include "sim/mailbox_peer.h"
#include "test_support.h"

namespace corvan::service::mailbox {
namespace {

using namespace std::chrono_literals;

EngineTimings fastTimings() {
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

TEST(MailboxEngine, PortCommandAndReadyHandshake) {
    corvan::testing::PrivateInstance instance("corvan-mbeng");
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    EngineParts parts;
    parts.loadConfiguration = [](Engine&, common::EngineConfig& c) { c.setPort(1234); };
    Engine engine(reg, dir.path(), parts, fastTimings());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));

    std::error_code ec;
    auto sections = MailboxSections::open(ec);
    ASSERT_TRUE(sections) << ec.message();
    MailboxHooks hooks;
    bindEngine(hooks, engine);
    CommandServer server(*sections, hooks);
    server.setPollInterval(1ms);
    server.start();
    auto peer = sim::MailboxPeer::open(ec);
    ASSERT_TRUE(peer);
    peer->setPoll(1ms, 10000);

    auto r = peer->exchange(IpcPing);
    ASSERT_TRUE(r);
    EXPECT_EQ(peer->port(), 1234u);

    std::uint64_t gen = engine.generation();
    const std::uint8_t port[2] = {0x88, 0x13};  // 5000, host order
    ASSERT_TRUE(peer->send(IpcSetUdpPort, port));
    // Published at once, before the restart.
    r = peer->exchange(IpcPing);
    ASSERT_TRUE(r);
    EXPECT_EQ(peer->port(), 5000u);
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    EXPECT_EQ(engine.port(), 5000);

    // 1002 is answered only once the engine runs again, still on 5000.
    gen = engine.generation();
    r = peer->exchange(IpcEngineReady);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcEngineReadyReply);
    EXPECT_GT(engine.generation(), gen);
    EXPECT_FALSE(engine.restartPending());
    EXPECT_EQ(peer->port(), 5000u);

    server.stop();
    EXPECT_TRUE(engine.stop(10s));
    MailboxSections::unlinkAll();
}

}  // namespace
}  // namespace corvan::service::mailbox
