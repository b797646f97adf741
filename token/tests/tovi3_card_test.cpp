// The Tovi3 library against the simulated card, end to end: APDUs wrapped by
// the host's secure messaging, carried in HID frames through the simulator
// service, unwrapped by the card's own secure-messaging code.
#include "sim/tovi3_card.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/vesk2_core.h"
#include "sim/tovi3_device.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tests/login_type_scenario.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/tovi3_cmd.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/tovi3/tovi3_sm.h"
#include "token/tovi3/tovi3_sm_start.h"

namespace corvan::token {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Tovi3Card;
using sim::Tovi3CardProfile;

Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

const Bytes kL0 = hex("3F01"), kL1 = hex("3F013F02"), kL2 = hex("3F013F023F03");
const Bytes kL3Full = hex("3F013F023F033F04"), kL3Short = hex("3F013F023F04"), kUserDf = hex("5015");

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Tovi3Card_ : public testing::SimTokens {
public:
    void TearDown() override {
        if (ctx_ != nullptr) {
            Tovi3CloseDevice(ctx_);
            Tovi3FreeContext(ctx_);
            ctx_ = nullptr;
        }
        if (libStarted_) Tovi3LibRelease();
        Tovi3SetSettings(Tovi3Settings{});
        SimTokens::TearDown();
    }

    std::string attachCard(const Tovi3CardProfile& p) {
        sim::DeviceSpec spec;
        spec.serial = p.encode();
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        profile_ = p;
        path_ = path.value_or("");
        return path_;
    }

    // The host's settings as the card was issued.
    void shareSettings(const Tovi3CardProfile& p) {
        Tovi3Settings s;
        s.smKey.assign(p.smKey.begin(), p.smKey.end());
        s.identification = p.identification;
        s.factoryValue = p.factoryValue;
        Tovi3SetSettings(s);
    }

    void startLibrary() {
        ASSERT_EQ(Tovi3LibInit(), 0);
        libStarted_ = true;
        ASSERT_EQ(Tovi3CreateContext(&ctx_), 0);
    }

    // Opens on a logical channel, with or without secure messaging.
    Tovi3Status open(bool secure, uint8_t algorithm = kTovi3AlgVesk2) {
        if (!secure) return Tovi3OpenDevice(0, 1, 0, nullptr, 0, 0, ctx_);
        return Tovi3OpenDevice(0, 1, 0, profile_.smKey.data(),
                               static_cast<uint16_t>(Tovi3SmKeyLength(algorithm)), algorithm, ctx_);
    }

    template <typename F>
    void withCard(F&& look) {
        ASSERT_TRUE(sim_.inspect(
            path_, [&](sim::SimDevice& d) { look(static_cast<sim::Tovi3SimDevice&>(d).card()); }));
    }

    Bytes fileAt(const Bytes& path, size_t offset, size_t length) {
        Bytes out;
        withCard([&](Tovi3Card& c) {
            const Bytes* f = c.fileData(path);
            if (f != nullptr && offset + length <= f->size()) {
                out.assign(f->begin() + static_cast<ptrdiff_t>(offset),
                           f->begin() + static_cast<ptrdiff_t>(offset + length));
            }
        });
        return out;
    }

    uint32_t count(size_t which) { return counter(path_, which); }

    Tovi3CardProfile profile_;
    std::string path_;
    Tovi3Context* ctx_ = nullptr;
    bool libStarted_ = false;
};

// --- secure messaging ---------------------------------------------------------------

TEST_F(Tovi3Card_, EveryCipherAuthenticatesAndCarriesCommands) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    for (uint8_t algorithm :
         {kTovi3AlgDes, kTovi3Alg3Des, kTovi3AlgAes128, kTovi3AlgAes192, kTovi3AlgAes256, kTovi3AlgVesk2}) {
        ASSERT_EQ(open(true, algorithm), 0) << int(algorithm);
        EXPECT_GE(ctx_->channel.load(), 1);
        EXPECT_EQ(ctx_->commandSmBits.load(), 0x08);
        EXPECT_EQ(ctx_->responsesProtected.load(), 1);
        const uint32_t before = count(sim::kWrappedAccepted);
        uint8_t serial[8] = {};
        EXPECT_EQ(Tovi3GetSerial(serial, 8, ctx_), 0);
        EXPECT_EQ(Bytes(serial, serial + 8), Bytes(profile_.serial.begin(), profile_.serial.end()));
        EXPECT_EQ(count(sim::kWrappedAccepted), before + 1) << int(algorithm);
        // The card saw the plain GET SERIAL with the secure-messaging class bit.
        withCard([&](Tovi3Card& c) {
            EXPECT_EQ(c.lastUnwrappedCommand(),
                      Bytes({static_cast<uint8_t>(0x88 | ctx_->channel.load()), 0x02, 0x00, 0x00, 0x08}));
        });
        ASSERT_EQ(Tovi3CloseDevice(ctx_), 0);
        EXPECT_EQ(ctx_->opened.load(), 0u);
    }
    EXPECT_EQ(count(sim::kWrappedRefused), 0u);
}

// A context freed while its secure messaging is still on (its close failed)
// is detached with a CHANNEL RELEASE wrapped like every command before it:
// the card takes it as a protected command of the channel.
TEST_F(Tovi3Card_, ADetachUnderSecureMessagingWrapsItsChannelRelease) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    const uint8_t channel = ctx_->channel.load();
    ASSERT_GE(channel, 1);
    ASSERT_EQ(ctx_->commandSmBits.load(), 0x08);
    const uint32_t accepted = count(sim::kWrappedAccepted);
    Tovi3FreeContext(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(count(sim::kWrappedAccepted), accepted + 1);
    withCard([&](Tovi3Card& c) {
        EXPECT_EQ(c.lastUnwrappedCommand(), Bytes({static_cast<uint8_t>(0x88 | channel), 0x05, 0x00, 0x00}));
    });
    EXPECT_EQ(count(sim::kWrappedRefused), 0u);
}

// The slot table is static memory of the library: after the last detach
// and after a shut-down its secure-messaging state holds zeros.
bool channelStateIsZero(uint8_t slotIndex) {
    const Tovi3DeviceSlot* s = Tovi3Slot(slotIndex);
    if (s == nullptr) return false;
    for (const Tovi3ChannelState& c : s->channels) {
        const auto* p = reinterpret_cast<const uint8_t*>(&c);
        if (std::any_of(p, p + sizeof c, [](uint8_t b) { return b != 0; })) return false;
    }
    return true;
}

TEST_F(Tovi3Card_, SessionKeysAreWipedOnTheLastDetachAndAtShutDown) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    const uint8_t slot = ctx_->slotIndex.load();
    ASSERT_FALSE(channelStateIsZero(slot));
    ASSERT_EQ(Tovi3CloseDevice(ctx_), 0);
    EXPECT_TRUE(channelStateIsZero(slot));

    // A context freed without a close is detached on the way out: as the
    // slot's last user it takes the keys with it.
    ASSERT_EQ(open(true), 0);
    ASSERT_FALSE(channelStateIsZero(slot));
    Tovi3FreeContext(ctx_);
    ctx_ = nullptr;
    EXPECT_TRUE(channelStateIsZero(slot));

    // A context still open at shut-down: the shut-down wipes what it holds.
    ASSERT_EQ(Tovi3CreateContext(&ctx_), 0);
    ASSERT_EQ(open(true), 0);
    ASSERT_FALSE(channelStateIsZero(slot));
    Tovi3LibRelease();
    libStarted_ = false;
    EXPECT_TRUE(channelStateIsZero(slot));
    // The context outlived the library; freeing it after a new start only
    // gives back its memory.
    ASSERT_EQ(Tovi3LibInit(), 0);
    libStarted_ = true;
    Tovi3FreeContext(ctx_);
    ctx_ = nullptr;
}

// The keep-alive finds the channel gone (a token reset): the lost channel's
// keys go at once, and with its only user the transport.
TEST_F(Tovi3Card_, ALostChannelTakesItsSessionKeysWithIt) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    const uint8_t slot = ctx_->slotIndex.load();
    ASSERT_FALSE(channelStateIsZero(slot));
    ASSERT_TRUE(control().control(path_, sim::kOptDropChannels, 0));
    ASSERT_TRUE(eventually([&] { return ctx_->opened.load() == 0; }));
    EXPECT_TRUE(channelStateIsZero(slot));
    EXPECT_EQ(Tovi3Slot(slot)->transport, nullptr);
    EXPECT_EQ(Tovi3CloseDevice(ctx_), kTovi3ModuleIsNotOpen);
    // The token is still there: the context opens again.
    EXPECT_EQ(open(true), 0);
}

// The card takes a wrapped command only with the expected length the wrap
// derives from the plain command's own: GET SERIAL (Le 8) wraps with Le' 32
// under a 16-byte block; the same command claiming 30 bytes (Le' 48) is refused.
TEST_F(Tovi3Card_, WrappedCommandWithAWrongExpectedLengthIsRefused) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    Tovi3ChannelState* state = Tovi3ChannelOf(ctx_);
    ASSERT_NE(state, nullptr);
    auto send = [&](size_t expected) {
        const Bytes plain = {static_cast<uint8_t>(0x80 | ctx_->commandSmBits.load() | ctx_->channel.load()), 0x02,
                             0x00, 0x00, 0x08};
        Tovi3Status st = 0;
        Bytes wire = Tovi3WrapWith(*state, ctx_->commandSmBits.load(), plain, expected, &st);
        EXPECT_EQ(st, 0);
        Bytes response(kTovi3ResponseCapacity);
        uint16_t length = 0;
        EXPECT_EQ(Tovi3Transmit(wire.data(), static_cast<uint16_t>(wire.size()), response.data(), &length, ctx_), 0);
        return length >= 2 ? static_cast<uint16_t>(response[length - 2] << 8 | response[length - 1]) : 0;
    };
    const uint32_t accepted = count(sim::kWrappedAccepted);
    EXPECT_EQ(send(8), 0x9000);
    EXPECT_EQ(count(sim::kWrappedAccepted), accepted + 1);
    const uint32_t refused = count(sim::kWrappedRefused);
    EXPECT_EQ(send(30), 0x6988);
    EXPECT_EQ(count(sim::kWrappedRefused), refused + 1);
    // The card's counter did not move, so the close's wrapped commands no
    // longer match the host's: the card refuses them too.
}

TEST_F(Tovi3Card_, WrongSharedKeyFailsTheEchoCheckAndLeavesTheChannelPlain) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(false), 0);
    Bytes wrong(profile_.smKey.begin(), profile_.smKey.end());
    wrong[31] ^= 0x40;
    EXPECT_EQ(Tovi3StartSecureMessaging(0, wrong.data(), 32, kTovi3AlgVesk2, ctx_), kTovi3MutualAuthFailed);
    EXPECT_EQ(ctx_->commandSmBits.load(), 0);
    EXPECT_EQ(ctx_->responsesProtected.load(), 0);
    uint8_t serial[8];
    EXPECT_EQ(Tovi3GetSerial(serial, 8, ctx_), 0);  // still talking, plainly
    // Opening with the wrong key reports the same and leaves the context unbound.
    ASSERT_EQ(Tovi3CloseDevice(ctx_), 0);
    EXPECT_EQ(Tovi3OpenDevice(0, 1, 0, wrong.data(), 32, kTovi3AlgVesk2, ctx_), kTovi3MutualAuthFailed);
    EXPECT_EQ(ctx_->opened.load(), 0u);
}

TEST_F(Tovi3Card_, WrongIdentificationConstantFailsTheEchoCheck) {
    attachCard(Tovi3CardProfile{});
    Tovi3CardProfile other = profile_;
    other.identification[0] ^= 1;
    shareSettings(other);
    startLibrary();
    EXPECT_EQ(open(true), kTovi3MutualAuthFailed);
}

TEST_F(Tovi3Card_, TamperedResponseIsRefused) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    ASSERT_TRUE(control().control(path_, sim::kOptTamperResponse, 1));
    uint8_t serial[8];
    EXPECT_EQ(Tovi3GetSerial(serial, 8, ctx_), kTovi3PackNotUsable);
    EXPECT_EQ(Tovi3GetSerial(serial, 8, ctx_), 0);  // the next answer is whole again
}

// The keep-alive of a channel under secure messaging goes plain and its
// answer comes back wrapped: answers that unwrap keep the channel, and one
// that does not (a bit flipped by the token) shows the channel lost.
TEST_F(Tovi3Card_, KeepAliveAnswersAreUnwrappedAndOneThatIsNotUsableLosesTheChannel) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    ASSERT_EQ(ctx_->responsesProtected.load(), 1);
    const uint8_t ch = ctx_->channel.load();
    ASSERT_NE(ch, 0);
    const Bytes keepAlive = {Tovi3KeepAliveClass(ch), 0x06, 0x00, 0x00};
    ASSERT_TRUE(eventually([&] {
        auto s = control().stats(path_);
        return s && s->lastCommand == keepAlive;
    }));
    // Nothing but keep-alives goes to the token now: three more, whole.
    const uint32_t before = count(sim::kCommandsDone);
    ASSERT_TRUE(eventually([&] { return count(sim::kCommandsDone) >= before + 3; }));
    EXPECT_EQ(ctx_->opened.load(), 1u);
    ASSERT_TRUE(control().control(path_, sim::kOptTamperResponse, 1));
    ASSERT_TRUE(eventually([&] { return ctx_->opened.load() == 0; }));
    EXPECT_EQ(ctx_->responsesProtected.load(), 0);
    EXPECT_EQ(Tovi3Slot(0)->channelMask.load() & (1u << ch), 0u);
}

TEST_F(Tovi3Card_, StartArgumentsAreChecked) {
    Tovi3CardProfile p;
    p.shortLayout = true;
    attachCard(p);
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(false), 0);
    const uint8_t* key = profile_.smKey.data();
    struct Case {
        uint32_t level;
        const uint8_t* key;
        uint16_t length;
        uint8_t algorithm;
        Tovi3Status status;
    } cases[] = {
        {0, nullptr, 32, 68, kTovi3ParameterWrong}, {0, key, 0, 68, kTovi3ParameterWrong},
        {0, key, 32, 0, kTovi3ParameterWrong},      {0, key, 16, 68, kTovi3WrongKeyLength},
        {0, key, 32, 36, kTovi3WrongKeyLength},     {0, key, 32, 99, kTovi3InvalidCase},
        {2, key, 32, 68, kTovi3IsAdminless},        {5, key, 32, 68, kTovi3InvalidCase},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tovi3StartSecureMessaging(c.level, c.key, c.length, c.algorithm, ctx_), c.status)
            << c.level << " " << c.length << " " << int(c.algorithm);
        EXPECT_EQ(ctx_->commandSmBits.load(), 0);
    }
    EXPECT_EQ(Tovi3StopSecureMessaging(ctx_), kTovi3SmIsStopped);
    // Level 3 on the short layout is 3F01/3F02/3F04.
    EXPECT_EQ(Tovi3StartSecureMessaging(3, key, 32, kTovi3AlgVesk2, ctx_), 0);
}

TEST_F(Tovi3Card_, StartingAgainStopsFirstAndReseeds) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    startLibrary();
    ASSERT_EQ(open(true), 0);
    const uint32_t counterBefore = Tovi3ChannelOf(ctx_)->sendCounter;
    const uint32_t accepted = count(sim::kWrappedAccepted);
    ASSERT_EQ(Tovi3StartSecureMessaging(0, profile_.smKey.data(), 32, kTovi3AlgVesk2, ctx_), 0);
    // The mode change to 00 went wrapped; everything after it plain until the new session.
    EXPECT_EQ(count(sim::kWrappedAccepted), accepted + 1);
    EXPECT_NE(Tovi3ChannelOf(ctx_)->sendCounter, counterBefore + 1);
    uint8_t serial[8];
    EXPECT_EQ(Tovi3GetSerial(serial, 8, ctx_), 0);
    EXPECT_EQ(count(sim::kWrappedRefused), 0u);
}

TEST_F(Tovi3Card_, ChallengeRefillsTheCardsEntropy) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    ASSERT_TRUE(control().control(path_, sim::kOptEntropyLow, 1));
    startLibrary();
    EXPECT_EQ(open(true), 0);
}

// --- PINs ----------------------------------------------------------------------------

TEST_F(Tovi3Card_, WrongUserPinCountsDownThenBlocks) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    const uint8_t wrong[] = "9999";
    EXPECT_EQ(lt.VerifyUserPIN(wrong, 4), 0x63C2);
    EXPECT_EQ(lt.VerifyUserPIN(wrong, 4), 0x63C1);
    EXPECT_EQ(lt.VerifyUserPIN(wrong, 4), 0x6983);
    const uint8_t right[] = "1234";
    EXPECT_EQ(lt.VerifyUserPIN(right, 4), 0x6983);
    // The master PUK unblocks it with a new PIN.
    EXPECT_EQ(lt.UnblockUserPIN("87654321", "4321"), 0);
    EXPECT_EQ(lt.VerifyUserPIN(reinterpret_cast<const uint8_t*>("4321"), 4), 0);
    EXPECT_EQ(count(sim::kPlainRefused), 0u);
}

TEST_F(Tovi3Card_, RightUserPinReplacesTheFactoryReference) {
    Tovi3CardProfile p;
    p.userPin = "123456";
    attachCard(p);
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    std::optional<Bytes> before;
    withCard([&](Tovi3Card& c) { before = c.pinValue(kL3Full); });
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, Bytes(profile_.factoryValue.begin(), profile_.factoryValue.end()));
    // The length argument is not used: all six characters are verified.
    EXPECT_EQ(lt.VerifyUserPIN(reinterpret_cast<const uint8_t*>("123456"), 4), 0);
    std::optional<Bytes> after;
    withCard([&](Tovi3Card& c) { after = c.pinValue(kL3Full); });
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 32u);
    for (size_t i = 0; i < 32; i += 4) {
        EXPECT_LT((*after)[i + 1], 0x80);  // eight numbers of 15 bits
        EXPECT_EQ((*after)[i + 2], 0);
        EXPECT_EQ((*after)[i + 3], 0);
    }
    EXPECT_NE(*after, Bytes(32, 0));
    Tovi3Device* dev = static_cast<Tovi3Device*>(lt.GetDevice());
    EXPECT_EQ(dev->context()->dfLevel, 3u);
}

TEST_F(Tovi3Card_, PinChangesReachTheirObjects) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    EXPECT_EQ(lt.ChangeUserPIN("1234", "2468"), 0);
    EXPECT_EQ(lt.ChangeMasterPIN("87654321", "11223344"), 0);
    EXPECT_EQ(lt.ChangePIN1("1111", "2222"), 0);
    EXPECT_EQ(lt.ChangePUK("87654321", "55667788"), 0);
    withCard([&](Tovi3Card& c) {
        EXPECT_EQ(c.pinValue(kUserDf), hex("32343638"));
        EXPECT_EQ(c.pinValue(kL2), Bytes({'1', '1', '2', '2', '3', '3', '4', '4'}));
        EXPECT_EQ(c.pinValue(kL1), hex("32323232"));
    });
    EXPECT_EQ(lt.VerifyMasterPIN(reinterpret_cast<const uint8_t*>("11223344"), 8), 0);
    EXPECT_EQ(lt.VerifyPIN1(reinterpret_cast<const uint8_t*>("2222"), 4), 0);
    EXPECT_EQ(lt.UnblockUserPIN("87654321", "1357"), 0x63C2);  // the PUK changed
    EXPECT_EQ(lt.UnblockUserPIN("55667788", "1357"), 0);
}

// The module name goes through the configured code page, as the software token's.
TEST_F(Tovi3Card_, ModuleNameUsesTheConfiguredCodePage) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    const char* old = std::getenv("CORVAN_ANSI_CODEPAGE");
    const std::string saved = old != nullptr ? old : "";
    setenv("CORVAN_ANSI_CODEPAGE", "WINDOWS-1251", 1);
    {
        LoginTypeTovi3 lt;
        ASSERT_EQ(lt.OpenDevice(0), 0);
        ASSERT_EQ(lt.SetModuleName("\xC0\xE9z"), 0);
        auto* dev = static_cast<Tovi3Device*>(lt.GetDevice());
        uint8_t label[16] = {};
        uint8_t length = 16;
        ASSERT_EQ(dev->GetLabel(label, &length), 0);
        EXPECT_EQ(Bytes(label, label + length), Bytes({0x10, 0x04, 0x39, 0x04, 'z', 0}));
        char name[17] = {};
        ASSERT_EQ(lt.GetModuleName(name), 0);
        EXPECT_EQ(std::string(name), "\xC0\xE9z");
    }
    if (old != nullptr) {
        setenv("CORVAN_ANSI_CODEPAGE", saved.c_str(), 1);
    } else {
        unsetenv("CORVAN_ANSI_CODEPAGE");
    }
}

// --- memory -----------------------------------------------------------------------

TEST_F(Tovi3Card_, PolicyAreaOfMaximumSizeUnderSecureMessaging) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    ASSERT_EQ(lt.VerifyUserPIN(reinterpret_cast<const uint8_t*>("1234"), 4), 0);
    Bytes policy(1409);
    for (size_t i = 0; i < policy.size(); ++i) policy[i] = static_cast<uint8_t>(i * 13 + 5);
    const uint32_t accepted = count(sim::kWrappedAccepted);
    ASSERT_EQ(lt.WriteFreeMemory(kMemPolicyList0Apply1, 1409, policy.data()), 0);
    Bytes back(1409);
    ASSERT_EQ(lt.ReadFreeMemory(kMemPolicyList0Apply1, 1409, back.data()), 0);
    EXPECT_EQ(back, policy);
    EXPECT_EQ(count(sim::kWrappedAccepted), accepted + 4);  // SELECT and UPDATE, SELECT and READ
    EXPECT_EQ(fileAt(cat(kL3Full, hex("F202")), 750, 1409), policy);
    // The protected copy of list 1 lands at 3472 of F201.
    ASSERT_EQ(lt.WriteMemory(kMemPolicyList1Apply2, 1409, policy.data()), 0);
    EXPECT_EQ(fileAt(cat(kL3Full, hex("F201")), 3472, 1409), policy);
}

TEST_F(Tovi3Card_, ProtectedFileNeedsTheUserPin) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    uint8_t flag[1] = {1};
    EXPECT_EQ(lt.WriteMemory(kMemForcePinChange, 1, flag), 0x6982);
    EXPECT_EQ(lt.WriteFreeMemory(kMemEngineConfig, 1, flag), 0);
}

struct MapCase {
    MemoryOp op;
    TokenMemoryId id;
    int length;
    int level;  // 1 = 3F01/3F02, 2 = 3F01/3F02/3F03, 3 = the deepest DF
    uint16_t file;
    size_t offset;
};

class Tovi3Map : public Tovi3Card_, public ::testing::WithParamInterface<bool> {};

TEST_P(Tovi3Map, MemoryIdentifiersLandInTheirFiles) {
    const bool shortLayout = GetParam();
    Tovi3CardProfile p;
    p.shortLayout = shortLayout;
    attachCard(p);
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    ASSERT_EQ(lt.VerifyUserPIN(reinterpret_cast<const uint8_t*>("1234"), 4), 0);
    const MapCase cases[] = {
        {MemoryOp::WriteFree, kMemZoneRecordBase, 32, 3, 0xF202, 448},
        {MemoryOp::WriteFree, kMemZoneRecordBase + 32 * 7, 32, 3, 0xF202, 672},
        {MemoryOp::WriteFree, kMemZoneTable, 224, 3, 0xF202, 192},
        {MemoryOp::WriteFree, kMemPinPolicy, 4, 3, 0xF202, 704},
        {MemoryOp::WriteFree, kMemEngineConfig, 192, 3, 0xF202, 0},
        {MemoryOp::WriteFree, kMemPolicyList0Apply1, 1409, 3, 0xF202, 750},
        {MemoryOp::WriteFree, kMemPolicyList1Apply1, 1409, 3, 0xF202, 2159},
        {MemoryOp::Write, kMemServerTable, 320, 3, 0xF201, 0},
        {MemoryOp::Write, kMemForcePinChange, 1, 3, 0xF201, 320},
        {MemoryOp::Write, kMemSettingsLock, 1, 3, 0xF201, 325},
        {MemoryOp::Write, kMemPolicyList0Apply2, 1409, 3, 0xF201, 2000},
        {MemoryOp::Write, kMemPolicyList1Apply2, 1409, 3, 0xF201, 3472},
        {MemoryOp::WriteWithKey, kMemVersionMark, 4, 3, 0xF201, 321},
        {MemoryOp::WriteNoKey, kMemNoKeyStart, 16, 1, 0xF202, 0},
        {MemoryOp::WriteNoKey, kMemPolicyList0Apply2, 1409, 2, 0xF203, 2000},
    };
    const Bytes l3 = shortLayout ? kL3Short : kL3Full;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const MapCase& c = cases[i];
        Bytes data(static_cast<size_t>(c.length));
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(i * 31 + k + 1);
        const int rc = testing::memoryCall(lt, c.op, c.id, c.length, data.data());
        if (shortLayout && c.level == 2) {
            EXPECT_EQ(rc, kTovi3IsAdminless) << c.id;  // no 3F03 on this token
            continue;
        }
        ASSERT_EQ(rc, 0) << c.id;
        const Bytes df = c.level == 1 ? kL1 : c.level == 2 ? kL2 : l3;
        const Bytes file = {static_cast<uint8_t>(c.file >> 8), static_cast<uint8_t>(c.file)};
        EXPECT_EQ(fileAt(cat(df, file), c.offset, data.size()), data) << c.id;
        // And it reads back through the matching read operation.
        const MemoryOp read = c.op == MemoryOp::WriteFree      ? MemoryOp::ReadFree
                              : c.op == MemoryOp::Write        ? MemoryOp::Read
                              : c.op == MemoryOp::WriteWithKey ? MemoryOp::ReadWithKey
                                                               : MemoryOp::ReadNoKey;
        Bytes back(data.size());
        EXPECT_EQ(testing::memoryCall(lt, read, c.id, c.length, back.data()), 0) << c.id;
        EXPECT_EQ(back, data) << c.id;
    }
    // Identifiers outside the map answer 1 and leave the buffer alone.
    Bytes buffer(32, 0x5C);
    EXPECT_EQ(lt.ReadFreeMemory(kMemZoneRecordBase + 32 * 8, 32, buffer.data()), 1);
    EXPECT_EQ(lt.ReadFreeMemory(kMemVersionMark, 4, buffer.data()), 1);
    EXPECT_EQ(buffer, Bytes(32, 0x5C));
    // The keyed read of 1300 is the plain protected read, whatever the key.
    Bytes a(320), b(320);
    const uint8_t key[16] = {1, 2, 3};
    EXPECT_EQ(lt.ReadMemory(kMemServerTable, 320, a.data()), 0);
    EXPECT_EQ(lt.ReadMemoryWithKey(kMemServerTable, 320, key, b.data()), 0);
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Tovi3Map, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Short" : "Full"; });

// --- command functions without secure messaging ------------------------------------------

class Tovi3Plain : public Tovi3Card_ {
public:
    void openPlain(bool shortLayout) {
        Tovi3CardProfile p;
        p.shortLayout = shortLayout;
        p.requireSm = false;
        attachCard(p);
        shareSettings(profile_);
        startLibrary();
        ASSERT_EQ(Tovi3OpenDevice(0, 0, 0, nullptr, 0, 0, ctx_), 0);
        ASSERT_EQ(ctx_->channel.load(), 0);
    }
};

TEST_F(Tovi3Plain, FileReadsGoInPiecesOf2048) {
    openPlain(false);
    const uint32_t before = count(sim::kCommandsDone);
    Bytes out(5000);
    ASSERT_EQ(Tovi3ReadFile(7, 100, out.data(), 5000, ctx_), 0);
    EXPECT_EQ(count(sim::kCommandsDone), before + 4);  // SELECT, then 2048, 2048 and 904 bytes
    auto last = control().stats(path_);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->lastCommand, hex("00B01064000388"));  // offset 4196, 904 bytes
}

TEST_F(Tovi3Plain, FileNumbersAndLayouts) {
    openPlain(true);
    uint8_t b[4] = {};
    EXPECT_EQ(Tovi3ReadFile(9, 0, b, 4, ctx_), kTovi3InvalidCase);
    EXPECT_EQ(Tovi3WriteFile(9, 0, b, 4, ctx_), kTovi3ParameterWrong);
    const uint32_t before = count(sim::kCommandsDone);
    EXPECT_EQ(Tovi3ReadFile(4, 0, b, 4, ctx_), kTovi3IsAdminless);
    EXPECT_EQ(count(sim::kCommandsDone), before);             // nothing sent
    EXPECT_EQ(Tovi3ReadFile(7, 0x7FFF, b, 1, ctx_), 0x6B00);  // beyond the simulated file
    EXPECT_EQ(Tovi3ApduReadBinary(0x8000, b, 1, ctx_), kTovi3OffsetTooBig);
    EXPECT_EQ(count(sim::kCommandsDone), before + 2);
}

TEST_F(Tovi3Plain, LabelsLiveInTheMasterFilesTemplate) {
    openPlain(false);
    uint8_t buf[16];
    uint8_t n = 16;
    ASSERT_EQ(Tovi3GetLabel(buf, &n, ctx_), 0);
    EXPECT_EQ(n, 0);  // no tag 84 yet
    const char16_t name[] = u"Tovi-3";
    EXPECT_EQ(Tovi3SetLabel(name, 17, ctx_), kTovi3ParameterWrong);
    ASSERT_EQ(Tovi3SetLabel(name, 12, ctx_), 0);
    n = 16;
    ASSERT_EQ(Tovi3GetLabel(buf, &n, ctx_), 0);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(Bytes(buf, buf + 12), Bytes({'T', 0, 'o', 0, 'v', 0, 'i', 0, '-', 0, '3', 0}));
    n = 15;
    EXPECT_EQ(Tovi3GetLabel(buf, &n, ctx_), kTovi3ParameterWrong);
}

TEST_F(Tovi3Plain, MemoryInformationOfEachLevel) {
    for (bool shortLayout : {false, true}) {
        SCOPED_TRACE(shortLayout);
        if (ctx_ != nullptr) {
            Tovi3CloseDevice(ctx_);
            Tovi3FreeContext(ctx_);
            ctx_ = nullptr;
            Tovi3LibRelease();
            libStarted_ = false;
            control().detach(path_);
        }
        openPlain(shortLayout);
        uint16_t info[9];
        ASSERT_EQ(Tovi3GetMemoryInfo(info, ctx_), 0);
        // The card's record 4 of level d: d, 0x10, 0x20 + d, 0, 0, 0x80 (taken as they come).
        auto group = [](uint8_t d) {
            return std::vector<uint16_t>{static_cast<uint16_t>(d | 0x10 << 8),
                                         static_cast<uint16_t>(0x20 + d), static_cast<uint16_t>(0x80 << 8)};
        };
        EXPECT_EQ(std::vector<uint16_t>(info, info + 3), group(2));
        if (shortLayout) {
            EXPECT_EQ(std::vector<uint16_t>(info + 3, info + 6), std::vector<uint16_t>(3, 0));
            EXPECT_EQ(std::vector<uint16_t>(info + 6, info + 9), group(3));
        } else {
            EXPECT_EQ(std::vector<uint16_t>(info + 3, info + 6), group(3));
            EXPECT_EQ(std::vector<uint16_t>(info + 6, info + 9), group(4));
        }
    }
}

TEST_F(Tovi3Plain, KeysAndBlockOperations) {
    openPlain(false);
    ASSERT_EQ(Tovi3VerifyPIN(kTovi3PinRefUser, "1234", ctx_), 0);
    // A 16-byte key fills a 64-byte record with zeros.
    uint8_t key16[16];
    for (int i = 0; i < 16; ++i) key16[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_EQ(Tovi3SetKey(0, 1, key16, 16, ctx_), 0);
    withCard([&](Tovi3Card& c) {
        EXPECT_EQ(c.keyRecord(cat(kL3Full, hex("F002")), 1), cat(Bytes(key16, key16 + 16), Bytes(48, 0)));
    });
    uint8_t in[32], out[32];
    for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(i * 5);
    uint16_t outLen = 32;
    const uint8_t iv8[8] = {};
    EXPECT_EQ(Tovi3Encrypt(6, 68, 1, iv8, 8, in, 32, out, &outLen, ctx_), kTovi3WrongIvLength);
    EXPECT_EQ(Tovi3Encrypt(6, 68, 1, nullptr, 0, in, 32, out, &outLen, ctx_), kTovi3ParameterWrong);
    EXPECT_EQ(Tovi3Encrypt(9, 64, 1, nullptr, 0, in, 32, out, &outLen, ctx_), kTovi3InvalidCase);
    EXPECT_EQ(Tovi3SetKey(4, 1, key16, 16, ctx_), kTovi3InvalidCase);
    EXPECT_EQ(Tovi3SetKey(0, 0, key16, 16, ctx_), kTovi3ParameterWrong);
    EXPECT_EQ(Tovi3SetKey(2, 1, key16, 16, ctx_), kTovi3InvalidCase);  // level 3 has no kind 2
}

TEST_F(Tovi3Plain, ChallengeAnswered6F02IsRefilledAndAskedAgain) {
    openPlain(false);
    ASSERT_TRUE(control().control(path_, sim::kOptEntropyLow, 1));
    uint8_t c[8];
    // The library's refill flag is set at start-up, so the refill runs and the challenge comes.
    EXPECT_EQ(Tovi3ApduGetChallenge(8, c, ctx_), kSwSuccess);
    EXPECT_EQ(Bytes(c, c + 8),
              Bytes(Tovi3ChannelOf(ctx_)->cardChallenge, Tovi3ChannelOf(ctx_)->cardChallenge + 8));
}

// --- the in-token ciphers against the host's ---------------------------------------

TEST_F(Tovi3Card_, BlockOperationsMatchTheCiphersOnTheHost) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    ASSERT_EQ(lt.VerifyUserPIN(reinterpret_cast<const uint8_t*>("1234"), 4), 0);
    uint8_t key[32], in[32], out[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0x40 + i);
        in[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(lt.SetKV(5, key), 0);
    ASSERT_EQ(lt.EncryptBlock(5, in, out, 32), 0);
    crypto::Vesk2Schedule* ks = nullptr;
    ASSERT_EQ(crypto::vesk2_alloc(&ks), 0);
    crypto::vesk2_set_key(ks, key, 32);
    uint8_t expect[32];
    crypto::vesk2_encrypt_block(ks, in, expect);
    crypto::vesk2_encrypt_block(ks, in + 16, expect + 16);
    crypto::vesk2_free(ks);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(expect, expect + 32));
    // A 16-byte key in slot 4 is key reference 1 of F002 in the current DF;
    // the one-block AES-128 uses F002 under 3F01/3F02, so the two meet once
    // PIN 1 has made that DF the current one.
    ASSERT_EQ(lt.VerifyPIN1(reinterpret_cast<const uint8_t*>("1111"), 4), 0);
    ASSERT_EQ(lt.SetKV16(4, key), 0);
    withCard([&](Tovi3Card& c) {
        EXPECT_EQ(c.keyRecord(cat(kL1, hex("F002")), 1), cat(Bytes(key, key + 16), Bytes(48, 0)));
    });
    ASSERT_EQ(lt.EncryptBlock16(4, in, out), 0);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, expect, &n, in, 16);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(expect, expect + 16));
}

// --- LoginType -------------------------------------------------------------------------

TEST_F(Tovi3Card_, LoginTypeScenario) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    testing::ScenarioSpec spec;
    spec.kind = kKindTovi3;
    spec.openIndex = 0x100;  // narrowed to token 0
    spec.pin = "1234";
    spec.memory = {
        {MemoryOp::WriteFree, kMemEngineConfig, MemoryOp::ReadFree, kMemEngineConfig, 192},
        {MemoryOp::WriteFree, kMemZoneTable, MemoryOp::ReadFree, kMemZoneTable, 224},
        {MemoryOp::Write, kMemServerTable, MemoryOp::ReadWithKey, kMemServerTable, 320},
        {MemoryOp::Write, kMemForcePinChange, MemoryOp::Read, kMemForcePinChange, 1},
        {MemoryOp::WriteWithKey, kMemVersionMark, MemoryOp::ReadWithKey, kMemVersionMark, 4},
        {MemoryOp::WriteFree, kMemPolicyList1Apply1, MemoryOp::ReadFree, kMemPolicyList1Apply1, 1409},
        {MemoryOp::Write, kMemPolicyList1Apply2, MemoryOp::Read, kMemPolicyList1Apply2, 1409},
        {MemoryOp::WriteNoKey, kMemPolicyList0Apply2, MemoryOp::ReadNoKey, kMemPolicyList0Apply2, 1409},
    };
    testing::runLoginTypeScenario(lt, spec);
    EXPECT_EQ(count(sim::kPlainRefused), 0u);
    EXPECT_EQ(count(sim::kWrappedRefused), 0u);
}

TEST_F(Tovi3Card_, LoginTypeWithoutTokenOrKey) {
    Tovi3SetSettings(Tovi3Settings{});
    LoginTypeTovi3 none;
    EXPECT_EQ(none.CheckModulePresence(), 1);
    EXPECT_EQ(none.GetModuleCount(), 0);
    EXPECT_EQ(none.OpenDevice(0), kTovi3ModuleNotExist);
    attachCard(Tovi3CardProfile{});
    LoginTypeTovi3 lt;  // no key configured: the start refuses, the open reports it
    ASSERT_TRUE(
        eventually([&] { return lt.GetModuleCount() == 1; }));  // the arrival comes through the watcher
    EXPECT_EQ(lt.CheckModulePresence(), 0);
    EXPECT_EQ(lt.OpenDevice(0), kTovi3ParameterWrong);
    EXPECT_EQ(lt.GetLibraryVersion(), 1);
}

TEST_F(Tovi3Card_, ModuleNameAndSerial) {
    attachCard(Tovi3CardProfile{});
    shareSettings(profile_);
    LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    EXPECT_EQ(lt.SetModuleName("NineChars"), kTovi3ParameterWrong);
    ASSERT_EQ(lt.SetModuleName("Caf\xE9\x80"), 0);  // windows-1252: e acute, euro sign
    withCard([&](Tovi3Card& c) { EXPECT_EQ(c.label(), hex("430061006600E900AC20")); });
    char name[32];
    std::memset(name, 0, sizeof name);
    ASSERT_EQ(lt.GetModuleName(name), 0);
    EXPECT_EQ(std::string(name), "Caf\xE9\x80");
    uint8_t serial[6];
    ASSERT_EQ(lt.GetModuleSerial(serial), 0);
    EXPECT_EQ(Bytes(serial, serial + 6), Bytes(profile_.serial.begin() + 2, profile_.serial.end()));
}

}  // namespace
}  // namespace corvan::token
