// The picture pop-up: a strip of pictures, one per entry, that opens next to
// a question-mark button; the user clicks one, the pop-up reports the
// entry's id and picture path through setPopupIndexAddress and hides.
//
// A QQuickWidget (QtQuick 2) with a transparent clear colour, frameless, a
// child widget of its dialog, sized to its root object: 60 pixels per
// picture plus 10, by 70. The QML documents lie under ":/Images/"
// (MainWindow.qml and AlbumDelegate.qml). The pop-up knows nothing of
// policies.
//
// Lifecycle: created hidden and empty, filled with addItem, shown with
// showPopup, hidden by a click or by its owner. Owners create a fresh pop-up
// for each opening and release the previous one with deleteLater (see
// PopupHolder), never by deleting it from inside its own signal.
#pragma once

#include <QQuickWidget>
#include <QString>

namespace corvan::policy_editor {

class PopupMenuModel;

class PopUpWindow : public QQuickWidget {
    Q_OBJECT
public:
    explicit PopUpWindow(QWidget* parent = nullptr);

    void addItem(const QString& id, const QString& image, const QString& toolTip);
    // Shows the pop-up with every entry added so far; nothing when already
    // visible.
    void showPopup();

    PopupMenuModel* model() const { return model_; }

    int imageWidth() const { return imageWidth_; }
    int imageHeight() const { return imageHeight_; }
    QString backgroundColor() const { return backgroundColor_; }
    void setImageWidth(int width);
    void setImageHeight(int height);
    void setBackgroundColor(const QString& color);  // "#AARRGGBB"

signals:
    void setPopupIndexAddress(QString id, QString address);

public slots:
    // The clicked row number, as text, from QML.
    void getIndexFromQML(QString pData);

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void keepInside();
    void publish();
    void fitToRoot();

    PopupMenuModel* model_;
    int imageWidth_ = 60;
    int imageHeight_ = 60;
    QString backgroundColor_ = QStringLiteral("#50C0C0C0");
};

}  // namespace corvan::policy_editor
