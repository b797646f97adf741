#include "client/settings/diagnostics/diagnostics_dialog.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "client/ui/widgets/waiting_form.h"

namespace corvan::client::diagnostics {

namespace {
const char kProduct[] = "Corvan";
const char kHeaderStyle[] = "background:#fff; border:4px solid #fff;";
const char kUnknown[] = "unknown";
}  // namespace

GDlgDiagnostics::GDlgDiagnostics(QWidget* parent, std::unique_ptr<DiagnosticsSources> sources,
                                 DiagnosticsSettings settings)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint),
      sources_(std::move(sources)),
      settings_(std::move(settings)) {
    setWindowTitle(QStringLiteral("Diagnostics Report"));
    setWindowIcon(QIcon(QStringLiteral(":/images/diag.png")));

    auto* grid = new QGridLayout(this);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    auto* picture = new QLabel(this);
    picture->setPixmap(QPixmap(QStringLiteral(":/images/diag.png")));
    picture->setStyleSheet(QLatin1String(kHeaderStyle));
    auto* title = new QLabel(
        QStringLiteral("<html><body style='color:#333;margin:6px;'><h4 style='margin-bottom:0px;'> %1 Client "
                       "Diagnostics Report</h4><p style='margin-left:16px;margin-top:5px;'>This report can be useful "
                       "to detect problems,<br>you may experience during operation.</p></body></html>")
            .arg(QLatin1String(kProduct)),
        this);
    title->setTextFormat(Qt::RichText);
    title->setStyleSheet(QLatin1String(kHeaderStyle));
    header->addWidget(picture);
    header->addWidget(title, 1);
    grid->addLayout(header, 0, 0, 1, 2);

    const char* const labels[] = {"Corvan Driver:   ",      "Corvan Service:   ",      "Network Adapter(s):   ",
                                  "Default Gateway:   ",    "Internet Connection:   ", "Corvan Server Connection:   "};
    for (int row = 0; row < 6; ++row) {
        grid->addWidget(new QLabel(QLatin1String(labels[row]), this), row + 1, 0);
        pictures_[row] = new QLabel(this);
        pictures_[row]->setAlignment(Qt::AlignCenter);
        grid->addWidget(pictures_[row], row + 1, 1, Qt::AlignCenter);
        setPicture(static_cast<Row>(row), QLatin1String(kUnknown));
    }
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    grid->addWidget(line, 7, 0, 1, 2);

    buttons_ = new QDialogButtonBox(this);
    refresh_ = buttons_->addButton(QStringLiteral("&Refresh"), QDialogButtonBox::AcceptRole);
    buttons_->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    grid->addWidget(buttons_, 8, 1);

    connect(refresh_, &QPushButton::clicked, this, &GDlgDiagnostics::diagStart);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QWidget::close);
    connect(this, &GDlgDiagnostics::doneSIG, this, &GDlgDiagnostics::setDone, Qt::QueuedConnection);
}

GDlgDiagnostics::~GDlgDiagnostics() { stopWorker(); }

QString GDlgDiagnostics::formatBytes(uint64_t count) {
    const double value = static_cast<double>(count);
    if (count > 1073741824ull) return QStringLiteral("%1 GB").arg(value / 1073741824.0, 0, 'f', 2);
    if (count > 1048576ull) return QStringLiteral("%1 MB").arg(value / 1048576.0, 0, 'f', 2);
    if (count > 1024ull) return QStringLiteral("%1 KB").arg(value / 1024.0, 0, 'f', 2);
    return QStringLiteral("%1 B").arg(count);
}

void GDlgDiagnostics::setPicture(Row row, const QString& name) {
    picturePaths_[row] = QStringLiteral(":/images/%1.png").arg(name);
    pictures_[row]->setPixmap(QPixmap(picturePaths_[row]));
}

void GDlgDiagnostics::diagDialog() {
    for (int row = 0; row < 6; ++row) setPicture(static_cast<Row>(row), QLatin1String(kUnknown));
    pictures_[kServerRow]->setToolTip(QStringLiteral("Sent: 0b Received: 0b"));
    show();
}

void GDlgDiagnostics::startWorker() {
    stopWorker();
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = false;
    }
    worker_ = std::thread([this] {
        SystemControl(&status_);
        Q_EMIT doneSIG();
    });
}

void GDlgDiagnostics::stopWorker() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
    }
    stopCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool GDlgDiagnostics::waitOrStop(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void GDlgDiagnostics::diagStart() {
    refresh_->setEnabled(false);
    startWorker();
    waitingForm_ = new ui::GDlgWaitingForm(this);
    waitingForm_->startAnimation();
    waitingForm_->stopAnimation();
    delete waitingForm_;
    waitingForm_ = nullptr;
    // The worker has emitted doneSIG as its last act; joining makes its
    // results visible here.
    if (worker_.joinable()) worker_.join();

    static constexpr std::pair<Row, DiagnosticsStatus::Byte> kRows[] = {
        {kDriverRow, DiagnosticsStatus::kDriverLoaded},     {kServiceRow, DiagnosticsStatus::kServiceAnswers},
        {kAdaptersRow, DiagnosticsStatus::kAdaptersTraffic}, {kGatewayRow, DiagnosticsStatus::kDefaultRoute},
        {kInternetRow, DiagnosticsStatus::kInternetReachable}, {kServerRow, DiagnosticsStatus::kEngineTraffic},
    };
    for (auto [row, byte] : kRows) setPicture(row, status_.bytes[byte] ? QStringLiteral("ok") : QStringLiteral("error"));
    pictures_[kServerRow]->setToolTip(QStringLiteral("Sent: %1b Received: %2b (Daily Sum: UP %3 - Down %4)")
                                          .arg(engineStatus_.tunnelInBytes)
                                          .arg(engineStatus_.tunnelOutBytes)
                                          .arg(formatBytes(engineStatus_.ownerInBytes),
                                               formatBytes(engineStatus_.ownerOutBytes)));
    refresh_->setEnabled(true);
}

void GDlgDiagnostics::setDone() {
    if (waitingForm_) waitingForm_->setDone();
}

void GDlgDiagnostics::SystemControl(DiagnosticsStatus* sts) {
    using common::mailbox::EngineStatus;
    auto& b = sts->bytes;
    b.fill(1);

    // Driver.
    if (!sources_->driverLoaded()) b[DiagnosticsStatus::kDriverLoaded] = 0;

    // Engine status: both counters non-zero; another reply keeps the last copy.
    b[DiagnosticsStatus::kEngineTraffic] = 0;
    if (auto reply = sources_->exchange(common::mailbox::IpcStatusQuery);
        reply && reply->command == common::mailbox::IpcStatusReply && reply->payload.size() >= sizeof(EngineStatus)) {
        std::memcpy(&engineStatus_, reply->payload.data(), sizeof(EngineStatus));
        if (engineStatus_.tunnelInBytes != 0 && engineStatus_.tunnelOutBytes != 0)
            b[DiagnosticsStatus::kEngineTraffic] = 1;
    }

    // Adapters: both counters non-zero and both grow within the wait.
    std::optional<IpTraffic> first = sources_->ipCounters();
    if (!first || first->received == 0 || first->delivered == 0) {
        b[DiagnosticsStatus::kAdaptersTraffic] = 0;
    } else if (!waitOrStop(settings_.trafficWaitMs)) {
        b[DiagnosticsStatus::kAdaptersTraffic] = 0;
    } else {
        std::optional<IpTraffic> second = sources_->ipCounters();
        if (!second || second->received == first->received || second->delivered == first->delivered)
            b[DiagnosticsStatus::kAdaptersTraffic] = 0;
    }

    // Internet: one answered echo of the first two hosts is enough. A host's
    // limit is waited out in slices (each a fresh echo), so that a stop is
    // seen within one slice; an echo that fails before its slice is over
    // (no route, no name) is not repeated.
    bool answered = false;
    for (size_t i = 0; i < settings_.hosts.size() && i < 2 && !answered; ++i) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.echoTimeoutMs);
        while (!answered && waitOrStop(0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            const int slice = static_cast<int>(std::min<long long>(left, kEchoSliceMs));
            const auto started = Clock::now();
            answered = sources_->echo(settings_.hosts[i], slice);
            if (!answered && Clock::now() - started < std::chrono::milliseconds(slice / 2)) break;
        }
        if (!waitOrStop(0)) break;
    }
    if (!answered) b[DiagnosticsStatus::kInternetReachable] = 0;

    // Default gateway.
    if (!sources_->defaultRoute()) b[DiagnosticsStatus::kDefaultRoute] = 0;

    // Service: any reply passes.
    if (!waitOrStop(0) || !sources_->exchange(common::mailbox::IpcPing)) b[DiagnosticsStatus::kServiceAnswers] = 0;
}

}  // namespace corvan::client::diagnostics
