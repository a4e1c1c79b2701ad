import QtQuick
import ".."

// The app's loading indicator: the animation "loading.json" repeating without end at its own
// speed, a new frame each time the display draws one, while it is shown (it rests while
// hidden). Should the file not load, a turning accent ring stands in, so that a wait never
// looks like a stopped screen.
Item {
    id: root
    // The file played; the kit's gallery names a missing one to show the stand-in.
    property string asset: "loading.json"
    readonly property bool running: player.playing && visible
    implicitWidth: 48
    implicitHeight: 48

    function sync() {
        if (root.visible) player.play(false, true)
        else player.stop()
    }
    onVisibleChanged: sync()
    Component.onCompleted: sync()

    GlobalLottie {
        id: player
        objectName: "loadingAnimation"
        anchors.fill: parent
        name: root.asset
        fullSpeed: true
        visible: !failed
    }
    Item {
        objectName: "loadingAnimationFallback"
        anchors.fill: parent
        visible: player.failed
        Rectangle {
            anchors.fill: parent
            anchors.margins: parent.width / 6
            radius: width / 2
            color: "transparent"
            border.width: Math.max(2, root.width / 14)
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
        Rectangle {
            width: Math.max(4, root.width / 7); height: width; radius: width / 2
            x: (parent.width - width) / 2
            y: parent.height / 6 - height / 2 + Math.max(2, root.width / 14) / 2
            color: Theme.accent
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 1200
            loops: Animation.Infinite
            running: player.failed && root.visible
        }
    }
}
