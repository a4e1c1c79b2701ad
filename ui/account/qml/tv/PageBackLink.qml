import QtQuick
import "../.."
import "../../kit"

// The TV back link: a pill with a chevron and the label; white with black content while
// focused (1.06 larger, anchored at its left edge), dark with light grey content otherwise.
FocusPressable {
    id: root
    property string label: ""
    focusScale: 1.06
    scaleOrigin: Item.Left
    implicitWidth: pill.width
    implicitHeight: 40
    Rectangle {
        id: pill
        width: row.implicitWidth + 32
        height: 40
        radius: 20
        color: root.focused ? "white" : Theme.darkGrey
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            PlainText { text: "\u2039"; font.pixelSize: 20; color: root.focused ? "black" : Theme.lightGrey; anchors.verticalCenter: parent.verticalCenter }
            PlainText { objectName: "pageBackLinkLabel"; text: root.label; font.pixelSize: 15; wrapMode: Text.NoWrap; color: root.focused ? "black" : Theme.lightGrey; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
