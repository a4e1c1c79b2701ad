import QtQuick
import ".."

// The entry of an e-mailed code: a row of `length` cells (six) with one invisible text field
// over the whole row. The field keeps digits only (anything else typed or pasted is dropped),
// at most `length` of them, and its caret at the end. `cell` draws each cell: a delegate that
// reads `index`, and the entry's `code` and `entryFocused`.
// `edited(text)` follows every change of the digits; `completed(text)` follows when they are
// `length` long; Return gives `submitted(text)` unless a `keyPressed` handler took the key.
// `code` is the owner's text: setting it replaces the digits.
FocusScope {
    id: root
    property string code: ""
    property int length: 6
    property real gap: 10
    property Component cell
    property bool autofocus: false
    // With fillRow any press on the row's whole height lands in the field.
    property bool fillRow: false
    property alias inputName: field.objectName
    readonly property alias inputItem: field
    readonly property bool entryFocused: field.activeFocus
    signal edited(string text)
    signal completed(string text)
    signal submitted(string text)
    // Every key reaches the owner first; a handler that accepts the event keeps it from the field.
    signal keyPressed(var event)
    implicitWidth: cells.implicitWidth
    implicitHeight: cells.implicitHeight

    function digitsOf(text) { return text.replace(/[^0-9]/g, "").substring(0, root.length) }
    onCodeChanged: { const d = digitsOf(code); if (field.text !== d) field.text = d }

    // The caret stays at the end: a click or an arrow that moves it is put back.
    CursorAtEnd { field: field }
    Row {
        id: cells
        // A code reads left to right in every language: the first digit in the leftmost cell,
        // also in a mirrored layout.
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true
        spacing: root.gap
        Repeater { model: root.length; delegate: root.cell }
    }
    TextInput {
        id: field
        property string reported: ""
        focus: true
        width: parent.width
        height: root.fillRow ? parent.height : Math.min(parent.height, 20)
        anchors.verticalCenter: parent.verticalCenter
        color: "transparent"
        selectionColor: "transparent"
        selectedTextColor: "transparent"
        cursorDelegate: Item {}
        font.pixelSize: root.fillRow ? 40 : 14
        selectByMouse: false
        persistentSelection: false
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
        EnterKey.type: Qt.EnterKeyDone
        Component.onCompleted: {
            text = root.digitsOf(root.code)
            reported = text
            if (root.autofocus) root.forceActiveFocus()
        }
        onTextChanged: {
            const d = root.digitsOf(text)
            if (d !== text) { text = d; return }
            if (d === reported) return
            reported = d
            root.edited(d)
            if (d.length === root.length) root.completed(d)
        }
        Keys.priority: Keys.BeforeItem
        Keys.onPressed: function(e) {
            root.keyPressed(e)
            if (!e.accepted && (e.key === Qt.Key_Return || e.key === Qt.Key_Enter)) {
                e.accepted = true
                root.submitted(text)
            }
        }
    }
}
