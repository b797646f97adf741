#include "service/spad/builtin_policies.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "crypto/crlib.h"
#include "platform/paths.h"
#include "service/base/address.h"

namespace corvan::service {
namespace {

uint32_t algorithmId(const char* name) {
    int32_t id = 0;
    if (crypto::crlib_algorithm_id(name, &id) != crypto::CRLIB_OK) return 0;
    return static_cast<uint32_t>(id);
}

bool iequals(std::string_view a, const char* b) {
    std::string s(a);
    return strcasecmp(s.c_str(), b) == 0;
}

// Whitespace-separated tokens that know where their line ends.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    // The next token, or empty at the end of the text.
    std::string next() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        size_t start = pos_;
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }
    // Skips the rest of the current line, however long it is.
    void skipLine() {
        size_t nl = text_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    }
    bool done() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return pos_ >= text_.size();
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

uint32_t readNumber(const std::string& token) {
    int v = 0;
    if (std::sscanf(token.c_str(), "%d", &v) != 1) return 0;
    return static_cast<uint32_t>(v);
}

// "%d-%d": low and high; a part that does not parse stays 0.
void readPorts(const std::string& token, uint32_t& low, uint32_t& high) {
    int a = 0, b = 0;
    std::sscanf(token.c_str(), "%d-%d", &a, &b);
    low = htons(static_cast<uint16_t>(a));
    high = htons(static_cast<uint16_t>(b));
}

uint32_t readAddress(const std::string& token, uint32_t me) {
    if (iequals(token, "ME")) return me;
    return ParseDottedQuad(token);
}

// 16 groups of 8 hex digits, each giving 4 bytes, first digit high; a group
// that is missing or not hexadecimal gives 4 zero bytes.
void readKey(const std::string& token, std::array<uint8_t, 64>& key) {
    key.fill(0);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t g = 0; g < 16; ++g) {
        if (token.size() < 8 * (g + 1)) break;
        uint8_t bytes[4];
        bool ok = true;
        for (size_t i = 0; i < 4 && ok; ++i) {
            int hi = hex(token[8 * g + 2 * i]), lo = hex(token[8 * g + 2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        if (ok) std::copy_n(bytes, 4, key.begin() + static_cast<long>(4 * g));
    }
}

std::unique_ptr<EnginePolicy> builtin(Spad& spad, uint32_t kind, uint32_t protocol, bool sourceMe, bool destinationMe,
                                      bool destinationPort, uint32_t action, uint32_t spi,
                                      const std::array<uint8_t, 16>& key) {
    auto p = std::make_unique<EnginePolicy>();
    p->kind = kind;
    p->protocol = protocol;
    p->source = p->sourceMask = sourceMe ? kAddressMe : 0;
    p->destination = p->destinationMask = destinationMe ? kAddressMe : 0;
    const uint32_t port = htons(kBuiltinPort);
    if (destinationPort)
        p->destinationPortLow = p->destinationPortHigh = port;
    else
        p->sourcePortLow = p->sourcePortHigh = port;
    p->action = action;
    p->sa.outerSourcePort = p->sa.outerDestinationPort = htons(spad.port());
    if (action == kActionApply) {
        p->hashId = algorithmId("md5");
        p->cipherId = algorithmId("vesk2fast");
        p->sa.spi = spi;
        std::copy(key.begin(), key.end(), p->macKey.begin());
        std::copy(key.begin(), key.end(), p->cipherKey.begin());
    }
    return p;
}

}  // namespace

std::optional<platform::SecretString> BuiltinPassphrase(const common::Settings& settings) {
    return settings.get("engine", "builtin_passphrase");
}

std::optional<BuiltinRole> ReadBuiltinRole(const common::Settings& settings, std::string& error) {
    const auto value = settings.get("engine", "builtin_role");
    if (!value || value->view().empty() || value->view() == "client") return BuiltinRole::Client;
    if (value->view() == "server") return BuiltinRole::Server;
    error = settings.source() + ": [engine] builtin_role is neither client nor server: " + std::string(value->view());
    return std::nullopt;
}

std::array<uint8_t, 16> DeriveBuiltinKey(std::string_view phrase) {
    auto v = [](unsigned char c) {
        int x = c - 48;
        if (x < 0 || x > 9) x = c - 55;
        if (x >= 16) x -= 39;
        return x;
    };
    std::array<uint8_t, 16> key{};
    for (size_t k = 0; k < 16 && 2 * k + 1 < phrase.size(); ++k)
        key[k] = static_cast<uint8_t>(16 * v(static_cast<unsigned char>(phrase[2 * k])) +
                                      v(static_cast<unsigned char>(phrase[2 * k + 1])));
    return key;
}

bool AddBuiltinTunnelPolicies(Spad& spad, std::string_view passphrase, BuiltinRole role) {
    if (passphrase.size() != kBuiltinPassphraseLength) {
        spad.log(0, "\n[engine] builtin_passphrase must be 32 characters; built-in policies not added");
        return false;
    }
    std::array<uint8_t, 16> key = DeriveBuiltinKey(passphrase);
    auto listed = [&](const EnginePolicy& p) {
        spad.log(0, "\nAddPol ");
        spad.dumpPolicy(p);
    };
    auto front = [&](PolicyList& list, std::unique_ptr<EnginePolicy> p) { list.push_front(p.release()); };
    auto outboundApply = [&](std::unique_ptr<EnginePolicy> p) {
        listed(*p);
        if (spad.createSaContexts(*p, "vesk2fast", "md5") != crypto::CRLIB_OK) {
            spad.log(0, "\n Bad param in InitDSAD");
            spad.deletePolicy(p.release());
            return;
        }
        front(spad.outboundPriority(), std::move(p));
    };
    // The client's TCP policies select port 792 as the destination of what
    // it sends and the source of what comes back; the server's are the
    // mirror image: port 792 is the destination of what comes in and the
    // source of what it sends. Addresses stay as they are (ME is this
    // engine's side in both halves).
    const bool sentToPort = role == BuiltinRole::Client;
    // Creation order; each goes to the front of its list.
    auto p = builtin(spad, kKindGI, 6, false, true, !sentToPort, kActionApply, 3, key);
    listed(*p);
    spad.initEsad(std::move(p), spad.inboundPriority(), false);
    p = builtin(spad, kKindGO, 6, false, true, !sentToPort, kActionForward, 0, key);
    listed(*p);
    front(spad.outboundPriority(), std::move(p));
    p = builtin(spad, kKindGI, 6, true, false, sentToPort, kActionForward, 0, key);
    listed(*p);
    front(spad.inboundPriority(), std::move(p));
    outboundApply(builtin(spad, kKindGO, 6, true, false, sentToPort, kActionApply, 3, key));
    p = builtin(spad, kKindGI, 17, false, false, true, kActionApply, 2, key);
    listed(*p);
    spad.initEsad(std::move(p), spad.inboundPriority(), false);
    outboundApply(builtin(spad, kKindGO, 17, true, false, true, kActionApply, 2, key));
    OPENSSL_cleanse(key.data(), key.size());
    return true;
}

void LoadSpadText(Spad& spad, std::string_view text, bool priority) {
    PolicyList& inbound = priority ? spad.inboundPriority() : spad.inbound();
    PolicyList& outboundList = priority ? spad.outboundPriority() : spad.outbound();
    Tokens t(text);
    while (!t.done()) {
        std::string word = t.next();
        if (!iequals(word, "GIPS_SPAD")) {
            t.skipLine();
            continue;
        }
        auto p = std::make_unique<EnginePolicy>();
        p->kind = iequals(t.next(), "OUT") ? kKindGO : kKindGI;
        p->source = readAddress(t.next(), kAddressMe);
        p->sourceMask = ParseDottedQuad(t.next());
        p->destination = readAddress(t.next(), kAddressMe);
        p->destinationMask = ParseDottedQuad(t.next());
        p->protocol = readNumber(t.next());
        readPorts(t.next(), p->sourcePortLow, p->sourcePortHigh);
        readPorts(t.next(), p->destinationPortLow, p->destinationPortHigh);
        p->virtualIp = ParseDottedQuad(t.next());
        const std::string action = t.next();
        p->action = iequals(action, "FORWARD") ? kActionForward
                    : iequals(action, "APPLY") ? kActionApply
                                               : kActionReject;
        const bool outbound = p->kind == kKindGO;
        if (p->action != kActionApply) {
            spad.log(0, "\nAddPol ");
            spad.dumpPolicy(*p);
            (outbound ? outboundList : inbound).push_back(p.release());
            t.skipLine();
            continue;
        }
        p->sourceRange = t.next() == "1";
        p->destinationRange = t.next() == "1";
        p->compress = t.next() == "1";
        const std::string hash = t.next();
        p->hashId = algorithmId(hash.c_str());
        if (p->hashId == 0) p->hashId = 1;
        readKey(t.next(), p->macKey);
        const std::string cipher = t.next();
        bool cipherKnown = true;
        if (cipher != "none") {
            p->cipherId = algorithmId(cipher.c_str());
            cipherKnown = p->cipherId != 0;
        }
        readKey(t.next(), p->cipherKey);
        p->expectedPeer = ParseDottedQuad(t.next());
        p->sa.spi = readNumber(t.next());
        if (!cipherKnown) {
            // A misspelt cipher must not turn into a policy without encryption.
            spad.log(0, "\n Bad param in InitDSAD");
            spad.deletePolicy(p.release());
            continue;
        }
        if (!outbound) {
            spad.log(0, "\nAddPol ");
            spad.dumpPolicy(*p);
            spad.initEsad(std::move(p), inbound, true);
            continue;
        }
        const uint32_t first = spad.firstLocalAddress();
        p->sa.outerSource = p->outerSourceMode = readAddress(t.next(), first);
        p->sa.outerDestination = p->outerDestinationMode = readAddress(t.next(), first);
        p->sa.outerSourcePort = p->sa.outerDestinationPort = htons(spad.port());
        const std::string hashName = AlgorithmName(p->hashId);
        const std::string cipherName = AlgorithmName(p->cipherId);
        if (spad.createSaContexts(*p, cipherName.empty() ? nullptr : cipherName.c_str(),
                                  hashName.empty() ? nullptr : hashName.c_str()) != crypto::CRLIB_OK) {
            spad.log(0, "\n Bad param in InitDSAD");
            spad.deletePolicy(p.release());
            continue;
        }
        spad.log(0, "\nAddPol ");
        spad.dumpPolicy(*p);
        outboundList.push_back(p.release());
    }
}

bool LoadSpadFile(Spad& spad, const std::filesystem::path& file, bool priority) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    LoadSpadText(spad, s, priority);
    OPENSSL_cleanse(s.data(), s.size());  // the file holds keys
    return true;
}

std::filesystem::path SpadFilePath(std::string_view name) {
    return platform::Paths::configFile().parent_path() / std::string(name);
}

}  // namespace corvan::service
