import QtQuick
import ".."

// The side panel of TV pages: a full-height column 372 wide at the right edge (the left edge
// for right-to-left text) on an opaque dark background, over a black barrier at 0.549 that a
// press does not close (Back does, as its owner handles it). Each time it shows it slides in
// from one panel width outside along the curve (0.2, 0.7, 0.2, 1.0) over 250 ms. It is laid out
// inside the TV page's 960-wide design, so it scales with the page. What it holds goes into
// the column.
Item {
    id: root
    default property alias content: column.data
    readonly property alias column: column
    readonly property bool rtl: LayoutMirroring.enabled
    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.549) }
    // The barrier takes the presses so nothing under it reacts; it leaves the panel open.
    MouseArea { anchors.fill: parent }
    Rectangle {
        id: column
        objectName: "overlayPanelColumn"
        width: 372
        height: parent.height
        color: "#FF161618"
        property real slide: 0
        x: (root.rtl ? 0 : root.width - width) + slide * (root.rtl ? -width : width)
        MouseArea { anchors.fill: parent }
    }
    NumberAnimation {
        id: slideIn
        target: column; property: "slide"; from: 1; to: 0; duration: 250
        easing.type: Easing.Bezier; easing.bezierCurve: [0.2, 0.7, 0.2, 1.0, 1, 1]
    }
    onVisibleChanged: if (visible) slideIn.restart()
}
