// The start-up sources: the engine configuration from a module or a User
// Security File, the PAT list, the registry policies, the SPAD files and the
// stored modern policies.
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "common/common_tools.h"
#include "crypto/crlib.h"
#include "platform/registry.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/token_policy_db.h"
#include "service/base/address.h"
#include "service/spad/spad.h"
#include "service/spad/startup_config.h"
#include "service/spad/startup_policies.h"
#include "service/tests/test_support.h"
#include "token/memory_map.h"
#include "token/tests/stub_login_type.h"

namespace corvan::service {
namespace {

using platform::RegistryRoot;
using test::TempFolder;

constexpr const char* kClient = "Software\\Telmoris Co.\\Corvan\\Client";

// A module whose free memory is a map of areas; counts its opens.
class MemoryModule : public token::testing::StubLoginType {
public:
    explicit MemoryModule(int kind = token::kKindTovi3) : StubLoginType(kind) {}
    int ReadFreeMemory(token::TokenMemoryId id, int len, uint8_t* out) override {
        if (failReads) return 0x6A82;
        auto it = areas.find(id);
        if (it == areas.end() || static_cast<int>(it->second.size()) < len) return 0x6A82;
        std::memcpy(out, it->second.data(), static_cast<size_t>(len));
        return 0;
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const uint8_t* data) override {
        areas[id].assign(data, data + len);
        return 0;
    }
    int ReadMemory(token::TokenMemoryId, int, uint8_t*) override { return 1; }
    int ReadMemoryWithKey(token::TokenMemoryId, int, const uint8_t*, uint8_t*) override { return 1; }
    int WriteMemory(token::TokenMemoryId, int, const uint8_t*) override { return 1; }
    int WriteMemoryWithKey(token::TokenMemoryId, int, const uint8_t*, const uint8_t*) override { return 1; }
    int ReadMemoryNoKey(token::TokenMemoryId, int, uint8_t*) override { return 1; }
    int WriteMemoryNoKey(token::TokenMemoryId, int, const uint8_t*) override { return 1; }
    int CheckModulePresence() override { return 0; }
    int GetModuleSerial(uint8_t*) override { return 0; }
    int VerifySavedPIN(const uint8_t*) override { return 1; }
    int SavePIN(const uint8_t*, int, const uint8_t*) override { return 1; }
    int ReadSalt(uint8_t*, int) override { return 1; }
    int WriteSalt(const uint8_t*, int) override { return 1; }
    void* GetDevice() override { return nullptr; }
    int GetModuleCount() override { return modules; }
    int OpenDevice(int index) override {
        opened.push_back(index);
        return openResult;
    }
    int CloseDevice() override {
        ++closes;
        return 0;
    }
    void SetFileName(const char* path) override { fileName = path; }

    void setConfig(const common::EngineConfig& c) { areas[token::kMemEngineConfig].assign(c.data(), c.data() + c.size()); }

    std::map<token::TokenMemoryId, std::vector<uint8_t>> areas;
    bool failReads = false;
    int modules = 1;
    int openResult = 0;
    int closes = 0;
    std::vector<int> opened;
    std::string fileName;
};

common::EngineConfig tokenConfig(uint16_t port, uint32_t network, uint32_t mask) {
    common::EngineConfig c;
    c.setPort(port);
    c.setU32At(common::EngineConfig::kPoolNetworkOffset, network);
    c.setU32At(common::EngineConfig::kPoolMaskOffset, mask);
    return c;
}

CurrentTokenAccess accessTo(token::LoginType* login) {
    return [login](const std::function<void(token::LoginType*)>& use) { use(login); };
}

// The process registry for readModuleLessOption, put back afterwards.
class WithRegistry : public ::testing::Test {
protected:
    void SetUp() override { platform::installProcessRegistry(registry_); }
    void TearDown() override { platform::installProcessRegistry(nullptr); }
    platform::Registry& reg() { return *registry_; }
    std::shared_ptr<platform::MemoryRegistry> registry_ = std::make_shared<platform::MemoryRegistry>();
};

TEST(EngineConfigBlock, DefaultsAndNetworkOrder) {
    auto c = DefaultEngineConfig("abcd");
    EXPECT_EQ(c.port(), 999);
    EXPECT_EQ(c.poolNetwork(), 0x0AFC0000u);
    EXPECT_EQ(c.poolMask(), 0xFFFC0000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data() + 156)), "abcd");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data() + 172)), "abcd");

    common::EngineConfig h;
    h.setU16At(10, 0x0102);
    h.setU32At(12, 0x03040506);
    h.setU16At(16, 0x0708);
    h.setPort(4500);
    h.setU32At(84, 0x0A140000);
    h.setU32At(88, 0xFFFF0000);
    h.setU32At(92, 0xC0A80A05);
    h.setU32At(120, 0x11111111);  // list end, set to 0
    h.setU32At(124, 0x0A0B0C0D);
    h.setU32At(152, 0x22222222);  // list end, set to 0
    auto n = ToNetworkOrder(h);
    auto at = [&](size_t o, size_t len) { return std::vector<uint8_t>(n.data() + o, n.data() + o + len); };
    EXPECT_EQ(at(10, 2), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(at(12, 4), (std::vector<uint8_t>{3, 4, 5, 6}));
    EXPECT_EQ(at(16, 2), (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(at(18, 2), (std::vector<uint8_t>{0x11, 0x94}));  // 4500
    EXPECT_EQ(at(84, 4), (std::vector<uint8_t>{10, 20, 0, 0}));
    EXPECT_EQ(at(88, 4), (std::vector<uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(at(92, 4), (std::vector<uint8_t>{192, 168, 10, 5}));
    EXPECT_EQ(at(120, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(at(124, 4), (std::vector<uint8_t>{10, 11, 12, 13}));
    EXPECT_EQ(at(152, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(n.data() + 156, h.data() + 156, 36), 0) << "texts stay";
}

TEST(EngineConfigBlock, ReadEngineConfigWantsNetworkAndMaskToAgree) {
    struct Case {
        uint32_t network, mask;
        bool failRead, ok;
        const char* what;
    } cases[] = {
        {0x0A140000, 0xFFFF0000, false, true, "10.20.0.0/16"},
        {0x0A140001, 0xFFFF0000, false, false, "host bits set"},
        {0, 0, false, true, "any network"},
        {0x0A140000, 0xFFFF0000, true, false, "read fails"},
    };
    for (const auto& c : cases) {
        MemoryModule m;
        m.setConfig(tokenConfig(999, c.network, c.mask));
        m.failReads = c.failRead;
        EXPECT_EQ(ReadEngineConfig(m), c.ok) << c.what;
    }
}

class LoadConfig : public WithRegistry {
protected:
    EngineConfigSources sources(token::LoginType* current) {
        EngineConfigSources s;
        s.currentToken = accessTo(current);
        s.settle = std::chrono::milliseconds(0);
        return s;
    }
};

TEST_F(LoadConfig, FromTheCurrentToken) {
    MemoryModule m;
    m.setConfig(tokenConfig(4500, 0x0A140000, 0xFFFF0000));
    auto c = DefaultEngineConfig();
    EXPECT_TRUE(LoadEngineConfig(c, sources(&m)));
    EXPECT_EQ(c.port(), 4500);
    EXPECT_EQ(c.poolNetwork(), 0x0A140000u);
    EXPECT_TRUE(m.opened.empty()) << "the token is used as the last attach left it";

    // No token, no module, or a failed read: the defaults stay.
    m.modules = 0;
    c = DefaultEngineConfig();
    EXPECT_FALSE(LoadEngineConfig(c, sources(&m)));
    EXPECT_EQ(c.port(), 999);
    m.modules = 1;
    m.failReads = true;
    EXPECT_FALSE(LoadEngineConfig(c, sources(&m)));
    EXPECT_EQ(c.port(), 999);
    EXPECT_FALSE(LoadEngineConfig(c, sources(nullptr)));
    EXPECT_EQ(std::memcmp(c.data(), DefaultEngineConfig().data(), common::EngineConfig::kSize), 0);
}

TEST_F(LoadConfig, FromTheUserSecurityFile) {
    reg().setDword(RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
    reg().setString(RegistryRoot::CurrentUser, common::kClientOptionsKey, "FilePath", "/home/u/me.usf");
    MemoryModule token;  // present, but not asked
    token.setConfig(tokenConfig(1111, 0, 0));
    MemoryModule* usf = nullptr;
    auto s = sources(&token);
    s.makeUsf = [&] {
        auto m = std::make_unique<MemoryModule>(token::kKindUSF);
        usf = m.get();
        m->setConfig(tokenConfig(2222, 0x0A140000, 0xFFFF0000));
        return m;
    };
    auto c = DefaultEngineConfig();
    EXPECT_TRUE(LoadEngineConfig(c, s));
    EXPECT_EQ(c.port(), 2222);

    // A file whose network and mask disagree is not taken.
    s.makeUsf = [&] {
        auto m = std::make_unique<MemoryModule>(token::kKindUSF);
        usf = m.get();
        m->setConfig(tokenConfig(2222, 0x0A140001, 0xFFFF0000));
        EXPECT_EQ(m->closes, 0);
        return m;
    };
    c = DefaultEngineConfig();
    EXPECT_FALSE(LoadEngineConfig(c, s));
    EXPECT_EQ(c.port(), 999);
}

class PatServers_ : public ::testing::Test {
protected:
    std::vector<std::string> pat(const std::vector<std::pair<std::string, std::string>>& values, uint32_t active,
                                 bool makeKey = true) {
        platform::MemoryRegistry reg;
        if (makeKey) {
            reg.setDword(RegistryRoot::LocalMachine, kPatServerKey, kPatActiveValue, active);
            for (auto& [name, text] : values) reg.setString(RegistryRoot::LocalMachine, kPatServerKey, name, text);
        }
        log_.clear();
        LoadPatServers(config_, reg, [this](const std::string& s) { log_ += s; });
        std::vector<std::string> out;
        for (uint32_t a : PatServers(config_)) out.push_back(FormatIpv4(a));
        return out;
    }
    common::EngineConfig config_;
    std::string log_;
};

TEST_F(PatServers_, FromTheRegistryOrFromTheModule) {
    using V = std::vector<std::string>;
    config_.setU32At(92, 0x0A000001);  // the module's list: 10.0.0.1, 10.0.0.2
    config_.setU32At(96, 0x0A000002);
    EXPECT_EQ(pat({{"PAT1", "192.168.10.5"}}, 1), V{"192.168.10.5"});
    EXPECT_EQ(log_, "\nReading PAT from Registry.");

    config_ = common::EngineConfig();
    config_.setU32At(92, 0x0A000001);
    config_.setU32At(96, 0x0A000002);
    EXPECT_EQ(pat({{"PAT1", "192.168.10.5"}}, 0), (V{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(log_, "\nReading PAT from Registry.\nReading PAT IP Address from module.");
    EXPECT_EQ(pat({}, 0, false), (V{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(log_, "\nReading PAT IP Address from module.");

    // Text that is no address, and 0.0.0.0, which keeps the entry.
    EXPECT_EQ(pat({{"PAT1", "0.0.0.0"}, {"PAT2", "pat.example"}, {"PAT3", "192.168.10.7"}}, 1),
              (V{"10.0.0.1", "255.255.255.255", "192.168.10.7"}));

    // Seven at most; the list end stays in place.
    std::vector<std::pair<std::string, std::string>> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back({"PAT" + std::to_string(i), "172.16.0." + std::to_string(i)});
    auto seven = pat(nine, 1);
    ASSERT_EQ(seven.size(), 7u);
    EXPECT_EQ(seven.back(), "172.16.0.7");
    EXPECT_EQ(config_.u32At(120), 0u);
}

class RegistryPolicies : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
    RegistryPolicies() {
        SpadEnvironment env;
        env.port = 999;
        env.log = [this](int, std::string_view s) { log_ += s; };
        spad_ = std::make_unique<Spad>(env);
        spad_->setLocalAddresses({htonl(0xC0A80102)});
    }
    void setPolicies(uint32_t active, const std::vector<std::string>& texts) {
        reg_.setDword(RegistryRoot::LocalMachine, kRegistryPolicyKey, kActivePolicyValue, active);
        for (size_t i = 0; i < texts.size(); ++i)
            reg_.setString(RegistryRoot::LocalMachine, kRegistryPolicyKey, "Policy" + std::to_string(i + 1), texts[i]);
    }
    RegistryPolicySources sources() {
        RegistryPolicySources s;
        s.registry = &reg_;
        s.hspad = dir_ / "HSPAD.txt";
        s.gspad = dir_ / "GSPAD.txt";
        return s;
    }
    platform::MemoryRegistry reg_;
    TempFolder dir_{"corvan-startup"};
    std::string log_;
    std::unique_ptr<Spad> spad_;
};

constexpr const char* kPartPolicy =
    "OUT ME 255.255.255.255 10.1.0.0 255.255.0.0 6 0 80 255.255.255.255 FORWARD";

TEST_F(RegistryPolicies, NothingStoredGivesTheTwoForwardRules) {
    LoadRegistryPolicies(*spad_, sources());
    EXPECT_EQ(log_, "\nDefault Rule is Forward");
    ASSERT_EQ(spad_->inbound().size(), 1u);
    ASSERT_EQ(spad_->outbound().size(), 1u);
    for (const EnginePolicy* p : {spad_->inbound()[0], spad_->outbound()[0]}) {
        EXPECT_EQ(p->action, kActionForward);
        EXPECT_EQ(p->source | p->sourceMask | p->destination | p->destinationMask | p->protocol, 0u);
    }
    EXPECT_EQ(spad_->inbound()[0]->kind, kKindGI);
    EXPECT_EQ(spad_->outbound()[0]->kind, kKindGO);
}

TEST_F(RegistryPolicies, ThePolicyStringOfTheExample) {
    auto p = ParseRegistryPolicy(*spad_, kPartPolicy);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, kKindGO);
    EXPECT_EQ(p->action, kActionForward);
    EXPECT_EQ(p->source, kAddressMe);
    EXPECT_EQ(p->sourceMask, 0xFFFFFFFFu);
    EXPECT_EQ(FormatIpv4(p->destination), "10.1.0.0");
    EXPECT_EQ(FormatIpv4(p->destinationMask), "255.255.0.0");
    EXPECT_EQ(p->protocol, 6u);
    EXPECT_EQ(p->sourcePortLow, 0u);
    EXPECT_EQ(p->destinationPortLow, htons(80));
    EXPECT_EQ(p->destinationPortHigh, htons(80));
    EXPECT_EQ(p->virtualIp, kNoVirtualIp);

    PolicyPacket d{};
    d.source = htonl(0xC0A80102);
    d.destination = htonl(0x0A010203);
    d.protocol = 6;
    d.sourcePort = htons(40000);
    d.destinationPort = htons(80);
    EXPECT_TRUE(spad_->policyMatch(*p, 0, d, 0)) << "TCP from this host to port 80 of 10.1.0.0/16";
    d.destinationPort = htons(81);
    EXPECT_FALSE(spad_->policyMatch(*p, 0, d, 0));
}

TEST_F(RegistryPolicies, ActivePolicyReadsAllButOneValue) {
    setPolicies(1, {kPartPolicy, "in 10.2.0.0 255.255.0.0 ME 255.255.255.255 17 0 53 255.255.255.255 REJECT"});
    LoadRegistryPolicies(*spad_, sources());
    ASSERT_EQ(spad_->outbound().size(), 2u) << "Policy1 and the default rule";
    ASSERT_EQ(spad_->inbound().size(), 2u) << "Policy2 and the default rule";
    EXPECT_EQ(spad_->inbound()[0]->action, kActionReject);
    EXPECT_EQ(spad_->inbound()[0]->protocol, 17u);
    EXPECT_NE(log_.find("\nReading Policy From Registry ..."), std::string::npos);
    EXPECT_EQ(log_.find("\nAddPol "), 0u);

    // A fourth value, Policy3, is read too.
    spad_->clear();
    reg_.setString(RegistryRoot::LocalMachine, kRegistryPolicyKey, "Policy3",
                   "OUT ME 255.255.255.255 10.3.0.0 255.255.0.0 0 0 0 255.255.255.255 FORWARD");
    LoadRegistryPolicies(*spad_, sources());
    EXPECT_EQ(spad_->outbound().size(), 3u);

    // "Active Policy" 0: none of them.
    spad_->clear();
    reg_.setDword(RegistryRoot::LocalMachine, kRegistryPolicyKey, kActivePolicyValue, 0);
    LoadRegistryPolicies(*spad_, sources());
    EXPECT_EQ(spad_->outbound().size(), 1u);
}

TEST_F(RegistryPolicies, ApplyPolicies) {
    const std::string mac(128, 'a'), key(128, 'B');
    const std::string in = "IN 10.4.0.0 255.255.0.0 ME 255.255.255.255 0 0 0 255.255.255.255 APPLY sha1 " + mac +
                           " aes " + key + " 203.0.113.9 4096";
    auto p = ParseRegistryPolicy(*spad_, in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->action, kActionApply);
    EXPECT_EQ(p->kind, kKindGI);
    EXPECT_EQ(p->macKey[0], 0xAA);
    EXPECT_EQ(p->cipherKey[63], 0xBB);
    EXPECT_NE(p->cipherId, 0u);
    EXPECT_EQ(FormatIpv4(p->expectedPeer), "203.0.113.9");
    EXPECT_EQ(p->sa.spi, 4096u);

    p = ParseRegistryPolicy(*spad_, "IN 0 0 0 0 0 0 0 255.255.255.255 APPLY nohash " + mac + " aes " + key + " 0 1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->hashId, 1u) << "an unknown hash gives id 1";

    const std::string out = "OUT ME 255.255.255.255 10.4.0.0 255.255.0.0 0 0 0 255.255.255.255 APPLY sha1 " + mac +
                            " none " + key + " 203.0.113.9 4097 ME 203.0.113.9";
    p = ParseRegistryPolicy(*spad_, out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cipherId, 0u) << "\"none\": authentication only";
    EXPECT_EQ(FormatIpv4(p->sa.outerSource), "192.168.1.2") << "ME: the first local address";
    EXPECT_EQ(FormatIpv4(p->sa.outerDestination), "203.0.113.9");
    EXPECT_EQ(p->sa.outerSourcePort, htons(999));

    struct Case {
        std::string text;
        const char* what;
    } refused[] = {
        {"IN 0 0 0 0 0 0 0 255.255.255.255 APPLY sha1 " + mac + " aes-typo " + key + " 0 1", "unknown cipher"},
        {"IN 0 0 0 0 0 0 0 255.255.255.255 APPLY sha1 " + mac.substr(2) + " aes " + key + " 0 1", "short key"},
        {"IN 0 0 0 0 0 0 0 255.255.255.255 APPLY sha1 " + mac + " aes " + std::string(127, 'a') + "g 0 1",
         "not hexadecimal"},
    };
    for (const auto& c : refused) {
        log_.clear();
        EXPECT_FALSE(ParseRegistryPolicy(*spad_, c.text)) << c.what;
        EXPECT_EQ(log_, "\n Bad param in InitDSAD") << c.what;
    }

    setPolicies(1, {in, out});
    LoadRegistryPolicies(*spad_, sources());
    EXPECT_EQ(spad_->findBySpi(4096) != nullptr, true) << "the inbound one goes through InitESAD";
    EXPECT_EQ(spad_->outbound().size(), 2u);
    EXPECT_EQ(spad_->outbound()[0]->sa.spi, 4097u);
}

TEST_F(RegistryPolicies, SpadFilesAndTheirPrecedence) {
    test::writeFile(dir_ / "HSPAD.txt", "GIPS_SPAD OUT ME 255.255.255.255 10.5.0.0 255.255.0.0 0 0 0 255.255.255.255 REJECT\n");
    setPolicies(1, {kPartPolicy});
    LoadRegistryPolicies(*spad_, sources());
    ASSERT_EQ(spad_->outboundPriority().size(), 1u) << "HSPAD.txt goes to the priority lists";
    EXPECT_EQ(spad_->outbound().size(), 2u) << "Policy1 and the default rule";

    spad_->clear();
    log_.clear();
    test::writeFile(dir_ / "GSPAD.txt", "GIPS_SPAD IN 10.6.0.0 255.255.0.0 ME 255.255.255.255 0 0 0 255.255.255.255 FORWARD\n");
    LoadRegistryPolicies(*spad_, sources());
    EXPECT_EQ(spad_->outboundPriority().size(), 1u);
    ASSERT_EQ(spad_->inbound().size(), 1u) << "GSPAD.txt, and no default rule";
    EXPECT_EQ(FormatIpv4(spad_->inbound()[0]->source), "10.6.0.0");
    EXPECT_EQ(spad_->outbound().size(), 1u) << "Policy1 only";
    EXPECT_EQ(log_.find("Default Rule is Forward"), std::string::npos);
}

TEST(StoredModernPolicies, GatheredInOrderAndOnlyWhenThereAreAny) {
    TempFolder dir("corvan-modern");
    policy::ModernPolicyIniStore store(dir.path(), "test-password");
    MemoryModule token;
    int calls = 0;
    auto add = [&](const StoredModernPolicies&) { ++calls; };
    EXPECT_TRUE(LoadStoredModernPolicies(accessTo(&token), store, "test-password", add));
    EXPECT_TRUE(LoadStoredModernPolicies(accessTo(nullptr), store, "test-password", add));
    EXPECT_EQ(calls, 0) << "all three empty";

    policy::PolicyPublicStruct r;
    r.assign(7, 0, 3, 0, "fw", 1, 0, 1, 4, "Me", 4, "Any", 2, 6, "0", "80", 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0);
    ASSERT_TRUE(store.writePolicy(r));
    ASSERT_TRUE(store.encryptToProgramFolder());
    policy::ModernPolicyIniStore reader(dir.path(), "test-password");
    StoredModernPolicies seen;
    EXPECT_TRUE(LoadStoredModernPolicies(accessTo(&token), reader, "test-password", [&](const StoredModernPolicies& s) {
        ++calls;
        seen = s;
    }));
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(seen.ini.size(), 1u);
    EXPECT_EQ(seen.ini[0].ID, 7u);
    EXPECT_TRUE(seen.server.empty());
    EXPECT_TRUE(seen.user.empty());
}

// One ICMP firewall rule from a host to anywhere: one outbound record.
policy::PolicyPublicStruct icmpRuleFrom(uint32_t id, const char* hostDecimal, uint16_t applyTime) {
    policy::PolicyPublicStruct p;
    p.ID = id;
    p.PolicyType = policy::kPolicyFirewall;
    p.ApplyTime = applyTime;
    p.Enablity = 1;
    p.AllowPackets = 1;
    p.sourceTunnelType = policy::kEndHost;
    std::strncpy(p.sourceTunnelValue, hostDecimal, sizeof p.sourceTunnelValue - 1);
    p.DestinationTunnelType = policy::kEndAny;
    p.DirectionType = 7;
    p.ProtocolType = 1;
    return p;
}

TEST(StoredModernPolicies, TokenFilesAndIniAreConvertedServerUserIni) {
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
    TempFolder dir("corvan-modern");
    MemoryModule token;
    {
        policy::TokenPolicyDb db(&token, "test-password");
        ASSERT_TRUE(db.writePolicies(0, 1, {icmpRuleFrom(1, "167772161", 1)})) << db.lastError();  // 10.0.0.1
        ASSERT_TRUE(db.writePolicies(1, 1, {icmpRuleFrom(2, "167772162", 1)})) << db.lastError();  // 10.0.0.2
    }
    {
        policy::ModernPolicyIniStore store(dir.path(), "test-password");
        ASSERT_TRUE(store.writePolicy(icmpRuleFrom(3, "167772163", 0)));  // 10.0.0.3
        ASSERT_TRUE(store.encryptToProgramFolder());
    }
    policy::ModernPolicyIniStore store(dir.path(), "test-password");
    auto stored = GatherStoredModernPolicies(accessTo(&token), store, "test-password");
    ASSERT_EQ(stored.server.size(), 1u);
    ASSERT_EQ(stored.user.size(), 1u);
    ASSERT_EQ(stored.ini.size(), 1u);
    EXPECT_EQ(stored.server[0].ID, 1u);
    EXPECT_EQ(stored.user[0].ID, 2u);

    SpadEnvironment env;
    Spad spad(env);
    auto* earlier = new EnginePolicy();  // already there: the stored ones go in front of it
    earlier->kind = kKindGO;
    spad.outbound().push_back(earlier);
    const uint32_t local[] = {htonl(0xC0A80102), 0};
    AddStoredModernPolicies(spad, stored, local);
    ASSERT_EQ(spad.outbound().size(), 4u);
    EXPECT_EQ(FormatIpv4(spad.outbound()[0]->source), "10.0.0.1");
    EXPECT_EQ(FormatIpv4(spad.outbound()[1]->source), "10.0.0.2");
    EXPECT_EQ(FormatIpv4(spad.outbound()[2]->source), "10.0.0.3");
    EXPECT_EQ(spad.outbound()[3], earlier);
}

}  // namespace
}  // namespace corvan::service
