// Whole certificate logins: AuthProc on a session thread against the server
// simulator's certificate road. The user's certificate and key sit in a
// SoftHSM2 token; the simulated Tovi3 token (the token simulator on threads
// of this process) gives the module serial that names the key store and the
// zone record with the hash of the authority the login passes over.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "client/core/auth/auth_pki.h"
#include "client/core/session/auth_proc.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/softhsm_token.h"
#include "crypto/crlib.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "sim/tovi3_card.h"
#include "token/memory_map.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using namespace corvan::client::testing;
using sim::ScriptStep;
namespace wire = sim::wire;

// Zone 0: its record (id 448) is the one the Tovi3 memory map places.
constexpr const char* kPin = "5820";

class CertificateLoginRun : public token::testing::SimTokens {
protected:
    void SetUp() override {
        SimTokens::SetUp();
        if (!hsm_.usable()) GTEST_SKIP() << "SoftHSM2 is not installed";
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        qtApp();
        sim::Tovi3CardProfile profile;
        ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
        token_ = std::make_unique<token::LoginTypeTovi3>();
        ASSERT_EQ(token_->OpenDevice(0), 0);
        ASSERT_EQ(token_->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
        std::uint8_t serial[6] = {};
        ASSERT_EQ(token_->GetModuleSerial(serial), 0);
        static const char hex[] = "0123456789ABCDEF";
        for (std::uint8_t b : serial) {
            serialText_.push_back(hex[b >> 4]);
            serialText_.push_back(hex[b & 15]);
        }
        mailbox_.replies = {kIpcEngineReadyReply};
    }
    void TearDown() override {
        simulator_.stop();
        unsetenv("CORVAN_SERVER_PORT");
        if (token_) token_->CloseDevice();
        token_.reset();
        if (hsm_.usable()) crypto::crlib_finalize();
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
    }

    // The zone record: a u16, the SHA-1 of the authority to pass over, 10 bytes.
    void storeHash(X509* passedOver) {
        std::array<std::uint8_t, 32> record{};
        record[0] = 1;
        auto der = derOf(passedOver);
        SHA1(der.data(), der.size(), record.data() + 2);
        ASSERT_EQ(token_->WriteFreeMemory(token::kMemZoneRecordBase + 32 * zone_, 32, record.data()), 0);
        std::array<std::uint8_t, 32> back{};
        ASSERT_EQ(token_->ReadFreeMemory(token::kMemZoneRecordBase + 32 * zone_, 32, back.data()), 0);
        ASSERT_EQ(back, record);
    }

    int login(std::vector<ScriptStep> script) {
        simulator_.setScript(std::move(script));
        std::string error;
        EXPECT_TRUE(simulator_.listen("127.0.0.1", 0, error)) << error;
        setenv("CORVAN_SERVER_PORT", std::to_string(simulator_.port()).c_str(), 1);
        ctx_.guiMode = true;
        ctx_.login = token_.get();
        ctx_.loginKind = token::kKindTovi3;
        ctx_.activeZoneNumber = zone_;
        ctx_.activeZone.zoneNumber = zone_;
        ctx_.activeZone.userId = 4242;
        AuthProcParts parts{ctx_, mailbox_, configurator_, machine_, cpuid_, clock_,
                            [](const char* k) { return std::string(k) == "AuthType" ? "1" : ""; },
                            platform::SecretString(kPin), 10000, hsm_.modulePath()};
        AuthProc proc(std::move(parts));
        QObject receiver;
        QObject::connect(&proc, &AuthProc::showMessageLog, &receiver,
                         [this](const QString& text, const QColor&) { lines_ << text; });
        std::atomic<bool> done{false};
        int result = -100;
        std::thread session([&] {
            if (proc.connectToServer(loopbackEntry())) result = proc.receiveLoop();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        if (!done) ctx_.endSession(kSessionUserLogout);
        session.join();
        QCoreApplication::processEvents();
        return result;
    }

    std::array<std::uint8_t, 96> clientKeys() const {
        std::array<std::uint8_t, 96> k{};
        std::memcpy(k.data(), ctx_.sessionInfo.cipherKey.data(), 32);
        std::memcpy(k.data() + 32, ctx_.sessionInfo.macKey.data(), 32);
        std::memcpy(k.data() + 64, ctx_.sessionInfo.keepAliveKey.data(), 32);
        return k;
    }
    bool logged(const QString& text) const {
        for (const auto& l : lines_)
            if (l.contains(text)) return true;
        return false;
    }

    SoftHsm hsm_;
    std::unique_ptr<token::LoginTypeTovi3> token_;
    int zone_ = 0;
    void configuredWithTheServersKeys();
    std::string serialText_;
    sim::ServerSimulator simulator_;
    LoginContext ctx_;
    FakeMailbox mailbox_;
    FakeConfigurator configurator_;
    FakeMachine machine_;
    NoCpuid cpuid_;
    FakeClock clock_;
    QStringList lines_;
};

// The whole certificate login, the authority to pass over named by the
// zone's record at 448 + 32 * zone.
void CertificateLoginRun::configuredWithTheServersKeys() {
    auto rootKey = makeRsaKey(2048), otherKey = makeRsaKey(2048), serverKey = makeRsaKey(2048),
         userKey = makeRsaKey(2048);
    auto passedOver = makeCertificate({"Retired Authority", otherKey.get(), nullptr, nullptr, true, -1, 3650, 1});
    auto authority = makeCertificate({"Corvan Authority", rootKey.get(), nullptr, nullptr, true, -1, 3650, 2});
    auto server = makeCertificate({"server", serverKey.get(), authority.get(), rootKey.get(), false, -1, 365, 3});
    auto user = makeCertificate({"user", userKey.get(), authority.get(), rootKey.get(), false, -1, 365, 4});
    ASSERT_TRUE(hsm_.addToken("CV " + serialText_, kPin,
                              {{"a-retired", {0xA0}, passedOver.get(), otherKey.get()},
                               {"b-authority", {0xA1}, authority.get(), rootKey.get()},
                               {"c-user", {0x01}, user.get(), userKey.get()}}));
    storeHash(passedOver.get());
    if (HasFatalFailure()) return;

    auto side = std::make_shared<sim::CertificateServerAuth>(server.get(), serverKey.get(), authority.get());
    sim::LoginScriptOptions o;
    o.afterLogin = {ScriptStep::sendFrame(wire::kScripts, sim::textPayload("script", false))};
    EXPECT_EQ(login(sim::certificateLoginScript(side, o)), kSessionConfigured);
    EXPECT_TRUE(simulator_.failures().empty()) << simulator_.failures().front();
    EXPECT_EQ(clientKeys(), side->sessionKeys());
    EXPECT_NE(clientKeys(), (std::array<std::uint8_t, 96>{}));
    EXPECT_EQ(side->userId(), 4242u);
    EXPECT_TRUE(logged("Welcome to the Corvan network.")) << lines_.join("\n").toStdString();

    // The client version names the selected authority (not the passed-over
    // one) by its subject key identifier.
    std::optional<sim::ClientVersionView> v;
    for (const auto& m : simulator_.received())
        if (m.type == wire::kClientVersion) v = sim::parseClientVersion(m.payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->authType, kAuthTypePki);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(authority.get());
    ASSERT_NE(ski, nullptr);
    sim::Bytes identity{static_cast<std::uint8_t>(ASN1_STRING_length(ski)), 0};
    identity.insert(identity.end(), ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    EXPECT_EQ(v->identity, identity);
}

TEST_F(CertificateLoginRun, ConfiguredWithTheServersKeys) { configuredWithTheServersKeys(); }

// Every zone's record is reachable on a Tovi3 token, not only zone 0's.
class CertificateLoginZones : public CertificateLoginRun, public ::testing::WithParamInterface<int> {};

TEST_P(CertificateLoginZones, AuthorityHashOfTheActiveZone) {
    zone_ = GetParam();
    configuredWithTheServersKeys();
}

INSTANTIATE_TEST_SUITE_P(Zones, CertificateLoginZones, ::testing::Values(1, 7));

TEST_F(CertificateLoginRun, ExpiredServerCertificateEndsTheLogin) {
    auto rootKey = makeRsaKey(2048), serverKey = makeRsaKey(2048), userKey = makeRsaKey(2048);
    auto authority = makeCertificate({"Corvan Authority", rootKey.get(), nullptr, nullptr, true, -1, 3650, 2});
    auto server = makeCertificate({"server", serverKey.get(), authority.get(), rootKey.get(), false, -30, -1, 3});
    auto user = makeCertificate({"user", userKey.get(), authority.get(), rootKey.get(), false, -1, 365, 4});
    ASSERT_TRUE(hsm_.addToken("CV " + serialText_, kPin,
                              {{"b-authority", {0xA1}, authority.get(), rootKey.get()},
                               {"c-user", {0x01}, user.get(), userKey.get()}}));
    auto side = std::make_shared<sim::CertificateServerAuth>(server.get(), serverKey.get(), authority.get());
    EXPECT_EQ(login(sim::certificateLoginScript(side, {})), kSessionRefused);
    EXPECT_TRUE(logged("Authentication Error.[1373]")) << lines_.join("\n").toStdString();
    EXPECT_EQ(clientKeys(), (std::array<std::uint8_t, 96>{}));
}

}  // namespace
}  // namespace corvan::client
