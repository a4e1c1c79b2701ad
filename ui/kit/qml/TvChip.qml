import QtQuick
import ".."

FocusPressable {
    id: root
    property string label: ""
    property bool danger: false
    scrollIntoView: true
    implicitWidth: chipText.implicitWidth + 32
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: height / 2
    implicitHeight: 36
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.focused ? "white" : Theme.darkGrey
        PlainText {
            id: chipText
            anchors.centerIn: parent
            text: root.label
            font.family: "Barlow"; font.pixelSize: 14; font.weight: Font.DemiBold
            color: root.focused ? "black" : root.danger ? Theme.destructive : Theme.lightGrey
            wrapMode: Text.NoWrap
        }
    }
}
