// The converter's runs as transcripts: the exact log lines in order and the
// token images afterwards, over one or two fake tokens with a fault
// injected at each step.
#include "client/settings/module_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "client/settings/module_conversion.h"
#include "client/settings/network_records.h"
#include "client/settings/tests/memory_module.h"
#include "common/common_tools.h"

namespace corvan::client::settings {
namespace {

using Space = testutil::MemoryModule::Space;
constexpr const char* kPin = "1234";

// The login object of one family: forwards memory calls to the token it
// opened, answers a PIN, and fails the call named in `faults` ("Write 1300")
// with the given code.
class FakeFamily : public testutil::MemoryModule {
public:
    explicit FakeFamily(int kind) : MemoryModule(kind) {}

    std::vector<std::shared_ptr<testutil::MemoryModule>> tokens;
    std::map<std::string, int> faults;
    std::vector<std::string> writes;  // "<token> <op> <id>"
    std::vector<int> opened;
    std::function<void()> onOpen;

    int GetModuleCount() override { return int(tokens.size()); }
    int OpenDevice(int index) override {
        if (onOpen) onOpen();
        if (fault("Open", 0)) return 1;
        if (index < 0 || index >= int(tokens.size())) return 1;
        current_ = index;
        opened.push_back(index);
        return 0;
    }
    int CloseDevice() override {
        current_ = -1;
        return 0;
    }
    int VerifyUserPIN(const std::uint8_t* pin, int len) override {
        return std::string(reinterpret_cast<const char*>(pin), std::size_t(len)) == kPin ? 0 : 0x63C2;
    }
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        if (int rc = fault("ReadFree", id)) return rc;
        return token().ReadFreeMemory(id, len, out);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (int rc = fault("WriteFree", id)) return rc;
        wrote("WriteFree", id);
        return token().WriteFreeMemory(id, len, data);
    }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        if (int rc = fault("Read", id)) return rc;
        return token().ReadMemory(id, len, out);
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (int rc = fault("Write", id)) return rc;
        wrote("Write", id);
        return token().WriteMemory(id, len, data);
    }
    int ReadMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t* key, std::uint8_t* out) override {
        if (key == nullptr) return 2;
        if (int rc = fault("ReadWithKey", id)) return rc;
        return token().ReadMemoryWithKey(id, len, key, out);
    }
    int WriteMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t* key,
                           const std::uint8_t* data) override {
        if (key == nullptr) return 2;
        if (int rc = fault("WriteWithKey", id)) return rc;
        wrote("WriteWithKey", id);
        return token().WriteMemoryWithKey(id, len, key, data);
    }

private:
    int fault(const std::string& op, token::TokenMemoryId id) {
        auto it = faults.find(op == "Open" ? op : op + " " + std::to_string(id));
        return it == faults.end() ? 0 : it->second;
    }
    void wrote(const char* op, token::TokenMemoryId id) {
        writes.push_back(std::to_string(current_) + " " + op + " " + std::to_string(id));
    }
    testutil::MemoryModule& token() { return *tokens.at(std::size_t(current_)); }
    int current_ = -1;
};

// A token laid out as version 3: two servers of zone index 1, the version-3
// engine configuration with port 4500 and pool 10.8.0.0/16, the lock byte
// set.
std::shared_ptr<testutil::MemoryModule> version3Token() {
    auto t = std::make_shared<testutil::MemoryModule>(token::kKindTovi2);
    ServerTableV3Bytes v3 = emptyServerTableV3();
    for (int i = 0; i < 2; ++i) {
        ServerEntryV3 e = ServerEntryV3::empty();
        e.setUserId(300);
        e.setAddressText(i == 0 ? "10.0.0.1" : "10.0.0.2");
        e.setFlags(0x10);
        e.setPort(999);
        std::memcpy(v3.data() + i * 32, e.bytes.data(), 32);
    }
    t->put(Space::User, token::kMemServerTable, v3.data(), v3.size());
    EngineConfigV3 config;
    platform::storeLe16(config.data() + 18, 4500);
    platform::storeLe32(config.data() + 24, 0x0A080000u);
    platform::storeLe32(config.data() + 28, 0xFFFF0000u);
    t->put(Space::Free, token::kMemEngineConfig, config.data(), EngineConfigV3::kSize);
    const std::uint8_t zeros[4] = {};
    t->put(Space::Keyed, token::kMemVersionMark, zeros, 4);
    const std::uint8_t locked = 1;
    t->put(Space::User, token::kMemSettingsLock, &locked, 1);
    return t;
}

// A token laid out as version 4: zone 2 (user ID 300) with one server.
std::shared_ptr<testutil::MemoryModule> version4Token() {
    auto t = std::make_shared<testutil::MemoryModule>(token::kKindTovi2);
    ZoneTableBytes zones{};
    ZoneEntryWriter z(zones.data() + 32);
    z.setNumber(2);
    z.setUserId(300);
    z.setFlags(ZoneEntry::kFlagActive);
    t->put(Space::Free, token::kMemZoneTable, zones.data(), zones.size());
    ServerTableBytes servers{};
    ServerEntry s;
    s.setZone(2);
    s.setAddress(*parseDottedAddress("10.0.0.9"));
    s.setWord(1433);
    std::memcpy(servers.data(), s.bytes.data(), 20);
    t->put(Space::User, token::kMemServerTable, servers.data(), servers.size());
    const ModuleVersionMark g4 = ModuleVersionMark::version4();
    t->put(Space::Keyed, token::kMemVersionMark, g4.bytes.data(), 4);
    return t;
}

struct Line {
    std::string text;
    LogColour colour;
    friend bool operator==(const Line&, const Line&) = default;
};
void PrintTo(const Line& l, std::ostream* os) {
    *os << "{\"" << l.text << "\", " << "RBG"[int(l.colour)] << "}";
}
constexpr LogColour R = LogColour::Red, B = LogColour::Blue, G = LogColour::Green;

// Runs one job over a Tovi2 family (or a Tovi3 one) and keeps the lines.
struct Bench {
    std::shared_ptr<FakeFamily> tovi2 = std::make_shared<FakeFamily>(token::kKindTovi2);
    std::shared_ptr<FakeFamily> tovi3 = std::make_shared<FakeFamily>(token::kKindTovi3);
    std::vector<Line> lines;
    platform::SecureBytes accessCode = platform::SecureBytes(32, 0x5A);
    std::atomic<bool> stop{false};
    std::string pin = kPin;

    std::vector<Line> run(ConvertJob job) {
        ModuleConverter converter(
            [this](int kind) -> std::unique_ptr<token::LoginType> {
                auto family = kind == token::kKindTovi2 ? tovi2 : tovi3;
                return std::make_unique<Forward>(family);
            },
            [this](const std::string& text, LogColour colour) { lines.push_back({text, colour}); }, accessCode);
        converter.run(job, platform::SecretString(pin), stop);
        return lines;
    }

    // Hands the calls to a family that outlives the run.
    struct Forward : FakeFamily {
        explicit Forward(std::shared_ptr<FakeFamily> f) : FakeFamily(f->GetType()), family(std::move(f)) {}
        std::shared_ptr<FakeFamily> family;
        int GetModuleCount() override { return family->GetModuleCount(); }
        int OpenDevice(int i) override { return family->OpenDevice(i); }
        int CloseDevice() override { return family->CloseDevice(); }
        int VerifyUserPIN(const std::uint8_t* p, int n) override { return family->VerifyUserPIN(p, n); }
        int ReadFreeMemory(token::TokenMemoryId id, int n, std::uint8_t* o) override {
            return family->ReadFreeMemory(id, n, o);
        }
        int WriteFreeMemory(token::TokenMemoryId id, int n, const std::uint8_t* d) override {
            return family->WriteFreeMemory(id, n, d);
        }
        int ReadMemory(token::TokenMemoryId id, int n, std::uint8_t* o) override { return family->ReadMemory(id, n, o); }
        int WriteMemory(token::TokenMemoryId id, int n, const std::uint8_t* d) override {
            return family->WriteMemory(id, n, d);
        }
        int ReadMemoryWithKey(token::TokenMemoryId id, int n, const std::uint8_t* k, std::uint8_t* o) override {
            return family->ReadMemoryWithKey(id, n, k, o);
        }
        int WriteMemoryWithKey(token::TokenMemoryId id, int n, const std::uint8_t* k, const std::uint8_t* d) override {
            return family->WriteMemoryWithKey(id, n, k, d);
        }
    };
};

const std::vector<Line> kConverted3To4 = {
    {"----------Converting module 3-->4 start----------", B},
    {"Open device OK.", B},
    {"User login OK.", B},
    {"Read user memory OK.", B},
    {"Write zone info OK.", B},
    {"Write server info OK.", B},
    {"Module was converted successfully.", G},
};

std::vector<Line> firstLines(std::size_t n, const std::vector<Line>& all) {
    return std::vector<Line>(all.begin(), all.begin() + std::ptrdiff_t(n));
}
std::vector<Line> plus(std::vector<Line> a, const std::vector<Line>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ModuleConverter, ThreeToFourTranscriptAndImages) {
    Bench bench;
    auto token = version3Token();
    bench.tovi2->tokens = {token};
    EXPECT_EQ(bench.run(ConvertJob::ThreeToFour), kConverted3To4);

    // The images the steps left.
    const auto& zones = token->area(Space::Free, token::kMemZoneTable);
    ASSERT_EQ(zones.size(), 224u);
    const ZoneEntry zone2(zones.data() + 32);
    EXPECT_EQ(zone2.number(), 2);
    EXPECT_EQ(zone2.nameText(), "Corvan Zone2");
    EXPECT_EQ(zone2.userId(), 300);
    EXPECT_EQ(zone2.flags(), ZoneEntry::kFlagActive | ZoneEntry::kFlagRandomOrder);
    const auto& servers = token->area(Space::User, token::kMemServerTable);
    ServerEntry first;
    std::memcpy(first.bytes.data(), servers.data(), 20);
    EXPECT_EQ(common::dottedQuadText(first.address()), "10.0.0.1");
    EXPECT_EQ(first.zone(), 2);
    EXPECT_EQ(first.serverPort(), 792);
    common::EngineConfig expected;
    expected.setPort(4500);
    expected.setU32At(84, 0x0A080000u);
    expected.setU32At(88, 0xFFFF0000u);
    const auto& config = token->area(Space::Free, token::kMemEngineConfig);
    EXPECT_EQ(std::vector<std::uint8_t>(config.begin(), config.begin() + 192),
              std::vector<std::uint8_t>(expected.data(), expected.data() + 192));
    const std::vector<std::uint8_t> g4 = {'G', '4', 0, 0};
    EXPECT_EQ(token->area(Space::Keyed, token::kMemVersionMark), g4);
    EXPECT_EQ(token->area(Space::User, token::kMemSettingsLock), std::vector<std::uint8_t>{0});
    const std::vector<std::string> order = {"0 WriteFree 3841", "0 Write 1300", "0 WriteFree 4096",
                                            "0 WriteWithKey 1812", "0 Write 1816"};
    EXPECT_EQ(bench.tovi2->writes, order);
}

TEST(ModuleConverter, ThreeToFourStopsAtEachFailure) {
    struct Case {
        const char* fault;  // "" with a special set-up below
        int code;
        std::vector<Line> tail;  // after the lines of the steps before
        std::size_t stepsBefore;  // lines of kConverted3To4 before the tail
        std::size_t writes;
    };
    const Case cases[] = {
        {"Open", 1, {{"Open device failed.", R}}, 1, 0},
        {"ReadWithKey 1812", 7, {{"Get Module Version Error.", R}}, 3, 0},
        {"Read 1300", 7, {{"Read user memory failed.", R}}, 3, 0},
        {"WriteFree 3841", 7, {{"Write zone info failed.", R}}, 4, 0},
        {"Write 1300", 7, {{"Write server info failed.", R}}, 5, 1},
        {"ReadFree 4096", 7, {{"Read module setting failed ", R}}, 6, 2},
        {"WriteFree 4096", 7, {{"Write module setting failed ", R}}, 6, 2},
        {"WriteWithKey 1812", 7, {{"Set Module Version Error.", R}}, 6, 3},
        {"Write 1816", 0x6A82,
         {{"Remove lock module failed.[27266]", R}, {"Module was converted successfully.", G}}, 6, 4},
    };
    for (const Case& c : cases) {
        Bench bench;
        bench.tovi2->tokens = {version3Token(), version3Token()};
        bench.tovi2->faults[c.fault] = c.code;
        const auto lines = bench.run(ConvertJob::ThreeToFour);
        std::vector<Line> expected = plus(firstLines(c.stepsBefore, kConverted3To4), c.tail);
        // Only the lock byte's failure lets the run go on to the next token
        // (which fails the same way; the start line is not repeated).
        if (std::string(c.fault) == "Write 1816") {
            const std::vector<Line> again(kConverted3To4.begin() + 1, kConverted3To4.begin() + 6);
            expected = plus(plus(expected, again), c.tail);
        }
        EXPECT_EQ(lines, expected) << c.fault;
        std::size_t firstTokenWrites = 0;
        for (const auto& w : bench.tovi2->writes) firstTokenWrites += w[0] == '0';
        EXPECT_EQ(firstTokenWrites, c.writes) << c.fault;
    }
}

TEST(ModuleConverter, ThreeToFourRefusals) {
    const std::vector<Line> opened = firstLines(3, kConverted3To4);
    {
        Bench bench;
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  (std::vector<Line>{kConverted3To4[0],
                                     {"Module not found. Please connect module and try again.", R}}));
    }
    {
        Bench bench;
        bench.tovi2->tokens = {version4Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(opened, {{"The module is  Corvan client version 4.", R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
    {
        Bench bench;
        auto empty = version3Token();
        const ServerTableV3Bytes nothing = emptyServerTableV3();
        empty->put(Space::User, token::kMemServerTable, nothing.data(), nothing.size());
        bench.tovi2->tokens = {empty};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(firstLines(4, kConverted3To4),
                       {{"The module is not suitable to be converted to Corvan Client v4.", R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
    {
        Bench bench;
        bench.pin = "4321";
        bench.tovi2->tokens = {version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(firstLines(2, kConverted3To4),
                       {{"The entered PIN is incorrect.", R}, {"Repeated failure may lock the token.", R}}));
    }
    {
        Bench bench;
        bench.accessCode.clear();
        bench.tovi2->tokens = {version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour), plus(opened, {{ModuleConverter::kNoAccessCodeText, R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
}

TEST(ModuleConverter, TokensInTurnAndAStopBetweenThem) {
    {
        Bench bench;
        bench.tovi2->tokens = {version3Token(), version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(kConverted3To4, std::vector<Line>(kConverted3To4.begin() + 1, kConverted3To4.end())));
        EXPECT_EQ(bench.tovi2->opened, (std::vector<int>{0, 1}));
    }
    {
        // A stop asked while the first token converts lets it finish and
        // touches no other.
        Bench bench;
        bench.tovi2->tokens = {version3Token(), version3Token()};
        bench.tovi2->onOpen = [&] { bench.stop = true; };
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour), kConverted3To4);
        EXPECT_EQ(bench.tovi2->opened, std::vector<int>{0});
        EXPECT_EQ(bench.tovi2->writes.size(), 5u);
    }
}

TEST(ModuleConverter, FourToThree) {
    const std::vector<Line> converted = {
        {"----------Converting module 4-->3 start----------", B},
        {"Open device OK.", B},
        {"User login OK.", B},
        {"Read zone info OK.", B},
        {"Read server info OK.", B},
        {"Write user memory OK.", B},
        {"Module was converted successfully.", G},
    };
    {
        Bench bench;
        auto token = version4Token();
        bench.tovi2->tokens = {token};
        EXPECT_EQ(bench.run(ConvertJob::FourToThree), converted);
        EXPECT_EQ(token->area(Space::Keyed, token::kMemVersionMark), std::vector<std::uint8_t>(4, 0));
        const auto& table = token->area(Space::User, token::kMemServerTable);
        ASSERT_EQ(table.size(), 512u);
        ServerEntryV3 first;
        std::memcpy(first.bytes.data(), table.data(), 32);
        EXPECT_EQ(first.addressText(), "10.0.0.9");
        EXPECT_EQ(first.userId(), 300);
        EXPECT_EQ(first.flags(), 0x10 | ServerEntryV3::kFlagTableOrder);
        const std::vector<std::string> order = {"0 WriteWithKey 1812", "0 Write 1300"};
        EXPECT_EQ(bench.tovi2->writes, order);
    }
    {
        // The mark is cleared first and stays cleared when a later step fails.
        Bench bench;
        auto token = version4Token();
        bench.tovi2->tokens = {token};
        bench.tovi2->faults["Read 1300"] = 7;
        EXPECT_EQ(bench.run(ConvertJob::FourToThree), plus(firstLines(4, converted), {{"Read server info failed.", R}}));
        EXPECT_EQ(token->area(Space::Keyed, token::kMemVersionMark), std::vector<std::uint8_t>(4, 0));
    }
    {
        Bench bench;
        bench.tovi2->tokens = {version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::FourToThree),
                  plus(firstLines(3, converted), {{"The Module is not Corvan Client version 4.", R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
    {
        // No Tovi2 token: the Tovi3 family is tried, and refused.
        Bench bench;
        bench.tovi3->tokens = {version4Token()};
        EXPECT_EQ(bench.run(ConvertJob::FourToThree),
                  plus(firstLines(2, converted), {{"Convert Corvan module version 4 to 3 is not supported.", R}}));
        EXPECT_TRUE(bench.tovi3->writes.empty());
    }
}

TEST(ModuleConverter, JobTexts) {
    EXPECT_EQ(convertJobOf("3TO4"), ConvertJob::ThreeToFour);
    EXPECT_EQ(convertJobOf("4TO3"), ConvertJob::FourToThree);
    EXPECT_FALSE(convertJobOf("3to4"));
}

}  // namespace
}  // namespace corvan::client::settings
