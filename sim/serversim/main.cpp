// corvan-serversim: the central server's simulator as a program, for the
// demo and for tests that run the client as a separate process. It serves
// until SIGTERM or SIGINT.
//
//   corvan-serversim --listen ADDRESS:PORT [--build N] [--fault TEXT]
//                    [ROAD [--result TEXT]
//                     [--keepalive MS] [--silent] [--commands] [--policy]
//                     [--keys-file FILE] [--keep-policies] [--server-info]
//                     [--user-management FLAGS [--user-management-text TEXT]]]
//
//   ROAD: --key-file PATH [--cipher triple-aes|tovi3] [--otp-file PATH]
//      or --certificate PEM --certificate-key PEM [--authority PEM]
//
// Port 0 picks a free port; the line "listening on ADDRESS:PORT" tells which.
//
// Without --key-file each client gets the scripted opening: its version is
// answered with a hello of server build N (default 1100), its authentication
// request with a fault carrying TEXT.
//
// With --key-file the whole pre-shared login is played: the file holds the
// zone key as 64 hexadecimal digits (triple AES for a User Security File or a
// Tovi2 token, the zone slot's key for a Tovi3 token). The auth result
// carries TEXT, a small configuration follows (no policies, no scripts), and
// the logged-in phase sends keepalives every MS milliseconds (default
// 10000), or none while silent. With --policy the configuration carries one
// specific policy and one script record ("logon" running "true"). Without
// --commands the login and each answered keepalive are reported on standard
// output ("client logged in", "keepalive N answered"); with it standard
// output carries only the replies. --keys-file writes the
// session's three keys there (hex, mode 0600) once they are agreed, for a
// script that checks that no log holds them. --keep-policies sends
// MsgRejectOnKeepAlive with the flag clear ahead of the configuration: the
// user's policies may stay in the service when keepalives stop.
//
// With --otp-file the pre-shared login asks for a one-time password: the
// file holds the code (1 to 16 characters, surrounding white space
// dropped, as the client drops it), which the client's response must carry
// in its 16-byte field (the code's bytes, zero-padded); a match is
// reported ("one-time password accepted"). A response with another code is
// answered with the fault "The one-time password is not correct." and the
// session ends.
//
// With --certificate the certificate login is played instead of the
// pre-shared one: the hello carries the server certificate (PEM), whose
// RSA private key --certificate-key names (PEM, not encrypted); with
// --authority the user's certificate must be issued and signed by that
// authority (PEM). A bad or missing file ends the program with exit code 2.
//
// Each session the simulator ends as failed (a refused login, a wrong
// keepalive answer) is reported as "session failed: REASON", on standard
// output, or on standard error with --commands.
//
// --server-info adds the server information message to the configuration:
// a list of one server, the address this program listens on, its engine
// port 0 (the client's module's). The client stores the list with the zone
// and reports its system ready ("Corvan system is ready.").
//
// --user-management sends the user-management message ahead of the
// configuration, its flag byte FLAGS (0-255, decimal or 0x hexadecimal):
//   0x01  the user must change the PIN: the client acknowledges and ends
//         the session, so no configuration follows (the connection is held
//         until the client goes)
//   0x02  the management flag
//   0x1C  the authentication type in bits 2-4 (2, i.e. 0x08: keep the
//         current one)
//   0x20  the user may view the server's access policies
// The PIN policy and DNS fields are zero; TEXT (--user-management-text)
// follows them (the client logs it with a forced PIN change).
//
// With --commands the program reads lines from its standard input and acts
// on the logged-in session:
//   admin TEXT       an administrator message
//   fault TEXT       a fault message
//   close            closes the connection
//   silent on|off    stops or resumes sending
//   keepalive MS     a new keepalive interval
//   status           "ok sent=N answered=N failures=N logged-in=0|1"
// Each line is answered on standard output with "ok" or "error: ...".
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "sim/server/config_messages.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"

namespace {

using corvan::sim::Bytes;
using corvan::sim::ScriptStep;

void usage(const char* program, std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: %s --listen ADDRESS:PORT [--build N] [--fault TEXT]\n"
                 "          [ROAD [--result TEXT]\n"
                 "           [--keepalive MS] [--silent] [--commands] [--policy]\n"
                 "           [--keys-file FILE] [--keep-policies] [--server-info]\n"
                 "           [--user-management FLAGS [--user-management-text TEXT]]]\n"
                 "ROAD: --key-file PATH [--cipher triple-aes|tovi3] [--otp-file PATH]\n"
                 "   or --certificate PEM --certificate-key PEM [--authority PEM]\n",
                 program);
}

bool parseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out <= max && text[0] != '-';
}

// 64 hexadecimal digits (surrounding white space allowed) into 32 bytes.
bool readKeyFile(const std::string& path, std::array<uint8_t, 32>& key) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    bool ok = in.good() || in.eof();
    ok = ok && digits.size() == 64;
    for (size_t i = 0; ok && i < 32; ++i) {
        unsigned value = 0;
        for (char c : {digits[2 * i], digits[2 * i + 1]}) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) ok = false;
            value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        key[i] = static_cast<uint8_t>(value);
    }
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(digits.data(), digits.size());
    return ok;
}

// The one-time password of --otp-file: 1 to 16 characters once the
// surrounding white space is dropped, into the zero-padded 16-byte field.
bool readOtpFile(const std::string& path, std::array<uint8_t, 16>& field) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool read = !in.bad();
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    const auto length = first < last ? static_cast<size_t>(last - first) : 0;
    const bool ok = read && length >= 1 && length <= field.size();
    field.fill(0);
    if (ok) std::copy(first, last, field.begin());
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Never asks for a pass phrase: an encrypted key is refused.
int noPassphrase(char*, int, int, void*) { return 0; }

CertPtr readCertificate(const std::string& path, std::string& error) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) {
        error = path + ": cannot be read";
        return nullptr;
    }
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr));
    BIO_free(bio);
    if (!cert) error = path + ": no PEM certificate";
    return cert;
}

PkeyPtr readPrivateKey(const std::string& path, std::string& error) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) {
        error = path + ": cannot be read";
        return nullptr;
    }
    PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr));
    BIO_free(bio);
    if (!key) error = path + ": no PEM private key (an encrypted one is not read)";
    return key;
}

// UTF-8 into UTF-16; a malformed sequence becomes U+FFFD.
std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((d >> 6) != 2) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok || cp > 0x10FFFF) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// FLAGS of --user-management: decimal, or hexadecimal after "0x".
bool parseFlags(const char* text, unsigned long& out) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        errno = 0;
        out = std::strtoul(text + 2, &end, 16);
        return end != text + 2 && *end == '\0' && errno == 0 && out <= 255 && std::isxdigit(static_cast<unsigned char>(text[2]));
    }
    return parseNumber(text, 255, out);
}

// The user-management payload: the flag byte, the PIN policy and the two
// DNS servers (zero), then the text.
Bytes userManagementPayload(uint8_t flags, const std::string& text) {
    Bytes payload(13, 0);
    payload[0] = flags;
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// One command line; the reply is "ok" or "error: ...".
std::string command(corvan::sim::ServerSimulator& simulator, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    unsigned long ms = 0;
    if (verb == "admin") {
        simulator.sendAdminMessage(toUtf16(rest));
    } else if (verb == "fault") {
        simulator.sendFault(rest);
    } else if (verb == "close" && rest.empty()) {
        simulator.closeSession();
    } else if (verb == "silent" && (rest == "on" || rest == "off")) {
        simulator.setSilent(rest == "on");
    } else if (verb == "keepalive" && parseNumber(rest.c_str(), 86400000, ms) && ms > 0) {
        simulator.setKeepAliveInterval(std::chrono::milliseconds(ms));
    } else if (verb == "status" && rest.empty()) {
        return "ok sent=" + std::to_string(simulator.keepAlivesSent()) +
               " answered=" + std::to_string(simulator.keepAliveAnswers()) +
               " failures=" + std::to_string(simulator.failures().size()) +
               " logged-in=" + (simulator.loggedIn() ? "1" : "0");
    } else {
        return "error: unknown command: " + line;
    }
    return "ok";
}

// What the script does once the client is logged in, on either road.
struct SessionChoices {
    uint16_t build = 1100;
    std::string resultText;
    std::chrono::milliseconds interval{10000};
    bool silent = false, withPolicy = false, report = false, keepPolicies = false;
    std::string keysFile;
    std::optional<Bytes> userManagement;
    std::optional<std::array<uint8_t, 4>> serverInfo;
};

// The result, the configuration and the logged-in phase; `sessionKeys`
// gives the keys the login agreed (asked for once they are).
corvan::sim::LoginScriptOptions sessionOptions(const std::function<std::array<uint8_t, 96>()>& sessionKeys,
                                               const SessionChoices& c) {
    corvan::sim::ScriptedConfiguration config;
    config.build = c.build;
    if (c.withPolicy) {
        // The length word (itself included), then one 288-byte record; the
        // scripts message with one record, "logon" running "true", ends the
        // configuration.
        config.specificPolicies = Bytes(4 + 288, 0);
        config.specificPolicies[0] = static_cast<uint8_t>((4 + 288) & 0xFF);
        config.specificPolicies[1] = static_cast<uint8_t>((4 + 288) >> 8);
        config.scripts = Bytes(520, 0);
        std::memcpy(config.scripts->data(), "logon", 5);
        std::memcpy(config.scripts->data() + 20, "true", 4);
    } else {
        config.specificPolicies = Bytes{4, 0, 0, 0};  // the length word alone: no records
        config.scripts = Bytes{};                     // no scripts; ends the configuration
    }
    const auto keys = [sessionKeys] {
        const auto all = sessionKeys();
        corvan::sim::ConfigKeys k;
        std::memcpy(k.cipher.data(), all.data(), 32);
        std::memcpy(k.mac.data(), all.data() + 32, 32);
        return k;
    };
    corvan::sim::LoginScriptOptions o;
    o.build = c.build;
    o.resultText = c.resultText;
    if (c.report) {
        o.afterLogin.push_back(ScriptStep::sendMade([] {
            std::printf("client logged in, sending the configuration\n");
            std::fflush(stdout);
            return Bytes();
        }));
    }
    if (!c.keysFile.empty()) {
        // Nothing is sent by this step.
        o.afterLogin.push_back(ScriptStep::sendMade([sessionKeys, keysFile = c.keysFile] {
            std::string hex;
            char two[3];
            for (uint8_t b : sessionKeys()) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            hex += "\n";
            const int fd = ::open(keysFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                [[maybe_unused]] ssize_t n = ::write(fd, hex.data(), hex.size());
                ::close(fd);
            }
            OPENSSL_cleanse(hex.data(), hex.size());
            return Bytes();
        }));
    }
    // The user's policies may stay in the service when keepalives stop
    // (a server that does not reject on a missed keepalive).
    if (c.keepPolicies) o.afterLogin.push_back(ScriptStep::sendFrame(corvan::sim::wire::kRejectOnKeepAlive, Bytes{0}));
    if (c.userManagement) {
        o.afterLogin.push_back(ScriptStep::sendFrame(corvan::sim::wire::kUserManagement, *c.userManagement));
        // A forced PIN change: the client acknowledges and goes; the
        // connection is held until then.
        if ((*c.userManagement)[0] & 0x01) return o;
    }
    if (c.serverInfo) {
        // One 72-byte record: the address in network order; the engine port
        // (bytes 4-5) 0.
        config.serverInfo = Bytes(72, 0);
        std::copy(c.serverInfo->begin(), c.serverInfo->end(), config.serverInfo->begin());
    }
    const size_t count = corvan::sim::configurationMessages(corvan::sim::ConfigKeys{}, config).size();
    for (size_t i = 0; i < count; ++i) {
        o.afterLogin.push_back(
            ScriptStep::sendMade([keys, config, i] { return corvan::sim::configurationMessages(keys(), config).at(i); }));
        if (c.build >= 1530) o.afterLogin.push_back(ScriptStep::expect(corvan::sim::wire::kSuccessAck));
    }
    corvan::sim::KeepAliveOptions k;
    k.interval = c.interval;
    k.silent = c.silent;
    o.keepAlive = k;
    return o;
}

// The certificate road's files: the server certificate, its private key and
// the authority the user's certificate must come from (optional). False
// with the reason when a file is missing, unreadable or does not fit.
bool readCertificateRoad(const std::string& certFile, const std::string& keyFile, const std::string& authorityFile,
                         CertPtr& cert, PkeyPtr& key, CertPtr& authority, std::string& error) {
    if (!(cert = readCertificate(certFile, error))) return false;
    if (!(key = readPrivateKey(keyFile, error))) return false;
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        error = keyFile + ": not an RSA key";
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        error = keyFile + ": not the key of " + certFile;
        return false;
    }
    if (!authorityFile.empty() && !(authority = readCertificate(authorityFile, error))) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, keyFile, cipher = "triple-aes";
    unsigned long build = 1100, keepAliveMs = 10000;
    std::string faultText = "Authentication is not available on this server.";
    std::string resultText = "Welcome to the Corvan network.";
    std::string keysFile, userManagementText, otpFile, certificateFile, certificateKeyFile, authorityFile;
    std::optional<unsigned long> userManagementFlags;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(argv[0], stdout);
            return 0;
        }
    }
    bool cipherGiven = false;
    bool silent = false, commands = false, withPolicy = false, keepPolicies = false, serverInfo = false, ok = true;
    for (int i = 1; ok && i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--listen") == 0 && hasValue) {
            listen = argv[++i];
        } else if (std::strcmp(argv[i], "--build") == 0 && hasValue) {
            ok = parseNumber(argv[++i], 65535, build);
        } else if (std::strcmp(argv[i], "--fault") == 0 && hasValue) {
            faultText = argv[++i];
        } else if (std::strcmp(argv[i], "--key-file") == 0 && hasValue) {
            keyFile = argv[++i];
        } else if (std::strcmp(argv[i], "--cipher") == 0 && hasValue) {
            cipher = argv[++i];
            cipherGiven = true;
            ok = cipher == "triple-aes" || cipher == "tovi3";
        } else if (std::strcmp(argv[i], "--otp-file") == 0 && hasValue) {
            otpFile = argv[++i];
        } else if (std::strcmp(argv[i], "--certificate") == 0 && hasValue) {
            certificateFile = argv[++i];
        } else if (std::strcmp(argv[i], "--certificate-key") == 0 && hasValue) {
            certificateKeyFile = argv[++i];
        } else if (std::strcmp(argv[i], "--authority") == 0 && hasValue) {
            authorityFile = argv[++i];
        } else if (std::strcmp(argv[i], "--result") == 0 && hasValue) {
            resultText = argv[++i];
        } else if (std::strcmp(argv[i], "--keepalive") == 0 && hasValue) {
            ok = parseNumber(argv[++i], 86400000, keepAliveMs) && keepAliveMs > 0;
        } else if (std::strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else if (std::strcmp(argv[i], "--commands") == 0) {
            commands = true;
        } else if (std::strcmp(argv[i], "--policy") == 0) {
            withPolicy = true;
        } else if (std::strcmp(argv[i], "--keep-policies") == 0) {
            keepPolicies = true;
        } else if (std::strcmp(argv[i], "--server-info") == 0) {
            serverInfo = true;
        } else if (std::strcmp(argv[i], "--keys-file") == 0 && hasValue) {
            keysFile = argv[++i];
        } else if (std::strcmp(argv[i], "--user-management") == 0 && hasValue) {
            unsigned long flags = 0;
            ok = parseFlags(argv[++i], flags);
            userManagementFlags = flags;
        } else if (std::strcmp(argv[i], "--user-management-text") == 0 && hasValue) {
            userManagementText = argv[++i];
        } else {
            ok = false;
        }
    }
    auto colon = listen.rfind(':');
    unsigned long port = 0;
    if (!ok || colon == std::string::npos || !parseNumber(listen.c_str() + colon + 1, 65535, port)) {
        usage(argv[0]);
        return 2;
    }
    std::string address = listen.substr(0, colon);
    // One road at a time, each with what it needs.
    const bool certificateRoad = !certificateFile.empty() || !certificateKeyFile.empty() || !authorityFile.empty();
    if ((!userManagementText.empty() && !userManagementFlags) || (!otpFile.empty() && keyFile.empty()) ||
        (certificateRoad && (!keyFile.empty() || cipherGiven || certificateFile.empty() || certificateKeyFile.empty()))) {
        usage(argv[0]);
        return 2;
    }
    std::optional<std::array<uint8_t, 4>> listenAddress;
    if (serverInfo) {
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
            std::fprintf(stderr, "--server-info needs a dotted IPv4 address to listen on\n");
            return 2;
        }
        listenAddress.emplace();
        std::memcpy(listenAddress->data(), &a, 4);
    }
    std::optional<Bytes> userManagement;
    if (userManagementFlags) {
        userManagement = userManagementPayload(static_cast<uint8_t>(*userManagementFlags), userManagementText);
    }

    SessionChoices choices;
    choices.build = static_cast<uint16_t>(build);
    choices.resultText = resultText;
    choices.interval = std::chrono::milliseconds(keepAliveMs);
    choices.silent = silent;
    choices.withPolicy = withPolicy;
    choices.report = !commands;
    choices.keepPolicies = keepPolicies;
    choices.keysFile = keysFile;
    choices.userManagement = userManagement;
    choices.serverInfo = listenAddress;

    std::vector<ScriptStep> script;
    if (certificateRoad) {
        CertPtr cert, authority;
        PkeyPtr key;
        std::string error;
        if (!readCertificateRoad(certificateFile, certificateKeyFile, authorityFile, cert, key, authority, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        auto server = std::make_shared<corvan::sim::CertificateServerAuth>(cert.get(), key.get(), authority.get());
        script = corvan::sim::certificateLoginScript(server, sessionOptions([server] { return server->sessionKeys(); }, choices));
    } else if (keyFile.empty()) {
        script = corvan::sim::helloScript(static_cast<uint16_t>(build), faultText);
    } else {
        std::array<uint8_t, 32> key{};
        if (!readKeyFile(keyFile, key)) {
            std::fprintf(stderr, "%s: no key of 64 hexadecimal digits\n", keyFile.c_str());
            return 2;
        }
        std::optional<std::array<uint8_t, 16>> otpField;
        if (!otpFile.empty()) {
            otpField.emplace();
            if (!readOtpFile(otpFile, *otpField)) {
                OPENSSL_cleanse(key.data(), key.size());
                std::fprintf(stderr, "%s: no one-time password of 1 to 16 characters\n", otpFile.c_str());
                return 2;
            }
        }
        using corvan::sim::PresharedServerAuth;
        auto server = std::make_shared<PresharedServerAuth>(
            key, cipher == "tovi3" ? PresharedServerAuth::Cipher::Tovi3Slot : PresharedServerAuth::Cipher::TripleAes);
        OPENSSL_cleanse(key.data(), key.size());
        auto options = sessionOptions([server] { return server->sessionKeys(); }, choices);
        options.otpField = otpField;
        if (otpField) {
            OPENSSL_cleanse(otpField->data(), otpField->size());
            // Reached only behind a response whose password matched.
            if (!commands) {
                options.afterLogin.insert(options.afterLogin.begin(), ScriptStep::sendMade([] {
                    std::printf("one-time password accepted\n");
                    std::fflush(stdout);
                    return Bytes();
                }));
            }
        }
        script = corvan::sim::presharedLoginScript(server, options);
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the session thread inherits the mask
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("signalfd");
        return 1;
    }

    corvan::sim::ServerSimulator simulator;
    simulator.setScript(std::move(script));
    std::string error;
    if (!simulator.listen(address, static_cast<uint16_t>(port), error)) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", listen.c_str(), error.c_str());
        return 1;
    }
    std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(simulator.port()));
    std::fflush(stdout);

    std::string pending;
    bool reading = commands;
    const bool loginRoad = !keyFile.empty() || certificateRoad;
    const bool reportAnswers = loginRoad && !commands;
    int reported = 0;
    size_t failuresReported = 0;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {reading ? 0 : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, loginRoad ? 100 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Each keepalive the client answered, once.
        for (const int answered = reportAnswers ? static_cast<int>(simulator.keepAliveAnswers()) : 0;
             reported < answered;) {
            std::printf("keepalive %d answered\n", ++reported);
            std::fflush(stdout);
        }
        // Each failed session, once, with the reason.
        if (loginRoad) {
            const auto failures = simulator.failures();
            for (; failuresReported < failures.size(); ++failuresReported) {
                std::FILE* to = commands ? stderr : stdout;
                std::fprintf(to, "session failed: %s\n", failures[failuresReported].c_str());
                std::fflush(to);
            }
        }
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[512];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                reading = false;  // standard input closed: serve on
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                std::printf("%s\n", command(simulator, line).c_str());
                std::fflush(stdout);
            }
        }
    }
    simulator.stop();
    ::close(signalFd);
    return 0;
}
