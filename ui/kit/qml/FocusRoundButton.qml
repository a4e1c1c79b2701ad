import QtQuick
import QtQuick.Controls
import ".."

// A 42 × 42 round button in a 52-high slot that works by pointer and by a remote's focus and
// select key, with a tooltip: white at 16 % behind an accent icon while active, transparent
// behind a white icon otherwise; a focused button has a 1.5-pixel border in white at 50 %.
FocusScope {
    id: root
    property string icon: ""
    property string tooltip: ""
    property bool active: false
    signal pressed()
    readonly property bool focused: activeFocus
    activeFocusOnTab: true
    implicitWidth: 42
    implicitHeight: 52
    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    function activate() { root.pressed() }
    Keys.onPressed: function(e) {
        if (e.key === Qt.Key_Select || e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) {
            e.accepted = true
            if (!e.isAutoRepeat) root.activate()
        }
    }
    Rectangle {
        objectName: "focusRoundFace"
        width: 42; height: 42; radius: 21
        anchors.centerIn: parent
        color: root.active ? Qt.rgba(1, 1, 1, 0.16) : "transparent"
        border.width: 1.5
        border.color: root.focused ? Qt.rgba(1, 1, 1, 0.5) : "transparent"
        PlainText {
            anchors.centerIn: parent
            text: root.icon
            font.pixelSize: 23
            color: root.active ? Theme.accent : "white"
        }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: { root.forceActiveFocus(); root.activate() } }
    KitToolTip { visible: area.containsMouse && root.tooltip !== ""; text: root.tooltip }
}
