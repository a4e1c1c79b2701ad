import QtQuick
import QtQuick.Controls
import Tavo.Kit 1.0
import ".."

// The close button of sheets and panels: icon centre at 22 without a row height, else at
// topOffset + rowHeight / 2; the target is 44 wide and max(centre + 10, 44) high.
Item {
    id: root
    property real rowHeight: -1
    property real topOffset: 12
    signal pressed()
    readonly property var box: Kit.closeButton(rowHeight, topOffset)
    readonly property real centre: box.centre
    width: box.width
    height: box.height
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("Close")
    Item {
        objectName: "closeIcon"
        width: 20; height: 20
        x: (root.width - width) / 2
        y: root.box.iconTop
        Rectangle { anchors.centerIn: parent; width: 22; height: 2.4; radius: 1.2; color: "white"; rotation: 45 }
        Rectangle { anchors.centerIn: parent; width: 22; height: 2.4; radius: 1.2; color: "white"; rotation: -45 }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: root.pressed() }
    KitToolTip { visible: area.containsMouse; text: qsTr("Close") }
}
