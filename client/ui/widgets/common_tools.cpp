#include "client/ui/widgets/common_tools.h"

#include <QGuiApplication>
#include <QProgressDialog>
#include <QScreen>
#include <QWidget>

namespace corvan::ui {

void CommonTools::initProgressDialog(QProgressDialog* dialog, int minimum, int maximum) {
    dialog->setRange(minimum, maximum);
    dialog->setValue(minimum);
    dialog->setLabelText(QString());
    dialog->setGeometry(450, 350, 350, 120);
}

void CommonTools::centerWidget(QWidget* widget, int width, int height) {
    widget->setGeometry(0, 0, width, height);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screenSize = screen != nullptr ? screen->geometry().size() : QSize(width, height);
    widget->move((screenSize.width() - widget->width()) / 2, (screenSize.height() - widget->height()) / 2);
    widget->setFixedSize(width, height);
}

}  // namespace corvan::ui
