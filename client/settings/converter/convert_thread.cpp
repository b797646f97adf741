#include "client/settings/converter/convert_thread.h"

#include <openssl/crypto.h>

#include "crypto/thread_state.h"

namespace corvan::client::settings {

namespace {

QColor colourOf(LogColour colour) {
    switch (colour) {
        case LogColour::Red:
            return QColor(Qt::red);
        case LogColour::Blue:
            return QColor(Qt::blue);
        case LogColour::Green:
            return QColor(Qt::green);
    }
    return QColor(Qt::black);
}

}  // namespace

convertThread::convertThread(ModuleConverter::LoginFactory factory, platform::SecureBytes accessCode,
                             QObject* parent)
    : QThread(parent), factory_(std::move(factory)), accessCode_(std::move(accessCode)) {}

convertThread::~convertThread() {
    requestStop();
    wait();
    // wait() orders the run before this through Qt's own lock, which the
    // thread sanitizer cannot see; the run's lock shows it the same order.
    const std::lock_guard<std::mutex> ended(runLock_);
}

void convertThread::setJob(const QString& job, const QString& pin) {
    // The previous run has sent finished() (the buttons came back with it),
    // but the thread may still be on its way out, and start() on a thread
    // still running does nothing: let it end first.
    wait();
    {
        const std::lock_guard<std::mutex> ended(runLock_);
    }
    job_ = convertJobOf(job.toStdString());
    QByteArray bytes = pin.toUtf8();
    pin_ = platform::SecretString(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    // QByteArray does not wipe its storage: clear the copy at once.
    OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    stop_ = false;
    start();
}

void convertThread::run() {
    const std::lock_guard<std::mutex> running(runLock_);
    if (job_) {
        ModuleConverter converter(
            factory_,
            [this](const std::string& text, LogColour colour) {
                emit showLogSIG(QString::fromStdString(text), colourOf(colour));
            },
            accessCode_);
        converter.run(*job_, pin_, stop_);
    }
    pin_ = platform::SecretString();
    crypto::releaseThreadState();
}

}  // namespace corvan::client::settings
