import QtQuick
import ".."

// A row of the about pages: title and a chevron, at least 52 high.
Item {
    id: root
    property string title: ""
    property bool hairline: false
    signal tapped()
    width: parent ? parent.width : 320
    implicitHeight: Math.max(52, label.implicitHeight + 16)
    Rectangle { anchors.fill: parent; color: "white"; opacity: area.pressed ? 0.06 : 0 }
    KitText {
        id: label
        anchors.left: parent.left; anchors.leftMargin: 16
        anchors.right: chevron.left; anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        textStyle: KitStyles.rowTitle
        color: "white"
    }
    PlainText {
        id: chevron
        objectName: "rowChevron"
        anchors.right: parent.right; anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; font.pixelSize: 24
        color: Qt.rgba(0.922, 0.922, 0.961, 0.6)
    }
    Rectangle { visible: root.hairline; anchors.bottom: parent.bottom; anchors.left: parent.left; anchors.leftMargin: 16; width: parent.width - 16; height: 0.5; color: Theme.hairline }
    MouseArea { id: area; anchors.fill: parent; onClicked: root.tapped() }
}
