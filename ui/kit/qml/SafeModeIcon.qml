import QtQuick
import Tavo.Kit 1.0
import ".."

// The safe-mode tile's icon of the mobile mode dock: a 52 circle, dark green when on
// (connected and selected) and dark grey otherwise (200 ms), the globe image of its state
// (primary tint when on, its own colours when selected but not connected, grey when not
// selected), bouncing for 800 ms when first shown and whenever (on, selected) changes.
Item {
    id: root
    property bool connected: false
    property bool selected: false
    readonly property bool on: connected && selected
    readonly property string tint: Kit.safeModeTint(connected, selected)
    property real bounce: 1
    width: 52
    height: 52

    function replay() { bounceRun.restart() }
    onOnChanged: replay()
    onSelectedChanged: replay()
    Component.onCompleted: replay()
    NumberAnimation { id: bounceRun; target: root; property: "bounce"; from: 0; to: 1; duration: 800 }

    Rectangle {
        objectName: "safeModeCircle"
        anchors.fill: parent
        radius: width / 2
        color: root.on ? Qt.rgba(25 / 255, 65 / 255, 51 / 255, 1) : "#FF272727"
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] } }
    }
    Item {
        objectName: "safeModeImage"
        anchors.centerIn: parent
        width: 28
        height: 28
        scale: Kit.safeModeBounceScale(root.bounce, root.selected)
        TintedImage {
            id: globe
            objectName: "safeModeGlobe"
            anchors.fill: parent
            source: "qrc:/assets/images/home/" + (root.on ? "global-on.png" : "global-off.png")
            color: root.tint === "primary" ? Theme.primary : root.tint === "grey" ? Theme.midGrey : "transparent"
        }
        // Without the image, the globe as a glyph in the tint's colour.
        PlainText {
            objectName: "safeModeGlyph"
            visible: globe.status !== 1
            anchors.fill: parent
            text: "\u25CE"
            font.pixelSize: 26
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: root.tint === "primary" ? Theme.primary : root.tint === "grey" ? Theme.midGrey : Theme.text
        }
    }
}
