// The picture pop-up: one row of pictures on a rounded, translucent strip.
// Published by the view before loading: photosModel (roles idContent,
// content, toolTipString), imageCount, imageWidth, imageHeigh and
// backgroundColor. A click on a picture emits qmlSignal with its row number.
import QtQuick 2.15
import QtQml.Models 2.15

Rectangle {
    id: root
    objectName: "popupRoot"

    signal qmlSignal(string msg)

    width: imageWidth * imageCount + 10
    height: imageHeigh + 10
    radius: 7
    smooth: true
    opacity: 1
    border.width: 0
    border.color: "#000000"
    color: backgroundColor
    z: 1
    focus: true

    DelegateModel {
        id: pictures
        model: photosModel
        delegate: AlbumDelegate {
            picture: content
            tip: toolTipString
            onPicked: root.qmlSignal(index.toString())
        }
    }

    GridView {
        id: strip
        objectName: "popupStrip"
        anchors.fill: parent
        anchors.margins: 5
        cellWidth: imageWidth
        cellHeight: imageHeigh
        // One cell high: the entries run left to right in model order.
        flow: GridView.FlowTopToBottom
        model: pictures
        z: 10
        focus: true
    }
}
