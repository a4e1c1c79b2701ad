import QtQuick
import ".."

FocusPressable {
    id: root
    property string label: ""
    property string icon: ""
    property bool selected: false
    scaleOrigin: Item.Left
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: height / 2
    implicitHeight: 38
    implicitWidth: parent ? parent.width : 200
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.focused ? "white" : root.selected ? Theme.midGrey : "transparent"
        Row {
            anchors.left: parent.left; anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            PlainText { visible: root.icon !== ""; text: root.icon; font.pixelSize: 16; color: tabText.color }
            PlainText {
                id: tabText
                text: root.label
                font.pixelSize: 15
                color: root.focused ? "black" : root.selected ? "white" : Theme.lightGrey
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
    }
}
