import QtQuick
import Tavo.Kit 1.0
import ".."

// The fast-mode toggle icon: a fully rounded square, dark green while active (connected and
// selected) and dark grey otherwise (200 ms). It plays the "advance.json" animation when it
// turns active (after the first frame when it starts active) and stops it on its first frame
// when it starts inactive; turning inactive replays it from the start after the frame, if still
// inactive. Once the animation has played to its end while active, the still picture, the idle
// sparkle, takes its place until the pair changes again. An animation that cannot be loaded (its
// player logs why) counts as played, and the still picture stands where its frames would be.
Item {
    id: root
    property bool connected: false
    property bool selected: false
    property real size: 52
    readonly property bool active: connected && selected
    property bool stillShown: false
    property bool mounted: false
    // The animation file; the kit's gallery names a missing one to show the still picture.
    property string asset: "advance.json"
    width: size
    height: size

    function apply(isActive, play) {
        if (!mounted) return
        stillShown = false
        if (isActive) {
            if (play && !anim.playing) start()
        } else if (play) {
            Qt.callLater(function () { if (root.mounted && !root.active) root.start() })
        } else {
            anim.stop()
        }
    }
    function start() {
        if (anim.failed) { played(); return }
        anim.playForward()
    }
    function played() { if (root.mounted && root.active) root.stillShown = true }
    onActiveChanged: apply(active, true)
    Component.onCompleted: {
        mounted = true
        Qt.callLater(function () { root.apply(root.active, root.active) })
    }
    Component.onDestruction: mounted = false

    Rectangle {
        objectName: "fastModeSquare"
        anchors.fill: parent
        radius: width / 2
        color: root.active ? Qt.rgba(25 / 255, 65 / 255, 51 / 255, 1) : "#FF272727"
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] } }
    }
    GlobalLottie {
        id: anim
        objectName: "advance_lottie"
        // The file draws the icon's 52 square at twice its size; its last frame is the still
        // picture's resting look.
        anchors.fill: parent
        name: root.asset
        visible: !root.stillShown && !anim.failed
        onFinished: root.played()
    }
    FastModeSparkle {
        objectName: "fastModeSparkle"
        anchors.centerIn: parent
        visible: root.stillShown || anim.failed
        sparkleEnabled: root.stillShown
    }
}
