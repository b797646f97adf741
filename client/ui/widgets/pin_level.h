// The PIN strength score behind the PIN-change dialog's strength bar.
//
// pinScore counts characters in four classes ([A-Z], [a-z], [0-9] and the
// eight symbols !@#$%^&*; anything else counts only in the length), adds
// points for length, mixed classes and digits or symbols past the second
// character, deducts for single-class texts, repeated letters and runs of
// the same class, and cuts the result to 100. There is no lower bound.
#pragma once

#include <QObject>
#include <QString>

namespace corvan::ui {

int pinScore(const QString& text, int minimumLength);

class PinLevel : public QObject {
    Q_OBJECT
public:
    PinLevel(QObject* parent, int minimumLength);

    // Stores minimumLength, then returns pinScore(text, minimumLength).
    int getScore(const QString& text, int minimumLength);
    int minimumLength() const { return minimumLength_; }

private:
    int minimumLength_;
};

}  // namespace corvan::ui
