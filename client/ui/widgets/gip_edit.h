// A line edit for a dotted IPv4 address. The validator refuses, as it is
// typed, input that cannot become four octets of 0-255; a text set by the
// program past the validator is corrected on the next key press (the first
// octet above 255 is reported and replaced by 255).
#pragma once

#include <QLineEdit>
#include <QRegExp>

class QRegExpValidator;

namespace corvan::ui {

class GIPEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit GIPEdit(QWidget* parent = nullptr);

    // "^O\.O\.O\.O$" with O the 0-255 octet pattern.
    static QString addressPattern();

signals:
    void ipEditError();  // declared for callers; never emitted

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRegExp pattern_;
    QRegExpValidator* validator_;
};

}  // namespace corvan::ui
