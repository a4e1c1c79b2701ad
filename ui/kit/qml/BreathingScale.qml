import QtQuick
import Tavo.Kit 1.0

// Scales its content about the centre 1.0 → 1.05 → 1.0, 1000 ms each way, from when shown.
Item {
    id: root
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        transformOrigin: Item.Center
        SequentialAnimation on scale {
            running: root.visible
            loops: Animation.Infinite
            NumberAnimation { to: 1.05; duration: 1000; easing.type: Easing.Bezier; easing.bezierCurve: Kit.easeInOut }
            NumberAnimation { to: 1.0; duration: 1000; easing.type: Easing.Bezier; easing.bezierCurve: Kit.easeInOut }
        }
    }
}
