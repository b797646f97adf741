// A frame animation with QMovie's contract (start, stop, state,
// currentPixmap, frameChanged(int)), played from separate frame pictures,
// because Qt 5 plays no animated PNG.
//
// FrameMovie(":/Images/X.png") plays ":/frames/X/0.png", "1.png", ... when
// those exist; otherwise it holds the one picture as a single frame.
#pragma once

#include <QMovie>
#include <QObject>
#include <QPixmap>
#include <QTimer>
#include <QVector>

namespace corvan::ui {

class FrameMovie : public QObject {
    Q_OBJECT
public:
    explicit FrameMovie(const QString& fileName, QObject* parent = nullptr, int frameDelayMs = 200);

    int frameCount() const { return frames_.size(); }
    int currentFrameNumber() const { return current_; }
    QPixmap currentPixmap() const { return frames_.value(current_); }
    QMovie::MovieState state() const { return timer_.isActive() ? QMovie::Running : QMovie::NotRunning; }
    int frameDelay() const { return timer_.interval(); }

    // The frame pictures found for a still picture's path.
    static QStringList framePaths(const QString& fileName);

public Q_SLOTS:
    void start();
    void stop();

Q_SIGNALS:
    void frameChanged(int frameNumber);
    void stateChanged(QMovie::MovieState state);

private:
    void advance();

    QVector<QPixmap> frames_;
    int current_ = 0;
    QTimer timer_;
};

}  // namespace corvan::ui
