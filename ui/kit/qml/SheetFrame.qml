import QtQuick
import ".."

// The frame of a bottom sheet: top corners rounded 36, a dark surface, and the bottom safe
// inset B shared with the content: the content sits B × (1 − share) above the bottom and is
// told that its own bottom inset is B × share.
Item {
    id: root
    property real bottomInset: 0
    property real insetShare: 0
    readonly property real contentBottomInset: bottomInset * insetShare
    default property alias content: holder.data
    Rectangle {
        anchors.fill: parent
        anchors.topMargin: -4
        radius: 36
        color: Qt.rgba(0, 0, 0, 0.15)
    }
    Rectangle {
        id: surface
        anchors.fill: parent
        radius: 36
        color: Theme.groupSurface
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 36; color: parent.color }
        Item {
            id: holder
            objectName: "sheetFrameContent"
            width: parent.width
            height: parent.height - root.bottomInset * (1 - root.insetShare)
            clip: true
        }
    }
}
