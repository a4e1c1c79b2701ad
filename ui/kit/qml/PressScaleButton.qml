import QtQuick
import ".."

// A button that shrinks to `pressedScale` while pressed (150 ms); without an action it is
// disabled and never shrinks.
Item {
    id: root
    property real pressedScale: 0.96
    property bool hasAction: true
    property bool styled: false
    default property alias content: face.data
    readonly property bool pressed: area.pressed && hasAction
    signal tapped()
    implicitWidth: face.childrenRect.width
    implicitHeight: face.childrenRect.height
    enabled: hasAction
    Rectangle {
        id: face
        anchors.fill: parent
        radius: 12
        color: root.styled ? Qt.rgba(Theme.raised.r, Theme.raised.g, Theme.raised.b, root.pressed ? 0.95 : 1) : Theme.raised
        border.width: root.styled ? 0 : 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
        scale: root.pressed ? root.pressedScale : 1
        Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: [0.25, 0.46, 0.45, 0.94, 1, 1] } }
        Rectangle { anchors.fill: parent; radius: parent.radius; color: "white"; opacity: root.pressed || area.containsMouse ? 0.1 : 0 }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; enabled: root.hasAction; onClicked: root.tapped() }
}
