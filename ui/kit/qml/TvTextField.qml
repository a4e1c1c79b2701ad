import QtQuick
import ".."

// The text field of TV pages: the dark field with the remote's keys (select re-opens the
// keyboard, the arrows leave it only at the ends of its text), taking the focus after its
// first frame and whenever it is shown again, unless told not to. Return gives `submitted()`.
DarkTextInput {
    id: root
    property bool autofocus: true
    signal submitted()
    function takeFocus() { if (root.visible) root.inputItem.forceActiveFocus() }
    Component.onCompleted: if (autofocus) Qt.callLater(root.takeFocus)
    onVisibleChanged: if (visible && autofocus) Qt.callLater(root.takeFocus)
    Connections {
        target: root.inputItem
        function onAccepted() { root.submitted() }
    }
}
