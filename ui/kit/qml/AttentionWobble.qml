import QtQuick
import Tavo.Kit 1.0

// A small rotation that draws the eye. The owning screen calls wobble(); any interaction
// stops it for good. Rests at the mid value (no rotation) while not wobbling.
Item {
    id: root
    default property alias content: holder.data
    property bool wobbleEnabled: true
    property bool reduceMotion: false
    property bool wobbling: false
    property bool stoppedForGood: false
    property real v: 0.5
    readonly property bool canRun: wobbleEnabled && !reduceMotion && visible && !stoppedForGood
    signal tapped()
    signal hapticPulse()
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function wobble() {
        if (!canRun || wobbling) return false
        wobbling = true
        hapticPulse()
        intro.start()
        return true
    }
    function halt() {
        intro.stop()
        loop.stop()
        wobbling = false
        v = 0.5
    }
    function interact() {
        stoppedForGood = true
        halt()
    }
    onCanRunChanged: if (!canRun) halt()

    Item {
        id: holder
        anchors.fill: parent
        transformOrigin: Item.Center
        rotation: root.wobbling ? Kit.wobbleDegrees(root.v) : 0
    }
    // Starts at the mid value, then runs forward and back, 160 ms each way.
    NumberAnimation {
        id: intro
        target: root; property: "v"; from: 0.5; to: 1.0; duration: 80
        onFinished: if (root.wobbling) loop.start()
    }
    SequentialAnimation {
        id: loop
        loops: Animation.Infinite
        NumberAnimation { target: root; property: "v"; to: 0.0; duration: 160 }
        NumberAnimation { target: root; property: "v"; to: 1.0; duration: 160 }
    }
    TapHandler {
        onPressedChanged: if (pressed) root.interact()
        onTapped: root.tapped()
    }
}
