// One picture of the pop-up strip: grows by 10 pixels while the mouse is on
// it and shows its tooltip after the mouse has rested there for 250 ms.
import QtQuick 2.15

Item {
    id: cell
    objectName: "popupCell"

    property string picture   // resource path, ":/Images/user.png"
    property string tip       // empty: no tooltip
    property bool hovered: false
    property bool tipDue: false
    signal picked()

    width: imageWidth
    height: imageHeigh
    z: 20

    Image {
        id: photo
        objectName: "popupPicture"
        anchors.centerIn: parent
        width: cell.hovered ? imageWidth + 10 : imageWidth
        height: cell.hovered ? imageHeigh + 10 : imageHeigh
        // QML takes URLs: ":/..." resource paths become "qrc:/...".
        source: cell.picture.indexOf(":/") === 0 ? "qrc" + cell.picture : cell.picture
        fillMode: Image.PreserveAspectFit
        smooth: true
        z: 100
    }

    Rectangle {
        id: tipBox
        objectName: "popupTip"
        radius: 2
        z: 200
        width: tipText.width + 4
        height: tipText.height + 4
        anchors.horizontalCenter: cell.horizontalCenter
        // Overlaps the bottom of the picture by the height of its text.
        y: cell.height - tipText.height
        opacity: (cell.tip !== "" && cell.tipDue) ? 1 : 0

        Behavior on opacity {
            NumberAnimation { duration: 250; easing.type: Easing.InOutQuad }
        }

        Text {
            id: tipText
            anchors.centerIn: parent
            text: cell.tip
            color: "black"
            font.family: "DejaVu Sans"
            font.pixelSize: 12
        }
    }

    Timer {
        id: tipDelay
        interval: 250
        repeat: false
        onTriggered: cell.tipDue = true
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        hoverEnabled: true
        onEntered: {
            cell.hovered = true
            tipDelay.start()
        }
        onExited: {
            cell.hovered = false
            cell.tipDue = false
            tipDelay.stop()
        }
        onClicked: cell.picked()
    }
}
