import QtQuick
import "../kit"
import ".."

// The route chip: a pill 30 high with the route's picture (the Auto badge, the region's flag,
// or a globe), its text (at most 180 wide, cut with an ellipsis) and a chevron; a tap runs
// `tapped`. The chip's content comes from the home (text, picture, flagCode).
Rectangle {
    id: chip
    objectName: "routeChip"
    property var route: ({})
    signal tapped()
    readonly property string picture: route.picture || ""
    implicitWidth: row.implicitWidth + 24
    height: 30
    radius: 15
    color: hover.hovered ? Qt.rgba(1, 1, 1, 0.04) : Qt.rgba(1, 1, 1, 0.06)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.12)
    Behavior on color { ColorAnimation { duration: 200 } }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    TapHandler { onTapped: chip.tapped() }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 0
        Item {
            visible: chip.picture !== ""
            width: visible ? (chip.picture === "auto" ? 34 : chip.picture === "flag" ? 20 : 16) + 8 : 0
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            // The picture at the slot's leading edge, its gap towards the text (mirrored anchors).
            AutoBadge { visible: chip.picture === "auto"; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }
            CountryFlag {
                objectName: "routeChipFlag"
                visible: chip.picture === "flag"
                width: 20; height: 15
                radius: 3
                code: chip.route.flagCode || ""
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
            }
            Image {
                visible: chip.picture === "globe"
                width: 16; height: 16
                source: "qrc:/assets/images/home/global-on.png"
                sourceSize: Qt.size(48, 48)
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        PlainText {
            objectName: "routeChipText"
            width: Math.min(implicitWidth, 180)
            text: chip.route.text || ""
            color: Qt.rgba(0.898, 0.898, 0.898, 1)
            font.pixelSize: 13
            wrapMode: Text.NoWrap; elide: Text.ElideRight; maximumLineCount: 1
            anchors.verticalCenter: parent.verticalCenter
        }
        Item { width: 4; height: 1 }
        PlainText {
            text: LayoutMirroring.enabled ? "\u2039" : "\u203A"
            color: Qt.rgba(0.702, 0.702, 0.702, 1)
            font.pixelSize: 14
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
