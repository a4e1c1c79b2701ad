import QtQuick
import Tavo.Kit 1.0

// On the TV layout: outlines the focused element while the user moves with keys or a
// remote. Ticks only while a rectangle exists, so it follows a moving element.
Item {
    id: root
    property var enabledPredicate: function () { return true }
    property bool traditionalHighlight: highlightMode.traditional
    property var rect: undefined

    function same(a, b) {
        if (!a || !b) return !a && !b
        return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.radius === b.radius
    }
    function recompute() {
        const r = Kit.focusRect(root, enabledPredicate(), traditionalHighlight)
        if (!same(r, rect)) rect = r
        ticker.running = !!r
    }
    onTraditionalHighlightChanged: recompute()
    Component.onCompleted: recompute()

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() { root.recompute() }
    }
    Timer {
        id: ticker
        interval: 16
        repeat: true
        onTriggered: root.recompute()
    }
    Rectangle {
        objectName: "focusHighlight"
        visible: !!root.rect
        x: root.rect ? root.rect.x - 3 : 0
        y: root.rect ? root.rect.y - 3 : 0
        width: root.rect ? root.rect.width + 6 : 0
        height: root.rect ? root.rect.height + 6 : 0
        // Around the control's own corners, 3 outside them; 10 for a control without a radius.
        radius: root.rect && root.rect.radius !== undefined ? root.rect.radius + 3 : 10
        color: "transparent"
        border.width: 2
        border.color: "#FFFFFFFF"
    }
}
