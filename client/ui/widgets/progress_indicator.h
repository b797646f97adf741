// A small spinning busy indicator drawn by hand: twelve ellipses around the
// centre, fading, turned by 45 degrees on every timer tick.
#pragma once

#include <QColor>
#include <QDialog>
#include <QRect>

namespace corvan::ui {

// Where the indicator draws: for a widget width w, the ellipse rectangle in
// coordinates centred on the widget (before the per-ellipse rotation), and
// each ellipse's opacity.
struct IndicatorGeometry {
    int outer;
    int inner;
    int length;
    int thickness;
    QRect ellipse;
};
IndicatorGeometry indicatorGeometry(int width);
// 0.9 - i / 9, cut to 0 (ellipses 9 to 11 are fully transparent).
double indicatorOpacity(int i);

class QProgressIndicator : public QDialog {
    Q_OBJECT
    Q_PROPERTY(int delay READ animationDelay WRITE setAnimationDelay)
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)
public:
    explicit QProgressIndicator(QWidget* parent = nullptr);

    int animationDelay() const { return delay_; }
    bool isAnimated() const { return timerId_ != -1; }
    bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
    const QColor& color() const { return color_; }
    int angle() const { return angle_; }
    int timerId() const { return timerId_; }

    QSize sizeHint() const override;
    int heightForWidth(int w) const override;

public slots:
    void startAnimation();
    void stopAnimation();
    void setAnimationDelay(int delay);
    void setDisplayedWhenStopped(bool state);
    void setColor(const QColor& color);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int angle_ = 0;
    int timerId_ = -1;
    int delay_ = 80;
    bool displayedWhenStopped_ = false;
    QColor color_{36, 142, 228};
};

}  // namespace corvan::ui
