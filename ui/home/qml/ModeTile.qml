import QtQuick
import "../kit"
import ".."

// A mode tile of the dock: a 52-wide circle (dark green when selected and connected) with the
// mode's caption under it; a tap on a tile not selected switches the mode.
Item {
    id: tile
    property string mode: "global"
    property string label: ""
    property string glyph: ""
    readonly property bool selected: homePage.modeName === mode
    readonly property bool connected: homePage.status === "connected"
    width: 90; height: 68 + 8 + 40.6
    Rectangle {
        id: circle
        width: 52; height: 52; radius: 26
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        color: tile.selected && tile.connected ? Qt.rgba(0.098, 0.255, 0.2, 1) : Qt.rgba(0.192, 0.192, 0.192, 1)
        Behavior on color { ColorAnimation { duration: 200 } }
        PlainText {
            anchors.centerIn: parent
            text: tile.glyph
            font.pixelSize: 22
            color: tile.selected ? (tile.connected ? Theme.accent : "#FFE5E5E5") : "#FF666666"
        }
        MouseArea {
            anchors.fill: parent
            enabled: !tile.selected
            onClicked: homePage.selectMode(tile.mode)
        }
    }
    PlainText {
        objectName: "modeTileLabel"
        anchors { top: circle.bottom; topMargin: 16; horizontalCenter: parent.horizontalCenter }
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: tile.label
        font.pixelSize: 14; font.weight: Font.Bold
        wrapMode: Text.NoWrap; elide: Text.ElideRight
        color: !tile.selected ? "#FF666666" : tile.connected ? Qt.rgba(0.086, 0.741, 0.506, 1) : "#FFE5E5E5"
        Behavior on color { ColorAnimation { duration: 400 } }
    }
}
