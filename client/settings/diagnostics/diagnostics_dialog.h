// The "Diagnostics Report" window: six checks of the machine and the VPN
// stack, run on a worker thread while the waiting form's busy indicator
// turns; afterwards each row shows "ok" or "error" and the last row's
// picture carries the engine's traffic counters as its tooltip.
//
// Run order (differs from the rows): driver, engine status (IpcStatusQuery),
// adapters' IP counters with a wait between two reads, ICMP echoes to the
// configured hosts, default route, service ping (IpcPing).
//
// The worker is a thread the dialog owns and joins: the GUI thread reads the
// results only after joining it, and the destructor stops and joins a
// running worker, so no worker writes into a dialog that is gone. The wait
// between the counter reads watches the stop flag; the echoes and the
// mailbox exchanges end within their own limits.
#pragma once

#include <QDialog>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc_block.h"

namespace corvan::common {
class Settings;
}

class QDialogButtonBox;
class QLabel;
class QPushButton;

namespace corvan::ui {
class GDlgWaitingForm;
}

namespace corvan::client::diagnostics {

// One run's results, each 1 for passed and 0 for failed.
struct DiagnosticsStatus {
    enum Byte { kServiceAnswers, kDriverLoaded, kAdaptersTraffic, kInternetReachable, kDefaultRoute, kEngineTraffic };
    std::array<uint8_t, 6> bytes{1, 1, 1, 1, 1, 1};
};

struct IpTraffic {
    uint64_t received = 0;
    uint64_t delivered = 0;
};

struct MailboxReply {
    int32_t command = 0;
    std::vector<uint8_t> payload;
};

// What the checks ask. Called on the worker thread.
class DiagnosticsSources {
public:
    virtual ~DiagnosticsSources() = default;
    virtual bool driverLoaded() = 0;
    // One mailbox exchange (request without payload, its reply); nullopt
    // when the request could not be placed or no reply came.
    virtual std::optional<MailboxReply> exchange(int32_t command) = 0;
    virtual std::optional<IpTraffic> ipCounters() = 0;
    virtual bool echo(const std::string& host, int timeoutMs) = 0;
    virtual bool defaultRoute() = 0;
};

// The longest single echo the worker waits for before it looks for a stop.
inline constexpr int kEchoSliceMs = 1000;

struct DiagnosticsSettings {
    std::vector<std::string> hosts;  // at most the first two are pinged
    int trafficWaitMs = 25000;
    int echoTimeoutMs = 20000;
};

// What the installation's configuration says for the diagnostics: the
// console self-test's settings ([client] selftest_hosts and
// selftest_traffic_wait_ms) and the kit [engine] packet_filter names, read
// by the self-test's own reader so the two never differ.
struct DiagnosticsConfig {
    DiagnosticsSettings settings;
    std::string packetFilter;
};
DiagnosticsConfig diagnosticsConfig(const common::Settings& settings);

// The Linux sources: the console self-test's probes (the kit the settings
// name; the IP counters of the procfs file) and the mailbox.
std::unique_ptr<DiagnosticsSources> linuxDiagnosticsSources(const std::string& packetFilter,
                                                            const std::string& snmpFile = "/proc/net/snmp");

class GDlgDiagnostics : public QDialog {
    Q_OBJECT
public:
    enum Row { kDriverRow, kServiceRow, kAdaptersRow, kGatewayRow, kInternetRow, kServerRow };

    GDlgDiagnostics(QWidget* parent, std::unique_ptr<DiagnosticsSources> sources, DiagnosticsSettings settings);
    ~GDlgDiagnostics() override;

    static QString formatBytes(uint64_t count);

    // The worker's routine: the six checks into `sts`.
    void SystemControl(DiagnosticsStatus* sts);

    QLabel* picture(Row row) const { return pictures_[row]; }
    QString picturePath(Row row) const { return picturePaths_[row]; }
    QPushButton* refreshButton() const { return refresh_; }
    QDialogButtonBox* buttonBox() const { return buttons_; }
    ui::GDlgWaitingForm* waitingForm() const { return waitingForm_; }
    const DiagnosticsStatus& status() const { return status_; }

    // Starts the worker without the waiting form (diagStart's first half);
    // for callers that run their own loop.
    void startWorker();
    // Stops a running worker at its next wait and joins it.
    void stopWorker();

Q_SIGNALS:
    void doneSIG();

public Q_SLOTS:
    void diagStart();
    void diagDialog();
    void setDone();

private:
    void setPicture(Row row, const QString& name);
    bool waitOrStop(int ms);

    std::unique_ptr<DiagnosticsSources> sources_;
    DiagnosticsSettings settings_;
    ui::GDlgWaitingForm* waitingForm_ = nullptr;
    DiagnosticsStatus status_;
    common::mailbox::EngineStatus engineStatus_{};
    std::array<QLabel*, 6> pictures_{};
    std::array<QString, 6> picturePaths_;
    QPushButton* refresh_;
    QDialogButtonBox* buttons_;

    std::thread worker_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stop_ = false;
};

}  // namespace corvan::client::diagnostics
