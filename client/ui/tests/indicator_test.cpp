#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTimer>
#include <QTimerEvent>
#include <QVariant>

#include "client/ui/widgets/progress_indicator.h"
#include "client/ui/widgets/waiting_form.h"

namespace corvan::ui {
namespace {

void tick(QProgressIndicator& indicator) {
    QTimerEvent event(indicator.timerId());
    QCoreApplication::sendEvent(&indicator, &event);
}

bool anyPixelDrawn(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return true;
    return false;
}

QImage paint(QProgressIndicator& indicator) {
    QImage image(indicator.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    indicator.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(QProgressIndicator, Defaults) {
    QProgressIndicator indicator;
    EXPECT_EQ(indicator.angle(), 0);
    EXPECT_EQ(indicator.timerId(), -1);
    EXPECT_FALSE(indicator.isAnimated());
    EXPECT_EQ(indicator.animationDelay(), 80);
    EXPECT_FALSE(indicator.isDisplayedWhenStopped());
    EXPECT_EQ(indicator.color(), QColor(36, 142, 228));
    EXPECT_EQ(indicator.sizeHint(), QSize(80, 80));
    EXPECT_EQ(indicator.heightForWidth(57), 57);
    EXPECT_EQ(indicator.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(indicator.property("delay").toInt(), 80);
    EXPECT_EQ(indicator.property("color").value<QColor>(), QColor(36, 142, 228));
}

TEST(QProgressIndicator, StartTwiceKeepsOneTimerAndResetsTheAngle) {
    QProgressIndicator indicator;
    indicator.startAnimation();
    const int id = indicator.timerId();
    ASSERT_NE(id, -1);
    tick(indicator);
    tick(indicator);
    EXPECT_EQ(indicator.angle(), 90);
    indicator.startAnimation();
    EXPECT_EQ(indicator.timerId(), id);
    EXPECT_EQ(indicator.angle(), 0);
    indicator.stopAnimation();
    EXPECT_EQ(indicator.timerId(), -1);
}

TEST(QProgressIndicator, DelayWhileStoppedAndWhileRunning) {
    QProgressIndicator indicator;
    indicator.setAnimationDelay(200);
    EXPECT_EQ(indicator.animationDelay(), 200);
    EXPECT_FALSE(indicator.isAnimated());

    indicator.startAnimation();
    indicator.setAnimationDelay(10);
    EXPECT_TRUE(indicator.isAnimated());
    EXPECT_EQ(indicator.animationDelay(), 10);
    // The restarted timer turns the pattern at the new rate.
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(5000);
    while (indicator.angle() == 0 && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_NE(indicator.angle(), 0);
    indicator.stopAnimation();
}

TEST(QProgressIndicator, EightTicksComeBackToZero) {
    QProgressIndicator indicator;
    indicator.startAnimation();
    int angles[8];
    for (int& angle : angles) {
        tick(indicator);
        angle = indicator.angle();
    }
    const int expected[8] = {45, 90, 135, 180, 225, 270, 315, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(angles[i], expected[i]) << "tick " << i + 1;
    indicator.stopAnimation();
}

TEST(QProgressIndicator, GeometryAtWidths) {
    struct Case {
        int width, outer, inner, length, thickness;
        QRect ellipse;
    };
    // w 80: outer trunc(39.5)=39, inner trunc(15.01)=15, length 24,
    //       thickness trunc(5.52)=5; ellipse (trunc(-2.5)=-2, -39, 18, trunc(19.92)=19).
    // w 32: outer 15, inner trunc(5.89)=5, length 10, thickness trunc(3.5)=3 (the
    //       0.35 factor: w is not above 32); ellipse (-1, -15, 16, 8).
    // w 33: outer 16, inner trunc(6.08)=6, length 10, thickness trunc(2.3)=2;
    //       ellipse (-1, -16, 15, 8).
    const Case cases[] = {
        {80, 39, 15, 24, 5, QRect(-2, -39, 18, 19)},
        {32, 15, 5, 10, 3, QRect(-1, -15, 16, 8)},
        {33, 16, 6, 10, 2, QRect(-1, -16, 15, 8)},
    };
    for (const auto& c : cases) {
        const IndicatorGeometry g = indicatorGeometry(c.width);
        EXPECT_EQ(g.outer, c.outer) << c.width;
        EXPECT_EQ(g.inner, c.inner) << c.width;
        EXPECT_EQ(g.length, c.length) << c.width;
        EXPECT_EQ(g.thickness, c.thickness) << c.width;
        EXPECT_EQ(g.ellipse, c.ellipse) << c.width;
    }
}

TEST(QProgressIndicator, OpacityFadesAndLastThreeAreClear) {
    EXPECT_DOUBLE_EQ(indicatorOpacity(0), 0.9);
    EXPECT_NEAR(indicatorOpacity(8), 0.9 - 8.0 / 9.0, 1e-12);
    EXPECT_GT(indicatorOpacity(8), 0.0);
    for (int i = 9; i < 12; ++i) EXPECT_EQ(indicatorOpacity(i), 0.0) << i;
    for (int i = 1; i < 12; ++i) EXPECT_LE(indicatorOpacity(i), indicatorOpacity(i - 1)) << i;
}

TEST(QProgressIndicator, DrawsOnlyWhenRunningOrDisplayedWhenStopped) {
    QProgressIndicator indicator;
    indicator.resize(80, 80);
    EXPECT_FALSE(anyPixelDrawn(paint(indicator)));

    indicator.startAnimation();
    tick(indicator);
    const QImage running = paint(indicator);
    EXPECT_TRUE(anyPixelDrawn(running));

    indicator.stopAnimation();
    EXPECT_FALSE(anyPixelDrawn(paint(indicator)));
    indicator.setDisplayedWhenStopped(true);
    // Stopped and displayed: the same picture at the last angle.
    EXPECT_EQ(paint(indicator), running);
}

TEST(GDlgWaitingForm, Construction) {
    GDlgWaitingForm form;
    EXPECT_EQ(form.size(), QSize(90, 110));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.isEnabled());
    EXPECT_EQ(form.windowModality(), Qt::WindowModal);
    EXPECT_TRUE(form.windowFlags() & Qt::CustomizeWindowHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowTitleHint);
    ASSERT_NE(form.indicator(), nullptr);
    EXPECT_EQ(form.indicator()->parentWidget(), &form);
    EXPECT_FALSE(form.indicator()->isWindow());
}

TEST(GDlgWaitingForm, StartBlocksUntilDoneThenStopEnables) {
    GDlgWaitingForm form;
    QTimer::singleShot(50, &form, [&form] {
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.isEnabled());
        EXPECT_TRUE(form.indicator()->isAnimated());
        emit form.doneSig();
    });
    form.startAnimation();
    EXPECT_EQ(form.result(), 1);
    EXPECT_FALSE(form.isVisible());
    form.stopAnimation();
    EXPECT_TRUE(form.isEnabled());
    EXPECT_FALSE(form.indicator()->isAnimated());
}

}  // namespace
}  // namespace corvan::ui
