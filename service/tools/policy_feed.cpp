// corvan-policyfeed: hands policies to a running service through its
// mailbox, as a client does (policy images, command 106), and reads the
// engine's tunnel byte counters (command 121) and the policies it holds
// (command 123). For end-to-end runs and benchmarks; the service is the one
// of CORVAN_INSTANCE.
//
//   corvan-policyfeed add [FILE]   policies, one a line, from FILE or stdin
//   corvan-policyfeed status       "tunnel_in=N tunnel_out=N owner_in=N owner_out=N"
//   corvan-policyfeed list         the policies the engine holds, one a line:
//                                  container, number and listing (no keys)
//
// A policy line:
//   KIND ACTION SOURCE DESTINATION [name=value ...]
//     KIND         GI SI GO SO DI DO
//     ACTION       apply forward reject
//     SOURCE, DESTINATION  address/prefix or address/mask (any = 0.0.0.0/0)
//     proto=N sport=N dport=N   protocol and ports (0 = any)
//     spi=N        the association's SPI
//     peer=A.B.C.D the tunnel's far end (outer destination)
//     vip=pool|none|A.B.C.D  the virtual address of traffic out of a tunnel
//     owner=N
//     mac=HEX cipher=HEX     the keys (up to 64 bytes each) of an apply policy
//     hash=NAME crypt=NAME   algorithms (sha1 and aes unless given)
// Blank lines and lines starting with # are skipped. Keys are read from the
// file rather than the command line, where other users could see them.
//
// Exit: 0 done, 1 the service refused or did not answer, 2 bad input.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "crypto/crlib.h"
#include "service/base/address.h"
#include "service/mailbox/ipc_block.h"
#include "service/spad/engine_policy.h"

namespace {

using corvan::service::EnginePolicy;
namespace mb = corvan::service::mailbox;
namespace svc = corvan::service;

struct BadLine {
    std::string what;
};

bool parseNumber(const std::string& text, unsigned long long limit, uint32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > limit) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

uint32_t address(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw BadLine{"not an IPv4 address: " + text};
    return a.s_addr;
}

// "a.b.c.d/len", "a.b.c.d/m.m.m.m", "a.b.c.d" (one host) or "any".
void selector(const std::string& text, uint32_t& net, uint32_t& mask) {
    if (text == "any") {
        net = mask = 0;
        return;
    }
    const auto slash = text.find('/');
    net = address(text.substr(0, slash));
    if (slash == std::string::npos) {
        mask = 0xFFFFFFFFu;
        return;
    }
    const std::string m = text.substr(slash + 1);
    uint32_t length = 0;
    if (m.find('.') != std::string::npos) {
        mask = address(m);
    } else if (parseNumber(m, 32, length)) {
        mask = htonl(length == 0 ? 0u : 0xFFFFFFFFu << (32 - length));
    } else {
        throw BadLine{"bad mask: " + text};
    }
}

void hexKey(const std::string& text, std::array<uint8_t, 64>& key) {
    if (text.size() % 2 != 0 || text.size() > 128) throw BadLine{"a key is up to 128 hex digits, in pairs"};
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            throw BadLine{"a key is hex digits"};
        key[i / 2] = static_cast<uint8_t>(v);
    }
}

uint32_t algorithm(const std::string& name) {
    int32_t id = 0;
    if (corvan::crypto::crlib_algorithm_id(name.c_str(), &id) != corvan::crypto::CRLIB_OK)
        throw BadLine{"unknown algorithm: " + name};
    return static_cast<uint32_t>(id);
}

std::unique_ptr<EnginePolicy> parseLine(const std::string& line, uint16_t enginePort) {
    std::istringstream words(line);
    std::string kind, action, source, destination;
    if (!(words >> kind >> action >> source >> destination)) throw BadLine{"needs KIND ACTION SOURCE DESTINATION"};
    auto p = std::make_unique<EnginePolicy>();
    static const std::pair<const char*, uint32_t> kinds[] = {{"GI", svc::kKindGI}, {"SI", svc::kKindSI},
                                                             {"GO", svc::kKindGO}, {"SO", svc::kKindSO},
                                                             {"DI", svc::kKindDI}, {"DO", svc::kKindDO}};
    bool known = false;
    for (auto& [name, value] : kinds)
        if (kind == name) {
            p->kind = value;
            known = true;
        }
    if (!known) throw BadLine{"unknown kind: " + kind};
    if (action == "apply")
        p->action = svc::kActionApply;
    else if (action == "forward")
        p->action = svc::kActionForward;
    else if (action == "reject")
        p->action = svc::kActionReject;
    else
        throw BadLine{"unknown action: " + action};
    selector(source, p->source, p->sourceMask);
    selector(destination, p->destination, p->destinationMask);
    std::string hash = "sha1", crypt = "aes";
    for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) throw BadLine{"expected name=value: " + w};
        const std::string name = w.substr(0, eq), value = w.substr(eq + 1);
        uint32_t n = 0;
        auto number = [&](unsigned long long limit) {
            if (!parseNumber(value, limit, n)) throw BadLine{"bad number: " + w};
            return n;
        };
        if (name == "proto") {
            p->protocol = number(255);
        } else if (name == "sport") {
            p->sourcePortLow = p->sourcePortHigh = htons(static_cast<uint16_t>(number(65535)));
        } else if (name == "dport") {
            p->destinationPortLow = p->destinationPortHigh = htons(static_cast<uint16_t>(number(65535)));
        } else if (name == "spi") {
            p->sa.spi = number(0x7FFFFFFF);
        } else if (name == "peer") {
            p->sa.outerDestination = address(value);
        } else if (name == "vip") {
            p->virtualIp = value == "pool" ? 0u : value == "none" ? svc::kNoVirtualIp : address(value);
        } else if (name == "owner") {
            p->owner = number(0xFFFFFFFF);
        } else if (name == "mac") {
            hexKey(value, p->macKey);
        } else if (name == "cipher") {
            hexKey(value, p->cipherKey);
        } else if (name == "hash") {
            hash = value;
        } else if (name == "crypt") {
            crypt = value;
        } else {
            throw BadLine{"unknown setting: " + name};
        }
    }
    if (p->action == svc::kActionApply) {
        p->hashId = algorithm(hash);
        p->cipherId = algorithm(crypt);
        // Both engines speak on their engine port; the outer source is the
        // first local address, the outer destination the policy's own.
        p->sa.outerSourcePort = htons(enginePort);
        p->sa.outerDestinationPort = htons(enginePort);
        p->outerSourceMode = 0xFFFFFFFFu;
        p->outerDestinationMode = 2;
    }
    return p;
}

namespace cl = corvan::client;

// Polls of 10 ms: about 10 s for the service to take a request or answer.
constexpr int kTries = 1000;

// The mailbox is reachable: the service's sections are there and trusted.
bool reachService() {
    cl::setServicePollInterval(std::chrono::milliseconds(10));
    if (cl::mailboxReachable()) return true;
    std::fprintf(stderr, "corvan-policyfeed: mailbox: %s\n", cl::mailboxProblem().c_str());
    return false;
}

// Says why an exchange failed: the mailbox's own reason when it has one.
void failed(const char* what) {
    const std::string problem = cl::mailboxProblem();
    if (problem.empty())
        std::fprintf(stderr, "corvan-policyfeed: %s\n", what);
    else
        std::fprintf(stderr, "corvan-policyfeed: %s: %s\n", what, problem.c_str());
}

std::string replyText(const std::vector<uint8_t>& payload) {
    auto end = std::find(payload.begin(), payload.end(), uint8_t{0});
    return std::string(payload.begin(), end);
}

int add(std::istream& in) {
    if (!reachService()) return 1;
    const uint32_t port = cl::publishedEnginePort();
    if (port == 0 || port > 65535) {
        std::fprintf(stderr, "corvan-policyfeed: the service has published no engine port\n");
        return 1;
    }
    std::vector<uint8_t> buffer(4);
    size_t count = 0, number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::unique_ptr<EnginePolicy> p;
        try {
            p = parseLine(line, static_cast<uint16_t>(port));
        } catch (const BadLine& bad) {
            OPENSSL_cleanse(line.data(), line.size());
            OPENSSL_cleanse(buffer.data(), buffer.size());
            std::fprintf(stderr, "corvan-policyfeed: line %zu: %s\n", number, bad.what.c_str());
            return 2;
        }
        OPENSSL_cleanse(line.data(), line.size());
        const size_t at = buffer.size();
        buffer.resize(at + svc::kPolicyImageSize);
        svc::WritePolicyImage(*p, std::span<uint8_t, svc::kPolicyImageSize>(buffer.data() + at, svc::kPolicyImageSize));
        ++count;
    }
    const uint32_t length = static_cast<uint32_t>(buffer.size());
    std::memcpy(buffer.data(), &length, 4);
    // One exchange: the announcement, the chunks, the closing command and its reply.
    cl::ServiceExchange hold;
    bool sent = cl::sendToService(mb::IpcPolicyBegin, 4, &length, kTries);
    for (size_t at = 0; sent && at < buffer.size(); at += mb::kPayloadSize) {
        const size_t n = std::min(mb::kPayloadSize, buffer.size() - at);
        sent = cl::sendToService(mb::IpcPolicyChunk, static_cast<uint32_t>(n), buffer.data() + at, kTries);
    }
    sent = sent && cl::sendToService(mb::IpcPolicyBufferFull, 0, nullptr, kTries);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!sent) {
        failed("the service took no request");
        return 1;
    }
    if (!cl::receiveFromService(cl::ReplyBlock, kTries)) {
        failed("no reply");
        return 1;
    }
    if (cl::ReplyBlock.command != mb::IpcPoliciesAdded) {
        const std::vector<uint8_t> payload(cl::ReplyBlock.payload, cl::ReplyBlock.payload + cl::ReplyBlock.length);
        std::fprintf(stderr, "corvan-policyfeed: refused (%d): %s\n", cl::ReplyBlock.command, replyText(payload).c_str());
        return 1;
    }
    std::printf("%zu policies added\n", count);
    return 0;
}

int status() {
    if (!reachService()) return 1;
    auto reply = cl::exchangeWithService(mb::IpcStatusQuery, {}, kTries);
    if (!reply || reply->command != mb::IpcStatusReply || reply->payload.size() < sizeof(mb::EngineStatus)) {
        failed("no status reply");
        return 1;
    }
    mb::EngineStatus s;
    std::memcpy(&s, reply->payload.data(), sizeof s);
    std::printf("tunnel_in=%u tunnel_out=%u owner_in=%llu owner_out=%llu\n", s.tunnelInBytes, s.tunnelOutBytes,
                static_cast<unsigned long long>(s.ownerInBytes), static_cast<unsigned long long>(s.ownerOutBytes));
    return 0;
}

int list() {
    if (!reachService()) return 1;
    auto reply = cl::exchangeWithService(mb::IpcPolicyListQuery, {}, kTries);
    if (!reply || reply->command != mb::IpcPolicyListReply) {
        failed("no policy list");
        return 1;
    }
    const std::string text = replyText(reply->payload);
    if (!text.empty()) std::printf("%s\n", text.c_str());
    return 0;
}

}  // namespace

constexpr const char* kUsage = "usage: corvan-policyfeed add [FILE] | status | list\n";

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "add" && argc <= 3) {
        if (corvan::crypto::crlib_init() != corvan::crypto::CRLIB_OK) {
            std::fprintf(stderr, "corvan-policyfeed: the algorithm library did not start\n");
            return 1;
        }
        if (argc == 3) {
            std::ifstream file(argv[2]);
            if (!file) {
                std::fprintf(stderr, "corvan-policyfeed: cannot read %s\n", argv[2]);
                return 2;
            }
            return add(file);
        }
        return add(std::cin);
    }
    if (command == "status" && argc == 2) return status();
    if (command == "list" && argc == 2) return list();
    std::fputs(kUsage, stderr);
    return 2;
}
