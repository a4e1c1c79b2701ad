import QtQuick
import "../kit"
import ".."

// The mode dock's connection tile: the power switch and under it the connection's status line
// (green while it reads as connected), sized by the dock's geometry; the caption fades as the
// sheet folds the dock.
Item {
    id: root
    property var geometry: homePage.dockGeometry(0)
    height: geometry.switchDiameter + geometry.captionGap + geometry.captionHeight
    PowerSwitch { id: power; anchors.horizontalCenter: parent.horizontalCenter; size: root.geometry.switchDiameter }
    Item {
        objectName: "statusArea"
        anchors { top: power.bottom; topMargin: root.geometry.captionGap; left: parent.left; right: parent.right }
        height: root.geometry.captionHeight
        opacity: root.geometry.captionOpacity
        // Connected: the running counter; otherwise the status text (both answer to one name).
        ConnectedTimeCounter {
            objectName: "statusText"
            visible: homePage.showCounter
            anchors { top: parent.top; horizontalCenter: parent.horizontalCenter }
            width: parent.width
            color: Qt.rgba(0.086, 0.741, 0.506, 1)
            font.family: "Barlow"
            fontSize: 14
            fontWeight: Font.Bold
        }
        PlainText {
            objectName: "statusText"
            visible: !homePage.showCounter
            anchors { top: parent.top; horizontalCenter: parent.horizontalCenter }
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: homePage.statusLine
            color: homePage.statusLineGreen ? Qt.rgba(0.086, 0.741, 0.506, 1) : "#FF666666"
            font.family: "Barlow"
            font.pixelSize: 14; font.weight: Font.Bold
            lineHeightMode: Text.ProportionalHeight
            lineHeight: 1.2
            wrapMode: Text.NoWrap; elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
}
