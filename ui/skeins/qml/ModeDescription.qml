import QtQuick
import ".."
import "../kit"

// The TV home's mode description: one line under the top bar, shown while a mode tab holds the
// focus ("safe" or "fast" in `focusedTab`, else nothing). Whenever its text key changes the old
// line fades out as the new one fades in, over 200 ms.
Item {
    id: root
    property string focusedTab: ""
    readonly property string key: focusedTab === "safe" ? "safe_mode_description"
                                : focusedTab === "fast" ? tvLanes.fastDescriptionKey : ""
    height: 22
    // Two lines: the shown one and the one fading out.
    property int front: 0
    onKeyChanged: {
        const next = 1 - front
        lines.itemAt(next).shownKey = key
        front = next
    }
    Repeater {
        id: lines
        model: 2
        PlainText {
            property string shownKey: ""
            readonly property bool current: index === root.front
            objectName: current ? "tvModeDescription" : "tvModeDescriptionOut"
            width: root.width
            height: root.height
            text: shownKey !== "" && shell.revision >= 0 ? shell.tr(shownKey) : ""
            opacity: current && shownKey !== "" ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
            font.pixelSize: 16; color: Theme.lightGrey
            maximumLineCount: 1; elide: Text.ElideRight
        }
    }
}
