import QtQuick
import Tavo.Kit 1.0

// The idle sparkle of the fast-mode icon: a breathing star and a small plus beside it that
// shrinks and fades, back and forth every 1500 ms. It runs only while enabled, motion is
// allowed, the application is in the foreground and the window is shown; otherwise it rests
// with the star at full size and the plus fully shown. A new `enabled` value restarts it
// from rest.
Item {
    id: root
    property bool sparkleEnabled: true
    // The user's animation preference: with the desktop's animations off the sparkle rests.
    property bool motionAllowed: typeof shell !== "undefined" && shell ? !shell.reduceMotion : true
    readonly property bool running: st.running
    readonly property real starScale: st.starScale
    readonly property real plusScale: st.plusScale
    readonly property real plusOpacity: st.plusOpacity
    implicitWidth: 27.04
    implicitHeight: 27.04

    DiscoveryBadgeState {
        id: st
        enabled: root.sparkleEnabled
        // The same run rule as the discovery badge, gated by the animation preference.
        appDiscovery: root.motionAllowed
        windowShown: root.Window.window ? root.Window.window.visible
                                          && root.Window.window.visibility !== Window.Minimized : true
    }
    // For the tests: whether the sparkle runs or rests.
    Text { objectName: "fastModeSparkleState"; textFormat: Text.PlainText; text: st.running ? "running" : "rest"; opacity: 0; width: 1; height: 1 }
    Image {
        anchors.fill: parent
        source: "qrc:/assets/images/global/star.svg"
        sourceSize: Qt.size(width * 2, height * 2)
        fillMode: Image.PreserveAspectFit
        scale: st.starScale
    }
    Image {
        // Top 1.2 above and right edge 0.2 beyond the square's top right corner.
        width: 7.54
        height: 7.54
        x: root.width + 0.2 - width
        y: -1.2
        source: "qrc:/assets/images/global/plus.svg"
        sourceSize: Qt.size(16, 16)
        fillMode: Image.PreserveAspectFit
        scale: st.plusScale
        opacity: st.plusOpacity
    }
}
