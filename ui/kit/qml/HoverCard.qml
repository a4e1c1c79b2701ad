import QtQuick
import ".."

// The desktop shell's hover card: a rounded (12) clickable area with a pointer cursor. Selected
// it is opaque dark grey (white at 8 % when translucent); otherwise clear, or a darker grey while
// hovered (white at 5 % when translucent). A 2-pixel white border while it has keyboard focus.
// The content reads `highlighted` (hovered or selected).
FocusScope {
    id: root
    property bool selected: false
    property bool translucent: false
    readonly property bool hovered: area.containsMouse
    readonly property bool highlighted: hovered || selected
    default property alias content: holder.data
    signal activated()
    activeFocusOnTab: true
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Accessible.role: Accessible.Button
    Keys.onPressed: function(e) {
        if (e.isAutoRepeat) return
        if (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) { e.accepted = true; root.activated() }
    }
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: root.selected ? (root.translucent ? Qt.rgba(1, 1, 1, 0.08) : "#FF2C2C2E")
             : root.hovered ? (root.translucent ? Qt.rgba(1, 1, 1, 0.05) : "#FF232325") : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: "white"
    }
    Item { id: holder; anchors.fill: parent }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.activated()
    }
}
