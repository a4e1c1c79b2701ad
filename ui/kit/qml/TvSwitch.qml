import QtQuick
import ".."

Rectangle {
    id: root
    property bool on: false
    width: 44; height: 26; radius: 13
    color: on ? Theme.accent : Theme.darkGrey
    Behavior on color { ColorAnimation { duration: 150 } }
    Rectangle {
        width: 22; height: 22; radius: 11; y: 2
        // The knob sits at the trailing end when on (the left in a mirrored layout).
        x: root.on !== root.LayoutMirroring.enabled ? root.width - width - 2 : 2
        color: root.on ? "white" : Theme.lightGrey
        Behavior on x { NumberAnimation { duration: 150 } }
    }
}
