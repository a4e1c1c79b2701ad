import QtQuick
import ".."

// A tappable area around a row or card. On a pointer-and-keyboard surface (the desktop shell,
// or an adaptive sheet in its dialog form: `decorated`) the pointer over it tints it with white
// at 3 % and, while it has the keyboard focus, a 2-point white ring lies over it; elsewhere it
// is a plain tappable area. A tap (or Return / Space while focused) gives `tapped`, a right
// click `secondaryTapped`. It takes the focus from Tab (a tap leaves the focus where it is),
// never by itself, and keeps the arrow cursor.
FocusScope {
    id: root
    objectName: "focusCard"
    property bool decorated: typeof shell !== "undefined" && shell && shell.layout === "desktop"
    property real radius: 14
    readonly property bool focused: activeFocus
    readonly property bool hovered: area.containsMouse
    signal tapped()
    signal secondaryTapped()
    activeFocusOnTab: true
    Keys.onPressed: function(e) {
        if (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) {
            e.accepted = true
            root.tapped()
        }
    }
    Rectangle {
        objectName: "focusCardHover"
        anchors.fill: parent
        radius: root.radius
        visible: root.decorated && area.containsMouse
        color: Qt.rgba(1, 1, 1, 0.03)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: root.decorated
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.ArrowCursor
        onClicked: function(mouse) {
            if (mouse.button === Qt.RightButton) root.secondaryTapped()
            else root.tapped()
        }
    }
    Rectangle {
        objectName: "focusCardRing"
        anchors.fill: parent
        radius: root.radius
        visible: root.decorated && root.activeFocus
        color: "transparent"
        border.width: 2
        border.color: "white"
        z: 10
    }
}
