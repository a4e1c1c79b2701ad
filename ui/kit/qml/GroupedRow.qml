import QtQuick
import QtQuick.Window
import ".."

// One row of a rounded group: top corners rounded (14) when first, bottom corners when last
// (a change animates over 200 ms); 16 in from the list's edges; a 0.5 divider inset 72
// follows every row but the last. The divider is one device pixel ending at the row's bottom
// edge: rows 0.5 apart from whole pixels are common, and a half-pixel line there covers no
// pixel's centre, so it was drawn under every other row only.
Item {
    id: root
    property bool isFirst: false
    property bool isLast: false
    default property alias content: holder.data
    width: parent ? parent.width : 320
    implicitHeight: holder.childrenRect.height + (isLast ? 0 : 0.5)
    // How far the square patches cover the top and bottom corners (1: square, 0: rounded).
    property real topSquare: isFirst ? 0 : 1
    property real bottomSquare: isLast ? 0 : 1
    Behavior on topSquare { NumberAnimation { duration: 200 } }
    Behavior on bottomSquare { NumberAnimation { duration: 200 } }
    Item {
        id: surface
        x: 16
        width: root.width - 32
        height: root.implicitHeight
        clip: true
        // Rounded only where asked: a rounded rectangle with square patches over the other corners.
        Rectangle { anchors.fill: parent; radius: 14; color: Theme.groupSurface }
        Rectangle { width: parent.width; height: root.topSquare * Math.min(14, parent.height); color: Theme.groupSurface }
        Rectangle {
            y: parent.height - height; width: parent.width; height: root.bottomSquare * Math.min(14, parent.height)
            color: Theme.groupSurface
        }
        Item { id: holder; width: parent.width; height: childrenRect.height }
        Rectangle {
            objectName: "groupedRowDivider"
            visible: !root.isLast
            anchors.left: parent.left; anchors.leftMargin: 72; y: parent.height - height
            width: parent.width - 72; height: 1 / Math.max(1, Screen.devicePixelRatio)
            color: Theme.hairline
        }
    }
}
