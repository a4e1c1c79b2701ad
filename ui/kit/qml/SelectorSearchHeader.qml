import QtQuick
import ".."

// The region selector's search header: a search field with the translated "countries_hint",
// inset 16 left and right and 12 below; vertical drags on it move the host's sheet.
DragArea {
    id: root
    property alias text: field.text
    readonly property alias inputItem: field.inputItem
    signal searchChanged(string text)
    signal searchFocusChanged(bool focused)
    signal searchCleared()
    implicitHeight: field.implicitHeight + 12
    DarkTextInput {
        id: field
        x: 16
        width: root.width - 32
        hint: typeof shell !== "undefined" && shell && shell.revision >= 0 ? shell.tr("countries_hint") : "countries_hint"
        onEdited: function(t) { root.searchChanged(t); if (t.length === 0) root.searchCleared() }
        Connections { target: field.inputItem; function onActiveFocusChanged() { root.searchFocusChanged(field.inputItem.activeFocus) } }
    }
}
