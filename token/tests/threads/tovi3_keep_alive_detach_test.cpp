// A logical channel's keep-alive thread waits for the transmit lock, which
// another process keeps, when the token is pulled: the detach that the
// removal runs on the notification thread must not wait on that thread.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "token/tests/sim_fixture.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::token {
namespace {

class Tovi3KeepAliveDetach : public testing::SimTokens {
protected:
    void TearDown() override {
        if (started_) Tovi3LibRelease();
        SimTokens::TearDown();
    }
    bool started_ = false;
};

bool transmitOk(const std::vector<uint8_t>& apdu, Tovi3Context* ctx, std::vector<uint8_t>* data) {
    std::vector<uint8_t> resp(kTovi3ResponseCapacity);
    uint16_t len = 0;
    if (Tovi3Transmit(apdu.data(), static_cast<uint16_t>(apdu.size()), resp.data(), &len, ctx) != 0) return false;
    if (len < 2 || resp[len - 2] != 0x90 || resp[len - 1] != 0x00) return false;
    data->assign(resp.begin(), resp.begin() + len - 2);
    return true;
}

// Another process keeps the transmit lock while a channel's keep-alive
// waits for it, and the token is pulled: the removal's detach stops the
// keep-alive instead of waiting for it, and the context ends detached.
TEST_F(Tovi3KeepAliveDetach, PullingTheTokenDetachesAChannelWhoseKeepAliveWaitsForAKeptLock) {
    const std::string path = attach();
    ASSERT_EQ(Tovi3LibInit(), 0);
    started_ = true;
    Tovi3Context* c = nullptr;
    ASSERT_EQ(Tovi3CreateContext(&c), 0);
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    std::vector<uint8_t> data;
    ASSERT_TRUE(transmitOk({0x00, 0x70, 0x00, 0x00, 0x01}, c, &data));  // MANAGE CHANNEL open
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(Tovi3RecordChannelOpened(c, data[0]), 0);
    const std::vector<uint8_t> keepAlive = {Tovi3KeepAliveClass(data[0]), 0x06, 0x00, 0x00};
    ASSERT_TRUE(eventually([&] {
        auto s = control().stats(path);
        return s && s->lastCommand == keepAlive;
    }));
    std::error_code ec;
    auto kept = platform::NamedLock::openBreakable(std::string(kTovi3LibSynchEventPrefix) + c->deviceText, ec);
    ASSERT_TRUE(kept) << ec.message();
    ASSERT_EQ(kept->lock(5000), platform::LockResult::Acquired);
    // A keep-alive round begins its wait for the kept lock meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(control().detach(path));
    const bool detached = eventually([&] { return c->opened.load() == 0; });
    kept->unlock();  // frees a keep-alive that would wait for ever, so a failure does not hang
    EXPECT_TRUE(detached) << "the removal's detach waited on the keep-alive";
    EXPECT_EQ(c->slotIndex.load(), kTovi3NoSlot);
    EXPECT_EQ(Tovi3DetachContext(c), 0);
    Tovi3FreeContext(c);
}

}  // namespace
}  // namespace corvan::token
