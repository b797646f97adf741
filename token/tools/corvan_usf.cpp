// corvan-usf: creates a User Security File with its key values, zone
// record, server table and engine configuration, for scripts and tests.
//
//   corvan-usf --out FILE [--pin-file FILE] [--zone N] [--zone-name NAME]
//              [--user-id N] [--server ADDRESS[:PORT]]... [--engine-port P]
//              [--module-name NAME] [--key-file FILE] [--serial HEX]
//
// The PIN comes from --pin-file (a file of mode 0600) or else from standard
// input: typed at the prompt "PIN: " with echo off where standard input is
// a terminal, its first line otherwise; never from the command line. The zone
// (default 1) is written active, its servers (at most 16, in the order
// given) carry the zone as an ASCII digit; PORT is the engine UDP port of
// that server (0: the module's). The key values 2 and 3 come from
// --key-file as 64 hex digits (value 2 first; the same file the server
// simulator's --key-file takes), never from the command line, where every
// local user could read them; random when not given. The serial is 16 bytes
// as 32 hex digits, random when not given. Exit status: 0 written, 1 failed,
// 2 usage error.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_config.h"
#include "common/settings.h"
#include "crypto/crlib.h"
#include "platform/secret_input.h"
#include "token/usf/usf_builder.h"

namespace {

using corvan::token::UsfContents;

// The usage on `to`; `status` is the exit status that goes with it.
int usage(std::FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: corvan-usf --out FILE [--pin-file FILE] [--zone N] [--zone-name NAME] [--user-id N]\n"
                 "                  [--server ADDRESS[:PORT]]... [--engine-port P] [--module-name NAME]\n"
                 "                  [--key-file FILE] [--serial HEX]\n"
                 "The PIN is read from --pin-file (mode 0600), else asked for on a terminal (echo off),\n"
                 "else read from the first line of standard input.\n");
    return status;
}

bool parseNumber(const std::string& text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
    out = v;
    return true;
}

// One 20-byte server record of `zone`.
bool addServer(UsfContents& c, int index, int zone, const std::string& spec) {
    std::string address = spec;
    long port = 0;
    if (auto colon = spec.rfind(':'); colon != std::string::npos) {
        address = spec.substr(0, colon);
        if (!parseNumber(spec.substr(colon + 1), 0, 65535, port)) return false;
    }
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1 || a.s_addr == 0 || a.s_addr == 0xFFFFFFFFu) return false;
    std::uint8_t* r = c.serverTable.data() + index * corvan::token::kServerEntrySize;
    r[0] = static_cast<std::uint8_t>('0' + zone);
    std::memcpy(r + 4, &a.s_addr, 4);
    r[8] = static_cast<std::uint8_t>(port);
    r[9] = static_cast<std::uint8_t>(port >> 8);
    r[14] = 0;  // enabled
    return true;
}

// The key values 2 and 3 from a file of 64 hex digits (white space
// allowed around them).
bool readKeyFile(const std::string& path, UsfContents& c) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    std::string digits;
    bool ok = true;
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        if (std::isspace(ch)) continue;
        if (digits.size() == 64) ok = false;  // more than one key's worth
        else digits.push_back(static_cast<char>(ch));
    }
    std::fclose(f);
    ok = ok && digits.size() == 64 && corvan::common::parseHexValue(std::string_view(digits).substr(0, 32), c.keyValue2) &&
         corvan::common::parseHexValue(std::string_view(digits).substr(32), c.keyValue3);
    OPENSSL_cleanse(digits.data(), digits.size());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, pinFile, zoneName = "Zone", moduleName = "USF";
    long zone = 1, userId = 101, enginePort = -1;
    std::vector<std::string> servers;
    UsfContents c;
    bool haveKeys = false, haveSerial = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") return usage(stdout, 0);
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        bool ok = true;
        if (opt == "--out") out = value;
        else if (opt == "--pin-file") pinFile = value;
        else if (opt == "--zone") ok = parseNumber(value, 1, 7, zone);
        else if (opt == "--zone-name") ok = value.size() <= 26, zoneName = value;
        else if (opt == "--user-id") ok = parseNumber(value, 1, 0x7FFFFFFF, userId);
        else if (opt == "--server") servers.push_back(value);
        else if (opt == "--engine-port") ok = parseNumber(value, 1, 65535, enginePort);
        else if (opt == "--module-name") ok = value.size() <= 8, moduleName = value;
        else if (opt == "--key-file") ok = haveKeys = readKeyFile(value, c);
        else if (opt == "--serial") ok = haveSerial = corvan::common::parseHexValue(value, c.serial);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "corvan-usf: bad option %s %s\n", opt.c_str(), value.c_str());
            return usage();
        }
    }
    if (out.empty() || servers.size() > 16) return usage();

    if (RAND_bytes(c.salt.data(), static_cast<int>(c.salt.size())) != 1 ||
        (!haveKeys && RAND_bytes(c.keyValue2.data(), 16) != 1) ||
        (!haveKeys && RAND_bytes(c.keyValue3.data(), 16) != 1) ||
        (!haveSerial && RAND_bytes(c.serial.data(), 16) != 1)) {
        std::fprintf(stderr, "corvan-usf: no random bytes\n");
        return 1;
    }
    c.zoneRecord[0] = static_cast<std::uint8_t>(zone);
    std::memcpy(c.zoneRecord.data() + 1, zoneName.data(), zoneName.size());
    const auto uid = static_cast<std::uint32_t>(userId);
    for (int k = 0; k < 4; ++k) c.zoneRecord[static_cast<std::size_t>(27 + k)] = static_cast<std::uint8_t>(uid >> (8 * k));
    c.zoneRecord[31] = 0x01;  // active
    for (std::size_t k = 0; k < servers.size(); ++k) {
        if (!addServer(c, static_cast<int>(k), static_cast<int>(zone), servers[k])) {
            std::fprintf(stderr, "corvan-usf: bad server %s\n", servers[k].c_str());
            return usage();
        }
    }
    corvan::common::EngineConfig config;
    if (enginePort > 0) config.setPort(static_cast<std::uint16_t>(enginePort));
    std::memcpy(c.engineConfig.data(), config.data(), config.size());
    c.moduleName = moduleName;

    corvan::platform::SecretString pin;
    std::string error;
    if (!pinFile.empty()) {
        if (!corvan::platform::readSecretFile(pinFile, pin, error)) {
            std::fprintf(stderr, "corvan-usf: %s\n", error.c_str());
            return 1;
        }
    } else if (::isatty(STDIN_FILENO)) {
        if (!corvan::platform::promptSecret(STDIN_FILENO, "PIN: ", pin)) {
            std::fprintf(stderr, "corvan-usf: no PIN typed\n");
            return 1;
        }
    } else if (!corvan::platform::readSecretLine(STDIN_FILENO, pin)) {
        std::fprintf(stderr, "corvan-usf: no PIN on standard input\n");
        return 1;
    }

    if (corvan::crypto::crlib_init() != corvan::crypto::CRLIB_OK) {
        std::fprintf(stderr, "corvan-usf: the algorithm library did not start\n");
        return 1;
    }
    const bool ok = corvan::token::buildUsf(out, pin.view(), c, error);
    OPENSSL_cleanse(c.keyValue2.data(), c.keyValue2.size());
    OPENSSL_cleanse(c.keyValue3.data(), c.keyValue3.size());
    if (!ok) {
        std::fprintf(stderr, "corvan-usf: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s: zone %ld \"%s\", user %ld, %zu server(s), module \"%s\"\n", out.c_str(), zone,
                zoneName.c_str(), userId, servers.size(), moduleName.c_str());
    return 0;
}
