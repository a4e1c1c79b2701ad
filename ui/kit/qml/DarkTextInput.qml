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
    // down, backwards for left and up).
    property var navigate: null
    signal edited(string text)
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
            } else if ((e.key === Qt.Key_Left && (text.length === 0 || (cursorPosition === 0 && selectedText.length === 0)))
                       || (e.key === Qt.Key_Right && (text.length === 0 || (cursorPosition === text.length && selectedText.length === 0)))
                       || e.key === Qt.Key_Up || e.key === Qt.Key_Down) {
                const given = root.navigate ? root.navigate(e.key) : null
                const next = given ? given : nextItemInFocusChain(e.key === Qt.Key_Right || e.key === Qt.Key_Down)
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
