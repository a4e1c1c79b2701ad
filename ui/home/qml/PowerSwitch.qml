import QtQuick
import Tavo.Kit 1.0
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
    readonly property bool greenLook: status === "loadingEnding" || status === "on"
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
        color: sw.greenLook ? Theme.accent : "#FF272727"
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Theme.accent
            opacity: sw.loadingLook ? Math.min(1, Math.max(0, sw.halo)) : 0
        }
    }
    // What the face holds, in the centred glyph square: "power-on.json" (resting on its first
    // frame while off, playing while the switch starts), the progress ring while connecting,
    // "power-off.json" while the switch finishes, then the still picture. The content
    // cross-fades over 200 ms when its look changes ("off" covers both first steps).
    readonly property string look: status === "loading" ? "ring" : status === "loadingEnding" ? "ending"
                                   : status === "on" ? "on" : "off"
    readonly property real glyphSize: size * 19 / 45
    property int beginningPlays: homePage.switchBeginningPlays
    property int endingPlays: homePage.switchEndingPlays
    onBeginningPlaysChanged: if (status === "loadingBeginning") beginning.play(false, false)
    onEndingPlaysChanged: if (status === "loadingEnding") ending.play(false, false)
    // Back to off: both animations return to their first frames.
    onStatusChanged: if (status === "off") { beginning.stop(); ending.stop() }
    Item {
        anchors.centerIn: parent
        width: sw.glyphSize; height: width
        opacity: sw.look === "off" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        GlobalLottie {
            id: beginning
            objectName: "powerOnLottie"
            anchors.fill: parent
            name: sw.beginningAsset
            visible: !failed
        }
        PowerGlyph { anchors.fill: parent; visible: beginning.failed; ink: "#FFFFFFFF" }
    }
    Item {
        anchors.centerIn: parent
        width: sw.glyphSize; height: width
        opacity: sw.look === "ending" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        GlobalLottie {
            id: ending
            objectName: "powerOffLottie"
            anchors.fill: parent
            name: sw.endingAsset
            visible: !failed
        }
        PowerGlyph { anchors.fill: parent; visible: ending.failed; ink: "#FF000000" }
    }
    Item {
        anchors.centerIn: parent
        width: sw.glyphSize; height: width
        opacity: sw.look === "on" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        TintedImage {
            id: still
            objectName: "powerOnImage"
            anchors.fill: parent
            source: sw.stillAsset
            color: "#FF000000"
            visible: status === 1
        }
        PowerGlyph { anchors.fill: parent; visible: still.status !== 1; ink: "#FF000000" }
    }
    // The progress ring while connecting.
    Canvas {
        id: ring
        objectName: "powerRing"
        anchors.centerIn: parent
        width: sw.glyphSize; height: width
        opacity: sw.look === "ring" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        property real spin: 0
        onSpinChanged: requestPaint()
        onWidthChanged: requestPaint()
        NumberAnimation on spin { running: ring.visible; from: 0; to: 2 * Math.PI; duration: 1000; loops: Animation.Infinite }
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const c = width / 2, r = width / 2 - sw.size / 28
            ctx.lineWidth = sw.size / 28
            ctx.lineCap = "round"
            ctx.strokeStyle = "#FF000000"
            ctx.beginPath(); ctx.arc(c, c, r, spin, spin + 1.5 * Math.PI); ctx.stroke()
        }
    }
    // The files; the home's gallery names missing ones to show the painted stand-ins.
    property string beginningAsset: "power-on.json"
    property string endingAsset: "power-off.json"
    property url stillAsset: "qrc:/assets/images/home/power-off.png"
    MouseArea {
        anchors.fill: parent
        onPressed: sw.pressed = sw.status === "on"
        onReleased: sw.pressed = false
        onCanceled: sw.pressed = false
        onClicked: homePage.tapSwitch()
    }
}
