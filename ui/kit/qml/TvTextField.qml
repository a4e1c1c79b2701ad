import QtQuick
import ".."

// The text field of TV pages: the dark field with the remote's keys (select re-opens the
// keyboard, the arrows leave it only at the ends of its text), taking the focus after its
// first frame unless told not to.
DarkTextInput {
    id: root
    property bool autofocus: true
    Component.onCompleted: if (autofocus) Qt.callLater(function () { if (root.visible) root.inputItem.forceActiveFocus() })
}
