import QtQuick
import ".."

// A tab of the TV top bar: shows the emphasised label when focused or selected; an icon-only
// tab shrinks to its icon until then. The dot marks a tab with news.
FocusPressable {
    id: root
    property string label: ""
    property string emphasisedLabel: label
    property string icon: ""
    property bool selected: false
    property bool dot: false
    focusScale: 1.08
    readonly property bool emphasised: focused || selected
    readonly property string shown: emphasised ? emphasisedLabel : label
    readonly property color fg: focused ? "black" : selected ? "white" : Theme.lightGrey
    readonly property real sidePadding: icon !== "" && !emphasised ? 0 : 16
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: height / 2
    implicitHeight: 38
    implicitWidth: Math.max(38, navRow.implicitWidth + 2 * sidePadding)
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.focused ? "white" : root.selected ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
        Row {
            id: navRow
            anchors.centerIn: parent
            spacing: 6
            PlainText { visible: root.icon !== ""; text: root.icon; color: root.fg; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
            PlainText { objectName: "tvNavTabText"; visible: root.shown !== ""; text: root.shown; color: root.fg; font.pixelSize: 15; wrapMode: Text.NoWrap; anchors.verticalCenter: parent.verticalCenter }
        }
    }
    Rectangle {
        visible: root.dot
        width: 8; height: 8; radius: 4
        color: Theme.accent
        x: root.width - 6; y: -2
    }
}
