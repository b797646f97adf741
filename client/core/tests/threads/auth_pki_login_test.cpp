// Whole certificate logins: AuthProc on a session thread against the server
// simulator's certificate road. The user's certificate and key sit in a
// SoftHSM2 token; the simulated Tovi3 token (the token simulator on threads
// of this process) gives the module serial that names the key store and the
// zone record with the hash of the authority the login passes over.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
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
#include "testsupport/child_process.h"
#include "testsupport/private_instance.h"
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

    // Against the in-process simulator with `script`, or against the
    // program on programPort_ when that is set.
    int login(std::vector<ScriptStep> script) {
        if (programPort_.empty()) {
            simulator_.setScript(std::move(script));
            std::string error;
            EXPECT_TRUE(simulator_.listen("127.0.0.1", 0, error)) << error;
            setenv("CORVAN_SERVER_PORT", std::to_string(simulator_.port()).c_str(), 1);
        } else {
            setenv("CORVAN_SERVER_PORT", programPort_.c_str(), 1);
        }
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
    std::string programPort_;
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

// corvan-serversim --certificate plays the same road as a separate process,
// its files in PEM. A user certificate the authority signed logs in with the
// keys both sides agreed; one signed by a stranger that bears the
// authority's name is refused, and the program tells why.
class CertificateProgram : public CertificateLoginRun {
protected:
    void TearDown() override {
        program_.reset();
        CertificateLoginRun::TearDown();
    }

    // PEM files in the folder; a private key's mode is 0600.
    std::string writePem(const std::string& name, X509* cert, EVP_PKEY* key = nullptr) {
        const std::string path = (folder_.path() / name).string();
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return path;
        ::fchmod(fileno(f), 0600);
        if (cert) PEM_write_X509(f, cert);
        if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        return path;
    }
    std::string output() const {
        std::ifstream in(folder_.path() / "serversim.out");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Starts the program; programPort_ is set once it listens.
    void startProgram(const std::vector<std::string>& options) {
        std::vector<std::string> argv{CORVAN_SERVERSIM, "--listen", "127.0.0.1:0", "--keepalive", "60000"};
        argv.insert(argv.end(), options.begin(), options.end());
        program_ = std::make_unique<corvan::testing::RunningChild>(argv, (folder_.path() / "serversim.out").string());
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_TRUE(waitFor([&] { return output().find('\n') != std::string::npos || !program_->running(); }));
        const std::string line = output().substr(0, output().find('\n'));
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << output();
        programPort_ = line.substr(prefix.size());
    }
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    static std::string hexOf(const std::uint8_t* bytes, std::size_t length) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(digits[bytes[i] >> 4]);
            out.push_back(digits[bytes[i] & 15]);
        }
        return out;
    }
    std::string readKeys() const {
        std::ifstream in(folder_.path() / "session-keys");
        std::string hex;
        in >> hex;
        return hex;
    }

    corvan::testing::TempFolder folder_{"corvan-serversim-certificate"};
    std::unique_ptr<corvan::testing::RunningChild> program_;
};

// The user's certificate on the token is the authority's own, or one a
// stranger bearing the authority's name signed.
class CertificateProgramUsers : public CertificateProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(CertificateProgramUsers, OnlyTheAuthoritysUserLogsIn) {
    const bool forged = GetParam();
    auto rootKey = makeRsaKey(2048), strangerKey = makeRsaKey(2048), serverKey = makeRsaKey(2048),
         userKey = makeRsaKey(2048);
    auto authority = makeCertificate({"Corvan Authority", rootKey.get(), nullptr, nullptr, true, -1, 3650, 2});
    auto stranger = makeCertificate({"Corvan Authority", strangerKey.get(), nullptr, nullptr, true, -1, 3650, 2});
    auto server = makeCertificate({"server", serverKey.get(), authority.get(), rootKey.get(), false, -1, 365, 3});
    auto user = forged ? makeCertificate({"user", userKey.get(), stranger.get(), strangerKey.get(), false, -1, 365, 4})
                       : makeCertificate({"user", userKey.get(), authority.get(), rootKey.get(), false, -1, 365, 4});
    ASSERT_TRUE(hsm_.addToken("CV " + serialText_, kPin,
                              {{"b-authority", {0xA1}, authority.get(), rootKey.get()},
                               {"c-user", {0x01}, user.get(), userKey.get()}}));
    const std::string keysFile = (folder_.path() / "session-keys").string();
    startProgram({"--certificate", writePem("server.pem", server.get()), "--certificate-key",
                  writePem("server-key.pem", nullptr, serverKey.get()), "--authority",
                  writePem("authority.pem", authority.get()), "--keys-file", keysFile});
    ASSERT_FALSE(programPort_.empty());

    configurator_.advancedBehindPolicies = true;
    const int result = login({});
    if (!forged) {
        EXPECT_EQ(result, kSessionConfigured) << lines_.join("\n").toStdString() << "\n" << output();
        EXPECT_TRUE(logged("Welcome to the Corvan network."));
        const auto keys = clientKeys();
        ASSERT_TRUE(waitFor([&] { return readKeys().size() == 192; })) << output();
        EXPECT_EQ(readKeys(), hexOf(keys.data(), keys.size()));
        EXPECT_NE(output().find("client logged in"), std::string::npos) << output();
    } else {
        EXPECT_EQ(result, kSessionRefused) << lines_.join("\n").toStdString();
        EXPECT_TRUE(waitFor([&] {
            return output().find("session failed: request: the user certificate is not the authority's") !=
                   std::string::npos;
        })) << output();
        EXPECT_EQ(clientKeys(), (std::array<std::uint8_t, 96>{}));
    }
}

INSTANTIATE_TEST_SUITE_P(Users, CertificateProgramUsers, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "SignedByAStranger" : "TheAuthoritys"); });

}  // namespace
}  // namespace corvan::client
