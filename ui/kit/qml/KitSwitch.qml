import QtQuick
import ".."

// The on/off switch of rows: accent green track when on; inert when not interactive.
Item {
    id: root
    property bool on: false
    property bool interactive: true
    signal toggled(bool value)
    width: 51; height: 31
    Accessible.role: Accessible.CheckBox
    Accessible.checked: on
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.on ? Theme.accent : Theme.fill
        opacity: root.interactive ? 1 : 0.5
        Behavior on color { ColorAnimation { duration: 150 } }
    }
    Rectangle {
        width: 27; height: 27; radius: 13.5
        y: 2
        // The knob sits at the trailing end when on (the left in a mirrored layout).
        x: root.on !== root.LayoutMirroring.enabled ? root.width - width - 2 : 2
        color: "white"
        Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: KitStyles.easeInOut } }
    }
    MouseArea { anchors.fill: parent; enabled: root.interactive; onClicked: root.toggled(!root.on) }
}
