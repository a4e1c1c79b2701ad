import QtQuick
import ".."

// A row of the acknowledgements list: the package's name and a chevron, a hairline along the
// bottom. A tap asks for the package's licence page ("/acknowledgement/<name>") through
// `openRoute`; the page that builds the row navigates.
Item {
    id: root
    property string packageName: ""
    signal openRoute(string route)
    width: parent ? parent.width : 320
    implicitHeight: Math.max(52, label.implicitHeight + 16)
    Accessible.role: Accessible.Button
    Accessible.name: packageName
    Rectangle { anchors.fill: parent; color: "white"; opacity: area.pressed ? 0.06 : 0 }
    KitText {
        id: label
        objectName: "acknowledgementRowName"
        anchors.left: parent.left; anchors.leftMargin: 16
        anchors.right: chevron.left; anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: root.packageName
        textStyle: KitStyles.rowTitle
        color: "white"
    }
    PlainText {
        id: chevron
        objectName: "rowChevron"
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; font.pixelSize: 24
        color: Qt.rgba(0.922, 0.922, 0.961, 0.3)
    }
    Rectangle { anchors.bottom: parent.bottom; anchors.left: parent.left; anchors.leftMargin: 16; width: parent.width - 16; height: 0.5; color: Theme.hairline }
    MouseArea { id: area; anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: root.openRoute("/acknowledgement/" + root.packageName) }
}
