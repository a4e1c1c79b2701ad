import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// A mode tile of the dock: a 68 x 68 icon area holding a 52 circle (dark green when selected
// and connected, dark grey otherwise) and, 8 under it, the caption area (`geometry`: its height
// and opacity follow the dock's fold). The circle holds the kit's mode icon: the safe-mode icon
// on the global tile; on the fast tile the fast-mode icon while selected and the grey still
// image otherwise. The content cross-fades over 200 ms when the selection changes. A tap on a
// tile not selected switches the mode; on a selected tile the tap is not taken and reaches the
// dock. A tap on the caption goes no further.
Item {
    id: tile
    property string mode: "global"
    property string label: ""
    property var geometry: homePage.dockGeometry(0)
    readonly property bool safe: mode === "global"
    readonly property bool selected: homePage.modeName === mode
    readonly property bool connected: homePage.status === "connected"
    height: geometry.iconArea + geometry.captionGap + geometry.captionHeight

    Item {
        id: iconArea
        objectName: "modeTileIcon"
        width: 68; height: 68
        anchors.horizontalCenter: parent.horizontalCenter
        Rectangle {
            id: circle
            objectName: "modeTileCircle"
            width: 52; height: 52; radius: 26
            anchors.centerIn: parent
            color: tile.selected && tile.connected ? Qt.rgba(0.098, 0.255, 0.2, 1) : Qt.rgba(0.192, 0.192, 0.192, 1)
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        SafeModeIcon {
            objectName: "dockSafeModeIcon"
            visible: tile.safe
            anchors.centerIn: parent
            connected: tile.connected
            selected: tile.selected
        }
        // The fast tile's two faces, cross-fading on a change of selection.
        FastModeIcon {
            objectName: "dockFastModeIcon"
            visible: !tile.safe && opacity > 0
            anchors.centerIn: parent
            size: 52
            connected: tile.connected
            selected: tile.selected
            opacity: tile.selected ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
        Item {
            objectName: "dockFastModeStill"
            visible: !tile.safe && opacity > 0
            anchors.centerIn: parent
            width: 28; height: 28
            opacity: tile.selected ? 0 : 1
            Behavior on opacity { NumberAnimation { duration: 200 } }
            TintedImage {
                id: fastStill
                objectName: "dockFastModeStillImage"
                anchors.fill: parent
                source: "qrc:/assets/images/home/advance-off.png"
                color: Qt.rgba(0.4, 0.4, 0.4, 1)
            }
            // Without the picture, a glyph in its place.
            PlainText {
                visible: fastStill.status !== 1
                anchors.fill: parent
                text: "\u26A1"
                font.pixelSize: 22
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: Qt.rgba(0.4, 0.4, 0.4, 1)
            }
        }
        // The safe tile takes taps on its circle, the fast tile in a circle of radius 34;
        // neither takes them while selected.
        MouseArea {
            objectName: "modeTileTapArea"
            anchors.centerIn: parent
            width: tile.safe ? 52 : 68; height: width
            enabled: !tile.selected
            onClicked: function(mouse) {
                const dx = mouse.x - width / 2, dy = mouse.y - height / 2
                if (dx * dx + dy * dy <= (width / 2) * (width / 2)) homePage.selectMode(tile.mode)
            }
        }
    }
    DockCaption {
        name: tile.safe ? "safeTileLabel" : "fastTileLabel"
        anchors { top: iconArea.bottom; topMargin: tile.geometry.captionGap; left: parent.left; right: parent.right }
        height: tile.geometry.captionHeight
        opacity: tile.geometry.captionOpacity
        text: tile.label
        color: !tile.selected ? Qt.rgba(0.4, 0.4, 0.4, 1) : tile.connected ? Qt.rgba(0.086, 0.741, 0.506, 1) : Qt.rgba(0.898, 0.898, 0.898, 1)
    }
}
