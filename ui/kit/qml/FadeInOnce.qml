import QtQuick
import Tavo.Kit 1.0

// One-second entrance 0 → 1 (ease-in-out), prepared at creation and started by its view.
Item {
    id: root
    default property alias content: holder.data
    property bool started: false
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function start() {
        if (started) return
        started = true
        fade.start()
    }

    Item {
        id: holder
        anchors.fill: parent
        opacity: 0
    }
    NumberAnimation {
        id: fade
        target: holder; property: "opacity"; from: 0; to: 1; duration: 1000
        easing.type: Easing.Bezier; easing.bezierCurve: Kit.easeInOut
    }
}
