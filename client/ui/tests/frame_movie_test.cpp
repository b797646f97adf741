#include "client/ui/widgets/frame_movie.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

namespace corvan::ui {
namespace {

TEST(FrameMovie, TrayPictureHasFourFrames) {
    const QStringList frames = FrameMovie::framePaths(QStringLiteral(":/Images/STT_TryToConn.png"));
    EXPECT_EQ(frames.size(), 4);
    FrameMovie movie(QStringLiteral(":/Images/STT_TryToConn.png"));
    EXPECT_EQ(movie.frameCount(), 4);
    EXPECT_FALSE(movie.currentPixmap().isNull());
    // The frames differ: the animation moves.
    EXPECT_NE(QPixmap(frames[0]).toImage(), QPixmap(frames[1]).toImage());
}

TEST(FrameMovie, PlainPictureIsOneFrame) {
    FrameMovie movie(QStringLiteral(":/Images/STT_LoginSucc.png"));
    EXPECT_EQ(movie.frameCount(), 1);
    EXPECT_FALSE(movie.currentPixmap().isNull());
}

TEST(FrameMovie, FrameChangedCyclesWhileRunning) {
    FrameMovie movie(QStringLiteral(":/Images/STT_TryToConn.png"), nullptr, 5);
    QSignalSpy frames(&movie, &FrameMovie::frameChanged);
    QSignalSpy states(&movie, &FrameMovie::stateChanged);
    movie.start();
    EXPECT_EQ(movie.state(), QMovie::Running);
    QElapsedTimer clock;
    clock.start();
    while (frames.count() < 6 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    movie.stop();
    ASSERT_GE(frames.count(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(frames[i][0].toInt(), i % 4) << i;
    EXPECT_EQ(movie.state(), QMovie::NotRunning);
    ASSERT_EQ(states.count(), 2);
    const int stopped = frames.count();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    EXPECT_EQ(frames.count(), stopped);
}

}  // namespace
}  // namespace corvan::ui
