import QtQuick
import ".."

Rectangle {
    id: root
    property bool selected: false
    property bool focused: false
    readonly property color ring: focused ? "black" : selected ? "white" : Theme.midGrey
    width: 20; height: 20; radius: 10
    color: "transparent"
    border.width: 2
    border.color: ring
    Rectangle { visible: root.selected; anchors.centerIn: parent; width: 10; height: 10; radius: 5; color: root.ring }
}
