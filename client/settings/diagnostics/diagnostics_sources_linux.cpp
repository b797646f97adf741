// The diagnostics' Linux sources: the console self-test's probes and one
// mailbox exchange per request.
#include "client/core/entry/self_test.h"
#include "client/core/net/service_mailbox.h"
#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "common/settings.h"

namespace corvan::client::diagnostics {

namespace {

class LinuxDiagnosticsSources : public DiagnosticsSources {
public:
    LinuxDiagnosticsSources(std::string packetFilter, std::string snmpFile) : snmpFile_(std::move(snmpFile)) {
        kit_.packetFilter = std::move(packetFilter);
    }

    bool driverLoaded() override {
        std::string detail;
        return entry::probeKit(kit_, detail);
    }
    std::optional<MailboxReply> exchange(int32_t command) override {
        auto reply = exchangeWithService(command, {}, kQuickServiceTries);
        if (!reply) return std::nullopt;
        return MailboxReply{reply->command, std::move(reply->payload)};
    }
    std::optional<IpTraffic> ipCounters() override {
        auto c = entry::readIpCounters(snmpFile_);
        if (!c) return std::nullopt;
        return IpTraffic{c->received, c->delivered};
    }
    bool echo(const std::string& host, int timeoutMs) override {
        std::string detail;
        return entry::icmpEcho(host, timeoutMs, detail);
    }
    bool defaultRoute() override { return entry::hasDefaultRoute(); }

private:
    entry::SelfTestSettings kit_;
    std::string snmpFile_;
};

}  // namespace

DiagnosticsConfig diagnosticsConfig(const common::Settings& settings) {
    const entry::SelfTestSettings s = entry::selfTestSettings(settings);
    return {DiagnosticsSettings{s.hosts, s.trafficWaitMs, s.echoTimeoutMs}, s.packetFilter};
}

std::unique_ptr<DiagnosticsSources> linuxDiagnosticsSources(const std::string& packetFilter,
                                                            const std::string& snmpFile) {
    return std::make_unique<LinuxDiagnosticsSources>(packetFilter, snmpFile);
}

}  // namespace corvan::client::diagnostics
