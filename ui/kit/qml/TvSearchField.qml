import QtQuick
import ".."

// The rounded search field of the TV pages, 38 high: a search glyph (white while focused, grey
// otherwise), the grey hint while empty, a white border while focused. `edited(text)` follows
// every change, Return gives `submitted()` (the owner reads `text`). The field takes the focus
// a frame after it shows. The remote's select key drops the focus and takes it again a frame
// later; up and down go to the owner's KeyNavigation; left leaves the field only while it is
// empty or its caret stands collapsed at the text's left end on screen, right only while it is
// empty or the caret stands at its right end; otherwise they move the caret that way (the
// start of a right-to-left text is its right end).
FocusScope {
    id: root
    property alias text: input.text
    property string hint: ""
    property alias inputName: input.objectName
    readonly property alias inputItem: input
    readonly property bool focused: input.activeFocus
    signal edited(string text)
    signal submitted()
    implicitWidth: 260
    height: 38
    // While its text takes the focus, the field wears a white border: that is its focus mark, so
    // the TV focus outline leaves it (it would ring the text inside the border).
    readonly property bool kitNoFocusHighlight: true

    function takeFocus() { input.forceActiveFocus() }
    readonly property bool rightToLeftText: input.text.length > 0 && input.isRightToLeft(0, input.text.length)
    // Whether the key moves the caret towards the text's end.
    function onward(key) { return (key === Qt.Key_Right) !== root.rightToLeftText }
    // Left and right leave the field only at its edge (and always from an empty field).
    function leaves(key) {
        if (input.text.length === 0) return true
        if (input.selectedText !== "") return false
        return onward(key) ? input.cursorPosition === input.text.length : input.cursorPosition === 0
    }
    onVisibleChanged: if (visible) Qt.callLater(root.takeFocus)
    Component.onCompleted: if (visible) Qt.callLater(root.takeFocus)

    Rectangle {
        objectName: "tvSearchFieldFrame"
        anchors.fill: parent
        radius: 19
        color: Theme.darkGrey
        border.width: input.activeFocus ? 2 : 0
        border.color: "white"
    }
    PlainText {
        id: glyph
        anchors.left: parent.left; anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        text: "\u2315"
        font.pixelSize: 17
        color: input.activeFocus ? "white" : Theme.midGrey
        wrapMode: Text.NoWrap
    }
    TextInput {
        id: input
        focus: true
        anchors { left: glyph.right; leftMargin: 8; right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
        color: "white"; font.pixelSize: 15; clip: true
        EnterKey.type: Qt.EnterKeySearch
        onTextEdited: root.edited(text)
        onAccepted: root.submitted()
        Keys.onPressed: function(e) {
            if (e.key === Qt.Key_Select) {
                e.accepted = true
                input.focus = false
                Qt.callLater(root.takeFocus)
            } else if (e.key === Qt.Key_Left || e.key === Qt.Key_Right) {
                if (root.leaves(e.key)) return   // past the field: the owner's KeyNavigation
                e.accepted = true
                if (input.selectedText !== "") {
                    const p = root.onward(e.key) ? input.selectionEnd : input.selectionStart
                    input.deselect()
                    input.cursorPosition = p
                } else {
                    input.cursorPosition += root.onward(e.key) ? 1 : -1
                }
            }
        }
        PlainText {
            visible: input.text === ""
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width; elide: Text.ElideRight; wrapMode: Text.NoWrap
            text: root.hint; color: Theme.midGrey; font.pixelSize: 15
        }
    }
}
