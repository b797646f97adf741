// A label that reports mouse presses and releases (any button).
#pragma once

#include <QLabel>

namespace corvan::ui {

class LabelClicked : public QLabel {
    Q_OBJECT
public:
    explicit LabelClicked(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    explicit LabelClicked(const QString& text, QWidget* parent = nullptr,
                          Qt::WindowFlags flags = Qt::WindowFlags());

signals:
    void clicked();
    void releaseclicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace corvan::ui
