import QtQuick

// A small circular progress indicator in the given colour.
Item {
    id: root
    property color colour: "white"
    implicitWidth: 14; implicitHeight: 14
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: Qt.rgba(root.colour.r, root.colour.g, root.colour.b, 0.3)
        Rectangle { width: 4; height: 4; radius: 2; color: root.colour; x: parent.width / 2 - 2; y: -1 }
        RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.visible }
    }
}
