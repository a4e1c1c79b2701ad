import QtQuick

// Keeps the cursor of a text field at the end of its text: whenever the text, the cursor or
// the selection of `field` (a TextInput) changes and the cursor is not already collapsed at the
// end, the selection becomes a cursor at the end.
QtObject {
    id: root
    property Item field: null
    function keep() {
        const f = root.field
        if (!f || f.selectionStart < 0 || f.selectionEnd < 0) return
        if (f.selectionStart === f.selectionEnd && f.cursorPosition === f.length) return
        f.cursorPosition = f.length
    }
    property Connections watch: Connections {
        target: root.field
        ignoreUnknownSignals: true
        function onTextChanged() { root.keep() }
        function onCursorPositionChanged() { root.keep() }
        function onSelectedTextChanged() { root.keep() }
    }
}
