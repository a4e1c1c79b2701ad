import QtQuick
import "../kit"
import ".."

// The power switch of the connection tile: dark grey while off, a green halo while starting,
// a ring while connecting, solid green when on; a tap connects or disconnects, a failed
// connect shakes it.
Item {
    id: sw
    objectName: "powerSwitch"
    property real size: 90.5
    readonly property string status: homePage.switchStatus
    readonly property bool loadingLook: status === "loadingBeginning" || status === "loading"
    readonly property bool onLook: status === "loadingEnding" || status === "on"
    width: size; height: size
    property real halo: 0
    property real shake: 1
    property bool pressed: false
    transform: Translate { x: Math.sin(6 * sw.shake * Math.PI) * 3 * (1 - sw.shake) }
    scale: pressed ? 0.9 : 1.0
    Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.InOutCubic } }
    SequentialAnimation {
        running: sw.loadingLook
        NumberAnimation { target: sw; property: "halo"; from: 0; to: 0.5; duration: 400; easing.type: Easing.InOutCubic }
        SequentialAnimation {
            loops: Animation.Infinite
            NumberAnimation { target: sw; property: "halo"; to: 1.0; duration: 1000; easing.type: Easing.InOutCubic }
            NumberAnimation { target: sw; property: "halo"; to: 0.5; duration: 1000; easing.type: Easing.InOutCubic }
        }
        onRunningChanged: if (!running) sw.halo = 0
    }
    NumberAnimation { id: shakeAnim; target: sw; property: "shake"; from: 0; to: 1; duration: 300 }
    Connections {
        target: homePage
        function onSwitchChanged() { if (homePage.switchShakes !== sw.lastShakes) { sw.lastShakes = homePage.switchShakes; shakeAnim.restart() } }
    }
    property int lastShakes: homePage.switchShakes
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: sw.onLook ? Theme.accent : "#FF272727"
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Theme.accent
            opacity: sw.loadingLook ? Math.min(1, Math.max(0, sw.halo)) : 0
        }
    }
    // The power glyph, or the ring while connecting.
    Canvas {
        id: glyph
        anchors.centerIn: parent
        width: sw.size * 19 / 45; height: width
        property string look: sw.status === "loading" ? "ring" : sw.onLook ? "on" : "off"
        property real spin: 0
        onLookChanged: requestPaint()
        onWidthChanged: requestPaint()
        onSpinChanged: if (look === "ring") requestPaint()
        NumberAnimation on spin { running: glyph.look === "ring"; from: 0; to: 2 * Math.PI; duration: 1000; loops: Animation.Infinite }
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const c = width / 2, r = width / 2 - sw.size / 28
            ctx.lineWidth = sw.size / 28
            ctx.lineCap = "round"
            if (look === "ring") {
                ctx.strokeStyle = "#FF000000"
                ctx.beginPath(); ctx.arc(c, c, r, spin, spin + 1.5 * Math.PI); ctx.stroke()
                return
            }
            ctx.strokeStyle = look === "on" ? "#FF000000" : "#FFFFFFFF"
            ctx.beginPath(); ctx.arc(c, c, r, -Math.PI / 2 + 0.6, 3 * Math.PI / 2 - 0.6); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(c, c - r - 1); ctx.lineTo(c, c); ctx.stroke()
        }
    }
    MouseArea {
        anchors.fill: parent
        onPressed: sw.pressed = sw.status === "on"
        onReleased: sw.pressed = false
        onCanceled: sw.pressed = false
        onClicked: homePage.tapSwitch()
    }
}
