#include "sim/inproc/in_process_service.h"

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "crypto/crlib.h"
#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"
#include "policy/modern_policy_ini_store.h"
#include "service/engine/capture/capture.h"
#include "service/engine/engine.h"
#include "service/engine/stages/stages.h"
#include "service/hostnet/host_settings.h"
#include "service/mailbox/command_server.h"
#include "service/mailbox/engine_hooks.h"
#include "service/mailbox/policy_intake.h"
#include "service/spad/engine_policy.h"
#include "service/spad/startup_config.h"
#include "testsupport/private_instance.h"

namespace corvan::sim {

using namespace std::chrono_literals;
namespace memkit = platform::memkit;
namespace smb = service::mailbox;

namespace {

// Takes and drops frames (the adapter's stack and the far end of its wire).
struct Sink final : memkit::FramePort {
    void receiveFrame(memkit::Frame) override {}
};

service::EngineTimings quickTimings() {
    service::EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

}  // namespace

// Members in the order they are made; dropped in reverse, with the threads
// stopped first by the destructor.
struct InProcessService::Parts {
    std::unique_ptr<corvan::testing::PrivateInstance> instance;
    std::unique_ptr<corvan::testing::TempFolder> folder;
    platform::MemoryRegistry registry;
    std::shared_ptr<memkit::MemoryNetwork> network = std::make_shared<memkit::MemoryNetwork>(memkit::Dispatch::Synchronous);
    // The kit lets go of the wire and the stack when it goes: it is made after them.
    Sink stack, far;
    std::unique_ptr<memkit::MemoryWire> wire;
    std::unique_ptr<memkit::MemoryPacketFilter> kit;
    std::unique_ptr<service::Capture> capture;
    std::unique_ptr<service::Engine> engine;
    std::unique_ptr<service::PacketStages> stages;
    std::unique_ptr<policy::ModernPolicyIniStore> store;
    std::unique_ptr<smb::PolicyIntake> intake;
    std::unique_ptr<service::hostnet::HostSettings> host;
    std::optional<smb::MailboxSections> sections;
    std::function<common::mailbox::EngineStatus()> status;
    std::unique_ptr<smb::CommandServer> server;
};

InProcessService::InProcessService() : InProcessService(Options{}) {}

InProcessService::InProcessService(Options options) : options_(std::move(options)), parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    if (crypto::crlib_init() != crypto::CRLIB_OK) throw std::runtime_error("the algorithm library did not start");
    if (options_.ownInstance) p.instance = std::make_unique<corvan::testing::PrivateInstance>("corvan-inproc");
    p.folder = std::make_unique<corvan::testing::TempFolder>("corvan-inproc-data");

    // One adapter whose stack side and wire take whatever the engine puts out.
    p.wire = std::make_unique<memkit::MemoryWire>(*p.network, memkit::WireFaults{});
    p.wire->attach(1, &p.far);
    p.kit = std::make_unique<memkit::MemoryPacketFilter>(p.network, 104u);
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x31};
    const platform::AdapterHandle adapter = p.kit->addAdapter("eth0", mac);
    p.kit->connectStack(adapter, &p.stack);
    p.kit->connectWire(adapter, *p.wire, 0);

    service::CaptureOptions capture;
    capture.watchAddresses = false;
    capture.holdPort = false;  // tests run side by side: no socket on a fixed port
    const std::uint32_t local = options_.localAddress;
    capture.localAddresses = [local] { return std::vector<std::uint32_t>{local}; };
    p.capture = std::make_unique<service::Capture>(*p.kit, capture);
    service::EngineParts engineParts;
    p.capture->attach(engineParts);
    const std::uint16_t port = options_.port;
    engineParts.loadConfiguration = [port](service::Engine&, common::EngineConfig& c) { c.setPort(port); };
    engineParts.localAddresses = [local](service::Engine&) { return std::vector<std::uint32_t>{local}; };
    {
        auto hook = engineParts.startCapture;
        engineParts.startCapture = [this, hook](service::Engine& e) {
            if (parts_->stages) parts_->stages->onStart(service::PatServers(e.config()));
            if (hook) hook(e);
        };
    }
    engineParts.releaseVirtualAddress = [this](service::Engine&, std::uint32_t address) {
        if (parts_->stages) parts_->stages->releaseVirtualAddress(address);
    };
    p.engine = std::make_unique<service::Engine>(p.registry, p.folder->path(), std::move(engineParts), quickTimings());
    p.stages = std::make_unique<service::PacketStages>(*p.engine, *p.kit);
    p.stages->setRequeue([this](service::PacketRef packet) { parts_->capture->enqueue(std::move(packet)); });
    p.capture->setStages(p.stages->inboundStage(), p.stages->outboundStage());
    if (!p.engine->start() || !p.engine->waitRunning(options_.engineWait))
        throw std::runtime_error("the engine did not start: " + p.engine->failure());

    std::filesystem::create_directories(policyFolder());
    p.store = std::make_unique<policy::ModernPolicyIniStore>(policyFolder(), options_.storePassword);
    p.intake = std::make_unique<smb::PolicyIntake>(*p.engine, p.store.get());
    p.intake->setEngineWait(options_.engineWait, 1ms);

    // The hosts file and the resolver configuration are files of the folder.
    {
        std::ofstream(hostsFile()) << "127.0.0.1\tlocalhost\n";
        std::ofstream(resolvConf()) << "nameserver 192.0.2.53\n";
    }
    p.host = std::make_unique<service::hostnet::HostSettings>(p.registry, hostsFile(), resolvConf(),
                                                               [](const std::string&) {});

    std::error_code ec;
    p.sections = smb::MailboxSections::open(ec);
    if (!p.sections) throw std::runtime_error("the mailbox sections did not open: " + ec.message());
    smb::MailboxHooks hooks;
    smb::bindEngine(hooks, *p.engine);
    smb::bindIntake(hooks, *p.intake);
    service::hostnet::BindHostSettings(hooks, *p.host);
    auto engineLog = hooks.log;
    hooks.log = [this, engineLog](const std::string& line) {
        {
            std::lock_guard g(mutex_);
            log_.push_back(line);
        }
        if (engineLog) engineLog(line);
    };
    hooks.received = [this](std::int32_t command, std::int32_t length) {
        std::lock_guard g(mutex_);
        commands_.push_back(command);
        lengths_.push_back(length);
    };
    p.status = hooks.status;
    p.server = std::make_unique<smb::CommandServer>(*p.sections, std::move(hooks));
    p.server->setPollInterval(options_.poll);
    p.server->setEngineWait(options_.engineWait);
    p.intake->setCancelled([this] { return parts_->server && parts_->server->stopRequested(); });
    p.server->start();
}

InProcessService::~InProcessService() {
    Parts& p = *parts_;
    if (p.server) p.server->stop();
    p.server.reset();
    p.host.reset();
    if (p.engine) p.engine->stop(options_.engineWait);
    p.stages.reset();
    p.engine.reset();
    p.capture.reset();
    p.sections.reset();
    smb::MailboxSections::unlinkAll();
    parts_.reset();
}

service::Engine& InProcessService::engine() { return *parts_->engine; }
service::mailbox::CommandServer& InProcessService::commands() { return *parts_->server; }
platform::memkit::MemoryPacketFilter& InProcessService::kit() { return *parts_->kit; }
policy::ModernPolicyIniStore& InProcessService::systemStore() { return *parts_->store; }
const std::filesystem::path& InProcessService::folder() const { return parts_->folder->path(); }
std::filesystem::path InProcessService::hostsFile() const { return folder() / "hosts"; }
std::filesystem::path InProcessService::resolvConf() const { return folder() / "resolv.conf"; }
std::filesystem::path InProcessService::policyFolder() const { return folder() / "policies"; }

std::vector<std::int32_t> InProcessService::receivedCommands() const {
    std::lock_guard g(mutex_);
    return commands_;
}

std::vector<std::int32_t> InProcessService::receivedLengths() const {
    std::lock_guard g(mutex_);
    return lengths_;
}

void InProcessService::clearReceived() {
    std::lock_guard g(mutex_);
    commands_.clear();
    lengths_.clear();
}

bool InProcessService::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard g(mutex_);
            if (commands_.size() >= count) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

std::vector<InProcessService::ListedPolicy> InProcessService::policies() {
    service::Spad& spad = parts_->engine->spad();
    std::vector<ListedPolicy> out;
    auto changes = spad.beginChanges();  // holds the workers off the lists
    const std::pair<const char*, service::PolicyList*> lists[] = {
        {"inbound priority", &spad.inboundPriority()},
        {"inbound", &spad.inbound()},
        {"outbound priority", &spad.outboundPriority()},
        {"outbound", &spad.outbound()},
    };
    const auto add = [&out](const char* name, const service::EnginePolicy& policy) {
        ListedPolicy l;
        l.list = name;
        l.owner = policy.owner;
        l.kind = policy.kind;
        l.action = policy.action;
        l.listing = service::PolicyListing(policy);
        out.push_back(std::move(l));
    };
    for (const auto& [name, list] : lists)
        for (const service::EnginePolicy* policy : *list) add(name, *policy);
    const std::pair<const char*, service::Spad::Tree> trees[] = {
        {"source in", service::Spad::Tree::SourceIn},
        {"source out", service::Spad::Tree::SourceOut},
        {"destination in", service::Spad::Tree::DestinationIn},
        {"destination out", service::Spad::Tree::DestinationOut},
    };
    for (const auto& [name, tree] : trees)
        for (const service::EnginePolicy* policy : spad.treePolicies(tree)) add(name, *policy);
    return out;
}

common::mailbox::SessionInfo InProcessService::session() const { return parts_->server->session(); }

common::mailbox::EngineStatus InProcessService::status() const { return parts_->status(); }

std::vector<std::string> InProcessService::logLines() const {
    std::lock_guard g(mutex_);
    return log_;
}

}  // namespace corvan::sim
