#include "client/policy_editor/popup/popup_window.h"

#include <QMoveEvent>
#include <QPalette>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QResizeEvent>
#include <QUrl>

#include "client/policy_editor/popup/popup_menu_model.h"
#include "client/policy_editor/resources.h"

namespace corvan::policy_editor {

PopUpWindow::PopUpWindow(QWidget* parent) : QQuickWidget(parent), model_(new PopupMenuModel(this)) {
    initResources();

    // A translucent strip drawn inside the dialog: transparent ground, no
    // frame, and no window-type flag, so it stays a child widget at the
    // position its caller gives.
    QPalette transparent = palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    setPalette(transparent);
    setStyleSheet(QStringLiteral("background:transparent"));
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_AlwaysStackOnTop, true);
    setClearColor(Qt::transparent);
    setWindowFlags(Qt::FramelessWindowHint);

    // The document binds to these, so they exist before it loads.
    publish();
    setSource(QUrl(QStringLiteral("qrc:///") + QStringLiteral("Images") + QStringLiteral("/MainWindow.qml")));
    // The default resize mode: the widget follows the root item's size.
    setResizeMode(QQuickWidget::SizeViewToRootObject);

    if (QQuickItem* root = rootObject()) {
        disconnect(root, SIGNAL(qmlSignal(QString)), this, SLOT(getIndexFromQML(QString)));
        connect(root, SIGNAL(qmlSignal(QString)), this, SLOT(getIndexFromQML(QString)));
    }
    fitToRoot();
}

void PopUpWindow::addItem(const QString& id, const QString& image, const QString& toolTip) {
    model_->appendItem(PopupItem{id, image, toolTip});
}

void PopUpWindow::showPopup() {
    if (isVisible()) return;
    rootContext()->setContextProperty(QStringLiteral("imageCount"), model_->rowCount());
    fitToRoot();
    show();
}

void PopUpWindow::getIndexFromQML(QString pData) {
    bool isNumber = false;
    const int row = pData.toInt(&isNumber, 10);
    if (isNumber && row >= 0 && row < model_->rowCount()) {
        const QModelIndex cell = model_->index(row, 0);
        const QString address = model_->data(cell, PopupMenuModel::ContentRole).toString();
        const QString id = model_->data(cell, PopupMenuModel::IdRole).toString();
        // A slot behind the signal may release this pop-up; hide only what
        // is still there.
        QPointer<PopUpWindow> self(this);
        emit setPopupIndexAddress(id, address);
        if (self.isNull()) return;
    }
    // A row that names no entry reports nothing: an empty id would read as
    // an end of kind 0 (user) to the pages.
    hide();
}

void PopUpWindow::setImageWidth(int width) {
    imageWidth_ = width;
    publish();
}

void PopUpWindow::setImageHeight(int height) {
    imageHeight_ = height;
    publish();
}

void PopUpWindow::setBackgroundColor(const QString& color) {
    backgroundColor_ = color;
    publish();
}

void PopUpWindow::publish() {
    QQmlContext* context = rootContext();
    context->setContextProperty(QStringLiteral("photosModel"), model_);
    context->setContextProperty(QStringLiteral("imageCount"), model_->rowCount());
    context->setContextProperty(QStringLiteral("imageWidth"), imageWidth_);
    // The documents read the height under this name.
    context->setContextProperty(QStringLiteral("imageHeigh"), imageHeight_);
    context->setContextProperty(QStringLiteral("backgroundColor"), backgroundColor_);
    fitToRoot();
}

void PopUpWindow::fitToRoot() {
    if (QQuickItem* root = rootObject()) {
        const QSize size(qRound(root->width()), qRound(root->height()));
        if (size.isValid() && size != this->size()) resize(size);
    }
}

void PopUpWindow::moveEvent(QMoveEvent* event) {
    QQuickWidget::moveEvent(event);
    keepInside();
}

void PopUpWindow::resizeEvent(QResizeEvent* event) {
    QQuickWidget::resizeEvent(event);
    keepInside();
}

// A pop-up opens where its layout places it, moved in as far as it must to
// stay whole inside the window that holds it, and above the buttons there.
void PopUpWindow::keepInside() {
    QWidget* holder = parentWidget();
    if (holder == nullptr || isWindow()) return;
    const int x = qBound(0, this->x(), qMax(0, holder->width() - width()));
    const int y = qBound(0, this->y(), qMax(0, holder->height() - height()));
    if (QPoint(x, y) != pos()) move(x, y);
    raise();
}

}  // namespace corvan::policy_editor
