import QtQuick
import QtQuick.Controls
import ".."

// The close button of sheets and panels: icon centre at 22 without a row height, else at
// topOffset + rowHeight / 2; the target is 44 wide and max(centre + 10, 44) high.
Item {
    id: root
    property real rowHeight: -1
    property real topOffset: 12
    signal pressed()
    readonly property real centre: rowHeight < 0 ? 22 : topOffset + rowHeight / 2
    width: 44
    height: Math.max(centre + 10, 44)
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("Close")
    Item {
        objectName: "closeIcon"
        width: 20; height: 20
        x: (root.width - width) / 2
        y: root.centre - 10
        Rectangle { anchors.centerIn: parent; width: 22; height: 2.4; radius: 1.2; color: "white"; rotation: 45 }
        Rectangle { anchors.centerIn: parent; width: 22; height: 2.4; radius: 1.2; color: "white"; rotation: -45 }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: root.pressed() }
    KitToolTip { visible: area.containsMouse; text: qsTr("Close") }
}
