// The client's About box: side picture, logo, version line, the maker's
// lines and an Ok button, at a fixed 410 x 310.
#pragma once

#include <QDialog>

class QDialogButtonBox;
class QFrame;
class QGridLayout;
class QLabel;

namespace corvan::ui {

class GDlgAbout : public QDialog {
    Q_OBJECT
public:
    // The main window passes ":/Images/CorvanLogo.png",
    // ":/Images/Corvan_about.png" and "Client Version ".
    GDlgAbout(QWidget* parent, const QString& logoPath, const QString& sidePath, const QString& productText);

    QLabel* versionLabel() const { return version_; }
    QLabel* logoLabel() const { return logo_; }
    QLabel* pictureLabel() const { return picture_; }
    QDialogButtonBox* buttonBox() const { return buttons_; }

private:
    QGridLayout* grid_;
    QLabel* picture_;
    QLabel* logo_;
    QLabel* version_;
    QLabel* company1_;
    QLabel* company2_;
    QLabel* website_;
    QLabel* email_;
    QLabel* copyright_;
    QLabel* rights_;
    QFrame* line_;
    QDialogButtonBox* buttons_;
};

}  // namespace corvan::ui
