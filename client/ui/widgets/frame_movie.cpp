#include "client/ui/widgets/frame_movie.h"

#include <QFile>
#include <QFileInfo>

namespace corvan::ui {

QStringList FrameMovie::framePaths(const QString& fileName) {
    QStringList paths;
    const QString base = QFileInfo(fileName).completeBaseName();
    for (int i = 0;; ++i) {
        const QString path = QStringLiteral(":/frames/%1/%2.png").arg(base).arg(i);
        if (!QFile::exists(path)) break;
        paths.append(path);
    }
    if (paths.isEmpty()) paths.append(fileName);
    return paths;
}

FrameMovie::FrameMovie(const QString& fileName, QObject* parent, int frameDelayMs) : QObject(parent) {
    // Queued connections and spies need the state type registered.
    qRegisterMetaType<QMovie::MovieState>("QMovie::MovieState");
    for (const QString& path : framePaths(fileName)) frames_.append(QPixmap(path));
    timer_.setInterval(frameDelayMs);
    connect(&timer_, &QTimer::timeout, this, &FrameMovie::advance);
}

void FrameMovie::start() {
    if (timer_.isActive()) return;
    timer_.start();
    emit stateChanged(QMovie::Running);
    emit frameChanged(current_);
}

void FrameMovie::stop() {
    if (!timer_.isActive()) return;
    timer_.stop();
    emit stateChanged(QMovie::NotRunning);
}

void FrameMovie::advance() {
    current_ = (current_ + 1) % frames_.size();
    emit frameChanged(current_);
}

}  // namespace corvan::ui
