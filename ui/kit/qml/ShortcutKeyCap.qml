import QtQuick
import ".."

// A small key cap showing a keyboard shortcut ("Ctrl K"); `onAccent` on the green button.
Rectangle {
    id: root
    property string text: ""
    property bool onAccent: false
    width: label.implicitWidth + 8
    height: label.implicitHeight + 2
    radius: 4
    color: "transparent"
    border.width: 1
    border.color: onAccent ? Qt.rgba(0, 0, 0, 0.25) : Theme.darkGrey
    PlainText {
        id: label
        anchors.centerIn: parent
        text: root.text
        font.pixelSize: 10
        color: root.onAccent ? Qt.rgba(0, 0, 0, 0.55) : "#FF8E8E93"
        wrapMode: Text.NoWrap
    }
}
