// Feeds command sequences to the mailbox command handlers. Input: records of
// a u16 command selector, a u16 payload length and that many payload bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <unistd.h>

#include "service/mailbox/command_server.h"

namespace mb = corvan::service::mailbox;

namespace {

const std::int32_t kCommands[] = {100, 102, 103, 105, 106, 107, 110, 113, 116, 119, 121, 1000, 1002, 1005, 1008, 1011, 1014, 7};

mb::MailboxSections& sections() {
    static mb::MailboxSections* s = [] {
        std::string name = "corvan-fuzz-" + std::to_string(getpid());
        setenv("CORVAN_INSTANCE", name.c_str(), 1);
        // The session lock a session information looks at lives in a folder
        // of the run's own, removed at exit.
        static char runtime[] = "/tmp/corvan-fuzz-run-XXXXXX";
        if (!mkdtemp(runtime)) std::abort();
        setenv("CORVAN_RUNTIME_DIR", runtime, 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(runtime, ignored);
        });
        std::error_code ec;
        auto opened = mb::MailboxSections::open(ec);
        if (!opened) std::abort();
        mb::MailboxSections::unlinkAll();  // the mappings stay; nothing is left behind
        return new mb::MailboxSections(std::move(*opened));
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mb::MailboxHooks hooks;
    hooks.addPolicies = [](std::span<const std::uint8_t>) {};
    hooks.addWizardPolicies = [](std::span<const std::uint8_t> r) {
        if (!r.empty() && r[0] == 1) throw std::runtime_error("Z_ERR test");
    };
    hooks.storeSystemPolicies = [](std::span<const std::uint8_t>) {};
    hooks.addSimplePolicies = [](std::span<const std::uint8_t>, const mb::SessionInfo&) {};
    hooks.applyAdvancedPolicies = [](std::span<const std::uint8_t>, std::size_t) {};
    hooks.setDnsServers = [](const std::string&, const std::string&, bool) { return true; };
    mb::CommandServer server(sections(), hooks);
    server.setEngineWait(std::chrono::milliseconds(0));
    std::stop_source stop;
    while (size >= 4) {
        std::uint16_t sel, len;
        std::memcpy(&sel, data, 2);
        std::memcpy(&len, data + 2, 2);
        data += 4;
        size -= 4;
        len = static_cast<std::uint16_t>(std::min<std::size_t>(len, size));
        std::int32_t command = kCommands[sel % (sizeof kCommands / sizeof kCommands[0])];
        server.handle(command, std::span<const std::uint8_t>(data, len), stop.get_token());
        sections().reply->store(mb::kFullOffset, 0);  // the client takes every reply
        data += len;
        size -= len;
    }
    return 0;
}
