import QtQuick
import ".."

// The home's popover panel: all four corners rounded to 22 and clipped, on an opaque dark
// background; a column from the top. First the header content when given, otherwise the title
// (13 semibold, light grey at 60 %, letter spacing 0.3, at most two lines, 20 at the sides, 16
// above and 12 below), or 16 of empty space with neither. The body fills the rest; it gets the
// panel's own scroll position (`scrollY`, kept for the panel's life) and the scale 1.0.
Item {
    id: root
    property Component header: null
    property string title: ""
    property Component body: null
    property real scrollY: 0
    // What the body made, for pieces of the header that follow it.
    readonly property Item bodyItem: bodyLoader.item
    readonly property real scale_: 1.0
    clip: true

    Rectangle {
        id: surface
        anchors.fill: parent
        radius: 22
        color: "#FF1C1C1E"
        antialiasing: true
    }
    Column {
        id: column
        anchors.fill: parent
        // Out of the column without a header: an emptied loader keeps the height its last
        // header gave it.
        Loader {
            objectName: "popoverHeader"
            width: parent.width
            active: root.header !== null
            visible: active
            sourceComponent: root.header
        }
        Item {
            objectName: "popoverTitle"
            visible: root.header === null && root.title !== ""
            width: parent.width
            height: visible ? titleText.implicitHeight + 16 + 12 : 0
            PlainText {
                id: titleText
                x: 20; y: 16
                width: parent.width - 40
                text: root.title
                font.pixelSize: 13
                font.weight: Font.DemiBold
                font.letterSpacing: 0.3
                color: Qt.rgba(0.922, 0.922, 0.961, 0.6)
                maximumLineCount: 2
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
        }
        Item {
            objectName: "popoverGap"
            visible: root.header === null && root.title === ""
            width: parent.width
            height: visible ? 16 : 0
        }
        Loader {
            id: bodyLoader
            objectName: "popoverBody"
            width: parent.width
            height: Math.max(0, root.height - y)
            sourceComponent: root.body
        }
    }
}
