import QtQuick

// Keeps its child above the on-screen keyboard: the free space at the bottom is the keyboard's
// height (the view's bottom inset). While the keyboard is up the child is told of no bottom
// safe-area inset and no view insets (`childBottomInset`, `childViewInset` are 0), so that its
// own layout does not add them a second time; otherwise it gets the given bottom inset.
Item {
    id: area
    default property alias child: holder.data
    // Off, the area passes its child the whole box and the given inset.
    property bool active: true
    // The keyboard's height over the view; the input method's by default.
    property real keyboardInset: active && Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
    // The system's bottom safe-area inset, handed to the child while the keyboard is down.
    property real bottomInset: 0
    readonly property bool keyboardUp: keyboardInset > 0
    readonly property real childBottomInset: keyboardUp ? 0 : bottomInset
    readonly property real childViewInset: 0
    Item {
        id: holder
        objectName: area.objectName.length > 0 ? area.objectName + "Child" : ""
        anchors { fill: parent; bottomMargin: Math.max(0, area.keyboardInset) }
    }
}
