#include "client/settings/diagnostics/gallery/diagnostics_screens.h"

#include <QByteArray>
#include <QPushButton>
#include <QtGlobal>
#include <cstring>

#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "client/settings/diagnostics/tech_report_dialog.h"

namespace corvan::ui::gallery {

namespace {

using namespace client::diagnostics;

// A machine whose service is stopped: the driver, adapters, route and
// internet pass, the two mailbox rows fail.
class StoppedServiceSources : public DiagnosticsSources {
public:
    bool driverLoaded() override { return true; }
    std::optional<MailboxReply> exchange(int32_t) override { return std::nullopt; }
    std::optional<IpTraffic> ipCounters() override { return IpTraffic{++reads_ * 100, reads_ * 90}; }
    bool echo(const std::string&, int) override { return true; }
    bool defaultRoute() override { return true; }

private:
    uint64_t reads_ = 0;
};

QWidget* diagnostics(bool run) {
    auto* dialog = new GDlgDiagnostics(nullptr, std::make_unique<StoppedServiceSources>(),
                                       DiagnosticsSettings{{"192.0.2.1"}, 0, 100});
    dialog->diagDialog();
    if (run) dialog->refreshButton()->click();
    return dialog;
}

// The file field as a user sees it, whatever home the gallery runs with (a
// test sandbox's is a long temporary path).
QWidget* techReport() {
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/home/user");
    auto* dialog = new GDlgTechReport(nullptr);
    qputenv("HOME", home);
    return dialog;
}

}  // namespace

std::vector<Entry> diagnosticsEntries() {
    return {
        {QStringLiteral("diagnostics-before-run"), [] { return diagnostics(false); }},
        {QStringLiteral("diagnostics-after-run"), [] { return diagnostics(true); }},
        {QStringLiteral("techreport-dialog"), techReport},
    };
}

}  // namespace corvan::ui::gallery
