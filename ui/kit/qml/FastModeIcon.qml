import QtQuick
import Tavo.Kit 1.0
import ".."

// The fast-mode toggle icon: a fully rounded square, dark green while active (connected and
// selected) and dark grey otherwise (200 ms). It plays the "advance" animation when it turns
// active (after the first frame when it starts active); turning inactive replays it from the
// start after the frame, if still inactive. Once the animation has played to its end while
// active, the still picture, the idle sparkle, takes its place until the pair changes again.
// Without the animation asset the animation counts as played, and the still picture stands
// where its frames would be (never the vector layer's error box, on the home's mode dock).
Item {
    id: root
    property bool connected: false
    property bool selected: false
    property real size: 52
    readonly property bool active: connected && selected
    property bool stillShown: false
    property bool mounted: false
    width: size
    height: size

    function apply(isActive, play) {
        if (!mounted) return
        stillShown = false
        if (isActive) {
            if (play && !anim.playing) start()
        } else if (play) {
            Qt.callLater(function () { if (root.mounted && !root.active) root.start() })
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
    AnimatedVector {
        id: anim
        objectName: "fastModeAnimation"
        anchors.centerIn: parent
        width: root.size * 0.6
        height: root.size * 0.6
        name: "advance.json"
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
