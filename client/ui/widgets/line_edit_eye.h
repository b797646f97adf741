// A password field with an eye at its right end: the text is readable
// exactly while the eye is held down. The field tells input methods that its
// text is sensitive, and clearSecret() drops the text and the edit's undo
// history once a PIN has been used. The text keeps clear of the eye.
#pragma once

#include <QLineEdit>

namespace corvan::ui {

class LabelClicked;

class LineEditEye : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEditEye(QWidget* parent = nullptr);

    LabelClicked* eye() const { return eye_; }

    // Overwrites and clears the text, drops undo history, hides the echo.
    void clearSecret();

    // Makes the field at least wide enough to show `characters` characters
    // of `alphabet` whole beside the eye, hidden or shown.
    void fitLength(int characters, const QString& alphabet);

public slots:
    void changeTypePassword();
    void changeTypeNormal();

private:
    LabelClicked* eye_;
};

}  // namespace corvan::ui
