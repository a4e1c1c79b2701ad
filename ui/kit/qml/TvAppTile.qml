import QtQuick
import Tavo.Kit 1.0
import ".."

// An application of the TV applications page: a dark card (12 inside) with its icon, a flexible
// gap, its name (14 medium, two lines at most) and, 6 below, the status line: a 7 × 7 dot (the
// accent colour while connected on a proxied route, grey otherwise) and the route label.
FocusPressable {
    id: tile
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: 16
    // Focused, the tile wears its own white border: that is its focus mark, so the TV focus
    // outline leaves it.
    readonly property bool kitNoFocusHighlight: true
    property string appId: ""
    property string appName: ""
    property string iconSource: ""
    property string routeCode: ""     // the stored route code, "" for none
    property string routeLabel: ""
    property bool connected: false
    property bool firstInRow: false
    readonly property bool dotLit: Kit.tvAppDotLit(routeCode, connected)
    implicitWidth: 200
    implicitHeight: 168
    Rectangle {
        width: tile.width; height: tile.height
        radius: tile.radius
        color: tile.focused ? "#FF3A3A3C" : "#FF1C1C1E"
        border.width: tile.focused ? 2 : 0
        border.color: "white"
        Item {
            anchors.fill: parent
            anchors.margins: 12
            AppIconTile { id: icon; source: tile.iconSource; name: tile.appName; size: 44 }
            Column {
                anchors.bottom: parent.bottom
                width: parent.width
                spacing: 6
                PlainText {
                    objectName: "tvAppTileName"
                    width: parent.width
                    text: tile.appName
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: "white"
                }
                Row {
                    width: parent.width
                    spacing: 6
                    Rectangle {
                        objectName: "tvAppTileDot"
                        width: 7; height: 7; radius: 3.5
                        anchors.verticalCenter: routeText.verticalCenter
                        color: tile.dotLit ? Theme.accent : Theme.midGrey
                    }
                    PlainText {
                        id: routeText
                        width: parent.width - 13
                        text: tile.routeLabel
                        font.pixelSize: 12
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: Theme.secondaryText
                    }
                }
            }
        }
    }
}
