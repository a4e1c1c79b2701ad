import QtQuick
import Tavo.Kit 1.0

// A 10 × 10 dot whose opacity runs 1.0 → 0.25 → 1.0 (500 ms each way) while active.
Item {
    id: root
    property color color: "#FF16BD8C"
    property bool active: false
    // The soft glow of the accent colour (#CC16BD8C, blur 12); none for the others.
    readonly property var glow: Kit.pulseGlow(color)
    implicitWidth: 10
    implicitHeight: 10

    // The glow, drawn as fading rings.
    Repeater {
        model: root.glow ? 4 : 0
        Rectangle {
            required property int index
            readonly property real spread: 3 * (index + 1)
            x: -spread; y: -spread
            width: root.width + 2 * spread; height: root.height + 2 * spread
            radius: width / 2
            color: root.glow
            opacity: dot.opacity * 0.12 * (4 - index) / 4
        }
    }
    Rectangle {
        id: dot
        anchors.fill: parent
        radius: width / 2
        color: root.color
        opacity: 1.0
    }
    SequentialAnimation {
        id: pulse
        running: root.active
        loops: Animation.Infinite
        NumberAnimation { target: dot; property: "opacity"; to: 0.25; duration: 500 }
        NumberAnimation { target: dot; property: "opacity"; to: 1.0; duration: 500 }
        onRunningChanged: if (!running) dot.opacity = 1.0
    }
}
