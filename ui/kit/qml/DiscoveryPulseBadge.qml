import QtQuick
import Tavo.Kit 1.0

// The pulsing star badge of the home screen's mode control: a star with a small plus at
// its lower right. It pulses only while enabled, app discovery is on, the application is
// in the foreground and the window is shown.
Item {
    id: root
    property bool badgeEnabled: true
    property bool appDiscovery: false
    property url starSource
    property url plusSource
    property real plusSize: width / 3
    implicitWidth: 24
    implicitHeight: 24

    DiscoveryBadgeState {
        id: st
        enabled: root.badgeEnabled
        appDiscovery: root.appDiscovery
        windowShown: root.Window.window ? root.Window.window.visible : true
    }
    Image {
        anchors.fill: parent
        source: root.starSource
        fillMode: Image.PreserveAspectFit
        scale: st.starScale
    }
    Image {
        width: root.plusSize
        height: root.plusSize
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        source: root.plusSource
        fillMode: Image.PreserveAspectFit
        scale: st.plusScale
        opacity: st.plusOpacity
    }
}
