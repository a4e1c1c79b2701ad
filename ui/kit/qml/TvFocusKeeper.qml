import QtQuick
import QtQuick.Window

// Puts the focus back on the page's main control when it falls out of the page (for example
// after a dialog that held it closed): checked after the frame, only while the page is shown.
Item {
    id: root
    property bool pageShown: true
    property Item fallbackTarget: null
    default property alias content: holder.data
    Item { id: holder; anchors.fill: parent }
    property bool scheduled: false
    function focusIsOut() {
        const w = root.Window.window
        if (!w || !root.pageShown) return false
        const f = w.activeFocusItem
        return f === null || f === w.contentItem || f === root || f === root.parent
    }
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            if (root.scheduled || !root.focusIsOut()) return
            root.scheduled = true
            Qt.callLater(function() {
                root.scheduled = false
                if (root.focusIsOut() && root.fallbackTarget) root.fallbackTarget.forceActiveFocus()
            })
        }
    }
}
