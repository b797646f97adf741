// corvan-demo: runs the libraries end to end in a private working folder.
//
//  1. the entropy pool and GRandomGenerator;
//  2. the algorithm library: the built-in algorithms, a vesk2fast CBC round
//     trip and an HMAC through handles;
//  3. a software token (User Security File): created, keyed under a PIN,
//     network settings written, reopened and read back, PIN changed;
//  4. policies: sealed into ModernPolicy.ini and read back, exported to an
//     .opx file and imported again in policy order;
//  5. a simulated Tovi3 hardware token behind the token simulator: opened
//     over HID frames with secure messaging, PIN verified, engine
//     configuration and the user's policy list stored in token memory and
//     read back by a fresh policy manager.
//
// Usage: corvan-demo [working-folder]   (default: a new folder under $TMPDIR)
// Exit status 0 when every step worked.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/common_tools.h"
#include "common/engine_config.h"
#include "crypto/crlib.h"
#include "crypto/grandom.h"
#include "platform/hid_bus.h"
#include "platform/paths.h"
#include "sim/sim_control.h"
#include "sim/token_simulator.h"
#include "sim/tovi3_card.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/policy_public_struct.h"
#include "policy/policy_repository.h"
#include "policy/policy_settings.h"
#include "policy/module_policy_manager.h"
#include "policy/token_policy_db.h"
#include "token/usf/login_type_usf.h"
#include "token/memory_map.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/module_helpers.h"
#include "token/tovi3/tovi3_settings.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("  [%s] %s\n", ok ? " ok " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

std::string hexOf(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A PIN of decimal digits drawn from the generator; it stays in memory only.
std::string randomPin(size_t digits) {
    std::vector<uint8_t> raw(digits);
    crypto::GRandomGenerator::generate(raw.data(), raw.size());
    std::string pin;
    for (uint8_t b : raw) pin.push_back(static_cast<char>('0' + b % 10));
    OPENSSL_cleanse(raw.data(), raw.size());
    return pin;
}

void algorithmLibrary() {
    std::printf("\n2. Algorithm library\n");
    check(crypto::crlib_init() == crypto::CRLIB_OK, "crlib_init");
    std::string blocks, digests;
    crypto::crlib_list_algorithms(crypto::LIST_REGISTERED, crypto::BlockCipher, blocks);
    crypto::crlib_list_algorithms(crypto::LIST_REGISTERED, crypto::Digest, digests);
    std::printf("  block ciphers: %s\n  digests:       %s\n", blocks.c_str(), digests.c_str());

    // vesk2fast in CBC: encrypt a tunnel-sized buffer, decrypt it again.
    std::vector<uint8_t> key(32), iv(16), message(1400);
    crypto::GRandomGenerator::generate(key.data(), key.size());
    crypto::GRandomGenerator::generate(iv.data(), iv.size());
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
    auto run = [&](int32_t op, const std::vector<uint8_t>& in) {
        crypto::CryptoHandle* h = nullptr;
        crypto::crlib_create_handle(&h, "vesk2fast");
        int32_t mode = crypto::MODE_CBC, keyLen = 32, ivLen = 16;
        crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_OPERATION, &op, nullptr);
        crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_MODE, &mode, nullptr);
        crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_KEY, key.data(), &keyLen);
        crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_IV, iv.data(), &ivLen);
        uint8_t* out = nullptr;
        int32_t outLen = 0;
        crypto::crlib_transform(h, in.data(), static_cast<int32_t>(in.size()), &out, &outLen);
        std::vector<uint8_t> result(out, out + outLen);
        std::free(out);
        crypto::crlib_remove_handle(h);
        return result;
    };
    auto cipher = run(crypto::OP_ENCRYPT, message);
    auto back = run(crypto::OP_DECRYPT, cipher);
    // CBC works on whole blocks: 1400 bytes travel as 1408 with zero padding.
    back.resize(message.size());
    check(cipher.size() == 1408 && back == message, "vesk2fast CBC: 1400 bytes encrypted and decrypted again");
    OPENSSL_cleanse(key.data(), key.size());

    crypto::CryptoHandle* mac = nullptr;
    crypto::crlib_create_handle(&mac, "sha256");
    int32_t op = crypto::OP_MAC, keyLen = 4;
    char macKey[] = "Jefe";
    const char* text = "what do ya want for nothing?";
    crypto::crlib_control(mac, crypto::CTRL_SET, crypto::CTRL_OPERATION, &op, nullptr);
    crypto::crlib_control(mac, crypto::CTRL_SET, crypto::CTRL_KEY, macKey, &keyLen);
    crypto::crlib_transform(mac, reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(std::strlen(text)),
                            nullptr, nullptr);
    uint8_t* out = nullptr;
    int32_t outLen = 0;
    crypto::crlib_transform(mac, nullptr, 0, &out, &outLen);
    std::string hmac = hexOf(out, static_cast<size_t>(outLen));
    std::free(out);
    crypto::crlib_remove_handle(mac);
    check(hmac == "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
          "HMAC-SHA256 (RFC 4231 case 2): " + hmac.substr(0, 16) + "...");
}

void randomGenerator() {
    std::printf("\n1. Entropy pool\n");
    check(crypto::GRandomGenerator::start(), "GRandomGenerator started (kernel random, system state, 10 ms timer)");
    uint8_t a[32], b[32];
    crypto::GRandomGenerator::generate(a, sizeof a);
    crypto::GRandomGenerator::generate(b, sizeof b);
    check(std::memcmp(a, b, sizeof a) != 0, "two draws of 32 bytes differ");
}

void softwareToken(const fs::path& dir) {
    std::printf("\n3. Software token (User Security File)\n");
    const fs::path file = dir / "demo.usf";
    const std::string pin = randomPin(8);
    {
        token::LoginTypeUSF usf;
        usf.SetFileName(file.c_str());
        bool ok = usf.CreateFile() == 0 && usf.OpenDevice(token::LoginTypeUSF::kOpenUnchecked) == 0;
        uint8_t salt[64], kv[16], serial[16];
        crypto::GRandomGenerator::generate(salt, sizeof salt);
        crypto::GRandomGenerator::generate(kv, sizeof kv);
        crypto::GRandomGenerator::generate(serial, sizeof serial);
        ok = ok && usf.WriteSalt(salt, 64) == 0 &&
             usf.VerifyUserPIN(reinterpret_cast<const uint8_t*>(pin.data()), static_cast<int>(pin.size())) == 0 &&
             usf.SetKV(2, kv) == 0 && usf.SetKV(3, kv) == 0 && usf.SetModuleSerial(serial) == 0;
        OPENSSL_cleanse(kv, sizeof kv);
        check(ok, "created " + file.filename().string() + " (" + std::to_string(fs::file_size(file)) +
                      " bytes), keyed under a random 8-digit PIN");

        uint8_t zone[32] = {};
        std::memcpy(zone, "1", 1);
        common::EngineConfig config;
        config.setPort(4500);
        ok = usf.WriteMemory(token::kMemZoneTable, sizeof zone, zone) == 0 &&
             usf.WriteFreeMemory(token::kMemEngineConfig, 192, config.data()) == 0 &&
             usf.SetModuleName("DEMO") == 0 && !usf.WriteHeader() && !usf.CheckHeader();
        check(ok, "zone record, engine configuration (UDP port 4500) and module name written, header sealed");
        usf.CloseDevice();
    }
    {
        token::LoginTypeUSF usf;
        usf.SetFileName(file.c_str());
        bool ok = usf.OpenDevice(0) == 0 &&
                  usf.VerifyUserPIN(reinterpret_cast<const uint8_t*>(pin.data()), static_cast<int>(pin.size())) == 0;
        common::EngineConfig config;
        char name[9] = {};
        uint8_t serial[8] = {};
        ok = ok && usf.ReadFreeMemory(token::kMemEngineConfig, 192, config.data()) == 0 &&
             usf.GetModuleName(name) == 0 && usf.GetModuleSerial(serial) == 0;
        check(ok && config.port() == 4500 && std::string(name) == "DEMO",
              "reopened under the PIN: module \"" + std::string(name) + "\", serial " +
                  std::string(reinterpret_cast<char*>(serial), 2) + hexOf(serial + 2, 4) + ", engine port " +
                  std::to_string(config.port()) + ", address pool " +
                  common::CommonTools::Dw2Ip(__builtin_bswap32(config.poolNetwork())) + "/" +
                  common::CommonTools::Dw2Ip(__builtin_bswap32(config.poolMask())));

        // A USF holds no policy files: the policy store refuses to write them.
        policy::TokenPolicyDb db(&usf);
        std::vector<policy::PolicyPublicStruct> none;
        check(!db.writePolicies(1, 1, none), "token policy files are refused on a software token");
        usf.CloseDevice();

        token::setSourceUSF(&usf);
        std::string message;
        const std::string newPin = randomPin(8);
        usf.OpenDevice(0);
        bool changed = token::changeUSFPIN(pin, newPin, file.string(), message, 0);
        check(changed, "PIN changed: " + message);
        token::LoginTypeUSF fresh;
        const fs::path newFile = dir / ("New_" + file.filename().string());
        fresh.SetFileName(newFile.c_str());
        uint8_t serial2[8] = {};
        check(fresh.OpenDevice(0) == 0 &&
                  fresh.VerifyUserPIN(reinterpret_cast<const uint8_t*>(newPin.data()),
                                      static_cast<int>(newPin.size())) == 0 &&
                  fresh.GetModuleSerial(serial2) == 0 && std::memcmp(serial, serial2, 6) == 0,
              newFile.filename().string() + " opens under the new PIN with the same serial");
        token::setSourceUSF(nullptr);
    }
}

policy::PolicyPublicStruct makePolicy(uint32_t id, const char* name, uint16_t order, const char* src,
                                      const char* dst) {
    policy::PolicyPublicStruct p;
    p.assign(id, 1, 1, 2, name, 1, 0, order, policy::kEndHost, src, policy::kEndHost, dst, 0, 6, "0", "443",
             0x1119, 0x500D, "demo-encryption-key", "demo-integrity-key", 1, 0, 0, id, 0, 0, 0, 0, 0, 0);
    return p;
}

void policies(const fs::path& dir) {
    std::printf("\n4. Policies\n");
    const std::string password = policy::policySettings().envelopePassword();
    std::vector<policy::PolicyPublicStruct> records = {
        makePolicy(7, "web", 3, "167772161", "167772162"),
        makePolicy(8, "mail", 1, "167772161", "167772163"),
        makePolicy(9, "backup", 2, "167772161", "167772164"),
    };
    {
        policy::ModernPolicyIniStore store(dir, password);
        bool ok = true;
        for (const auto& r : records) ok = ok && store.writePolicy(r);
        ok = ok && store.encryptToProgramFolder();
        check(ok, "3 policies sealed into " + store.path().filename().string() + " (" +
                      std::to_string(fs::file_size(store.path())) + " bytes, nothing in plain text on disk)");
    }
    {
        policy::ModernPolicyIniStore store(dir, password);
        auto back = store.readAll();
        std::string names;
        for (const auto& r : back) names += std::string(policy::textOf(r.Name)) + " ";
        check(back.size() == 3 && std::memcmp(back[1].bytes().data(), records[1].bytes().data(), 272) == 0,
              "read back in file order: " + names);
    }
    const fs::path opx = dir / "demo.opx";
    const std::string opxName = opx.string();
    const std::u16string name16(opxName.begin(), opxName.end());
    char error[512] = {};
    {
        policy::Policy_File_Repository out(password);
        out.setFileName(name16.c_str());
        bool ok = out.openFile(false, error) && out.savePolicies(records, error) == 0;
        check(ok, "exported to " + opx.filename().string() + " (" + std::to_string(fs::file_size(opx)) + " bytes)" +
                      (ok ? "" : std::string(": ") + error));
    }
    {
        policy::Policy_File_Repository in(password);
        in.setFileName(name16.c_str());
        std::vector<policy::PolicyPublicStruct> back;
        bool ok = in.openFile(true, error) && in.loadPolicies(&back, error);
        std::string order;
        for (const auto& r : back) order += std::string(policy::textOf(r.Name)) + " ";
        check(ok && back.size() == 3 && back[0].PolicyOrder == 1 && back[2].PolicyOrder == 3,
              "imported again, sorted by policy order: " + order);
    }
}

void hardwareToken(const fs::path& dir) {
    std::printf("\n5. Simulated Tovi3 hardware token\n");
    // The simulator stands in for the USB bus; its socket and the token lock
    // files live in the working folder.
    const std::string socket = (dir / "tokensim.sock").string();
    setenv("CORVAN_RUNTIME_DIR", (dir / "run").c_str(), 1);
    sim::TokenSimulator simulator;
    std::error_code ec;
    if (!simulator.listen(socket, ec)) {
        check(false, "token simulator listening: " + ec.message());
        return;
    }
    platform::installProcessHidBus(platform::makeSimHidBus(socket));

    // A card with the simulator's issue values; the host is configured with
    // the same shared values, as a site configures corvan.conf for its tokens.
    sim::Tovi3CardProfile card;
    sim::DeviceSpec spec;
    spec.serial = card.encode();
    auto path = sim::SimControl(socket).attach(spec);
    check(path.has_value(), "a Tovi3 token attached to the simulated bus");
    token::Tovi3Settings settings;
    settings.smKey.assign(card.smKey.begin(), card.smKey.end());
    settings.identification = card.identification;
    settings.factoryValue = card.factoryValue;
    token::Tovi3SetSettings(settings);
    {
        token::LoginTypeTovi3 tovi3;
        bool ok = tovi3.OpenDevice(0) == 0;
        check(ok, "opened: mutual authentication and secure messaging over HID frames");
        ok = ok && tovi3.VerifyUserPIN(reinterpret_cast<const uint8_t*>(card.userPin.data()),
                                       static_cast<int>(card.userPin.size())) == 0;
        check(ok, "user PIN verified on the token");
        common::EngineConfig config, back;
        config.setPort(4600);
        ok = ok && tovi3.WriteFreeMemory(token::kMemEngineConfig, 192, config.data()) == 0 &&
             tovi3.ReadFreeMemory(token::kMemEngineConfig, 192, back.data()) == 0 && back.port() == 4600;
        const std::string port = std::to_string(back.port());
        check(ok, "engine configuration written to token memory and read back (port " + port + ")");

        policy::ModulePolicyManager manager(&tovi3);
        manager.loadList(1);
        manager.addUserPolicy(makePolicy(21, "ssh", 1, "167772161", "167772170"));
        manager.addUserPolicy(makePolicy(22, "dns", 2, "167772161", "167772171"));
        check(manager.saveList(1), "two user policies saved into the token's policy files");
        policy::ModulePolicyManager fresh(&tovi3);
        std::vector<policy::PolicyPublicStruct> read;
        policy::TokenPolicyDb db(&tovi3);
        const bool readBack = fresh.loadList(1) && db.readPolicies(1, 2, &read) && read.size() == 2 &&
                              std::memcmp(read[1].bytes().data(), makePolicy(22, "dns", 2, "167772161", "167772171")
                                                                      .bytes()
                                                                      .data(),
                                          272) == 0;
        check(readBack, "a fresh manager reads them back from the token (" + std::to_string(read.size()) +
                            " policies, byte for byte)");
        tovi3.CloseDevice();
    }
    token::Tovi3SetSettings(token::Tovi3Settings{});
    platform::installProcessHidBus(nullptr);
    simulator.stop();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    if (argc > 1 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        std::printf("usage: corvan-demo [WORKING-FOLDER]   (default: a new folder under $TMPDIR)\n");
        return 0;
    }
    if (argc > 1) {
        dir = argv[1];
        fs::create_directories(dir);
    } else {
        std::string templ = (platform::Paths::tempDir() / "corvan-demo-XXXXXX").string();
        if (!mkdtemp(templ.data())) {
            std::perror("mkdtemp");
            return 2;
        }
        dir = templ;
    }
    std::printf("Corvan demo, working folder %s\n", dir.c_str());
    try {
        randomGenerator();
        algorithmLibrary();
        softwareToken(dir);
        policies(dir);
        hardwareToken(dir);
    } catch (const char* text) {
        std::printf("  [FAIL] %s\n", text);
        ++g_failures;
    } catch (const std::exception& e) {
        std::printf("  [FAIL] %s\n", e.what());
        ++g_failures;
    }
    crypto::crlib_finalize();
    std::printf("\n%s\n", g_failures == 0 ? "All steps worked." : "Some steps failed.");
    return g_failures == 0 ? 0 : 1;
}
