import QtQuick
import ".."

// The region selector's search header: the app search field with the translated
// "countries_hint", inset 16 left and right and 12 below; vertical drags on it move the host's
// sheet. While the field has focus and holds text its clear button shows at its right end,
// otherwise the search shortcut's hint when one is given ("Ctrl K", 10 from the right edge).
// Escape clears a field that holds text (the focus leaves it) and passes on from an empty one.
DragArea {
    id: root
    property alias text: field.text
    property string shortcutHint: ""
    readonly property alias inputItem: field.inputItem
    signal searchChanged(string text)
    signal searchFocusChanged(bool focused)
    signal searchCleared()
    implicitHeight: field.implicitHeight + 12
    // Clearing moves the focus away first, then empties the field: the list shows its rows
    // again at once instead of the hint of a focused empty field.
    function clearSearch() {
        if (field.inputItem.activeFocus) root.forceActiveFocus()
        field.clear()
    }
    AppSearchField {
        id: field
        x: 16
        width: root.width - 32
        hint: typeof shell !== "undefined" && shell && shell.revision >= 0 ? shell.tr("countries_hint") : "countries_hint"
        trailing: root.shortcutHint !== "" ? shortcutChip : null
        takesEscape: true
        onEdited: function(t) { root.searchChanged(t); if (t.length === 0) root.searchCleared() }
        Connections { target: field.inputItem; function onActiveFocusChanged() { root.searchFocusChanged(field.inputItem.activeFocus) } }
        Keys.onEscapePressed: function(e) {
            if (field.text.length === 0) { e.accepted = false; return }
            root.clearSearch()
            e.accepted = true
        }
    }
    Component {
        id: shortcutChip
        PlainText {
            objectName: "searchShortcutHint"
            text: root.shortcutHint
            color: Theme.secondaryText
            font.pixelSize: 12
            wrapMode: Text.NoWrap
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
