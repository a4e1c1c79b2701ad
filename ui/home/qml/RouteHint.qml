import QtQuick
import ".."

// The one-line route hint above the foreign lane's region list: full height is the text laid
// out 32 narrower than the slot, plus 12 below it; as the list scrolls down it shrinks from
// that height to nothing over the first full height of scroll (clipped), and shows whole again
// back at the top. Vertical drags that start on it scroll the list.
Item {
    id: hint
    objectName: "routeHint"
    // The list under the hint; absent, the hint stands at full height.
    property Flickable list: null
    readonly property string text: label.text
    readonly property real fullHeight: label.implicitHeight + 12
    readonly property real scrolled: list ? Math.max(0, list.contentY - list.originY) : 0
    readonly property real factor: fullHeight > 0 ? Math.max(0, Math.min(1, 1 - scrolled / fullHeight)) : 1
    height: fullHeight * factor
    clip: true
    PlainText {
        id: label
        objectName: "routeHintText"
        x: 16
        width: Math.max(1, hint.width - 32)
        text: shell.revision < 0 ? "" : shell.tr("home_international_hint_location")
        color: Theme.secondaryText
        font.pixelSize: 13
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
    }
    // A drag from the hint moves the list as if it had started there.
    MouseArea {
        anchors.fill: parent
        enabled: hint.list !== null
        preventStealing: true
        property real lastY: 0
        onPressed: function(m) { lastY = mapToItem(null, m.x, m.y).y }
        onPositionChanged: function(m) {
            const y = mapToItem(null, m.x, m.y).y
            const l = hint.list
            const top = l.originY
            const bottom = l.originY + Math.max(0, l.contentHeight - l.height)
            l.contentY = Math.max(top, Math.min(bottom, l.contentY - (y - lastY)))
            lastY = y
        }
    }
}
