import QtQuick
import ".."

// A focusable TV card: lighter with a white border and a shadow when focused; a check badge
// overlaps its top-right corner when checked. `focusChanged(bool)` reports the focus entering
// and leaving.
FocusPressable {
    id: root
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: 16
    // Focused, the card wears its own white border and shadow: that is its focus mark, so the
    // TV focus outline leaves it.
    readonly property bool kitNoFocusHighlight: true
    property bool checked: false
    property real padding: 16
    default property alias cardContent: inner.data
    signal cardFocusChanged(bool focused)
    onFocusedChanged: cardFocusChanged(focused)
    Rectangle {
        objectName: "tvCardFocusShade"
        visible: root.focused
        anchors.fill: face
        anchors.margins: -8
        radius: face.radius + 8
        color: Qt.rgba(0, 0, 0, 0.4)
    }
    Rectangle {
        id: face
        objectName: "tvCardFace"
        anchors.fill: parent
        radius: root.radius
        color: root.focused ? "#FF3A3A3C" : "#FF1C1C1E"
        border.width: root.focused ? 3 : 0
        border.color: "white"
        Item { id: inner; anchors.fill: parent; anchors.margins: root.padding }
    }
    CheckBadge {
        objectName: "checkBadge"
        visible: root.checked
        x: root.width - width * 0.6
        y: -height * 0.4
    }
}
