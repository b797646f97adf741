#include "client/ui/widgets/progress_indicator.h"

#include <QPainter>

namespace corvan::ui {

IndicatorGeometry indicatorGeometry(int width) {
    IndicatorGeometry g{};
    g.outer = static_cast<int>((width - 1) * 0.5);
    g.inner = static_cast<int>((width - 1) * 0.5 * 0.38);
    g.length = g.outer - g.inner;
    g.thickness = static_cast<int>(g.length * (width > 32 ? 0.23 : 0.35));
    g.ellipse = QRect(static_cast<int>(-g.thickness * 0.5), -(g.inner + g.length), g.thickness + 13,
                      static_cast<int>(g.length * 0.83));
    return g;
}

double indicatorOpacity(int i) {
    const double opacity = 0.9 - i / 9.0;
    return opacity < 0 ? 0 : opacity;
}

QProgressIndicator::QProgressIndicator(QWidget* parent) : QDialog(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QSize QProgressIndicator::sizeHint() const {
    return QSize(80, 80);
}

int QProgressIndicator::heightForWidth(int w) const {
    return w;
}

void QProgressIndicator::startAnimation() {
    angle_ = 0;
    if (timerId_ == -1) timerId_ = startTimer(delay_);
}

void QProgressIndicator::stopAnimation() {
    if (timerId_ != -1) killTimer(timerId_);
    timerId_ = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay) {
    const bool running = timerId_ != -1;
    if (running) killTimer(timerId_);
    delay_ = delay;
    timerId_ = running ? startTimer(delay_) : -1;
}

void QProgressIndicator::setDisplayedWhenStopped(bool state) {
    displayedWhenStopped_ = state;
    update();
}

void QProgressIndicator::setColor(const QColor& color) {
    color_ = color;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent*) {
    angle_ = (angle_ + 45) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent*) {
    if (!displayedWhenStopped_ && !isAnimated()) return;
    const IndicatorGeometry g = indicatorGeometry(width());

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 12; ++i) {
        QColor c = color_;
        c.setAlphaF(indicatorOpacity(i));
        p.setBrush(c);
        p.save();
        p.translate(rect().center());
        p.rotate(angle_ - 45 * i);
        p.drawEllipse(g.ellipse);
        p.restore();
    }
}

}  // namespace corvan::ui
