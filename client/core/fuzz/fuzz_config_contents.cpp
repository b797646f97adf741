// The contents of the configuration messages behind a login, through the
// real handlers: the harness packs (and where the server seals, seals) the
// fuzzer's bytes the way a server does, serves the message over a loopback
// connection and lets AuthConfigurs read it, so every check behind the MAC,
// the decompression and the CRC sees arbitrary content. The token is a fake
// in memory, the service a fake mailbox that accepts every transfer.
//
// Input: byte 0 picks the message (low three bits) and the session (bit 3:
// a user above 100, so the access rules, the user's module policies and the
// scripts are read; bit 4: a server build before 1530, which takes no
// acknowledgements; bit 5: the service refuses the transfers); the rest is
// the content. For the specific policies byte 1 gives the alias bytes taken
// from the front of the content.
//
// After each message: the access-rule list holds at most 100 rules and none
// for the server; a DNS table written holds exactly the valid names of the
// content; a stored server table is at most 16 records; the online wizard
// list holds only records that apply online.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/config_payload_builders.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"
#include "token/tests/usf_test_support.h"

using namespace corvan;
using namespace corvan::client;
using namespace corvan::client::testing;
namespace mb = corvan::common::mailbox;
using Buffer = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kServer = 0x010071CB;  // 203.113.0.1 as stored (network order)
constexpr std::uint32_t kClient = 0x0700A8C0;

Buffer message(std::int32_t type, const Buffer& payload) {
    Buffer out;
    putLe32(out, static_cast<std::uint32_t>(type));
    putLe32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct World {
    std::filesystem::path folder;
    Loopback link;
    SessionInfo session;
    LoginContext context;
    token::testing::FakeToken login{token::kKindUSF};
    FakeMailbox mailbox;
    ScriptRunner nobody{[] { return std::optional<ConsoleUser>(); }};
    std::size_t storedTable = 0;
};

World& world() {
    static World* w = [] {
        if (crypto::crlib_init() != crypto::CRLIB_OK) std::abort();
        // The token's policy files are sealed under the shipped configuration's password.
        setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 1);
        const auto folder = std::filesystem::current_path() / "corvan-fuzz-config";
        std::filesystem::create_directories(folder);
        setenv("TMPDIR", folder.c_str(), 1);
        auto* x = new World;
        x->folder = folder;
        if (x->link.peer < 0) std::abort();
        for (std::size_t i = 0; i < 32; ++i) {
            x->session.cipherKey[i] = static_cast<std::uint8_t>(i);
            x->session.macKey[i] = static_cast<std::uint8_t>(0x80 | i);
        }
        x->context.login = &x->login;
        x->context.serverAddress = kServer;
        x->context.clientAddress = kClient;
        x->context.activeZone.zoneNumber = 1;
        x->context.activeZoneNumber = 1;
        return x;
    }();
    return *w;
}

// Whatever the handler left unread, and every acknowledgement it sent.
void drain(World& w) {
    std::uint8_t sink[4096];
    while (::recv(w.link.client.socketHandle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    while (::recv(w.link.peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

MessageHeader serve(World& w, const Buffer& stream) {
    w.link.serve(stream);
    std::uint8_t head[8];
    int error = -1;
    if (w.link.client.receiveData(head, 8, 8, error) != 8) std::abort();
    return readHeader(head);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    const std::uint8_t mode = data[0];
    const Buffer content(data + 1, data + size);
    if (content.size() > 4000) return 0;

    w.session.serverVersion = {4, 7, 2, static_cast<std::uint16_t>((mode & 0x10) != 0 ? 1529 : 1530)};
    w.context.sessionInfo = w.session;
    w.context.activeZone.userId = (mode & 0x08) != 0 ? 101 : 42;
    w.context.accessRulesAllowed = true;
    const std::uint32_t answer = (mode & 0x20) != 0 ? mb::IpcPoliciesFailed : mb::IpcPoliciesAdded;
    w.mailbox.sent.clear();
    w.mailbox.replies.assign(6, answer);
    w.storedTable = 0;

    ConfigParts parts{&w.context, &w.mailbox, [](const QString&, const QColor&, bool) {}, 1};
    parts.storeServerTable = [&w](const std::uint8_t*, std::size_t n, int) {
        w.storedTable = n;
        return true;
    };
    parts.setZoneRandomOrder = [](const std::string& order, int) { return order == "RND"; };
    parts.readSettings = [](const std::string&, const std::vector<std::string>&) { return std::vector<std::string>(); };
    parts.scripts = &w.nobody;
    parts.allowServerScripts = true;
    AuthConfigurs configurs(std::move(parts));
    AuthConfigurs::clearAccessRules();
    AuthConfigurs::clearOnlineWizardPolicies();

    bool goOn = true;
    const auto sealed = [&w](const Buffer& plain) { return seal(w.session.cipherKey, w.session.macKey, plain); };
    switch (mode & 7) {
    case 0: {  // MsgPolicies and the advanced policies behind it
        const std::size_t aliasBytes = std::min<std::size_t>(content[0], content.size() - 1);
        Buffer plain;
        putLe32(plain, static_cast<std::uint32_t>(aliasBytes));
        plain.insert(plain.end(), content.begin() + 1, content.begin() + 1 + static_cast<std::ptrdiff_t>(aliasBytes));
        const Buffer rest(content.begin() + 1 + static_cast<std::ptrdiff_t>(aliasBytes), content.end());
        const Buffer packed = pack(rest);
        plain.insert(plain.end(), packed.begin(), packed.end());
        Buffer stream = message(MsgPolicies, sealed(plain));
        const Buffer advanced = message(MsgAdvancedPolicies, sealed(pack(Buffer(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(rest.size() / 2)))));
        stream.insert(stream.end(), advanced.begin(), advanced.end());
        configurs.handlePolicies(w.link.client, serve(w, stream), w.session);
        break;
    }
    case 1: {  // MsgModernPolicies
        const Buffer payload = sealed(pack(content));
        serve(w, message(MsgModernPolicies, payload));
        configurs.handleModernPolicies(w.link.client, w.session, static_cast<int>(payload.size()));
        break;
    }
    case 2:  // MsgServerInfo
        configurs.handleServerInfo(w.link.client, serve(w, message(MsgServerInfo, pack(content))), w.session, goOn);
        break;
    case 3:  // MsgServerList
        configurs.handleServerList(w.link.client, serve(w, message(MsgServerList, content)), w.session, goOn);
        break;
    case 4: {  // MsgDnsTable
        w.mailbox.replies.assign(1, (mode & 0x20) != 0 ? mb::IpcDnsHostsNotUpdated : mb::IpcDnsHostsUpdated);
        configurs.handleDnsTable(w.link.client, serve(w, message(MsgDnsTable, pack(content))), w.session, goOn);
        const std::string& path = configurs.dnsTablePath();
        if (!path.empty() && std::filesystem::exists(path) && readFile(path) != dnsTableText(content)) std::abort();
        break;
    }
    case 5:  // MsgScripts
        configurs.handleScripts(w.link.client, serve(w, message(MsgScripts, content)));
        break;
    default: {  // the access rules alone
        std::vector<AccessRule> rules;
        if (parseAccessRules(content, kServer, rules) && rules.size() > kMaxAccessRules) std::abort();
        (void)dnsTableText(content);
        break;
    }
    }
    drain(w);

    const std::vector<AccessRule> rules = accessRuleList();
    if (rules.size() > kMaxAccessRules) std::abort();
    for (const AccessRule& rule : rules) {
        if (rule.network.startsWith(QStringLiteral("203.113.0.1/"))) std::abort();
    }
    if (w.storedTable > token::kServerListRecords * token::kServerListRecordSize) std::abort();
    // The online list the dialogs show holds the records that apply online.
    for (const auto& record : onlineWizardPolicies()) {
        if (record.ApplyTime != 3) std::abort();
    }
    AuthConfigurs::clearAccessRules();
    AuthConfigurs::clearOnlineWizardPolicies();
    return 0;
}
