// corvan-usf writes a User Security File that the client's USF road reads
// back: the file opens, the PIN derives its key, zone 1 and its servers come
// out of readZoneByNumber, and the engine configuration, key values, serial
// and module name are the ones asked for.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/core/settings/zone_reader.h"
#include "client/core/tests/zone_test_support.h"
#include "common/engine_config.h"
#include "crypto/crlib.h"
#include "testsupport/child_process.h"
#include "testsupport/hex.h"
#include "testsupport/private_instance.h"
#include "testsupport/terminal_child.h"
#include "token/memory_map.h"
#include "token/usf/login_type_usf.h"

namespace corvan::client::settings {
namespace {

using corvan::testing::runChild;

void ensureCryptoLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "vesk2fast") == crypto::CRLIB_NOT_INITIALISED) {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        ASSERT_EQ(crypto::crlib_create_handle(&probe, "vesk2fast"), crypto::CRLIB_OK);
    }
    crypto::crlib_remove_handle(probe);
}

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class UsfTool : public ::testing::Test {
protected:
    void SetUp() override { ensureCryptoLibrary(); }
    corvan::testing::TempFolder dir_{"corvan-usf-test"};
    const std::string kv2_ = "00112233445566778899aabbccddeeff";
    const std::string kv3_ = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const std::string serial_ = "000102030405060708090a0b0c0d0e0f";
    // Value 2 then value 3, the way the server simulator reads its zone key.
    std::string keyFile() { return keys_.write("zone-key", kv2_ + "\n" + kv3_ + "\n").string(); }
    corvan::testing::TempFolder keys_{"corvan-usf-keys"};
};

TEST_F(UsfTool, TheUsfRoadReadsBackWhatTheToolWrote) {
    const std::string file = (dir_ / "user.usf").string();
    auto r = runChild({CORVAN_USF_TOOL, "--out", file, "--zone", "1", "--zone-name", "Office", "--user-id", "4242",
                       "--server", "127.0.0.1:4500", "--server", "10.1.2.3", "--engine-port", "4600",
                       "--module-name", "TESTUSF", "--key-file", keyFile(), "--serial", serial_},
                      "24681357\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("24681357"), std::string::npos) << "the PIN is never printed";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, token::LoginTypeUSF::kFileSize);
    EXPECT_EQ(st.st_mode & 077, 0u) << "a USF is private to its owner";

    token::LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    ASSERT_EQ(usf.VerifyUserPIN(u8("24681357"), 8), 0);
    ZoneItem zone;
    zone.zoneNumber = 1;
    ServerList servers;
    std::string message;
    ASSERT_TRUE(readZoneByNumber(usf, zone, servers, message));
    EXPECT_EQ(message, "[0][0]") << "the usual active zone: inverted active flag 0, no error";
    EXPECT_EQ(zone.nameText(), "Office");
    EXPECT_EQ(zone.userId, 4242);
    EXPECT_EQ(zone.active, 0) << "flags come out inverted: bit 0 set reads as 0";
    EXPECT_EQ(testing_support::addressesOf(zone, servers), (std::vector<std::string>{"127.0.0.1", "10.1.2.3"}));
    EXPECT_EQ(servers[0].port(), 4500);
    EXPECT_EQ(servers[1].port(), 0);

    common::EngineConfig config;
    ASSERT_EQ(usf.ReadFreeMemory(token::kMemEngineConfig, 192, config.data()), 0);
    EXPECT_EQ(config.port(), 4600);
    EXPECT_EQ(config.poolNetwork(), common::EngineConfig::kDefaultPoolNetwork);
    std::uint8_t kv[16];
    ASSERT_EQ(usf.GetKV(2, kv), 0);
    EXPECT_EQ(corvan::testing::toHex(std::span<const std::uint8_t>(kv, 16)), kv2_);
    ASSERT_EQ(usf.GetKV(3, kv), 0);
    EXPECT_EQ(corvan::testing::toHex(std::span<const std::uint8_t>(kv, 16)), kv3_);
    std::uint8_t serial[6];
    ASSERT_EQ(usf.GetModuleSerial(serial), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 2), "ML");
    EXPECT_EQ(corvan::testing::toHex(std::span<const std::uint8_t>(serial + 2, 4)), "0c0d0e0f");
    char name[9] = {};
    ASSERT_EQ(usf.GetModuleName(name), 0);
    EXPECT_STREQ(name, "TESTUSF");
    usf.CloseDevice();

    // Under another PIN the file still opens (it holds no verifier) but the
    // key values come out different.
    token::LoginTypeUSF other;
    other.SetFileName(file.c_str());
    ASSERT_EQ(other.OpenDevice(0), 0);
    ASSERT_EQ(other.VerifyUserPIN(u8("13572468"), 8), 0);
    ASSERT_EQ(other.GetKV(2, kv), 0);
    EXPECT_NE(corvan::testing::toHex(std::span<const std::uint8_t>(kv, 16)), kv2_);
    other.CloseDevice();
}

TEST_F(UsfTool, PinFromAPrivateFileOnly) {
    const std::string file = (dir_ / "from-file.usf").string();
    const auto pinFile = dir_.write("pin", "11223344\n");
    struct Case {
        mode_t mode;
        int exitCode;
    };
    for (const Case& c : {Case{0644, 1}, Case{0640, 1}, Case{0600, 0}, Case{0400, 0}}) {
        ::chmod(pinFile.c_str(), c.mode);
        auto r = runChild({CORVAN_USF_TOOL, "--out", file, "--pin-file", pinFile.string(), "--key-file", keyFile()});
        EXPECT_EQ(r.exitCode, c.exitCode) << std::oct << c.mode << ": " << r.output;
        if (c.exitCode != 0) {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
    token::LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    ASSERT_EQ(usf.VerifyUserPIN(u8("11223344"), 8), 0);
    std::uint8_t kv[16];
    ASSERT_EQ(usf.GetKV(2, kv), 0);
    EXPECT_EQ(corvan::testing::toHex(std::span<const std::uint8_t>(kv, 16)), kv2_);
    usf.CloseDevice();
}

// On a terminal the tool asks "PIN: " once, echo off, and the file opens
// under what was typed; a terminal that ends before a PIN writes nothing.
TEST_F(UsfTool, AsksForThePinOnATerminal) {
    const std::string pin = "Qz7pin-K3x9W";
    const std::string file = (dir_ / "typed.usf").string();
    {
        corvan::testing::TerminalChild terminal({CORVAN_USF_TOOL, "--out", file, "--key-file", keyFile()});
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.waitFor("PIN: ")) << terminal.output();
        ASSERT_TRUE(terminal.type(pin + "\n"));
        EXPECT_EQ(terminal.wait(), 0) << terminal.output();
        EXPECT_EQ(terminal.occurrences("PIN: "), 1) << terminal.output();
        EXPECT_EQ(terminal.output().find(pin), std::string::npos) << "echoed:\n" << terminal.output();
    }
    token::LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    ASSERT_EQ(usf.VerifyUserPIN(u8(pin), static_cast<int>(pin.size())), 0);
    std::uint8_t kv[16];
    ASSERT_EQ(usf.GetKV(2, kv), 0);
    EXPECT_EQ(corvan::testing::toHex(std::span<const std::uint8_t>(kv, 16)), kv2_);
    usf.CloseDevice();

    const std::string none = (dir_ / "none.usf").string();
    corvan::testing::TerminalChild terminal({CORVAN_USF_TOOL, "--out", none, "--key-file", keyFile()});
    ASSERT_TRUE(terminal.waitFor("PIN: ")) << terminal.output();
    ASSERT_TRUE(terminal.type("\x04"));  // Ctrl-D: the end of the input
    EXPECT_EQ(terminal.wait(), 1) << terminal.output();
    EXPECT_EQ(terminal.occurrences("corvan-usf: no PIN typed"), 1) << terminal.output();
    EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(UsfTool, RefusesBadInput) {
    const std::string file = (dir_ / "bad.usf").string();
    const std::string shortKey = keys_.write("short-key", kv2_).string();  // one value of the two
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
    };
    const Case cases[] = {
        {{"--out", file, "--server", "0.0.0.0"}, "1234\n", 2},
        {{"--out", file, "--server", "127.0.0.1:70000"}, "1234\n", 2},
        {{"--out", file, "--zone", "8"}, "1234\n", 2},
        {{"--out", file, "--key-file", shortKey}, "1234\n", 2},
        {{"--out", file, "--key-file", (dir_ / "no-such-key").string()}, "1234\n", 2},
        {{"--out", file, "--module-name", "NINECHARS"}, "1234\n", 2},
        {{"--out"}, "1234\n", 2},
        {{"--zone", "1"}, "1234\n", 2},
        {{"--out", file}, "", 1},    // no PIN
        {{"--out", file}, "\n", 1},  // an empty PIN
        {{"--out", (dir_ / "missing" / "x.usf").string()}, "1234\n", 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{CORVAN_USF_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runChild(argv, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.args) << ": " << r.output;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Nothing half-written is left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace corvan::client::settings
