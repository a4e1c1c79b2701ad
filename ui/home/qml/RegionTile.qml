import QtQuick
import "../kit"
import ".."

// A region's cell of the quick strip (or the automatic choice's, code "intelligent"): 6 free,
// the 48 x 36 picture rounded by 7 (the bolt on green at 16 % for the automatic choice, else the
// region's flag), 8 free, the caption, bold white when selected and white at 60 % otherwise. The
// selected tile carries a check badge on the picture's top right corner (7 above it, 9 beyond
// it), green while connected and white otherwise. The cell that holds it takes the taps.
Item {
    id: root
    property string code
    property string label
    property bool selected: false
    property bool connected: false
    readonly property bool automatic: code.toLowerCase() === "intelligent"
    Accessible.role: Accessible.Button
    Accessible.name: root.label
    Accessible.selectable: true
    Accessible.selected: root.selected

    Item {
        id: picture
        objectName: "quickItemPicture_" + root.code
        width: 48; height: 36
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 6 }
        Rectangle {
            visible: root.automatic
            anchors.fill: parent
            radius: 7
            color: Qt.rgba(0.086, 0.741, 0.549, 0.16)
            PlainText { anchors.centerIn: parent; text: "\u26A1"; font.pixelSize: 20; color: Qt.rgba(0.086, 0.741, 0.549, 1) }
        }
        CountryFlag { visible: !root.automatic; anchors.fill: parent; radius: 7; code: root.automatic ? "" : root.code }
        Rectangle {
            objectName: "quickItemCheck_" + root.code
            visible: root.selected
            width: 20; height: 20; radius: 10
            x: LayoutMirroring.enabled ? -9 : parent.width + 9 - width
            y: -7
            color: root.connected ? Qt.rgba(0.086, 0.741, 0.549, 1) : "white"
            border.width: 2; border.color: Qt.rgba(0.11, 0.11, 0.118, 1)
            PlainText { anchors.centerIn: parent; text: "\u2713"; font.pixelSize: 12; font.bold: true; color: "black" }
        }
    }
    PlainText {
        objectName: "quickItemCaption_" + root.code
        anchors { top: picture.bottom; topMargin: 8; left: parent.left; right: parent.right; leftMargin: 6; rightMargin: 6 }
        horizontalAlignment: Text.AlignHCenter
        text: root.label
        font.pixelSize: 13
        font.weight: root.selected ? Font.DemiBold : Font.Normal
        color: root.selected ? "white" : Qt.rgba(1, 1, 1, 0.6)
        wrapMode: Text.NoWrap; elide: Text.ElideRight
    }
}
