// Writes the seed corpora of the libFuzzer targets: for each target a few
// valid inputs of every message, packet and file kind it reads, made with the
// project's own builders (the server simulator's messages, the USF builder,
// the tunnel's Encapsulate, the policy envelope and ini store) and laid out
// the way the target's harness takes its input.
//
//   make_fuzz_seeds OUT     writes OUT/<target>/<seed>
//
// scripts/fuzz-seeds runs it and moves each folder next to its target.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/policy_envelope.h"
#include "service/engine/capture/packet_buffer.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/spad/spad.h"
#include "sim/server/certificate_auth.h"
#include "sim/server/config_messages.h"
#include "sim/server/server_wire.h"
#include "token/usf/usf_builder.h"
#include "tools/fuzzseeds/seed_writers.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace corvan::fuzzseeds {

namespace {

fs::path gOut;

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- certificate login ------------------------------------------------------

struct ServerIdentity {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

ServerIdentity serverIdentity() {
    static ServerIdentity id = [] {
        ServerIdentity s;
        s.key = EVP_RSA_gen(2048);
        s.cert = X509_new();
        X509_set_version(s.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(s.cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(s.cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(s.cert), 10L * 365 * 24 * 3600);
        X509_set_pubkey(s.cert, s.key);
        X509_NAME* name = X509_get_subject_name(s.cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vpn.example"),
                                   -1, -1, 0);
        X509_set_issuer_name(s.cert, name);
        X509_sign(s.cert, s.key, EVP_sha256());
        return s;
    }();
    return id;
}

Bytes certificateHello(const Bytes& serverData = {}) {
    const ServerIdentity id = serverIdentity();
    sim::CertificateServerAuth auth(id.cert, id.key, nullptr);
    return auth.helloData(serverData);
}

void pkiHelloSeeds() {
    write("fuzz_pki_hello", "hello", certificateHello());
    write("fuzz_pki_hello", "hello-server-data", certificateHello({'d', 'a', 't', 'a'}));
}

// ---- server protocol ----------------------------------------------------------

void serverMessageSeeds() {
    const Bytes hello = sim::helloPayload(4, 7, 2, 1530, certificateHello());
    Bytes s = {0};
    append(s, hello);
    write("fuzz_server_messages", "hello", s);
    s = {1};
    append(s, certificateHello());
    write("fuzz_server_messages", "certificate-hello", s);
    for (std::uint8_t selector : {std::uint8_t{5}, std::uint8_t{6}}) {
        s = {selector};
        append(s, sim::textPayload("The server will restart at noon.", true));
        write("fuzz_server_messages", "text-" + std::to_string(selector), s);
    }
    s = {11};
    append(s, sim::header(sim::wire::kKeepAlive, 24));
    write("fuzz_server_messages", "header", s);

    Bytes stream = sim::frame(sim::wire::kHello, hello);
    append(stream, sim::header(sim::wire::kIgnored, 8));
    append(stream, sim::frame(sim::wire::kAdminMessage, sim::textPayload("maintenance", true)));
    write("fuzz_message_stream", "hello-ignored-admin", stream);
}

// ---- configuration payloads -------------------------------------------------

// The fixed session keys of the payload targets: cipher key i, MAC key 0x80 | i.
sim::ConfigKeys fixedKeys() {
    sim::ConfigKeys keys;
    for (std::size_t i = 0; i < 32; ++i) {
        keys.cipher[i] = static_cast<std::uint8_t>(i);
        keys.mac[i] = static_cast<std::uint8_t>(0x80 | i);
    }
    return keys;
}

void configPayloadSeeds(const fs::path& root) {
    sim::ScriptedConfiguration config = sampleConfiguration();
    config.modernPolicies = policyRecords(readText(root / "policy/tests/data/ini_full.ini"));
    int n = 0;
    for (const Bytes& message : sim::configurationMessages(fixedKeys(), config)) {
        write("fuzz_config_payloads", "message-" + std::to_string(n++), Bytes(message.begin() + 8, message.end()));
    }
    write("fuzz_config_payloads", "packed", sim::packContent(config.specificPolicies));
}

// ---- User Security File ------------------------------------------------------

void usfSeeds() {
    token::UsfContents contents;
    for (std::size_t i = 0; i < 16; ++i) {
        contents.keyValue2[i] = static_cast<std::uint8_t>(0xA0 + i);
        contents.keyValue3[i] = static_cast<std::uint8_t>(0xB0 + i);
        contents.serial[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t i = 0; i < contents.salt.size(); ++i) contents.salt[i] = static_cast<std::uint8_t>(0x11 + 3 * i);
    contents.zoneRecord[0] = 1;
    contents.serverTable[0] = 1;
    contents.moduleName = "FUZZ";
    const fs::path file = fs::temp_directory_path() / ("corvan-fuzz-seed-" + std::to_string(::getpid()) + ".usf");
    std::string error;
    if (!token::buildUsf(file, "1234", contents, error)) throw std::runtime_error("USF: " + error);
    write("fuzz_usf_read", "pin-1234", readWhole(file));
    fs::remove(file);
}

// ---- policy files --------------------------------------------------------------

void policySeeds(const fs::path& root) {
    const std::string ini = readText(root / "policy/tests/data/ini_full.ini");
    const Bytes iniBytes(ini.begin(), ini.end());
    write("fuzz_ini_read", "full", iniBytes);
    Bytes s = {0};
    append(s, iniBytes);
    write("fuzz_ini_file_read", "plain", s);
    s[0] = 1;
    write("fuzz_ini_file_read", "sealed", s);

    const Bytes records = policyRecords(ini);
    const char* password = "fuzz password";
    s = {0};
    append(s, policy::sealEnvelope(records, password));
    write("fuzz_envelope_open", "sealed", s);
    s = {1};
    append(s, records);
    write("fuzz_envelope_open", "container", s);
    s = {1};
    append(s, records);
    write("fuzz_opx_import", "records", s);
    for (std::uint8_t mode : {std::uint8_t{8}, std::uint8_t{9}, std::uint8_t{12}}) {
        s = {mode};
        append(s, records);
        write("fuzz_token_policy_read", "records-" + std::to_string(mode), s);
    }
}

// ---- service texts ------------------------------------------------------------

void serviceTextSeeds() {
    const std::string key = std::string("0102030405060708") + std::string(112, '0');
    const std::string spad =
        "GIPS_SPAD OUT ME 255.255.255.255 10.0.0.0 255.0.0.0 6 0-0 80-80 255.255.255.255 forward 1 1 1 md5\n"
        "GIPS_SPAD OUT ME 255.255.255.255 8.8.8.8 255.255.255.255 0 0-0 0-0 0.0.0.0 APPLY 0 1 1 sha1 " +
        key + " vesk2fast " + key + " 0.0.0.0 901 ME 9.9.9.9\n";
    write("fuzz_spad_text", "table", Bytes(spad.begin(), spad.end()));
    const std::string registry = "IN 10.4.0.0 255.255.0.0 ME 255.255.255.255 0 0 0 255.255.255.255 APPLY sha1 " +
                                 std::string(128, '1') + " aes " + std::string(128, '2') + " 203.0.113.9 4096";
    write("fuzz_host_texts", "registry-policy", Bytes(registry.begin(), registry.end()));
    const std::string resolv = "# resolver\nsearch corp.example\nnameserver 192.0.2.53\noptions edns0\n";
    write("fuzz_host_texts", "resolv", Bytes(resolv.begin(), resolv.end()));
    const std::string hosts = "10.0.0.1\thost-a.corp\n";
    write("fuzz_host_texts", "hosts", Bytes(hosts.begin(), hosts.end()));
}

// ---- tunnel frames ------------------------------------------------------------

struct Suite {
    const char* hash;
    const char* cipher;
};
// The suites of fuzz_decapsulate, in its order.
constexpr Suite kSuites[4] = {{"md5", "vesk2fast"}, {"sha1", "aes"}, {"md5", nullptr}, {"sha256", "aes256"}};

void decapsulateSeeds() {
    service::SpadEnvironment env;
    env.workers = 1;
    service::Spad spad(env);
    service::CpuWorkArea area;
    std::atomic<std::uint16_t> ids{1};
    for (int suite = 0; suite < 4; ++suite) {
        service::EnginePolicy out;
        for (std::size_t k = 0; k < 64; ++k) {
            out.macKey[k] = static_cast<std::uint8_t>(k * 5 + 1);
            out.cipherKey[k] = static_cast<std::uint8_t>(k * 3 + 7);
        }
        if (spad.createSaContexts(out, kSuites[suite].cipher, kSuites[suite].hash) != crypto::CRLIB_OK)
            throw std::runtime_error("SA contexts");
        out.sa.spi = 0x1001;
        out.sa.sequence = 1;
        out.sa.outerSource = 0x0200000A;
        out.sa.outerDestination = 0x010071CB;
        for (bool compress : {false, true}) {
            if (compress && suite != 0) continue;
            service::PacketRef packet = service::AllocatePacket({1, 1});
            const Bytes frame = udpFrame(0x0100000A, 0x0200A8C0, 40000, 53, 64);
            std::memcpy(packet->block->frame, frame.data(), frame.size());
            packet->block->length = static_cast<std::uint32_t>(frame.size());
            service::SaState copy = out.sa;
            if (service::Encapsulate(copy, area, compress, *packet, 0, ids) != service::OK)
                throw std::runtime_error("Encapsulate");
            Bytes seed = {static_cast<std::uint8_t>(suite | (compress ? 4 : 0))};
            seed.insert(seed.end(), packet->block->frame, packet->block->frame + packet->block->length);
            write("fuzz_decapsulate", std::string("frame-") + kSuites[suite].hash + (compress ? "-lzo" : ""), seed);
        }
        spad.freeSaContexts(out);
    }
}

// ---- mailbox ------------------------------------------------------------------

// One record of fuzz_mailbox_commands: selector, length, payload.
void commandRecord(Bytes& to, std::uint16_t selector, const Bytes& payload) {
    put16(to, selector);
    put16(to, static_cast<std::uint16_t>(payload.size()));
    append(to, payload);
}

void mailboxSeeds() {
    // The selectors index the harness's command table.
    enum : std::uint16_t { kPing = 0, kBegin = 1, kChunk = 2, kSession = 3, kImages = 4, kSimple = 5, kStatus = 10 };
    const Bytes block = sessionBlock(0x0200000A, 0x010071CB, 101, {0x070064C6});
    Bytes seq;
    commandRecord(seq, kPing, {});
    Bytes length;
    put32(length, static_cast<std::uint32_t>(block.size()));
    commandRecord(seq, kBegin, length);
    commandRecord(seq, kSession, block);
    const Bytes simple = lengthHeaded(simpleRecord(0x070064C6, 0xFFFFFFFF, 6, 1000, 443, 443, algorithmWord()));
    length.clear();
    put32(length, static_cast<std::uint32_t>(simple.size()));
    commandRecord(seq, kBegin, length);
    commandRecord(seq, kChunk, simple);
    commandRecord(seq, kSimple, {});
    commandRecord(seq, kStatus, {});
    write("fuzz_mailbox_commands", "session-simple", seq);
}

// ---- log merge ----------------------------------------------------------------

void mergeSeeds() {
    const std::string logs = std::string("\x03\x10\x05\x20", 4) +
                             "2026-12-15 08:00:01 engine started\n2026-12-15 08:00:03 policy added\n\xff"
                             "2026-12-15 08:00:02 worker 0 ready\n\xff"
                             "2026-12-15 08:00:00 service up\n2026-12-15 08:00:04 login\n";
    write("fuzz_merge", "three-logs", Bytes(logs.begin(), logs.end()));
}

}  // namespace

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path folder = gOut / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const fs::path& out, const fs::path& root) {
    gOut = out;
    if (crypto::crlib_init() != crypto::CRLIB_OK) throw std::runtime_error("the algorithm library did not start");
    pkiHelloSeeds();
    serverMessageSeeds();
    configPayloadSeeds(root);
    usfSeeds();
    policySeeds(root);
    serviceTextSeeds();
    decapsulateSeeds();
    mailboxSeeds();
    mergeSeeds();
    moreSeeds(root);
    return 0;
}

}  // namespace corvan::fuzzseeds

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_fuzz_seeds OUT SOURCE_ROOT\n";
        return 2;
    }
    try {
        return corvan::fuzzseeds::run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "make_fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
}
