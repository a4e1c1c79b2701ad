import QtQuick
import ".."

// A pill (radius 27) that works by pointer and by a remote's focus and select key: activating
// runs `pressed` once either way. A focused pill has a 1.5-pixel border in white at 50 %; the
// label is white, blended with the accent colour while selected.
FocusScope {
    id: root
    property string label: ""
    property bool selected: false
    signal pressed()
    readonly property bool focused: activeFocus
    activeFocusOnTab: true
    implicitWidth: text.implicitWidth + 40
    implicitHeight: 54
    Accessible.role: Accessible.Button
    Accessible.name: label
    function activate() { root.pressed() }
    Keys.onPressed: function(e) {
        if (e.key === Qt.Key_Select || e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) {
            e.accepted = true
            if (!e.isAutoRepeat) root.activate()
        }
    }
    Rectangle {
        objectName: "focusPillFace"
        anchors.fill: parent
        radius: 27
        color: Qt.rgba(1, 1, 1, 0.08)
        border.width: 1.5
        border.color: root.focused ? Qt.rgba(1, 1, 1, 0.5) : "transparent"
    }
    PlainText {
        id: text
        anchors.centerIn: parent
        text: root.label
        font.pixelSize: 15
        color: root.selected ? Qt.tint("white", Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.6)) : "white"
    }
    MouseArea { anchors.fill: parent; onClicked: { root.forceActiveFocus(); root.activate() } }
}
