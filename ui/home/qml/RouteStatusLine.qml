import QtQuick
import "../kit"
import ".."

// The line above the quick-connect grid and the route chip: while live a green dot (7 across,
// with a soft green glow) 3 in and 8 before the text; the text in white at 60 %, 13, weight 500,
// on one line, cut with an ellipsis.
Item {
    id: line
    property string text: ""
    property bool live: false
    property alias textItem: label
    implicitHeight: 18
    Item {
        id: dot
        objectName: line.objectName.length > 0 ? line.objectName + "Dot" : ""
        visible: line.live
        anchors.left: parent.left; anchors.leftMargin: 3
        width: 7; height: 7
        anchors.verticalCenter: parent.verticalCenter
        // The glow: the same green at 16 %, spread about 4 around the dot.
        Rectangle {
            anchors.centerIn: parent
            width: 15; height: 15; radius: 7.5
            color: Qt.rgba(0.086, 0.741, 0.549, 0.16)
        }
        Rectangle {
            anchors.fill: parent
            radius: 3.5
            color: Qt.rgba(0.086, 0.741, 0.549, 1)
        }
    }
    PlainText {
        id: label
        objectName: line.objectName.length > 0 ? line.objectName + "Text" : ""
        readonly property real indent: line.live ? 3 + 7 + 8 : 0
        anchors.left: parent.left; anchors.leftMargin: indent
        width: Math.max(0, line.width - indent)
        anchors.verticalCenter: parent.verticalCenter
        text: line.text
        color: Qt.rgba(1, 1, 1, 0.6)
        font.pixelSize: 13; font.weight: Font.Medium
        wrapMode: Text.NoWrap; elide: Text.ElideRight
    }
}
