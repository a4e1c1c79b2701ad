import QtQuick
import "../.."

// The TV page header: the back link, the title (two lines at most) and, when given, the grey
// subtitle sharing the free width.
Row {
    id: root
    property string backLabel: ""
    property string title: ""
    property string subtitle: ""
    signal back()
    spacing: 20
    readonly property real free: width - backLink.width - spacing * (subtitle !== "" ? 2 : 1)
    PageBackLink { id: backLink; objectName: "tvPageBack"; label: root.backLabel; onActivated: root.back(); anchors.verticalCenter: parent.verticalCenter }
    PlainText {
        objectName: "tvPageTitle"
        width: root.subtitle !== "" ? root.free / 2 : root.free
        anchors.verticalCenter: parent.verticalCenter
        text: root.title; font.pixelSize: 26; font.weight: Font.Medium
        wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: "white"
    }
    PlainText {
        objectName: "tvPageSubtitle"
        visible: root.subtitle !== ""
        width: root.free / 2
        anchors.verticalCenter: parent.verticalCenter
        text: root.subtitle; font.pixelSize: 15
        wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: Theme.lightGrey
    }
}
