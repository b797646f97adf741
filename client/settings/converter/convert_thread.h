// The converter's worker thread: one ModuleConverter run per setJob, its
// log lines sent to the GUI thread as showLogSIG (queued; the token
// libraries' notification threads send theirs the same way). The PIN is
// held wiping for the length of a run.
#pragma once

#include <QColor>
#include <QString>
#include <QThread>
#include <atomic>
#include <mutex>

#include "client/settings/module_converter.h"

namespace corvan::client::settings {

class convertThread : public QThread {
    Q_OBJECT
public:
    convertThread(ModuleConverter::LoginFactory factory, platform::SecureBytes accessCode,
                  QObject* parent = nullptr);
    // Asks a running conversion to stop and waits for it.
    ~convertThread() override;

    // Stores the job ("3TO4" or "4TO3") and the PIN and starts the thread.
    void setJob(const QString& job, const QString& pin);
    // Asks the run to end after the token it is converting.
    void requestStop() { stop_ = true; }

signals:
    void showLogSIG(const QString& text, const QColor& colour);

protected:
    void run() override;

private:
    ModuleConverter::LoginFactory factory_;
    platform::SecureBytes accessCode_;
    std::optional<ConvertJob> job_;
    platform::SecretString pin_;
    std::atomic<bool> stop_{false};
    // Held by run() from start to end; taken after wait() before the
    // members run() uses are touched again.
    std::mutex runLock_;
};

}  // namespace corvan::client::settings
