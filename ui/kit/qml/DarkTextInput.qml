import QtQuick
import ".."

// A filled dark text field: white text 16, grey hint, radius 12, a white 2-wide border while
// focused. On TV the arrow keys leave it only at the ends of its text and select re-opens it.
Rectangle {
    id: root
    property alias text: input.text
    property string hint: ""
    property int maxLength: 32767
    property int maxLines: 1
    property alias inputMethodHints: input.inputMethodHints
    property alias echoMode: input.echoMode
    readonly property alias inputItem: input
    property string inputName: "darkTextInput"
    // Room kept free at the right end for a control laid over the field (a clear icon).
    property real trailingInset: 0
    // Where an arrow key that leaves the field goes: a function of the key giving the item in
    // that direction, or null for the next item of the focus chain (forwards for right and
    // down, backwards for left and up). Left and right are given in reading order: in a
    // mirrored layout the key pressed towards the left arrives as right.
    property var navigate: null
    signal edited(string text)
    // Whether the cursor stands at the text's left (or right) end on screen, with nothing
    // selected: the start of a left-to-right text is its left end, of a right-to-left one its
    // right end.
    function atVisualEnd(left) {
        if (input.text.length === 0) return true
        if (input.selectedText.length > 0) return false
        const rtl = input.isRightToLeft(0, input.text.length)
        return input.cursorPosition === (left !== rtl ? 0 : input.text.length)
    }
    implicitHeight: Math.max(52, input.contentHeight + 28)
    radius: 12
    color: "#FF121214"
    border.width: 2
    border.color: input.activeFocus ? "white" : "transparent"
    TextInput {
        id: input
        objectName: root.inputName
        anchors.fill: parent
        anchors.leftMargin: 16; anchors.rightMargin: 16 + root.trailingInset
        anchors.topMargin: 14; anchors.bottomMargin: 14
        verticalAlignment: TextInput.AlignVCenter
        color: "white"
        font.pixelSize: 16
        maximumLength: root.maxLength
        clip: true
        selectByMouse: true
        onTextEdited: root.edited(text)
        Keys.onPressed: function(e) {
            // Select drops the focus and takes it again after the frame, which opens the
            // on-screen keyboard again. Arrow keys move the focus only at the ends of the text
            // (remote navigation).
            if (e.key === Qt.Key_Select && !e.isAutoRepeat) {
                e.accepted = true
                input.focus = false
                Qt.callLater(function () { if (input.visible) input.forceActiveFocus() })
            } else if ((e.key === Qt.Key_Left || e.key === Qt.Key_Right) && root.atVisualEnd(e.key === Qt.Key_Left)) {
                // Left and right are the visual directions: in a mirrored layout the control
                // to the left comes next in the focus chain.
                const forwards = (e.key === Qt.Key_Right) !== root.LayoutMirroring.enabled
                const given = root.navigate ? root.navigate(forwards ? Qt.Key_Right : Qt.Key_Left) : null
                const next = given ? given : nextItemInFocusChain(forwards)
                e.accepted = next !== null
                if (next) next.forceActiveFocus()
            } else if (e.key === Qt.Key_Up || e.key === Qt.Key_Down) {
                const given = root.navigate ? root.navigate(e.key) : null
                const next = given ? given : nextItemInFocusChain(e.key === Qt.Key_Down)
                if (next) { next.forceActiveFocus(); e.accepted = true }
            }
        }
    }
    PlainText {
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text.length === 0
        text: root.hint
        color: Theme.lightGrey
        font.pixelSize: 16
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
    }
}
