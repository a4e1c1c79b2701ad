import QtQuick
import Tavo.Kit 1.0
import ".."

// A 24 × 24 progress ring that turns into the expand-action icon when complete.
Item {
    id: root
    property real progress: 0
    property bool shown: true
    property bool reduceMotion: false
    readonly property real p: Math.max(0, Math.min(1, progress))
    readonly property var look: Kit.progressRing(progress, reduceMotion)
    width: 24; height: 24
    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 120 } }
    Accessible.ignored: true
    onPChanged: ring.requestPaint()
    Item {
        anchors.fill: parent
        scale: root.look.scale
        opacity: root.look.opacity
        Canvas {
            id: ring
            objectName: "progressRingShape"
            anchors.fill: parent
            visible: !root.look.showsAction
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.lineWidth = 2
                ctx.strokeStyle = Qt.rgba(0.706, 0.706, 0.722, 0.6)
                ctx.beginPath(); ctx.arc(12, 12, 11, 0, 2 * Math.PI); ctx.stroke()
                ctx.strokeStyle = "white"
                ctx.lineCap = "round"
                ctx.beginPath(); ctx.arc(12, 12, 11, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * root.p); ctx.stroke()
            }
        }
        PlainText {
            objectName: "progressRingAction"
            anchors.centerIn: parent
            visible: root.look.showsAction
            text: "\u2197"
            font.pixelSize: 18
        }
    }
}
